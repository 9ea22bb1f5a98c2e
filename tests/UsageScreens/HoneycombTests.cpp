// How the honeycomb draws its cells (solid, selected, pooled, free, pulsing, dimmed) and when its
// animation clock runs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickWindow>

#include "Velmora/UsageScreens/HoneycombChart.h"

using namespace velmora;

namespace {

// One drawing call: a fill or an outline, its radius in cell radii, its opacity and colour.
struct Op {
    // A letter marks the kind of drawing call, because expectations compare it directly.
    char what; // 'F' fill, 'O' outline
    double scale;
    double opacity;
    QColor colour;
};

// Collects drawing calls per run. beginRun resizes to run + 1, so runs.back() is the run just
// begun as long as runs start in ascending order. Radii are divided by the lattice radius, so
// expected scales are in cell radii.
struct Recorder : HoneycombSink {
    double radius = 1;
    std::vector<std::vector<Op>> runs;
    void beginRun(int run) override { runs.resize(size_t(run) + 1); }
    void fill(charts::Point, double r, const QColor& c, double o) override {
        runs.back().push_back({'F', r / radius, o, c});
    }
    void outline(charts::Point, double r, const QColor& c, double o) override {
        runs.back().push_back({'O', r / radius, o, c});
    }
};

// node.color keeps the optional as given, while the slice colour falls back on chartNeutralGrey()
// when none is given; the free-space slice uses that fallback.
UsageSlice slice(std::string title, UsageNode::Kind kind, std::optional<QColor> colour, int cells,
                 bool pending = false) {
    UsageSlice s;
    s.node.title = std::move(title);
    s.node.kind = kind;
    s.node.color = colour;
    s.node.isPending = pending;
    s.color = colour.value_or(chartNeutralGrey());
    s.cells = cells;
    return s;
}

// What one cell draws: `ops`, for `count` cells in a row.
struct Cells {
    int count;
    std::vector<Op> ops;
};

// Expands each Cells entry `count` times and compares the calls in order: kind, scale, opacity and
// RGB, where rgb() ignores alpha. ASSERT_LT returns on the first missing call instead of indexing
// past the end. The last check catches any extra calls.
void expectRun(const std::vector<Op>& drawn, const std::vector<Cells>& expected, const std::string& what) {
    size_t i = 0;
    for (const Cells& c : expected)
        for (int k = 0; k < c.count; ++k)
            for (const Op& op : c.ops) {
                ASSERT_LT(i, drawn.size()) << what;
                EXPECT_EQ(drawn[i].what, op.what) << what << " op " << i;
                EXPECT_NEAR(drawn[i].scale, op.scale, 1e-9) << what << " op " << i;
                EXPECT_NEAR(drawn[i].opacity, op.opacity, 1e-9) << what << " op " << i;
                EXPECT_EQ(drawn[i].colour.rgb(), op.colour.rgb()) << what << " op " << i;
                ++i;
            }
    EXPECT_EQ(i, drawn.size()) << what;
}

} // namespace

