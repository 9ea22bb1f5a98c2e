/*
 * Tests the usage tree and the level-building code: lookup by title in UsageNode, the usage sort
 * order, how cells are apportioned, and how UsageLevel::build picks shown slices, a pool of small
 * children, colours and cell counts. Small helpers build bare nodes and reduce results to title or
 * cell vectors, so each expectation compares plain values. One test draws random inputs and works
 * out the expected shown and pooled lists on its own from a stable sort, and build must match that
 * reference exactly.
 */
#include <gtest/gtest.h>

#include <random>

#include "Velmora/DiskModel/UsageLevel.h"
#include "Velmora/DiskModel/UsageNode.h"

using namespace velmora;
using Kind = UsageNode::Kind;

namespace {

UsageNode node(std::string title, int64_t size, Kind kind = Kind::directory) {
    UsageNode n;
    n.title = std::move(title);
    n.size = size;
    n.kind = kind;
    return n;
}
// A pending node is synthetic, coloured and flagged isPending; the order tests put such nodes
// after every ordinary one.
UsageNode pending(std::string title, int64_t size) {
    auto n = node(std::move(title), size, Kind::synthetic);
    n.color = chartBlue();
    n.isPending = true;
    return n;
}
// Free space is a synthetic node without a colour; the ordering and colour tests treat it as free
// space and place it last.
UsageNode freeSpace(std::string title, int64_t size) { return node(std::move(title), size, Kind::synthetic); }

std::vector<std::string> titles(const std::vector<UsageNode>& nodes) {
    std::vector<std::string> t;
    for (auto& n : nodes) t.push_back(n.title);
    return t;
}
std::vector<std::string> titles(const UsageLevel& l) {
    std::vector<std::string> t;
    for (auto& s : l.slices) t.push_back(s.node.title);
    return t;
}
std::vector<int> cells(const UsageLevel& l) {
    std::vector<int> c;
    for (auto& s : l.slices) c.push_back(s.cells);
    return c;
}

// The tree has a duplicate title at the top level, so the tests can show which of the two a lookup
// reaches.
UsageNode sampleTree() {
    auto root = node("vol", 100, Kind::volume);
    auto a = node("a", 60);
    a.children = {node("x", 10), node("y", 20)};
    auto dup = node("a", 5); // same title as the first: lookups reach the first
    dup.children = {node("z", 1)};
    root.children = {a, node("b", 40), dup};
    return root;
}

} // namespace

TEST(UsageTree, ResolveFindAndSetChildrenFollowTitles) {
    auto root = sampleTree();

    // An empty path resolves to the root, with nothing matched.
    auto r = root.resolve({});
    EXPECT_TRUE(r.matched.empty());
    EXPECT_EQ(r.node, &root);

    // resolve stops at the first component it cannot find: matched keeps the prefix it reached and
    // node points to the deepest match.
    r = root.resolve({"a", "missing", "y"});
    EXPECT_EQ(r.matched, (UsageNode::Path{"a"}));
    EXPECT_EQ(r.node->size, 60); // the first "a"

    r = root.resolve({"missing"});
    EXPECT_TRUE(r.matched.empty());
    EXPECT_EQ(r.node, &root);

    EXPECT_EQ(root.find({}), &root);
    EXPECT_EQ(root.find({"a", "y"})->size, 20);
    EXPECT_EQ(root.find({"a", "z"}), nullptr); // the second "a" is never reached
    EXPECT_EQ(root.find({"a", "missing"}), nullptr);

    // A path that does not fully resolve makes setChildren change nothing at all.
    auto before = root;
    root.setChildren({node("q", 1)}, {"b", "missing"}, true);
    EXPECT_EQ(root, before);

    // Only the first "a" is changed: its children are replaced and childrenLoaded takes the
    // argument's value.
    root.setChildren({node("q", 1)}, {"a"}, false);
    EXPECT_EQ(titles(root.children[0].children), (std::vector<std::string>{"q"}));
    EXPECT_FALSE(root.children[0].childrenLoaded);
    EXPECT_EQ(root.children[0].size, 60); // sizes are the caller's
    EXPECT_EQ(root.children[2].children.size(), 1u);

    // An empty path targets the root itself.
    root.setChildren({}, {}, false);
    EXPECT_TRUE(root.children.empty());
    EXPECT_FALSE(root.childrenLoaded);
}

