/*
 * Checks fixed declarations shared across the program: maintenance task raw names and their
 * exact-match parsing, the version string, risk level order, labels and default ticks, sums and
 * flattening of scan groups, and ScanPhase equality.
 */
#include <gtest/gtest.h>

#include "Velmora/Core/ScanModels.h"
#include "shared/Identity.h"
#include "shared/MaintenanceTask.h"

using namespace velmora;

TEST(MaintenanceTask, RawValuesMatchExactly) {
    std::vector<std::string> raws;
    for (auto t : allMaintenanceTasks) {
        raws.emplace_back(rawValue(t));
        // Every raw name must parse back to its own task.
        EXPECT_EQ(maintenanceTaskFromRaw(rawValue(t)), t);
    }
    EXPECT_EQ(raws, (std::vector<std::string>{"thinSnapshots", "purgeMemory", "flushDNS", "rebuildSpotlight",
                                              "rebuildFontCaches"}));
    // Parsing must reject any other case, a prefix, the empty string and a trailing newline.
    for (const char* wrong : {"PurgeMemory", "purgememory", "purge", "", "flushDNS\n"})
        EXPECT_FALSE(maintenanceTaskFromRaw(wrong)) << wrong;
}

TEST(Identity, VersionString) {
    EXPECT_EQ(identity::versionString(), "1.0.1+2");
    // Equal addresses on each call show it returns a reference to one stored string.
    EXPECT_EQ(&identity::versionString(), &identity::versionString());
}

TEST(RiskLevel, OrderLabelsAndDefaultTicks) {
    EXPECT_TRUE(RiskLevel::safe < RiskLevel::caution && RiskLevel::caution < RiskLevel::sensitive &&
                RiskLevel::sensitive < RiskLevel::unproven);
    // Only raw values 0 to 3 map to a level; 4 and -1 give nullopt.
    EXPECT_EQ(riskLevelFromRaw(2), RiskLevel::sensitive);
    EXPECT_FALSE(riskLevelFromRaw(4));
    EXPECT_FALSE(riskLevelFromRaw(-1));
    EXPECT_EQ(riskLabel(RiskLevel::safe), std::nullopt);
    EXPECT_EQ(riskLabel(RiskLevel::caution), "Review");
    EXPECT_EQ(riskLabel(RiskLevel::unproven), "Unproven");

    // Rows: pre-selection; columns: safe, caution, sensitive, unproven.
    struct Row {
        PreSelection selection;
        bool ticked[4];
    } rows[] = {
        {PreSelection::none, {false, false, false, false}},
        {PreSelection::safe, {true, false, false, false}},
        {PreSelection::exceptSensitive, {true, true, false, false}},
        {PreSelection::all, {true, true, true, false}},
    };
    // RiskLevel(risk) builds a level from the column index. This relies on safe through unproven
    // being 0 to 3, as riskLevelFromRaw(2) giving sensitive shows. Each wider pre-selection ticks
    // one more level, and unproven is never ticked.
    for (auto& r : rows)
        for (int risk = 0; risk < 4; ++risk)
            EXPECT_EQ(isTickedByDefault(RiskLevel(risk), r.selection), r.ticked[risk]) << int(r.selection) << risk;
}

TEST(ScanGroups, TotalsAndFlatList) {
    EXPECT_EQ(scanGroupsTotalSize({}), 0);
    ScanGroup a{Uuid::create(),
                "A",
                "trash",
                {{Uuid::create(), "/a1", 10, RiskLevel::safe, ""}, {Uuid::create(), "/a2", 5, RiskLevel::caution, ""}}};
    ScanGroup b{Uuid::create(), "B", "trash", {{Uuid::create(), "/b1", 7, RiskLevel::safe, ""}}};
    // 10 + 5 + 7 = 22; the flat list keeps group order, then item order within each group.
    EXPECT_EQ(scanGroupsTotalSize({a, b}), 22);
    auto items = scanGroupsItems({a, b});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].path, "/a1");
    EXPECT_EQ(items[2].path, "/b1");
}

TEST(ScanPhase, EqualityComparesCaseAndPayload) {
    const ScanPhase done10{ScanPhase::Done{10, 1}};
    EXPECT_TRUE((done10 == ScanPhase{ScanPhase::Done{10, 1}}));
    EXPECT_FALSE((done10 == ScanPhase{ScanPhase::Done{10, 2}}));
    EXPECT_FALSE(ScanPhase{ScanPhase::Scanning{"a"}} == ScanPhase{ScanPhase::Scanning{"b"}});
    // A default ScanPhase differs from an empty Results, so the case alone decides equality.
    EXPECT_FALSE(ScanPhase{} == ScanPhase{ScanPhase::Results{}});
}
