// The chart geometry: lattice fit, runs, hit test, rail, scale, hatch, flow layout and texts.
#include <gtest/gtest.h>

#include <cmath>

#include "Velmora/UsageScreens/ChartGeometry.h"

using namespace velmora;
using namespace velmora::charts;

TEST(Lattice, FitsTheOfferedBox) {
    struct Case {
        double w, h, r;
        int columns, rows;
    } cases[] = {
        {300, 150, 12, 16, 6}, {600, 220, 12, 33, 10}, {10, 10, 12, 1, 1}, {0, 0, 0, 1, 1}, {30, 30, 1, 6, 5},
    };
    for (const auto& c : cases) {
        // The columns and rows that fit a w×h box with radius r. Both are at least 1, even for the
        // empty 0×0 box, and the radius is raised to at least 3.
        const Lattice l = fitLattice(c.w, c.h, c.r);
        EXPECT_EQ(l.columns, c.columns) << c.w << "x" << c.h;
        EXPECT_EQ(l.rows, c.rows) << c.w << "x" << c.h;
        EXPECT_GE(l.radius, 3);
    }
    const Lattice l = fitLattice(300, 150, 12);
    // 15 matches (300 − 15·18)/2: sixteen centres spaced 1.5·r = 18 apart, centred in the width.
    EXPECT_DOUBLE_EQ(l.originX, 15);
    EXPECT_NEAR(l.originY, 17.84, 0.01);
    // Cell 16 starts the second row; 17 sits in an odd column, half a row lower.
    EXPECT_DOUBLE_EQ(l.center(16).x, l.originX);
    EXPECT_NEAR(l.center(17).y - l.center(16).y, kSqrt3 * 12 / 2, 1e-9);
    // A too-small box still centres its one cell.
    const Lattice tiny = fitLattice(10, 10, 12);
    // A 10×10 box puts its single centre at 5, the middle.
    EXPECT_DOUBLE_EQ(tiny.center(0).x, 5);
}

TEST(Lattice, HexagonIsFlatTopped) {
    // Vertex 0 lies radius to the right of the centre: (12, 10).
    const auto h = hexagon({10, 10}, 2);
    EXPECT_NEAR(h[0].x, 12, 1e-9);
    EXPECT_NEAR(h[0].y, 10, 1e-9);
    EXPECT_NEAR(h[1].y, h[2].y, 1e-9); // the bottom edge is flat
    EXPECT_NEAR(h[4].y, h[5].y, 1e-9); // and so is the top
}

TEST(Runs, StartWhereThePreviousEndsAndMarkTheSelectedShare) {
    // With an empty second argument, each run starts where the last one ended and has nothing
    // marked: 0, 6, then 9.
    EXPECT_EQ(makeRuns({6, 3, 1}, {}), (std::vector<CellRun>{{0, 6, 0}, {6, 3, 0}, {9, 1, 0}}));
    struct Case {
        int cells;
        double f;
        int queued;
    } cases[] = {{6, 0.5, 3}, {6, 0.002, 1}, {6, 0.0005, 0}, {6, 0.9995, 6}, {6, 0.999, 6}, {6, 0, 0}, {4, 0.125, 1}};
    for (const auto& c : cases) EXPECT_EQ(queuedCells(c.cells, c.f), c.queued) << c.f;
}

TEST(HitTest, NearestCellWithinReachLowerIndexOnTies) {
    const Lattice l = fitLattice(300, 150, 12);
    // Brute force as the reference: every cell, in index order.
    auto reference = [&](Point p) -> std::optional<int> {
        double best = INFINITY;
        int bi = -1;
        for (int i = 0; i < l.cellCount(); ++i) {
            const Point c = l.center(i);
            const double d = (c.x - p.x) * (c.x - p.x) + (c.y - p.y) * (c.y - p.y);
            if (d < best) {
                best = d;
                bi = i;
            }
        }
        if (best > 1.1 * 144) return std::nullopt;
        return bi;
    };
    // Steps of 3.7 and 2.9 from −5 run past every edge, so points outside reach are checked as
    // well.
    for (double x = -5; x < 305; x += 3.7)
        for (double y = -5; y < 155; y += 2.9) EXPECT_EQ(cellIndex(l, {x, y}), reference({x, y})) << x << "," << y;
    EXPECT_EQ(cellIndex(l, l.center(20)), 20);
    EXPECT_EQ(cellIndex(l, {0, 0}), std::nullopt); // beyond the outer cells
    // Halfway between two cells of one column: the lower index wins.
    const Point a = l.center(1), b = l.center(1 + l.columns);
    EXPECT_EQ(cellIndex(l, {a.x, (a.y + b.y) / 2}), 1);
}

