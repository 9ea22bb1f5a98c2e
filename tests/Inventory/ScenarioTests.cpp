/*
 * Checks the inventory code end to end over one fixture: installed apps and their signatures, the
 * system junk groups, removed-software ghosts, recorded and scanned stranded folders, and one
 * app's related files. Later stages take their identifier, name and vendor sets from the inventory
 * built first, and each stage's output is compared exactly as rows relative to the Library or the
 * root.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>

#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Inventory/CodeSigning.h"
#include "Velmora/Inventory/LaunchAgents.h"
#include "Velmora/Inventory/RelatedFiles.h"
#include "Velmora/Inventory/StrandedFolders.h"
#include "Velmora/Inventory/SystemJunk.h"
#include "Velmora/Inventory/TextRules.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

using Row = ItemRow;

// The road of Smart Scan, the leftovers screen and the uninstaller over one macOS-like home and
// system root: the inventory's sets feed the cache-owner context, the launchd names, the
// removed-software table and the stranded-folder scan. Sizes are whole 4 KB blocks, so the
// largest-first orders are exact.
TEST(InventoryScenario, SmartScanAndLeftoversOverOneMac) {
    // refresh is awaited with QCoro::waitFor, which needs a QCoreApplication. argc and argv are
    // static because QCoreApplication keeps references to them while it lives, and an instance
    // left by an earlier test is reused.
    static int argc = 1;
    static char name[] = "scenario";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    MacFixture fx;
    const std::string library = fx.library();

    // Installed: one of every source, and this application itself.
    plist::Array editorGroups{"EDT1234567.shared"};
    // The team identifier, an application-group entitlement and a Developer ID common name end up
    // in the code directory and CMS; the inventory reads the vendor from the common name and the
    // known groups from the entitlement.
    Signing editorSig{.identifier = "com.editorco.Editor",
                      .teamIdentifier = "EDT1234567",
                      .entitlements = plist::Dictionary{{"com.apple.security.application-groups", editorGroups}},
                      .commonName = "Developer ID Application: EditorCo GmbH (EDT1234567)"};
    fx.makeApp(fx.sys("/Applications/Editor.app"),
               {.bundleID = "com.editorco.Editor", .bundleName = "Editor", .signing = editorSig});
    fx.makeApp(fx.sys("/Applications/Player.app"), {.bundleID = "net.player.Player", .bundleName = "Player"});
    // The display name wins over the bundle folder name, so this app is listed as "Reader"; its
    // receipt and distribution certificate make its source appStore.
    fx.makeApp(fx.sys("/Applications/Store Reader.app"),
               {.bundleID = "com.reader.Store",
                .displayName = "Reader",
                .signing = Signing{.commonName = "Apple Distribution: Reader Labs Ltd (RDR1234567)"},
                .appStoreReceipt = true});
    fx.makeApp(fx.sys("/System/Applications/Notes.app"), {.bundleID = "com.apple.Notes", .bundleName = "Notes"});
    fx.makeApp(fx.home() + "/Applications/Velmora.app", {.bundleID = "us.orlent.Velmora", .bundleName = "Velmora"});

    // Caches: the idle editor's, the running player's, Apple's, a removed app's, thumbnails, our own.
    writeFileOfSize(fx.lib("Caches/com.editorco.Editor/c"), 40960);
    writeFileOfSize(fx.lib("Caches/net.player.Player/c"), 28672);
    writeFileOfSize(fx.lib("Caches/com.apple.Notes/c"), 16384);
    writeFileOfSize(fx.lib("Caches/com.apple.QuickLook.ThumbnailsAgent/c"), 12288);
    writeFileOfSize(fx.lib("Caches/org.goneware.Gone/c"), 8192);
    writeFileOfSize(fx.lib("Caches/us.orlent.Velmora/c"), 8192);
    // Logs, crash reports (one of 0 bytes), saved window states.
    writeFileOfSize(fx.lib("Logs/Editor/e.log"), 8192);
    writeFileOfSize(fx.lib("Logs/DiagnosticReports/Editor-2024-05-01.ips"), 4096);
    // A zero-byte crash report is still listed and sorts after the non-empty one.
    writeFile(fx.lib("Logs/DiagnosticReports/Player-2024-05-02.ips"), "");
    writeFileOfSize(fx.lib("Saved Application State/com.editorco.Editor.savedState/w"), 8192);
    writeFileOfSize(fx.lib("Saved Application State/net.player.Player.savedState/w"), 4096);
    // The editor's settings and shared group data.
    writeFile(fx.lib("Preferences/com.editorco.Editor.plist"), "");
    writeFileOfSize(fx.lib("Group Containers/EDT1234567.shared/g"), 4096);
    // What the removed Gone left: a dangling preference link, a launch agent whose updater is
    // gone from its support folder, its receipt, and a system-wide folder.
    symlink("../Gone/prefs.plist", fx.lib("Preferences/org.goneware.Gone.plist").c_str());
    writeFileOfSize(fx.lib("Application Support/Goneware/data"), 4096);
    // Program uses "~" and points into the support folder, where no bin/up exists, so the agent's
    // program counts as missing.
    std::string updater = "~/Library/Application Support/Goneware/bin/up";
    fx.writePlist(fx.lib("LaunchAgents/org.goneware.Gone.updater.plist"),
                  plist::Dictionary{{"Label", "org.goneware.Gone.updater"}, {"Program", updater}});
    // This receipt names Gone.app, which is not installed; the second receipt names the installed
    // Store Reader.app and yields no ghost.
    fx.writePlist(fx.sys("/var/db/receipts/org.goneware.gone.pkg.plist"),
                  plist::Dictionary{{"InstallPrefixPath", "/"}});
    writeFile(fx.sys("/var/db/receipts/org.goneware.gone.pkg.bom"), "./Applications/Gone.app\n");
    fx.writePlist(fx.sys("/var/db/receipts/com.reader.store.pkg.plist"),
                  plist::Dictionary{{"InstallPrefixPath", "Applications"}});
    writeFile(fx.sys("/var/db/receipts/com.reader.store.pkg.bom"), "./Store Reader.app\n");
    fx.fakeTool("lsbom", "cat \"$2\"");
    makeDirs(fx.sys("/Library/Application Support/Gone"));
    // System-wide folders of an installed vendor, of a maker no installed app accounts for, and
    // one named like an identifier.
    writeProgram(fx.sys("/Library/Application Support/Reader Labs/helper"),
                 Signing{.commonName = "Developer ID Application: Reader Labs Ltd (RDR1234567)"});
    writeProgram(fx.sys("/Library/Application Support/Orphan Maker/bin/tool"),
                 Signing{.commonName = "Developer ID Application: Orphan Maker Inc (ORP1234567)"});
    makeDirs(fx.sys("/Library/Caches/com.example.thing"));
    // Support folders of the editor's versions: an empty older one, a newer one in use.
    makeDirs(fx.lib("Application Support/EditorCo/Editor 1"));
    writeFile(fx.lib("Application Support/EditorCo/Editor 2/x"), "x");

    // The inventory.
    AppInventory inventory;
    QCoro::waitFor(inventory.refresh());
    std::vector<std::tuple<std::string, std::string, AppSource, std::optional<std::string>>> apps;
    for (auto& a : inventory.apps()) apps.emplace_back(a.id, a.name, a.source, a.vendor);
    // Apps come sorted by name. The source follows from location and signature: under /System is
    // system, unsigned is unsigned_, and Developer ID is developerID, with the vendor taken from
    // the certificate name before the parenthesized team.
    EXPECT_EQ(apps, (decltype(apps){
                        {fx.sys("/Applications/Editor.app"), "Editor", AppSource::developerID, "EditorCo GmbH"},
                        {fx.sys("/System/Applications/Notes.app"), "Notes", AppSource::system, std::nullopt},
                        {fx.sys("/Applications/Player.app"), "Player", AppSource::unsigned_, std::nullopt},
                        {fx.sys("/Applications/Store Reader.app"), "Reader", AppSource::appStore, "Reader Labs Ltd"},
                        {fx.home() + "/Applications/Velmora.app", "Velmora", AppSource::unsigned_, std::nullopt},
                    }));
    EXPECT_FALSE(inventory.apps()[0].isProtected);
    EXPECT_TRUE(inventory.apps()[4].isProtected); // this application, wherever it lies
    // Only the two signed third-party apps contribute vendors, lowercased and without spaces;
    // groups are lowercased as well.
    EXPECT_EQ(inventory.knownVendors(), (StringSet{"editorco", "readerlabs"}));
    EXPECT_EQ(inventory.knownAppGroups(), (StringSet{"edt1234567.shared"}));

    // Smart Scan: the player is running.
    CacheOwnerContext context;
    context.claimedIdentifiers = inventory.knownBundleIDs();
    context.presentIdentifiers = {text::lowercased("net.player.Player")};
    // Labels come back lowercased; the broken updater agent is the only one.
    context.presentPrefixes = LaunchAgentInfo::scanAll(library);
    context.ownBundleID = "us.orlent.velmora";
    EXPECT_EQ(context.presentPrefixes, (StringSet{"org.goneware.gone.updater"}));
    auto groups = buildSystemJunkGroups(library, context);
    std::vector<std::pair<std::string, std::vector<Row>>> junk;
    for (auto& g : groups) junk.emplace_back(g.title, rowsBelow(library, g.items));
    using RS = RiskLevel;
    // Items in a group run largest first (caches 40960, 28672, 16384, 8192). This application's
    // own cache is absent because it matches ownBundleID, and thumbnails get a group of their own.
    EXPECT_EQ(
        junk,
        (decltype(junk){
            {"App Caches",
             {{"Caches/com.editorco.Editor", RS::safe, "Cache — app installed and not running"},
              {"Caches/net.player.Player", RS::caution, "App or background service is running — quit it first"},
              {"Caches/com.apple.Notes", RS::caution, "macOS system cache — review before removing"},
              {"Caches/org.goneware.Gone", RS::caution, "No installed app claims this — review before removing"}}},
            {"QuickLook Thumbnails",
             {{"Caches/com.apple.QuickLook.ThumbnailsAgent", RS::safe,
               "Thumbnail cache — macOS rebuilds it on demand"}}},
            {"Logs", {{"Logs/Editor", RS::caution, "Log"}}},
            {"Crash Reports",
             {{"Logs/DiagnosticReports/Editor-2024-05-01.ips", RS::safe, "Crash report"},
              {"Logs/DiagnosticReports/Player-2024-05-02.ips", RS::safe, "Crash report"}}},
            {"Saved App States",
             {{"Saved Application State/com.editorco.Editor.savedState", RS::safe, "Saved window state"},
              {"Saved Application State/net.player.Player.savedState", RS::caution, "App is running — quit it first"}}},
            {"Broken Items",
             {{"Preferences/org.goneware.Gone.plist", RS::safe, "Broken symlink → ../Gone/prefs.plist"},
              {"LaunchAgents/org.goneware.Gone.updater.plist", RS::caution, "Launch agent — program missing"}}},
        }));

    // Removed software: the receipt's application, then the identifiers nothing installed claims.
    auto removed =
        RemovedSoftware::load(inventory.knownBundleIDs(), inventory.knownAppNames(), inventory.knownVendors());
    std::vector<std::string> ghosts;
    for (auto& g : removed.ghosts) ghosts.push_back(g.owner);
    ASSERT_EQ(ghosts.size(), 3u);
    // The receipt's app comes first; the identifiers follow from the lowercased Caches entry and
    // the system Caches folder.
    EXPECT_EQ(ghosts[0], "Gone");
    EXPECT_EQ(std::set<std::string>(ghosts.begin() + 1, ghosts.end()),
              (std::set<std::string>{"org.goneware.gone", "com.example.thing"})); // identifiers in set order
    EXPECT_EQ(removed.ownerMatching("Gone"), "Gone");
    // "Goneware" matches through the receipt's vendor token, not through the app name.
    EXPECT_EQ(removed.ownerMatching("Goneware"), "Gone");

    // Removing the broken agent records its program's folder when that lies in a Library folder.
    recordStrandedFolder(std::string("/Applications/Gone.app/Contents/MacOS/up"), "Gone");
    EXPECT_TRUE(loadStrandedFolders().empty());
    recordStrandedFolder(places::expandHome(updater), "Gone Updater");
    ASSERT_EQ(loadStrandedFolders().size(), 1u);

    // The leftovers screen.
    auto items =
        scanStrandedFolders(inventory.knownBundleIDs(), inventory.knownAppNames(), inventory.knownVendors(), removed);
    // System-wide folders come first as sensitive, labelled with the removed app or the signer's
    // organization. The folder of an installed vendor and the identifier folder in /Library/Caches
    // are absent. The empty older Editor folder is flagged, and the recorded folder carries its
    // recorded label.
    EXPECT_EQ(rowsBelow(fx.root(), items),
              (std::vector<Row>{
                  {"Library/Application Support/Gone", RS::sensitive, "System-wide — Gone"},
                  {"Library/Application Support/Orphan Maker", RS::sensitive, "System-wide — Orphan Maker Inc"},
                  {"Users/alice/Library/Application Support/EditorCo/Editor 1", RS::caution,
                   "older version — empty, superseded by Editor 2 is the one installed"},
                  {"Users/alice/Library/Application Support/Goneware", RS::caution, "Gone Updater"},
              }));

    // The uninstaller's view of the editor.
    auto& editor = inventory.apps()[0];
    ASSERT_EQ(editor.name, "Editor");
    // The team identifier read from the editor's own code directory is what finds the group
    // container. Order is checked exactly here: largest first, with the 0-byte settings last.
    // Logs/Editor is labelled safe here, though Smart Scan rated it caution.
    auto related = relatedFilesForApp(library, editor.bundleID, editor.name, signingTeamIdentifier(editor.id));
    EXPECT_EQ(rowsBelow(library, related),
              (std::vector<Row>{
                  {"Caches/com.editorco.Editor", RS::safe, "Cache"},
                  {"Saved Application State/com.editorco.Editor.savedState", RS::safe, "Saved window state"},
                  {"Logs/Editor", RS::safe, "Logs"},
                  {"Group Containers/EDT1234567.shared", RS::caution, "Shared app data"},
                  {"Logs/DiagnosticReports/Editor-2024-05-01.ips", RS::safe, "Crash report"},
                  {"Preferences/com.editorco.Editor.plist", RS::safe, "Settings"},
              }));
}
