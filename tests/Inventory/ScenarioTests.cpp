#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Inventory/LaunchAgents.h"
#include "Velmora/Inventory/RelatedFiles.h"
#include "Velmora/Inventory/StrandedFolders.h"
#include "Velmora/Inventory/SystemJunk.h"
#include "Velmora/Inventory/TextRules.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

// The road of Smart Scan and the leftovers screen over one macOS-like home and system root: the
// inventory's sets feed the cache-owner context, the launchd names, the removed-software table and
// the stranded-folder scan.
TEST(InventoryScenario, SmartScanAndLeftoversOverOneMac) {
    static int argc = 1;
    static char name[] = "scenario";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    MacFixture fx;

    Signing editorSig{.identifier = "com.editorco.Editor", .teamIdentifier = "EDT1234567",
                      .commonName = "Developer ID Application: EditorCo GmbH (EDT1234567)"};
    fx.makeApp(fx.sys("/Applications/Editor.app"), {.bundleID = "com.editorco.Editor", .bundleName = "Editor", .signing = editorSig});
    fx.makeApp(fx.sys("/Applications/Player.app"), {.bundleID = "net.player.Player", .bundleName = "Player"});
    fx.makeApp(fx.sys("/System/Applications/Notes.app"), {.bundleID = "com.apple.Notes", .bundleName = "Notes"});

    // Caches: the idle editor's, the running player's, Apple's, a removed app's.
    writeFileOfSize(fx.lib("Caches/com.editorco.Editor/c"), 30000);
    writeFileOfSize(fx.lib("Caches/net.player.Player/c"), 20000);
    writeFileOfSize(fx.lib("Caches/com.apple.Notes/c"), 10000);
    writeFileOfSize(fx.lib("Caches/org.goneware.Gone/c"), 5000);
    // A launch agent of the editor keeps nothing running; a broken one of the removed app.
    fx.writePlist(fx.lib("LaunchAgents/org.goneware.Gone.updater.plist"),
                  plist::Dictionary{{"Label", "org.goneware.Gone.updater"}, {"Program", "/Applications/Gone.app/Contents/MacOS/up"}});
    // The removed app's receipt and its system-wide folder.
    fx.writePlist(fx.sys("/var/db/receipts/org.goneware.gone.pkg.plist"), plist::Dictionary{{"InstallPrefixPath", "/"}});
    writeFile(fx.sys("/var/db/receipts/org.goneware.gone.pkg.bom"), "./Applications/Gone.app\n");
    fx.fakeTool("lsbom", "cat \"$2\"");
    makeDirs(fx.sys("/Library/Application Support/Gone"));
    // Older support folders of the editor's versions ("Editor" has no number: no group member).
    makeDirs(fx.lib("Application Support/EditorCo/Editor 1"));
    makeDirs(fx.lib("Application Support/EditorCo/Editor"));
    writeFile(fx.lib("Application Support/EditorCo/Editor/x"), "x");
    makeDirs(fx.lib("Application Support/EditorCo/Editor 2"));
    writeFile(fx.lib("Application Support/EditorCo/Editor 2/x"), "x");

    AppInventory inventory;
    QCoro::waitFor(inventory.refresh());
    ASSERT_EQ(inventory.apps().size(), 3u);
    EXPECT_EQ(inventory.knownVendors(), (StringSet{"editorco"}));

    CacheOwnerContext context;
    context.claimedIdentifiers = inventory.knownBundleIDs();
    context.presentIdentifiers = {text::lowercased("net.player.Player")};
    context.presentPrefixes = LaunchAgentInfo::scanAll(fx.library());
    context.ownBundleID = "us.orlent.velmora";
    auto groups = buildSystemJunkGroups(fx.library(), context);
    std::vector<std::pair<std::string, std::string>> caches;
    for (auto& i : groups[0].items) caches.emplace_back(places::lastComponent(i.path), i.detail);
    EXPECT_EQ(caches, (std::vector<std::pair<std::string, std::string>>{
                          {"com.editorco.Editor", "Cache — app installed and not running"},
                          {"net.player.Player", "App or background service is running — quit it first"},
                          {"com.apple.Notes", "macOS system cache — review before removing"},
                          {"org.goneware.Gone", "No installed app claims this — review before removing"}}));
    ASSERT_EQ(groups[5].items.size(), 1u);
    EXPECT_EQ(groups[5].items[0].detail, "Launch agent — program missing");

    auto removed = RemovedSoftware::load(inventory.knownBundleIDs(), inventory.knownAppNames(), inventory.knownVendors());
    EXPECT_EQ(removed.ownerMatching("Gone"), "Gone");

    // Removing the broken agent records its program's folder only when that lies in a Library folder.
    recordStrandedFolder(std::string("/Applications/Gone.app/Contents/MacOS/up"), "Gone");
    EXPECT_TRUE(loadStrandedFolders().empty());

    auto items = scanStrandedFolders(inventory.knownBundleIDs(), inventory.knownAppNames(), inventory.knownVendors(), removed);
    std::vector<std::tuple<std::string, RiskLevel, std::string>> rows;
    for (auto& i : items) rows.emplace_back(i.path, i.risk, i.detail);
    EXPECT_EQ(rows, (std::vector<std::tuple<std::string, RiskLevel, std::string>>{
                        {fx.sys("/Library/Application Support/Gone"), RiskLevel::sensitive, "System-wide — Gone"},
                        {fx.lib("Application Support/EditorCo/Editor 1"), RiskLevel::caution,
                         "older version — empty, superseded by Editor 2 is the one installed"}}));

    // The uninstaller's view of the editor.
    auto& editor = inventory.apps()[0];
    ASSERT_EQ(editor.name, "Editor");
    auto related = relatedFilesForApp(fx.library(), editor.bundleID, editor.name, std::string("EDT1234567"));
    ASSERT_EQ(related.size(), 1u);
    EXPECT_EQ(related[0].path, fx.lib("Caches/com.editorco.Editor"));
}