// Coloured synthetic nodes sort with the ordinary ones by size. Then come pending nodes, then a
// pending free-space node, and plain free space comes last.
TEST(UsageTree, UsageOrderPutsPendingThenFreeSpaceLast) {
    auto coloured = node("purgeable", 20, Kind::synthetic);
    coloured.color = chartAmber();
    auto freePending = freeSpace("free+pending", 1000);
    freePending.isPending = true;
    std::vector<UsageNode> nodes = {node("file", 10, Kind::file),
                                    pending("pending", 500),
                                    freeSpace("free", 900),
                                    freePending,
                                    node("neg", -5),
                                    coloured,
                                    node("zero", 0)};
    sortByUsageOrder(nodes);
    // "neg" comes before "zero" because a negative size counts as 0 and equal sizes keep their
    // list order.
    EXPECT_EQ(titles(nodes),
              (std::vector<std::string>{"purgeable", "file", "neg", "zero", "pending", "free+pending", "free"}));
}

// Every weight gets at least one cell. Each case's cells sum to the larger of the requested count
// and the weight count. All-zero weights are split evenly, with the earlier entries taking the
// remainder.
TEST(ApportionCells, TableOfCases) {
    struct Case {
        std::vector<int64_t> weights;
        int cells;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {{5, 3, 2}, 7, {4, 2, 1}},
        {{1000, 1, 1, 1}, 10, {7, 1, 1, 1}},
        {{1, 0, 0}, 10, {8, 1, 1}},
        {{1, 1, 1}, 4, {2, 1, 1}},
        {{0, 0, 0}, 8, {3, 3, 2}},
        {{5, 1}, 2, {1, 1}},
        {{}, 9, {}},
        {{700, 200, 50, 30, 20}, 120, {84, 24, 6, 4, 2}},
        {{1, 2, 3}, 0, {1, 1, 1}},
        {{1, 1}, 7, {4, 3}}, // equal fractional parts: index order
    };
    for (const auto& c : cases) {
        auto got = apportionCells(c.weights, c.cells);
        EXPECT_EQ(got, c.expected) << "cells " << c.cells << ", " << c.weights.size() << " weights";
    }
}

TEST(ApportionCells, EverySliceAtLeastOneCellAndTotalsExact) {
    // Many small weights against a few large ones, for a range of cell counts.
    std::vector<int64_t> w = {1, 1000000, 3, 7, 250000, 0, 2, 99999, 1, 1, 12};
    std::vector<int64_t> huge = {INT64_MAX / 2, INT64_MAX / 2, 1, INT64_MAX / 4}; // the sum must not overflow
    for (int cells = 1; cells <= 200; ++cells) {
        auto big = apportionCells(huge, cells);
        int bigSum = 0;
        for (int c : big) bigSum += c;
        // The four weights force at least four cells, so the total is max(cells, 4).
        EXPECT_EQ(bigSum, std::max<int>(cells, 4)) << cells;
        auto got = apportionCells(w, cells);
        ASSERT_EQ(got.size(), w.size());
        int sum = 0;
        for (int c : got) {
            EXPECT_GE(c, 1);
            sum += c;
        }
        // The cell total is never below the number of weights, because each one takes at least a
        // cell.
        EXPECT_EQ(sum, std::max<int>(cells, int(w.size()))) << cells;
    }
}

