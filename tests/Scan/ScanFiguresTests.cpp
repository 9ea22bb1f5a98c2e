// The texts, meters and figures the scan flow and the dashboard show.
#include <gtest/gtest.h>

#include "Velmora/Scan/DashboardModel.h"
#include "Velmora/Scan/LiveMeter.h"
#include "Velmora/Scan/ScanResultRows.h"
#include "Velmora/Scan/ScanText.h"
#include "Velmora/Scan/SmartScanChart.h"

using namespace velmora;

TEST(ScanTexts, CountsAndPlurals) {
    using namespace scantext;
    EXPECT_EQ(cleanBarTitle(0), "Nothing selected");
    EXPECT_EQ(cleanBarDetail(0, 0), "Tick anything you\u2019d like to remove");
    EXPECT_EQ(cleanBarTitle(1), "1 item ready to clean");
    // The 4096 bytes shown here and the 2000 bytes in doneMessage both display as whole KB
    // figures, 4 KB and 2 KB.
    EXPECT_EQ(cleanBarDetail(1, 4096), "4 KB will move to the Trash");
    EXPECT_EQ(cleanButtonTitle("Clean", 0, 0), "Clean");
    EXPECT_EQ(cleanButtonTitle("Clean", 1, 4096), "Clean  \u00B7  4 KB");
    EXPECT_EQ(confirmTitle(1), "Move 1 item to the Trash?");
    EXPECT_EQ(confirmTitle(2), "Move 2 items to the Trash?");
    // Even zero bytes is spelled out as "0 bytes" rather than left blank.
    EXPECT_EQ(confirmSubtitle(0), "0 bytes \u2022 recoverable from the Trash until you empty it");
    EXPECT_EQ(sensitiveChip(1), "1 sensitive item included");
    EXPECT_EQ(sensitiveChip(3), "3 sensitive items included");
    // With no issues the caller's title is used; one or more issues replaces it with a count.
    EXPECT_EQ(doneTitle(0, "All clean"), "All clean");
    EXPECT_EQ(doneTitle(1, "All clean"), "Finished with 1 issue");
    EXPECT_EQ(doneTitle(3, "All clean"), "Finished with 3 issues");
    EXPECT_EQ(doneMessage(0), "");
    EXPECT_EQ(doneMessage(2000), "2 KB moved to the Trash. Empty the Trash to reclaim the space \u2014 or restore "
                                 "anything you change your mind about.");
}

TEST(ScanTexts, ElapsedGreetingAndHome) {
    using namespace scantext;
    EXPECT_EQ(elapsed(4.2), "4.2s");
    // The switch to minutes depends on the raw value, so 59.96 stays in seconds and rounds to
    // "60.0s". 7200 gives "120:00" with no hours field, and negative values show as "0.0s".
    EXPECT_EQ(elapsed(59.96), "60.0s");
    EXPECT_EQ(elapsed(60), "1:00");
    EXPECT_EQ(elapsed(75), "1:15");
    EXPECT_EQ(elapsed(7200), "120:00");
    EXPECT_EQ(elapsed(-3), "0.0s");
    // The hour boundaries fall between 4 and 5, at 12, and at 18; the small hours still count as
    // evening.
    EXPECT_EQ(greeting(4), "Good evening");
    EXPECT_EQ(greeting(5), "Good morning");
    EXPECT_EQ(greeting(12), "Good afternoon");
    EXPECT_EQ(greeting(18), "Good evening");
    // Only a leading home becomes "~".
    EXPECT_EQ(tildePath("/home/ann/.cache/x", "/home/ann"), "~/.cache/x");
    // "/home/ann" appears here only in the middle of the path, so the path is left unchanged.
    EXPECT_EQ(tildePath("/srv/home/ann/x", "/home/ann"), "/srv/home/ann/x");
}

