// The memory screen's figures and sampling order.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>

#include "Velmora/UsageScreens/MemoryUsageScreen.h"

using namespace velmora;

// Each case passes total and used as the first two fields. 85% or more is High, and 60% up to 84%
// is Elevated. A total of 0 reads Normal rather than dividing by zero.
TEST(MemoryUsage, PressureLevels) {
    struct Case {
        uint64_t total, used;
        const char* level;
    } cases[] = {
        {100, 60, "Elevated"}, {100, 85, "High"}, {100, 59, "Normal"}, {0, 10, "Normal"}, {100, 84, "Elevated"}};
    for (const auto& c : cases) EXPECT_EQ(memoryPressure({c.total, c.used, 0, 0, 0}), c.level) << c.used;
}

TEST(MemoryUsage, TreeHasItsCategoriesAndFreeNeverNegative) {
    // The four used categories add to 120 here, more than the total of 100, so Free is clamped to
    // 0. With 10 in each, Free is 100 − 40 = 60.
    const UsageNode t = memoryTree({100, 50, 20, 10, 40});
    ASSERT_EQ(t.children.size(), 5u);
    EXPECT_EQ(t.children[4].title, "Free");
    EXPECT_EQ(t.children[4].size, 0);
    EXPECT_TRUE(t.children[4].isFreeSpace());
    EXPECT_EQ(memoryTree({100, 10, 10, 10, 10}).children[4].size, 60);
    // Without compressed memory there is no Compressed category.
    const UsageNode plain = memoryTree({100, 10, 10, 0, 10});
    ASSERT_EQ(plain.children.size(), 4u);
    EXPECT_EQ(plain.children[2].title, "Cached Files");
    EXPECT_EQ(plain.children[3].size, 70);
}

TEST(MemoryUsage, CaptionsAndSeries) {
    // One sample is not yet a history. The captions step from 1 min to 2 min between 23 and 24
    // samples and reach 5 min at 60 samples.
    EXPECT_EQ(MemoryUsageScreen::historyCaption(1), "Building history\u2026");
    EXPECT_EQ(MemoryUsageScreen::historyCaption(2), "Last 1 min");
    EXPECT_EQ(MemoryUsageScreen::historyCaption(23), "Last 1 min");
    EXPECT_EQ(MemoryUsageScreen::historyCaption(24), "Last 2 min");
    EXPECT_EQ(MemoryUsageScreen::historyCaption(60), "Last 5 min");
    // A single sample yields no series. Each series point is the second field over the total: 50 /
    // 100 = 0.5, and 5 / 1 = 5 when the total is 0.
    EXPECT_TRUE(MemoryUsageScreen::historySeries({{100, 1, 1, 1, 1}}).isEmpty());
    const auto s = MemoryUsageScreen::historySeries({{100, 50, 20, 10, 0}, {0, 5, 0, 0, 0}});
    ASSERT_EQ(s.size(), 2);
    EXPECT_EQ(s[0].toList()[0].toDouble(), 0.5);
    EXPECT_EQ(s[1].toList()[0].toDouble(), 5.0); // a total of 0 divides by 1
}

// apply() takes a sequence number with each sample. A sample numbered below the newest one applied
// is dropped, and a failed sample is ignored.
TEST(MemoryUsage, ALateSampleNeverLandsAfterANewerOne) {
    MemoryUsageScreen screen;
    screen.apply(2, MemoryStats{100, 20, 0, 0, 0});
    screen.apply(1, MemoryStats{100, 90, 0, 0, 0}); // finished later, taken earlier
    EXPECT_EQ(screen.history().size(), 1u);
    EXPECT_EQ(screen.history().back().appMemory, 20u);
    screen.apply(3, std::nullopt); // a failed sample changes nothing
    EXPECT_EQ(screen.history().size(), 1u);
    // Samples 2 and 4–69 make 67 entries. History keeps the newest 60, so the first 7 (seq 2 and
    // seqs 4 to 9) fall out and the front holds appMemory 10.
    for (uint64_t i = 4; i < 70; ++i) screen.apply(i, MemoryStats{100, i, 0, 0, 0});
    EXPECT_EQ(screen.history().size(), 60u);
    EXPECT_EQ(screen.history().front().appMemory, 10u);
    EXPECT_TRUE(screen.subtitle().contains("in use of"));
}

TEST(MemoryUsage, SamplesOffTheMainThreadWhileShown) {
    MemoryUsageScreen screen;
    std::atomic<int> calls = 0;
    // The sampler runs off the main thread, hence the atomic counter.
    screen.setSampler([&]() -> std::optional<MemoryStats> {
        ++calls;
        return MemoryStats{1000, 300, 100, 50, 200};
    });
    screen.setInterval(20);
    screen.setShown(true);
    QElapsedTimer t;
    t.start();
    while (screen.historyCount() < 3 && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_GE(screen.historyCount(), 3);
    screen.setShown(false);
    // Waiting on the pool and then processing events lets samples already in flight land before
    // `after` is read.
    QThreadPool::globalInstance()->waitForDone(); // samples already on their way
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const int after = calls;
    t.restart();
    while (t.elapsed() < 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(calls, after); // no samples once hidden
    // The last sample has all five fields set, so its tree has five slices.
    EXPECT_EQ(screen.browser()->sliceCount(), 5);
}
