/*
 * Checks the pure layout arithmetic behind the stat rail bar and the usage bar, and the QML-facing
 * form that must give the same frames. Table cases feed counts and a width to statRailBarFrames
 * and compare each frame's index, x and width within 1e-9. usageBarFillWidth is checked at both
 * ends of its range and on bad input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Velmora/Shell/ComponentGeometry.h"

using namespace velmora;

struct BarCase {
    const char* name;
    std::vector<int64_t> counts;
    double width;
    std::vector<SegmentFrame> expected;
};

TEST(StatRailBar, FramesFollowTheCounts) {
    // Gaps are 2 wide and segments at least 4. For {3, 1} at 402, one gap leaves 400, split
    // 300/100, so the second frame starts at 302. At width 3, two gaps alone exceed the bar, so
    // each segment gets the 4 minimum at x = 0, 6 and 12.
    const BarCase cases[] = {
        {"no segments", {}, 300, {}},
        {"all zero", {0, 0, 0}, 300, {}},
        {"zero and negative left out", {0, -3, 5}, 300, {{2, 0, 300}}},
        {"single segment fills the bar", {7}, 200, {{0, 0, 200}}},
        {"two halves with one gap", {1, 1}, 202, {{0, 0, 100}, {1, 102, 100}}},
        {"shares of the width after gaps", {3, 1}, 402, {{0, 0, 300}, {1, 302, 100}}},
        {"a tiny segment is still 4 wide",
         {1000, 1},
         202,
         {{0, 0, 200 * 1000.0 / 1001}, {1, 200 * 1000.0 / 1001 + 2, 4}}},
        {"gaps wider than the bar leave no space", {1, 1, 1}, 3, {{0, 0, 4}, {1, 6, 4}, {2, 12, 4}}},
    };
    for (const auto& c : cases) {
        auto frames = statRailBarFrames(c.counts, c.width);
        ASSERT_EQ(frames.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].index, c.expected[i].index) << c.name;
            EXPECT_NEAR(frames[i].x, c.expected[i].x, 1e-9) << c.name;
            EXPECT_NEAR(frames[i].width, c.expected[i].width, 1e-9) << c.name;
        }
    }
}

TEST(UsageBar, FillIsTheShareWithAStubAndACap) {
    struct Case {
        double fraction, width, fill;
    } cases[] = {
        {0, 200, 6},     {-0.5, 200, 6},      {NAN, 200, 6}, {0.01, 200, 6},
        {0.5, 200, 100}, {0.999, 200, 199.8}, {1, 200, 200}, {3, 200, 200},
    };
    for (const auto& c : cases) EXPECT_NEAR(usageBarFillWidth(c.fraction, c.width), c.fill, 1e-9) << c.fraction;
}

TEST(ComponentGeometry, QmlFormCarriesTheSameFrames) {
    const QList<qreal> counts{2, 0, 2};
    // With counts {2, 0, 2} and width 102, one gap leaves 100, split 50 and 50. The rectangles
    // have zero height, and the third segment's rectangle starts at 52.
    EXPECT_EQ(ComponentGeometry::statRailBarSegment(counts, 102, 0), QRectF(0, 0, 50, 0));
    EXPECT_EQ(ComponentGeometry::statRailBarSegment(counts, 102, 2), QRectF(52, 0, 50, 0));
    // Left out, and out of range.
    for (int index : {1, 3, -1})
        EXPECT_TRUE(ComponentGeometry::statRailBarSegment(counts, 102, index).isEmpty()) << index;
}
