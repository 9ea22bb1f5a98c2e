/*
 * Tests buildSystemJunkGroups, which reads a Library folder into six ScanGroups in a fixed order:
 * caches, QuickLook thumbnails, logs, crash reports, saved states and broken items. Each item is
 * rated with a RiskLevel and a detail line, using a CacheOwnerContext that says which apps are
 * installed and running. Row flattens each item to its last path component, risk and detail so
 * whole groups can be compared, and PrintTo lets gtest print failing Rows readably. When the scan
 * is cancelled, only the launch-agent check still yields items.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "Velmora/Inventory/SystemJunk.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {
struct Row {
    std::string name;
    RiskLevel risk;
    std::string detail;
    bool operator==(const Row&) const = default;
};
// gtest finds PrintTo by argument-dependent lookup and uses it in failure messages instead of
// dumping raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name << " | " << int(r.risk) << " | " << r.detail; }

// Keeps the group's item order, so the tests can check how each group is sorted.
std::vector<Row> rows(const ScanGroup& g) {
    std::vector<Row> out;
    for (auto& i : g.items) out.push_back({places::lastComponent(i.path), i.risk, i.detail});
    return out;
}

// com.busy.app is running, and the running com.daemon.app.helper makes com.daemon.app count as
// busy too. The own identifier's cache is left out of the caches group in any letter case, while
// its differently named helper cache is still listed as running.
CacheOwnerContext context() {
    return {{"com.example.app", "com.busy.app", "com.daemon.app"},
            {"com.busy.app"},
            {"com.daemon.app.helper"},
            "us.orlent.velmora"};
}
} // namespace

TEST(SystemJunk, BuildsTheSixGroupsInOrder) {
    MacFixture fx;
    auto lib = [&](const std::string& rel) { return fx.lib(rel); };
    writeFileOfSize(lib("Caches/com.example.app/a"), 50000);
    writeFileOfSize(lib("Caches/com.apple.Safari/a"), 40000);
    writeFileOfSize(lib("Caches/com.busy.app/a"), 30000);
    writeFileOfSize(lib("Caches/com.daemon.app/a"), 30000); // same size: listing order kept
    writeFileOfSize(lib("Caches/Shared Stuff/a"), 20000);
    writeFileOfSize(lib("Caches/net.nobody.thing/a"), 10000);
    writeFileOfSize(lib("Caches/US.ORLENT.VELMORA/a"), 90000); // our own cache, in any case
    writeFileOfSize(lib("Caches/us.orlent.Velmora.helper/a"), 5000);
    writeFileOfSize(lib("Caches/com.apple.QuickLook.thumbnailcache/a"), 8000);
    // com.empty.cache holds no bytes, and it is not among the seven cache rows. Nor are .DS_Store,
    // deep or broken-link; broken-link is reported as a broken item instead.
    makeDirs(lib("Caches/com.empty.cache"));
    writeFileOfSize(lib("Caches/.DS_Store"), 4000);
    writeFileOfSize(lib("Logs/app.log"), 4000);
    writeFileOfSize(lib("Logs/Big/x.log"), 9000);
    writeFileOfSize(lib("Logs/diagnosticreports/x"), 4000);
    // Only the exactly cased DiagnosticReports folder feeds the crash reports group. The
    // lower-case diagnosticreports folder stays a plain log.
    writeFileOfSize(lib("Logs/DiagnosticReports/Tool-2024.ips"), 4000);
    writeFile(lib("Logs/DiagnosticReports/Empty.ips"), "");
    writeFileOfSize(lib("Saved Application State/com.example.app.savedState/w"), 4000);
    writeFileOfSize(lib("Saved Application State/com.busy.app.savedState/w"), 4000);
    writeFileOfSize(lib("Saved Application State/com.apple.Terminal.savedState/w"), 4000);
    writeFileOfSize(lib("Saved Application State/Odd State/w"), 4000);
    writeFileOfSize(lib("Saved Application State/org.gone.app.savedState/w"), 4000);
    // Broken links are found at the Library's top level, including hidden names, and one level
    // into Caches. too-deep, two levels further down, is not reported, and ok-link resolves to
    // Preferences/a, so neither appears.
    symlink("/nowhere/target", lib(".hidden-broken").c_str());
    symlink("missing-relative", lib("Caches/broken-link").c_str());
    makeDirs(lib("Caches/deep/er"));
    symlink("/nowhere", lib("Caches/deep/er/too-deep").c_str());
    symlink("a", lib("Preferences/ok-link").c_str());
    writeFile(lib("Preferences/a"), "x");
    // A launch agent whose Program path does not exist is listed as a caution item among the
    // broken items.
    fx.writePlist(lib("LaunchAgents/com.gone.agent.plist"),
                  plist::Dictionary{{"Label", "com.gone.agent"}, {"Program", "/nowhere/x"}});

    auto groups = buildSystemJunkGroups(fx.library(), context());
    ASSERT_EQ(groups.size(), 6u);
    std::vector<std::pair<std::string, std::string>> heads;
    for (auto& g : groups) heads.emplace_back(g.title, g.systemImage);
    EXPECT_EQ(heads, (std::vector<std::pair<std::string, std::string>>{{"App Caches", "internaldrive"},
                                                                       {"QuickLook Thumbnails", "photo.on.rectangle"},
                                                                       {"Logs", "doc.text"},
                                                                       {"Crash Reports", "bandage"},
                                                                       {"Saved App States", "macwindow.on.rectangle"},
                                                                       {"Broken Items", "link.badge.plus"}}));

    auto caches = rows(groups[0]);
    // Sorted by size; two caches of equal size keep their listing order, which we read back.
    ASSERT_EQ(caches.size(), 7u);
    EXPECT_EQ(caches[0], (Row{"com.example.app", RiskLevel::safe, "Cache — app installed and not running"}));
    EXPECT_EQ(caches[1], (Row{"com.apple.Safari", RiskLevel::caution, "macOS system cache — review before removing"}));
    // The two 30000-byte caches are checked only by their shared detail, because their relative
    // order is whatever the listing gave.
    std::vector<Row> equal{caches[2], caches[3]};
    for (auto& r : equal) EXPECT_EQ(r.detail, "App or background service is running — quit it first") << r.name;
    EXPECT_EQ(caches[4], (Row{"Shared Stuff", RiskLevel::caution, "Shared cache folder — review before removing"}));
    EXPECT_EQ(caches[5],
              (Row{"net.nobody.thing", RiskLevel::caution, "No installed app claims this — review before removing"}));
    EXPECT_EQ(caches[6], (Row{"us.orlent.Velmora.helper", RiskLevel::caution,
                              "App or background service is running — quit it first"}));

    EXPECT_EQ(rows(groups[1]), (std::vector<Row>{{"com.apple.QuickLook.thumbnailcache", RiskLevel::safe,
                                                  "Thumbnail cache — macOS rebuilds it on demand"}}));
    auto logs = rows(groups[2]);
    ASSERT_EQ(logs.size(), 3u);
    // Big, a 9000-byte folder, comes first. The other two logs are 4000 bytes each, so only their
    // set is checked.
    EXPECT_EQ(logs[0], (Row{"Big", RiskLevel::caution, "Log"}));
    EXPECT_EQ((std::set<std::string>{logs[1].name, logs[2].name}),
              (std::set<std::string>{"app.log", "diagnosticreports"}));
    // The empty report is still listed, last because its size is 0, as the check at the end
    // confirms.
    EXPECT_EQ(rows(groups[3]), (std::vector<Row>{{"Tool-2024.ips", RiskLevel::safe, "Crash report"},
                                                 {"Empty.ips", RiskLevel::safe, "Crash report"}}));
    auto states = rows(groups[4]);
    std::map<std::string, Row> byName;
    for (auto& r : states) byName[r.name] = r;
    ASSERT_EQ(states.size(), 5u);
    EXPECT_EQ(byName["com.example.app.savedState"].detail, "Saved window state");
    EXPECT_EQ(byName["com.example.app.savedState"].risk, RiskLevel::safe);
    EXPECT_EQ(byName["com.busy.app.savedState"].detail, "App is running — quit it first");
    EXPECT_EQ(byName["com.apple.Terminal.savedState"].detail, "macOS window state — review before removing");
    EXPECT_EQ(byName["Odd State"].detail, "Unrecognised window state — review before removing");
    // A savedState name with no installed owner, a macOS one and a name without the suffix each
    // get their own review wording. Only the installed, idle app's state is rated safe.
    EXPECT_EQ(byName["org.gone.app.savedState"].detail, "No installed app claims this — review before removing");

    // Link details show the target exactly as stored, so the relative target stays relative.
    EXPECT_EQ(rows(groups[5]),
              (std::vector<Row>{{".hidden-broken", RiskLevel::safe, "Broken symlink → /nowhere/target"},
                                {"broken-link", RiskLevel::safe, "Broken symlink → missing-relative"},
                                {"com.gone.agent.plist", RiskLevel::caution, "Launch agent — program missing"}}));
    for (auto& i : groups[0].items) EXPECT_GT(i.size, 0) << i.path;
    EXPECT_EQ(groups[3].items[1].size, 0);
}

TEST(SystemJunk, EmptyOrMissingLibraryGivesSixEmptyGroups) {
    MacFixture fx;
    // An empty Library and a folder that does not exist both give six empty groups, not an error.
    for (auto& library : {fx.library(), fx.home() + "/NoLibrary"}) {
        auto groups = buildSystemJunkGroups(library, context());
        ASSERT_EQ(groups.size(), 6u);
        for (auto& g : groups) EXPECT_TRUE(g.items.empty()) << g.title;
    }
}

TEST(SystemJunk, CancelledScanStillListsMissingProgramAgents) {
    MacFixture fx;
    writeFileOfSize(fx.lib("Caches/com.example.app/a"), 5000);
    writeFileOfSize(fx.lib("Logs/a.log"), 5000);
    fx.writePlist(fx.lib("LaunchAgents/com.gone.agent.plist"), plist::Dictionary{{"Program", "/nowhere/x"}});
    CancellationToken token;
    token.cancel();
    // The token is cancelled before the scan starts, and the scope puts it in effect for the call
    // to buildSystemJunkGroups.
    CancellationScope scope(token);
    auto groups = buildSystemJunkGroups(fx.library(), context());
    ASSERT_EQ(groups.size(), 6u);
    // The first five groups stay empty although the cache and log files exist. The agent check
    // still runs and reports the missing program.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(groups[i].items.empty());
    ASSERT_EQ(groups[5].items.size(), 1u);
    EXPECT_EQ(groups[5].items[0].detail, "Launch agent — program missing");
}
