// The leftover finder and the Smart Scan and Leftovers scans over a macOS-like home.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Velmora/Scan/LeftoverFinder.h"
#include "Velmora/Scan/SmartScan.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// (title, rows below `base`) of every group.
using GroupRows = std::vector<std::pair<std::string, std::vector<ItemRow>>>;
// The groups keep their order and each item becomes a row relative to base, so one equality check
// covers titles, order, paths, risks and folders.
GroupRows rows(const std::string& base, const std::vector<ScanGroup>& groups) {
    GroupRows out;
    for (auto& g : groups) out.emplace_back(g.title, rowsBelow(base, g.items));
    return out;
}

// The installed app's bundle ID, name, vendor and app group are what claim the matching Library
// folders below.
InventorySnapshot installed() {
    InventorySnapshot s;
    s.knownBundleIDs = {"com.editorco.editor"};
    s.knownAppNames = {"editor"};
    s.knownVendors = {"editorco"};
    s.knownAppGroups = {"edt1234567.com.editorco.shared"};
    return s;
}

} // namespace

TEST(LeftoverFinder, GroupsUnclaimedItemsByOwnerThenUnproven) {
    MacFixture fx;
    // Claimed, Apple's, our own, hidden, short: never listed.
    writeFileOfSize(fx.lib("Application Support/com.editorco.Editor/d"), 4096);
    writeFileOfSize(fx.lib("Caches/com.editorco.editor.helper/d"), 4096);
    writeFileOfSize(fx.lib("Caches/com.apple.Notes/d"), 4096);
    writeFileOfSize(fx.lib("Application Support/us.orlent.Velmora.helper/d"), 4096);
    writeFileOfSize(fx.lib("Application Support/.hidden/d"), 4096);
    writeFileOfSize(fx.lib("Application Support/.DS_Store"), 4096);
    writeFileOfSize(fx.lib("Application Support/XY/d"), 4096);
    writeFileOfSize(fx.lib("Application Support/EditorCo/d"), 4096);
    // The team prefix here is upper case while the known app group is lower case, and the folder
    // is still claimed.
    writeFileOfSize(fx.lib("Group Containers/EDT1234567.com.editorco.shared/d"), 4096);
    // A gone tool in two folders, a team-prefixed group, a bare "group." name, a plain folder.
    writeFileOfSize(fx.lib("Application Support/com.example.tool/d"), 8192);
    writeFileOfSize(fx.lib("Caches/com.example.tool/d"), 4096);
    // At 32768 bytes, this group container is the biggest leftover.
    writeFileOfSize(fx.lib("Group Containers/ABCDE12345.org.other.app/d"), 16384 * 2);
    writeFileOfSize(fx.lib("Group Containers/group.x/d"), 4096);
    writeFileOfSize(fx.lib("Application Support/Mystery Maker/d"), 8192);

    // A fresh, uncancelled token lets the walk run to its end.
    CancellationScope scope{CancellationToken()};
    auto groups = scanLibraryForLeftovers(fx.library(), installed(), RemovedSoftware{}, AppleVocabulary{});
    using R = RiskLevel;
    // The team prefix ABCDE12345 is dropped from the group title. The bundle-ID-like names become
    // owner groups at caution, and the names nothing ties to an owner go into the unproven group
    // at the unproven risk level.
    EXPECT_EQ(rows(fx.library(), groups),
              (GroupRows{
                  {"org.other.app", {{"Group Containers/ABCDE12345.org.other.app", R::caution, "Group Containers"}}},
                  {"com.example.tool",
                   {{"Application Support/com.example.tool", R::caution, "Application Support"},
                    {"Caches/com.example.tool", R::caution, "Caches"}}},
                  {kUnprovenGroupTitle,
                   {{"Application Support/Mystery Maker", R::unproven, "Application Support"},
                    {"Group Containers/group.x", R::unproven, "Group Containers"}}},
              }));
}

TEST(LeftoverFinder, AnEverythingClaimedLibraryGivesNothingAndACancelledWalkGivesWhatItHas) {
    MacFixture fx;
    writeFileOfSize(fx.lib("Caches/com.editorco.Editor/d"), 4096);
    // With only a claimed folder, no group is returned, not even an empty unproven one.
    EXPECT_TRUE(scanLibraryForLeftovers(fx.library(), installed(), {}, {}).empty());
    writeFileOfSize(fx.lib("Caches/com.gone.thing/d"), 4096);
    CancellationToken token;
    // The token is cancelled before the walk starts, so the new leftover is never reached and the
    // result is empty.
    token.cancel();
    CancellationScope scope(token);
    EXPECT_TRUE(scanLibraryForLeftovers(fx.library(), installed(), {}, {}).empty());
}

TEST(SmartScanJunk, LinuxFoldersJoinTheirGroupsWithTheGroupsRules) {
    MacFixture fx;
    writeFileOfSize(fx.home() + "/.cache/com.editorco.Editor/c", 8192);
    writeFileOfSize(fx.home() + "/.cache/fontconfig/c", 4096);
    writeFileOfSize(fx.home() + "/.cache/thumbnails/normal/t.png", 4096);
    // Velmora's own cache and state folders are expected nowhere in the groups.
    writeFileOfSize(fx.home() + "/.cache/Velmora/own", 4096);
    writeFileOfSize(fx.home() + "/.local/state/editor/editor.log", 4096);
    // settings.ini sits in the same state folder but is not expected under Logs; only editor.log
    // is.
    writeFileOfSize(fx.home() + "/.local/state/editor/settings.ini", 4096);
    writeFileOfSize(fx.home() + "/.local/state/Velmora/velmora.log", 4096);
    // fx.sys places the file under the fixture root, which is why its expected row is
    // "var/crash/editor.crash" relative to fx.root().
    writeFileOfSize(fx.sys("/var/crash/editor.crash"), 4096);
    CancellationScope scope{CancellationToken()};
    auto groups = collectSmartScanGroups(fx.library(), installed(), {});
    using R = RiskLevel;
    GroupRows junk = rows(fx.root(), groups);
    // Turns a home-relative path into one relative to the fixture root. For example, with root
    // "/t/r" and home "/t/r/home/u", ".cache/x" becomes "home/u/.cache/x".
    auto h = [&](const std::string& p) { return fx.home().substr(fx.root().size() + 1) + "/" + p; };
    EXPECT_EQ(junk, (GroupRows{
                        {"App Caches",
                         {{h(".cache/com.editorco.Editor"), R::safe, "Cache — app installed and not running"},
                          {h(".cache/fontconfig"), R::caution, "Shared cache folder — review before removing"}}},
                        {"QuickLook Thumbnails",
                         {{h(".cache/thumbnails/normal"), R::safe, "Thumbnail cache — macOS rebuilds it on demand"}}},
                        {"Logs", {{h(".local/state/editor/editor.log"), R::caution, "Log"}}},
                        {"Crash Reports", {{"var/crash/editor.crash", R::safe, "Crash report"}}},
                        {"Saved App States", {}},
                        {"Broken Items", {}},
                    }));
    // The running editor's cache is only reviewed.
    auto running = collectSmartScanGroups(fx.library(), installed(), {"com.editorco.editor"});
    // Listing the editor's bundle ID as running moves its cache, the first App Caches row, from
    // safe to caution.
    EXPECT_EQ(running[0].items[0].risk, RiskLevel::caution);
}