TEST(HoneycombDrawing, CellsByKindSelectionHoverAndPulse) {
    // A 10 × 1 lattice: a folder of 6 cells with half of it selected, a pool of 2 and free space of 2.
    const charts::Lattice lattice = charts::fitLattice(186, 32, 12);
    ASSERT_EQ(lattice.cellCount(), 10);
    const QColor red(200, 40, 40), violet(120, 90, 230), white(Qt::white);
    // Full cells are drawn at 0.87 of the cell radius.
    const double cell = 0.87;
    // The pulse is held at its middle (reduced motion): outline 0.22 + 0.11, dot 0.87 × (0.3 + 0.17)
    // filled 0.45 + 0.225 while scanning; 0.14 + 0.11, 0.87 × (0.18 + 0.17), 0.3 + 0.225 while pending.
    // Pulses use the slice's own colour and ignore the pool's 0.55.
    auto scanning = [&](const QColor& c, double d) {
        return std::vector<Op>{{'O', cell, d * 0.33, c}, {'F', cell * 0.47, d * 0.675, c}};
    };
    const std::vector<Op> pending{{'O', cell, 0.25, red}, {'F', cell * 0.35, 0.525, red}};
    // The 0.5 given to makeRuns splits the six folder cells: three are drawn solid and three as an
    // outline at 0.34 with an inner dot of 0.42 radius at 0.62.
    const std::vector<Cells> still{{3, {{'F', cell, 1, red}}},
                                   {3, {{'O', cell, 0.34, red}, {'F', cell * 0.42, 0.62, red}}}};
    // Pool cells fill at 0.55 opacity, and free space is a white outline at 0.1.
    const std::vector<Cells> pool{{2, {{'F', cell, 0.55, violet}}}};
    const std::vector<Cells> freeSpace{{2, {{'O', cell, 0.1, white}}}};
    struct Case {
        const char* name;
        QString hovered;
        bool scanning;
        bool pendingFolder;
        std::vector<Cells> folder, pool, free;
    };
    // Pointing at the pool scales the folder's opacities by 0.22 and drops the free outline from
    // 0.1 to 0.04, while the pool is unchanged. Pointing at Free while scanning leaves the free
    // cells as they are and dims both pulsing runs.
    const Case cases[] = {
        {"still", {}, false, false, still, pool, freeSpace},
        {"pointing at the pool dims the others",
         "Pool",
         false,
         false,
         {{3, {{'F', cell, 0.22, red}}}, {3, {{'O', cell, 0.22 * 0.34, red}, {'F', cell * 0.42, 0.22 * 0.62, red}}}},
         pool,
         {{2, {{'O', cell, 0.04, white}}}}},
        {"scanning pulses all but free space",
         {},
         true,
         false,
         {{6, scanning(red, 1)}},
         {{2, scanning(violet, 1)}},
         freeSpace},
        {"a pending folder pulses without a scan", {}, false, true, {{6, pending}}, pool, freeSpace},
        {"a dimmed pulse keeps 0.3 of its strength",
         "Free",
         true,
         false,
         {{6, scanning(red, 0.3)}},
         {{2, scanning(violet, 0.3)}},
         freeSpace},
    };
    for (const Case& c : cases) {
        UsageLevel level;
        level.slices = {slice("Docs", UsageNode::Kind::directory, red, 6, c.pendingFolder),
                        slice("Pool", UsageNode::Kind::pool, violet, 2),
                        slice("Free", UsageNode::Kind::synthetic, {}, 2)};
        // Runs of 6, 2 and 2 cells, with half of the first run selected.
        const auto runs = charts::makeRuns({6, 2, 2}, {0.5, 0, 0});
        Recorder rec;
        rec.radius = lattice.radius;
        // The case's hovered title goes into two fields of the options; the other fields are the
        // same in every case.
        drawHoneycomb(rec, level, lattice, runs, {c.hovered, c.scanning, true, 0, c.hovered, 1});
        // One run per slice, so the three slices give three runs.
        ASSERT_EQ(rec.runs.size(), 3u) << c.name;
        expectRun(rec.runs[0], c.folder, std::string(c.name) + ": folder");
        expectRun(rec.runs[1], c.pool, std::string(c.name) + ": pool");
        expectRun(rec.runs[2], c.free, std::string(c.name) + ": free");
    }
}

// Twelve one-cell slices on a ten-cell lattice. Each drawn cell here records one call, so ten
// calls means the last two slices are skipped.
TEST(HoneycombDrawing, SlicesPastTheLastCellAreNotDrawn) {
    const charts::Lattice lattice = charts::fitLattice(186, 32, 12); // 10 cells
    UsageLevel level;
    const QColor blue(40, 90, 220);
    for (int i = 0; i < 12; ++i) level.slices.push_back(slice("s" + std::to_string(i), UsageNode::Kind::file, blue, 1));
    const auto runs = honeycombRuns(level, lattice.cellCount(), {});
    Recorder rec;
    rec.radius = lattice.radius;
    drawHoneycomb(rec, level, lattice, runs, {});
    size_t drawn = 0;
    for (const auto& r : rec.runs) drawn += r.size();
    EXPECT_EQ(drawn, 10u);
}

TEST(HoneycombChart, ClockRunsOnlyWhileLiveAndMotionIsAllowed) {
    QQuickWindow window;
    window.resize(300, 200);
    HoneycombChart chart(window.contentItem());
    chart.setSize({300, 150});
    chart.setReduceMotion(false);
    UsageLevelModel model;
    UsageLevel level;
    level.slices = {slice("Docs", UsageNode::Kind::directory, QColor(Qt::red), 1)};
    model.setLevel(level);
    chart.setLevel(&model);
    window.show();
    // Lets the window show and the chart do its first draw before the clock is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(chart.animating()); // nothing moves: drawn once

    // Scanning starts the clock, and reduced motion stops it even while scanning continues.
    chart.setScanning(true);
    EXPECT_TRUE(chart.animating());
    chart.setReduceMotion(true);
    EXPECT_FALSE(chart.animating());
    chart.setReduceMotion(false);
    chart.setScanning(false);
    EXPECT_FALSE(chart.animating());

    // An active id alone keeps the clock running.
    chart.setActiveId("Docs");
    EXPECT_TRUE(chart.animating());
    chart.setActiveId({});
    // The chart sees the new level through the model it holds, so only the model is updated.
    level.slices[0].node.isPending = true;
    model.setLevel(level);
    EXPECT_TRUE(chart.animating()); // a slice still being measured
    level.slices[0].node.isPending = false;
    model.setLevel(level);
    EXPECT_FALSE(chart.animating()); // stops by itself once nothing is live

    chart.setScanning(true);
    // Hiding the chart stops the clock even with scanning on.
    chart.setVisible(false);
    EXPECT_FALSE(chart.animating()); // nor while hidden
}