TEST(LiveMeterTests, RecordsIncrementsAndKeepsTheNewest40) {
    LiveMeter m;
    // The first value sets start, and each later value adds its difference from the previous one:
    // 15-10=5, 15-15=0 and 12-15=-3.
    for (double v : {10.0, 15.0, 15.0, 12.0}) m.record(v);
    EXPECT_EQ(m.start(), 10);
    EXPECT_EQ(m.current(), 12);
    EXPECT_EQ(m.deltas(), (std::vector<double>{5, 0, -3}));
    LiveMeter n;
    // The 46 values 0² to 45² give 45 deltas. Keeping only the newest 40 drops the first 5, so the
    // oldest kept delta is 6²-5² = 11.
    for (int i = 0; i <= 45; ++i) n.record(i * i);
    ASSERT_EQ(n.deltas().size(), 40u);
    EXPECT_EQ(n.deltas().front(), 6 * 6 - 5 * 5);
    n.restart();
    n.record(7);
    EXPECT_EQ(n.start(), 7);
    EXPECT_TRUE(n.deltas().empty());
    // restart(100) sets the start value, so the first record after it already yields a delta of
    // 30.
    n.restart(100);
    n.record(130);
    EXPECT_EQ(n.deltas(), (std::vector<double>{30}));
}

TEST(LiveMeterTests, TraceBarsScaleByTheLargestMagnitude) {
    // All-zero input still draws bars at the minimum height of 2. With {1, 4}, the largest
    // magnitude 4 maps to the full 20, so 1 maps to 5.
    EXPECT_EQ(workTraceHeights({0, 0}, 22), (std::vector<double>{2, 2}));
    EXPECT_EQ(workTraceHeights({1, 4}, 20), (std::vector<double>{5, 20}));
    // The peak among the oldest entries is not drawn but still sets the scale.
    std::vector<double> d(40, 1);
    d[3] = 100;
    auto h = workTraceHeights(d, 50);
    ASSERT_EQ(h.size(), 28u);
    EXPECT_EQ(h.front(), 2);
}