TEST(UsageLevel, PoolsSmallChildrenButNeverOne) {
    // 600, 300, 60, 30, 10 of 1000 in 10 cells: the three below one cell are pooled.
    const std::vector<UsageNode> kids = {node("c60", 60), node("a600", 600), node("d30", 30), node("b300", 300),
                                         node("e10", 10)};
    // Quantum is 1000 / 10 = 100. 60, 30 and 10 fall below it and are pooled into one 100-sized
    // slice with 1 cell, while 600 and 300 get 6 and 3 cells.
    auto l = UsageLevel::build(kids, 1000, 10, 12);
    EXPECT_EQ(l.quantum, 100);
    EXPECT_EQ(l.cellCount, 10);
    ASSERT_EQ(titles(l), (std::vector<std::string>{"a600", "b300", "\u2026and 3 smaller items"}));
    EXPECT_EQ(cells(l), (std::vector<int>{6, 3, 1}));
    const auto& pool = l.slices[2];
    EXPECT_EQ(pool.node.kind, Kind::pool);
    EXPECT_EQ(pool.node.size, 100);
    EXPECT_EQ(pool.color, chartNeutralGrey());
    // The pool counts its members; they are listed, largest first, when it is opened.
    EXPECT_TRUE(pool.node.children.empty());
    EXPECT_EQ(pool.node.omittedChildren, 3u);
    EXPECT_TRUE(pool.node.hasChildren());
    // pooledChildren computes the pool's members again from the same inputs, in usage order.
    EXPECT_EQ(titles(UsageLevel::pooledChildren(kids, 1000, 10, 12)), (std::vector<std::string>{"c60", "d30", "e10"}));
    EXPECT_EQ(*pool.node.detail,
              "Each of these is smaller than one cell at this level. Open it to measure them against each other.");
    EXPECT_DOUBLE_EQ(l.slices[0].fraction, 0.6);
    EXPECT_DOUBLE_EQ(pool.fraction, 0.1);
    // Ordinary slices take palette colours by position, while the pool is always neutral grey.
    EXPECT_EQ(l.slices[0].color, chartBlue());
    EXPECT_EQ(l.slices[1].color, chartTeal());

    // Only one child below one cell: it gets its own slice.
    l = UsageLevel::build({node("a", 600), node("b", 300), node("c", 150), node("d", 60)}, 1000, 10, 12);
    EXPECT_EQ(titles(l), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(cells(l), (std::vector<int>{5, 3, 1, 1}));
    // A fraction is measured against the level total given to build: 60 / 1000.
    EXPECT_DOUBLE_EQ(l.slices[3].fraction, 0.06);
}

TEST(UsageLevel, AllSmallChildrenAndMaxVisible) {
    std::vector<UsageNode> kids = {node("one", 1), node("two", 2), node("three", 3)};
    // No child reaches a quantum, so up to maxVisible of them are shown anyway. Weights 3, 2 and 1
    // split 10 cells as 5, 3.33 and 1.67, which gives 5, 3, 2.
    auto l = UsageLevel::build(kids, 1000, 10, 12);
    EXPECT_EQ(titles(l), (std::vector<std::string>{"three", "two", "one"}));
    EXPECT_EQ(cells(l), (std::vector<int>{5, 3, 2}));

    // With maxVisible 1 only the largest is shown, and the other two are pooled.
    l = UsageLevel::build(kids, 1000, 10, 1);
    EXPECT_EQ(titles(l), (std::vector<std::string>{"three", "\u2026and 2 smaller items"}));

    // maxVisible 0: everything ordinary is pooled; held-apart nodes still follow.
    l = UsageLevel::build({node("a", 400), node("b", 300), node("c", 200), node("d", 50), pending("Measuring", 30)},
                          1000, 10, 0);
    EXPECT_EQ(titles(l), (std::vector<std::string>{"\u2026and 4 smaller items", "Measuring"}));
    // The pool's size is the sum of its four members: 400 + 300 + 200 + 50.
    EXPECT_EQ(l.slices[0].node.size, 950);
}

TEST(UsageLevel, ShownAndPooledChildrenFollowTheFullUsageOrder) {
    // Only the largest children are ordered when a level is built; ties (equal sizes, negative
    // sizes counted as 0) must still fall in list order, as a stable sort of every child puts them.
    struct Case {
        int count, spread, cells, maxVisible;
    };
    for (const Case c : {Case{50, 4, 10, 12}, Case{300, 1000, 40, 12}, Case{2000, 7, 340, 12}, Case{13, 3, 4, 12},
                         Case{30, 30, 340, 5}, Case{12, 2, 340, 12}, Case{500, 100000, 340, 0}}) {
        // Each case's seed comes from its own parameters, so every run sees the same sizes.
        std::mt19937 rng(uint32_t(c.count * 31 + c.spread));
        // The range starts at -2, so some sizes are negative and count as 0.
        std::uniform_int_distribution<int64_t> size(-2, c.spread);
        std::vector<UsageNode> kids;
        int64_t total = 0;
        for (int i = 0; i < c.count; ++i) {
            kids.push_back(node("n" + std::to_string(i), size(rng)));
            total += kids.back().clampedSize();
        }
        kids.push_back(pending("Measuring", c.spread));
        total += c.spread;

        std::vector<UsageNode> sorted = kids;
        sortByUsageOrder(sorted);
        // The quantum is at least 1, even when the total is smaller than the cell count.
        const int64_t quantum = std::max<int64_t>(1, total / c.cells);
        std::vector<std::string> shown, pooled;
        for (const auto& n : sorted) {
            if (n.isPending) continue;
            // Once any child is pooled, every later child is pooled too, so the shown slices are a
            // prefix of the usage order.
            const bool fits = int(shown.size()) < c.maxVisible && n.clampedSize() >= quantum;
            (fits && pooled.empty() ? shown : pooled).push_back(n.title);
        }
        // When nothing qualifies, the first maxVisible pooled children are shown instead.
        if (shown.empty()) {
            const size_t take = std::min(pooled.size(), size_t(std::max(0, c.maxVisible)));
            shown.assign(pooled.begin(), pooled.begin() + ptrdiff_t(take));
            pooled.erase(pooled.begin(), pooled.begin() + ptrdiff_t(take));
        }
        // A pool of one is never made; that child gets its own slice.
        if (pooled.size() == 1) {
            shown.push_back(pooled.front());
            pooled.clear();
        }
        std::vector<std::string> expected = shown;
        if (!pooled.empty()) expected.push_back("\u2026and " + std::to_string(pooled.size()) + " smaller items");
        expected.push_back("Measuring");

        const auto l = UsageLevel::build(kids, total, c.cells, c.maxVisible);
        const std::string what = std::to_string(c.count) + " children, spread " + std::to_string(c.spread);
        EXPECT_EQ(titles(l), expected) << what;
        EXPECT_EQ(titles(UsageLevel::pooledChildren(kids, total, c.cells, c.maxVisible)), pooled) << what;
        int64_t sum = 0;
        for (const auto& s : l.slices) sum += s.node.clampedSize();
        // The slice sizes add up to the level total, so the pool's size must equal the sum of its
        // members.
        EXPECT_EQ(sum, total) << what;
    }
}

TEST(UsageLevel, HeldApartNodesAreNeverPooledAndColourByPosition) {
    // The dashboard's disk card: free space comes last and takes palette entry 2 as its slice colour.
    auto used = node("Used", 600, Kind::synthetic);
    used.color = chartBlue();
    auto purgeable = node("Purgeable", 100, Kind::synthetic);
    purgeable.color = chartAmber();
    // The own-coloured nodes keep their colours; Free, at position 2, takes the palette colour for
    // that position.
    auto l = UsageLevel::build({freeSpace("Free", 300), used, purgeable}, 1000, 130, 12);
    EXPECT_EQ(titles(l), (std::vector<std::string>{"Used", "Purgeable", "Free"}));
    EXPECT_EQ(l.slices[2].color, chartAmber());

    purgeable.size = 200;
    used.size = 500;
    // The quantum is 100, so tiny1 (150) and tiny2 (100) each get a slice. Measuring and Free are
    // held apart whatever their size.
    l = UsageLevel::build(
        {freeSpace("Free", 20), used, pending("Measuring", 30), purgeable, node("tiny1", 150), node("tiny2", 100)},
        1000, 10, 12);
    EXPECT_EQ(titles(l), (std::vector<std::string>{"Used", "Purgeable", "tiny1", "tiny2", "Measuring", "Free"}));
    EXPECT_EQ(l.slices[2].color, chartAmber()); // own colours still use up their positions
    EXPECT_EQ(l.slices[5].color, chartCoral());
    int sum = 0;
    for (int c : cells(l)) {
        EXPECT_GE(c, 1);
        sum += c;
    }
    // Six slices each have at least one cell, and they still total exactly 10.
    EXPECT_EQ(sum, 10);

    // Large pending and free nodes stay apart even when they'd be the biggest; the small ordinary
    // ones, none of a cell, are all shown.
    l = UsageLevel::build({node("a", 10), freeSpace("Free", 900), node("b", 10), pending("M", 70), node("c", 10)}, 1000,
                          10, 12);
    EXPECT_EQ(titles(l), (std::vector<std::string>{"a", "b", "c", "M", "Free"}));
}

TEST(UsageLevel, EmptyLevelsAndReapportioning) {
    // With no children there are no slices, but the quantum is still total / cells = 100.
    auto l = UsageLevel::build({}, 1000, 10, 12);
    EXPECT_TRUE(l.slices.empty());
    EXPECT_EQ(l.quantum, 100);
    // A zero total gives no slices and a quantum of 0, but keeps the requested cell count.
    l = UsageLevel::build({node("a", 5)}, 0, 10, 12);
    EXPECT_TRUE(l.slices.empty());
    EXPECT_EQ(l.quantum, 0);
    EXPECT_EQ(l.cellCount, 10);
    // A cell count of 0 is raised to 1.
    l = UsageLevel::build({node("a", 5)}, 5, 0, 12);
    EXPECT_EQ(l.cellCount, 1);
    EXPECT_EQ(UsageLevel::empty().cellCount, 0);
    EXPECT_EQ(UsageLevel::empty().quantum, 0);

    std::vector<UsageNode> many;
    for (int i = 0; i < 14; ++i) many.push_back(node("n" + std::to_string(i), 100 + i));
    // The quantum is 2000 / 12 = 166, so no child reaches it. maxVisible 20 lets all 14 be shown,
    // one cell each, which is more than the 12 requested.
    l = UsageLevel::build(many, 2000, 12, 20);
    EXPECT_EQ(l.slices.size(), 14u);
    EXPECT_EQ(cells(l), std::vector<int>(14, 1));

    auto base = UsageLevel::build({node("a", 600), node("b", 300), node("c", 100)}, 1000, 10, 12);
    // Reapportioning to 20 cells scales 600, 300 and 100 to 12, 6 and 2, sets the quantum to 1000
    // / 20 = 50 and keeps each slice's colour.
    auto re = base.reapportioned(20);
    EXPECT_EQ(cells(re), (std::vector<int>{12, 6, 2}));
    EXPECT_EQ(re.quantum, 50);
    EXPECT_EQ(re.slices[0].color, base.slices[0].color);
    // A request for 0 or fewer cells behaves like a request for 1.
    EXPECT_EQ(cells(base.reapportioned(0)), cells(base.reapportioned(1)));
    EXPECT_EQ(base.reapportioned(-3).cellCount, 1);
    // A built level with no slices reports a quantum of 100, but once reapportioned it reports 0.
    auto bare = UsageLevel::build({}, 1000, 10, 12).reapportioned(3000);
    EXPECT_EQ(bare.quantum, 0);
}

// Fixes the palette's length and the exact values of its ends and of two named colours.
TEST(Palette, ColoursAreExact) {
    ASSERT_EQ(chartPalette().size(), 8u);
    EXPECT_EQ(chartPalette().front().name(), "#3987e5");
    EXPECT_EQ(chartPalette().back().name(), "#d95926");
    EXPECT_EQ(chartNeutralGrey().name(), "#6b7178");
    EXPECT_EQ(chartAmber().name(), "#c98500");
}

TEST(UsageLevel, SlicesAndPoolHoldSummariesThatStillOpen) {
    // A folder whose subtree is large: the level keeps its own fields and how many children it
    // has, never the children themselves, so building a level costs the same however deep it is.
    UsageNode big = node("big", 800);
    big.kind = Kind::directory;
    big.url = "/v/big";
    for (int i = 0; i < 50; ++i) big.children.push_back(node("f" + std::to_string(i), 16));
    UsageNode smallFolder = node("small", 2);
    smallFolder.kind = Kind::directory;
    smallFolder.children = {node("x", 1), node("y", 1)};
    const std::vector<UsageNode> kids = {big, smallFolder, node("tiny", 1)};
    // The quantum is 100: "big" is shown, while "small" and "tiny" are pooled together.
    auto l = UsageLevel::build(kids, 1000, 10, 12);
    ASSERT_EQ(titles(l), (std::vector<std::string>{"big", "\u2026and 2 smaller items"}));
    const UsageNode& shown = l.slices[0].node;
    // The slice holds a summary: none of the 50 children are copied, but their count is kept, so
    // the slice can still be opened.
    EXPECT_TRUE(shown.children.empty());
    EXPECT_EQ(shown.omittedChildren, 50u);
    EXPECT_TRUE(shown.hasChildren());
    EXPECT_EQ(shown.url, big.url);
    EXPECT_EQ(shown.size, 800);
    const auto poolMembers = UsageLevel::pooledChildren(kids, 1000, 10, 12);
    ASSERT_EQ(poolMembers.size(), 2u);
    const UsageNode& pooled = poolMembers[0];
    EXPECT_EQ(pooled.title, "small");
    EXPECT_TRUE(pooled.children.empty());
    // A pooled folder also keeps only its child count. "tiny" has none, so it reports no children.
    EXPECT_TRUE(pooled.hasChildren());
    EXPECT_FALSE(poolMembers[1].hasChildren());
    // A summary of a summary still knows its children.
    EXPECT_EQ(shown.summary().omittedChildren, 50u);
}