TEST(HitTest, RunHoldingACell) {
    const auto runs = makeRuns({6, 3, 1}, {});
    EXPECT_EQ(runIndex(runs, 0), 0);
    EXPECT_EQ(runIndex(runs, 6), 1);
    EXPECT_EQ(runIndex(runs, 9), 2);
    // Cell 10 is past the last run, which covers only cell 9.
    EXPECT_EQ(runIndex(runs, 10), std::nullopt);
}

TEST(OpenRule, ByKindAndChildren) {
    using K = UsageNode::Kind;
    UsageNode withChild;
    withChild.children.push_back({});
    struct Case {
        K kind;
        bool loaded, children, opens;
    } cases[] = {
        {K::directory, false, false, true}, {K::directory, true, false, false}, {K::directory, true, true, true},
        {K::volume, true, false, false},    {K::volume, true, true, true},      {K::pool, true, true, true},
        {K::synthetic, true, false, false}, {K::file, true, true, false},       {K::package, false, true, false},
    };
    // An unloaded directory opens before its children are known. Once loaded, a directory, volume
    // or pool opens only if it has children. A synthetic node without children does not open, and
    // neither does a file or a package with children, or a package that is not loaded.
    for (const auto& c : cases) {
        UsageNode n;
        n.kind = c.kind;
        n.childrenLoaded = c.loaded;
        if (c.children) n.children.push_back({});
        EXPECT_EQ(opens(n), c.opens) << int(c.kind) << c.loaded << c.children;
    }
}

TEST(Pulse, StillUnderReducedMotion) {
    // Under reduced motion the pulse is a fixed 0.5, whatever the time. Otherwise it starts at 0.5
    // and reaches 1.0 at t = π/(2·3.2).
    EXPECT_EQ(pulse(123.4, {10, 20}, true), 0.5);
    EXPECT_NEAR(pulse(0, {0, 0}, false), 0.5, 1e-12);
    EXPECT_NEAR(pulse(M_PI / 2 / 3.2, {0, 0}, false), 1.0, 1e-12);
}

TEST(Rail, SegmentsShareTheWidthCentredWithGaps) {
    // The shares total 0.8, so the 80 points are centred, leaving 10 at each end. Segment 0 is 50
    // wide less a 2-point gap, 48, and segment 1 starts at 10 + 50 = 60.
    const auto segs = railSegments({0.5, 0.3}, 100);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_DOUBLE_EQ(segs[0].x, 10); // a tenth of the rail empty at each end
    EXPECT_DOUBLE_EQ(segs[0].width, 48);
    EXPECT_DOUBLE_EQ(segs[1].x, 60);
    // Two points or less: nothing drawn; 2.5 points: half a point drawn.
    EXPECT_DOUBLE_EQ(railSegments({0.02}, 100)[0].width, 0);
    EXPECT_DOUBLE_EQ(railSegments({0.025}, 100)[0].width, 0.5);
    EXPECT_DOUBLE_EQ(railSegments({NAN, -1}, 100)[0].share, 0);
    // Overflow spills out at both ends equally.
    EXPECT_DOUBLE_EQ(railSegments({0.6, 0.6}, 100)[0].x, -10);
    EXPECT_EQ(railSegmentAt(segs, 11), 0);
    // Point 59 falls in the 58–60 gap after segment 0, and point 5 falls in the empty margin
    // before it.
    EXPECT_EQ(railSegmentAt(segs, 59), std::nullopt); // the gap
    EXPECT_EQ(railSegmentAt(segs, 5), std::nullopt);
}