TEST(DashboardFigures, MemoryPressureAndShares) {
    auto mem = [](uint64_t used) {
        MemoryStats m;
        m.total = 10'000'000'000;
        m.appMemory = used;
        return std::optional(m);
    };
    EXPECT_EQ(dashboard::memoryPressureLabel(std::nullopt), "\u2014");
    // Against a total of 10 GB, just under 60% is Normal, exactly 60% is Elevated and 85% is High.
    EXPECT_EQ(dashboard::memoryPressureLabel(mem(5'999'999'999)), "Normal");
    EXPECT_EQ(dashboard::memoryPressureLabel(mem(6'000'000'000)), "Elevated");
    EXPECT_EQ(dashboard::memoryPressureLabel(mem(8'500'000'000)), "High");
    // Stats with a zero total are expected to read Normal.
    EXPECT_EQ(dashboard::memoryPressureLabel(MemoryStats{}), "Normal");
    auto cached = mem(6'000'000'000);
    cached->cachedFiles = 5'000'000'000;
    // No compressed memory (no zswap): no Compressed chip.
    auto shares = dashboard::memoryShares(cached);
    ASSERT_EQ(shares.size(), 4u);
    EXPECT_EQ(shares[2].title, "Cached Files");
    EXPECT_EQ(shares[3].title, "Free");
    EXPECT_EQ(shares[3].size, 0);
    cached->compressed = 1;
    // Any non-zero compressed amount inserts the Compressed chip at index 2, ahead of Cached
    // Files.
    EXPECT_EQ(dashboard::memoryShares(cached)[2].title, "Compressed");
    EXPECT_EQ(dashboard::memoryCaption(mem(6'000'000'000)), "6 GB of 10 GB in use");
    EXPECT_TRUE(dashboard::memoryShares(std::nullopt).empty());
}

TEST(DashboardFigures, StorageSharesNeverNegative) {
    DiskStats d{100, 40, 30};
    auto shares = dashboard::storageShares(d);
    // The expected 70 is 100 minus the third figure, 30.
    EXPECT_EQ(shares[0].size, 70);
    // Available above availableImportant: nothing purgeable, so no chip for it.
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[1].title, "Free");
    EXPECT_EQ(dashboard::storageShares(DiskStats{100, 30, 40})[1].title, "Purgeable");
    DiskStats over{100, 40, 150};
    // With the third figure at 150, above the total, the used share is expected to be 0 rather
    // than negative.
    EXPECT_EQ(dashboard::storageShares(over)[0].size, 0);
    EXPECT_EQ(dashboard::storageHeadline(std::nullopt), "\u2014");
    EXPECT_EQ(dashboard::storageCaption(std::nullopt), "");
}

TEST(DashboardFigures, EmptyTrashProgressAndTexts) {
    // The fraction is 1 - now/start, so 1 - 10/40 = 0.75. A count above the start is not clamped:
    // 1 - 50/40 = -0.25. A start of 0 or an unknown start gives no fraction.
    EXPECT_EQ(dashboard::emptyFraction(40, 10), 0.75);
    EXPECT_EQ(dashboard::emptyFraction(40, 50), -0.25);
    EXPECT_EQ(dashboard::emptyFraction(0, 0), std::nullopt);
    EXPECT_EQ(dashboard::emptyFraction(std::nullopt, 3), std::nullopt);
    // The two summaries differ only in their third figure; at 2 the texts gain a paragraph about
    // other mounted volumes.
    TrashLocations::Summary one{10, 2, 1}, two{10, 2, 2};
    EXPECT_EQ(dashboard::emptyTrashInfo(one).find("\n\n"), std::string::npos);
    EXPECT_NE(dashboard::emptyTrashInfo(two).find("\n\nIt also covers"), std::string::npos);
    EXPECT_NE(dashboard::emptyTrashConfirmMessage(two).find("your other mounted volumes"), std::string::npos);
    EXPECT_NE(dashboard::emptyTrashConfirmMessage(std::nullopt).find("including items you trashed"), std::string::npos);
}

TEST(SmartScanChartTests, TitlesUniqueWithinAGroupAndTicksByBytes) {
    auto item = [](std::string path, int64_t size) {
        ScanItem i;
        i.path = std::move(path);
        i.size = size;
        return i;
    };
    // Three items share the name log.txt. The first keeps the plain name, the second adds its
    // parent " — b", and the third, whose parent is also b, gets a counter "(2)" instead.
    ScanGroup a{Uuid::create(),
                "Logs",
                "doc.text",
                {item("/x/a/log.txt", 10), item("/x/b/log.txt", 20), item("/x/c/b/log.txt", 30)}};
    ScanGroup b{Uuid::create(), "Other", "doc", {item("/y/log.txt", 0)}};
    std::vector<ScanGroup> groups{a, b};
    for (int i = 0; i < 7; ++i)
        groups.push_back(ScanGroup{Uuid::create(), "G" + std::to_string(i), "", {item("/z", 1)}});
    UsageNode root = smartScanTree(groups);
    EXPECT_EQ(root.title, "Smart Scan");
    // 10 + 20 + 30 + 0 from the first two groups plus 1 from each of the seven extra groups gives
    // 67.
    EXPECT_EQ(root.size, 60 + 7);
    auto& logs = root.children[0];
    EXPECT_EQ(logs.children[0].title, "log.txt");
    EXPECT_EQ(logs.children[1].title, "log.txt \u2014 b");
    EXPECT_EQ(logs.children[2].title, "log.txt (2)");
    // The same name in another group needs no suffix, because titles are only made unique within a
    // group.
    EXPECT_EQ(root.children[1].children[0].title, "log.txt");
    EXPECT_EQ(logs.detail, "3 items");
    EXPECT_EQ(root.children[1].detail, "1 item");
    // With nine groups, the ninth child is expected to share the first one's color.
    EXPECT_EQ(root.children[8].color, root.children[0].color);

    std::set<Uuid> ticked = {a.items[0].id};
    // One ticked 10-byte item out of the group's 60 bytes gives 10/60.
    EXPECT_NEAR(selectedFraction(logs, groups, ticked), 10.0 / 60.0, 1e-12);
    // Toggling a partly ticked group ticks all of it; toggling again clears it.
    ticked = toggledSelection(logs, ticked);
    EXPECT_EQ(selectedFraction(logs, groups, ticked), 1.0);
    ticked = toggledSelection(logs, ticked);
    EXPECT_EQ(selectedFraction(logs, groups, ticked), 0.0);
    // Toggling the root node is expected to leave the selection as it was.
    EXPECT_EQ(toggledSelection(root, ticked), ticked);
    EXPECT_EQ(selectedFraction(root, groups, ticked), 0.0);
    auto all = toggledSelection(root.children[1], {});
    // The group's bytes total 0, so its fraction stays 0 even with its only item ticked.
    EXPECT_EQ(selectedFraction(root.children[1], groups, all), 0.0); // sizes of 0
}