TEST(Rail, ScaleHasFiveMarks) {
    // Five marks over a 400-point width and 1000 bytes. The middle mark stands for 500 bytes, and
    // the last mark sits at 399, inside the width. The first label aligns left (−1) and the last
    // aligns right (1).
    const auto m = scaleMarks(400, 1000);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].labelX, 0);
    EXPECT_EQ(m[0].align, -1);
    EXPECT_EQ(m[2].labelX, 155);
    EXPECT_EQ(m[2].bytes, 500);
    EXPECT_EQ(m[4].markX, 399);
    EXPECT_EQ(m[4].labelX, 310);
    EXPECT_EQ(m[4].align, 1);
}

TEST(Hatch, LinesRiseAt45Degrees) {
    const auto lines = hatchLines(14, 6, 7);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first.x, -6);
    EXPECT_EQ(lines[1].first.x, 1);
    EXPECT_EQ(lines[2].first.x, 8);
    EXPECT_EQ(lines[0].second, (Point{0, 0}));
    EXPECT_TRUE(hatchLines(10, 10, 0).empty());
}

TEST(Flow, WrapsOnlyWhenStrictlyWider) {
    EXPECT_EQ(flowSize({}, 100, 10, 4), (Size{0, 0}));
    // With unbounded width everything stays on one line: 20 + 10 + 30 = 60 wide, as tall as the
    // tallest child, 12.
    EXPECT_EQ(flowSize({{20, 10}, {30, 12}}, INFINITY, 10, 4), (Size{60, 12}));
    // 40 + 10 + 50 = 100 exactly fits.
    EXPECT_EQ(flowSize({{40, 10}, {50, 10}}, 100, 10, 4), (Size{100, 10}));
    // 40 + 10 + 51 = 101 exceeds 100, so the line wraps: 51 wide and 10 + 4 + 10 = 24 tall.
    EXPECT_EQ(flowSize({{40, 10}, {51, 10}}, 100, 10, 4), (Size{51, 24}));
    // A child wider than the line stands alone and the width is cut.
    EXPECT_EQ(flowSize({{150, 10}, {20, 10}}, 100, 10, 4), (Size{100, 24}));
    // The second line starts at y = 10 + 4 = 14, and its second child sits at 51 + 10 = 61.
    const auto placed = flowPlace({{40, 10}, {51, 8}, {10, 8}}, 0, 0, 100, 10, 4);
    EXPECT_EQ(placed, (std::vector<Point>{{0, 0}, {0, 14}, {61, 14}}));
}

TEST(History, BandsStackAndStopAtTheTop) {
    // Each inner list is one time point with a share per band. Only the first 2 shares are used,
    // stacked and capped at 1, and y = 92·(1 − stacked), so 0.5 gives 46. Points span x from 0 to
    // 100, and a single point or zero bands gives nothing.
    const auto bands = historyBands({{0.5, 0.7, 0.2}, {0.1, 0.1}}, 2, 100, 92);
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_EQ(bands[0].top[0], (Point{0, 46}));
    EXPECT_EQ(bands[1].top[0], (Point{0, 0})); // 0.5 + 0.7 is cut at 1
    EXPECT_EQ(bands[1].bottom[1].x, 100);
    EXPECT_TRUE(historyBands({{0.5}}, 1, 100, 92).empty());
    EXPECT_TRUE(historyBands({{0.5}, {0.5}}, 0, 100, 92).empty());
}

TEST(Texts, PercentagesAndStyle) {
    struct Case {
        double f;
        const char* text;
    } cases[] = {{0.125, "13%"}, {0.0996, "10.0%"}, {0.004, "<1%"}, {0, "0%"}, {-1, "0%"}, {NAN, "0%"}, {1, "100%"}};
    for (const auto& c : cases) EXPECT_EQ(percentText(c.f), c.text) << c.f;
    // The whole-number form always rounds, with no "<1%": 0.004 gives 0% and 0.995 gives 100%.
    EXPECT_EQ(wholePercentText(0.125), "13%");
    EXPECT_EQ(wholePercentText(0.004), "0%");
    EXPECT_EQ(wholePercentText(0.995), "100%");
    // Only the exact, case-sensitive "pulseRail" counts.
    EXPECT_TRUE(isPulseRail("pulseRail"));
    for (const char* s : {"honeycomb", "", "pulserail", "PulseRail", "rail"}) EXPECT_FALSE(isPulseRail(s)) << s;
}
