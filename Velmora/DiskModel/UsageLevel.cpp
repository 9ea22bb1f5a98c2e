/*
 * Turns one node's children into a chart level, where each shown child or pooled group becomes a
 * slice with a colour, a share of the total and a whole number of cells. `build` runs `divide` to
 * split the children into shown, pooled and held-apart groups and summarises them. It adds one
 * grey pool slice when two or more small children are pooled, then hands the clamped sizes to
 * `apportionCells`. `pooledChildren` repeats the division with the same quantum, so it lists the
 * children behind that pool, and `reapportioned` keeps the slices and only redistributes the
 * cells.
 */
#include "Velmora/DiskModel/UsageLevel.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velmora {

QColor makeSRGBColor(double red, double green, double blue) {
    return QColor::fromRgbF(float(red), float(green), float(blue), 1.0f);
}

// Maps 0…255 components onto the 0…1 range that makeSRGBColor takes, so 255 becomes 1.0.
static QColor rgb255(int r, int g, int b) { return makeSRGBColor(r / 255.0, g / 255.0, b / 255.0); }

const QColor& chartBlue() {
    static const QColor c = rgb255(57, 135, 229);
    return c;
}
const QColor& chartTeal() {
    static const QColor c = rgb255(46, 158, 134);
    return c;
}
const QColor& chartAmber() {
    static const QColor c = rgb255(201, 133, 0);
    return c;
}
const QColor& chartGreen() {
    static const QColor c = rgb255(0, 131, 0);
    return c;
}
const QColor& chartViolet() {
    static const QColor c = rgb255(144, 133, 233);
    return c;
}
const QColor& chartCoral() {
    static const QColor c = rgb255(230, 103, 103);
    return c;
}
const QColor& chartRose() {
    static const QColor c = rgb255(213, 81, 129);
    return c;
}
const QColor& chartOrange() {
    static const QColor c = rgb255(217, 89, 38);
    return c;
}
const QColor& chartNeutralGrey() {
    static const QColor c = rgb255(107, 113, 120);
    return c;
}

// This order sets the colour of a slice that has none of its own: in build, slice i takes entry i
// modulo the palette size.
const std::vector<QColor>& chartPalette() {
    static const std::vector<QColor> p = {chartBlue(),   chartTeal(),  chartAmber(), chartGreen(),
                                          chartViolet(), chartCoral(), chartRose(),  chartOrange()};
    return p;
}

// Largest-remainder apportioning. Each weight first gets the floor of its exact share, raised to
// at least one. Leftover cells then go to the largest fractional parts, or surplus cells are taken
// back from the largest counts. The result has one count per weight, in input order.
std::vector<int> apportionCells(const std::vector<int64_t>& weights, int cells) {
    const size_t n = weights.size();
    if (n == 0) return {};
    // With at least as many weights as cells, each weight gets one cell, so the sum can exceed
    // `cells`; three weights over two cells give {1, 1, 1}.
    if (int64_t(n) >= int64_t(cells)) return std::vector<int>(n, 1);
    double total = 0; // in double: a sum of large sizes must not overflow
    for (auto w : weights) total += double(w);
    std::vector<int> counts(n);
    // When no weight is positive, the cells are split evenly and the remainder goes to the first
    // weights; 10 cells over 3 weights give {4, 3, 3}.
    if (total <= 0) {
        int each = cells / int(n), extra = cells - int(n) * each;
        for (size_t i = 0; i < n; ++i) counts[i] = each + (int(i) < extra ? 1 : 0);
        return counts;
    }
    std::vector<double> frac(n);
    long long sum = 0;
    for (size_t i = 0; i < n; ++i) {
        // Weights {1, 1, 1} over 5 cells give e = 1.67 each, a floor of 1, a fraction of 0.67 and
        // a sum of 3.
        double e = (double(weights[i]) / total) * cells;
        double f = std::floor(e);
        // Raising a zero floor to one can push the sum past `cells`; the diff < 0 branch takes the
        // surplus back.
        counts[i] = std::max(1, int(f));
        frac[i] = e - f;
        sum += counts[i];
    }
    long long diff = cells - sum;
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    if (diff > 0) {
        // The sort is stable, so equal fractions favour earlier weights. Continuing {1, 1, 1} over
        // 5 cells, diff is 2 and the first two weights gain a cell, giving {2, 2, 1}; the modulo
        // keeps the index in range.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return frac[a] > frac[b]; });
        for (long long k = 0; k < diff; ++k) counts[order[size_t(k) % n]] += 1;
    } else if (diff < 0) {
        // Surplus is taken from the largest counts first, and no count drops below 1. Weights {98,
        // 1, 1} over 5 cells give floors {4, 0, 0}, which are raised to {4, 1, 1} with a sum of 6,
        // so the 4 becomes 3.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] > counts[b]; });
        // The loop cycles through the sorted order and stops after n × cells + 1 visits, so it
        // ends even when no count of 2 or more is left.
        long long visits = 0, bound = (long long)n * cells + 1;
        for (size_t k = 0; diff < 0 && visits < bound; k = (k + 1) % n, ++visits) {
            int& c = counts[order[k]];
            if (c >= 2) {
                --c;
                ++diff;
            }
        }
    }
    return counts;
}

const UsageLevel& UsageLevel::empty() {
    static const UsageLevel e{};
    return e;
}

// Weights are clamped sizes, so a negative size weighs 0, the same clamping build uses for
// fractions.
static std::vector<int64_t> sliceWeights(const std::vector<UsageSlice>& slices) {
    std::vector<int64_t> w;
    w.reserve(slices.size());
    for (const auto& s : slices) w.push_back(s.node.clampedSize());
    return w;
}

namespace {

// A level's children sorted into what it shows: the slices in usage order, the pooled ones in no
// particular order, and free space and pending shares (never pooled) in usage order.
struct LevelParts {
    std::vector<const UsageNode*> visible, pooled, heldApart;
    int64_t pooledBytes = 0;
    bool pooledHaveItems = false; // whether any pooled child stands for items
};

// `quantum` is the byte size of one cell, and only a child at least that large and among the
// `maxVisible` largest is shown. Free space and pending children skip the ranking.
LevelParts divide(const std::vector<UsageNode>& children, int64_t quantum, int maxVisible) {
    LevelParts parts;
    // One pass over the nodes; the ordering works on compact keys: larger first, then earlier.
    std::vector<std::pair<int64_t, uint32_t>> ordinary;
    ordinary.reserve(children.size());
    int64_t ordinaryBytes = 0;
    bool anyItems = false;
    for (size_t i = 0; i < children.size(); ++i) {
        const UsageNode& n = children[i];
        if (n.isFreeSpace() || n.isPending) {
            parts.heldApart.push_back(&n);
            continue;
        }
        // The negated size makes the ascending sort put larger children first; the index breaks
        // ties in list order and later finds the child again.
        ordinary.emplace_back(-n.clampedSize(), uint32_t(i));
        ordinaryBytes += n.clampedSize();
        anyItems = anyItems || !n.itemIDs.empty();
    }
    std::stable_sort(parts.heldApart.begin(), parts.heldApart.end(),
                     [](const UsageNode* a, const UsageNode* b) { return usageOrderBefore(*a, *b); });

    // Only the few largest are ever shown: they are found without sorting the rest. One more than
    // can be shown is ordered, for the single leftover that gets a slice of its own.
    const size_t k = std::min(size_t(std::max(0, maxVisible)), ordinary.size());
    const size_t ordered = std::min(k + 1, ordinary.size());
    // Only the first `ordered` keys end up sorted, and the keys after them stay in unspecified
    // order.
    std::partial_sort(ordinary.begin(), ordinary.begin() + ptrdiff_t(ordered), ordinary.end());
    size_t shown = 0;
    while (shown < k && -ordinary[shown].first >= quantum) ++shown;
    // When none of the k largest reaches one cell, all k are still shown; with maxVisible ≤ 0, k
    // and shown stay 0.
    if (shown == 0) shown = k;
    // A single leftover child is shown rather than pooled, since build makes a pool only of two or
    // more.
    if (ordinary.size() - shown == 1) shown = ordinary.size();
    parts.visible.reserve(shown);
    int64_t visibleBytes = 0;
    for (size_t i = 0; i < shown; ++i) {
        parts.visible.push_back(&children[ordinary[i].second]);
        // The keys hold negated sizes, so subtracting one adds the size.
        visibleBytes -= ordinary[i].first;
    }
    parts.pooled.reserve(ordinary.size() - shown);
    for (size_t i = shown; i < ordinary.size(); ++i) parts.pooled.push_back(&children[ordinary[i].second]);
    // Pooled bytes come from the difference of the two totals, with no second pass over the pool.
    parts.pooledBytes = ordinaryBytes - visibleBytes;
    parts.pooledHaveItems = anyItems;
    return parts;
}

} // namespace

// Slices come out with the shown children largest first, then the pool if any, then free space and
// pending shares in usage order.
UsageLevel UsageLevel::build(const std::vector<UsageNode>& children, int64_t total, int cells, int maxVisible,
                             const std::vector<QColor>& palette) {
    const int c = std::max(1, cells);
    // Without a positive total or any children the level has no slices, and its quantum is total /
    // c, which can be 0 or negative.
    if (total < 1 || children.empty()) return UsageLevel{{}, total, c, total / c};
    // A total of 1000 bytes over 100 cells gives a quantum of 10; a total smaller than the cell
    // count still gives 1.
    const int64_t quantum = std::max<int64_t>(1, total / c);
    const LevelParts parts = divide(children, quantum, maxVisible);

    // The level holds summaries of the shown children, never their subtrees; the pool only counts
    // its members (see `pooledChildren`).
    std::vector<UsageNode> finalNodes;
    finalNodes.reserve(parts.visible.size() + 1 + parts.heldApart.size());
    for (auto* n : parts.visible) finalNodes.push_back(n->summary());
    if (parts.pooled.size() >= 2) {
        UsageNode pool;
        pool.title = "\u2026and " + std::to_string(parts.pooled.size()) + " smaller items";
        pool.color = chartNeutralGrey();
        pool.kind = UsageNode::Kind::pool;
        pool.detail =
            "Each of these is smaller than one cell at this level. Open it to measure them against each other.";
        pool.childrenLoaded = true;
        // The pool holds no children, but this count makes hasChildren() true for it.
        pool.omittedChildren = parts.pooled.size();
        pool.size = parts.pooledBytes;
        if (parts.pooledHaveItems)
            for (auto* n : parts.pooled) pool.itemIDs.insert(n->itemIDs.begin(), n->itemIDs.end());
        finalNodes.push_back(std::move(pool));
    }
    for (auto* n : parts.heldApart) finalNodes.push_back(n->summary());

    UsageLevel level{{}, total, c, quantum};
    level.slices.reserve(finalNodes.size());
    for (size_t i = 0; i < finalNodes.size(); ++i) {
        UsageSlice s;
        // The node's own colour wins; otherwise the colour comes from the palette by slice
        // position, so the palette must not be empty.
        s.color = finalNodes[i].color ? *finalNodes[i].color : palette[i % palette.size()];
        s.fraction = double(finalNodes[i].clampedSize()) / double(total);
        s.node = std::move(finalNodes[i]);
        level.slices.push_back(std::move(s));
    }
    auto counts = apportionCells(sliceWeights(level.slices), c);
    for (size_t i = 0; i < counts.size(); ++i) level.slices[i].cells = counts[i];
    return level;
}

std::vector<UsageNode> UsageLevel::pooledChildren(const std::vector<UsageNode>& children, int64_t total, int cells,
                                                  int maxVisible) {
    if (total < 1 || children.empty()) return {};
    // Uses the same quantum formula as build, so for equal arguments the pooled set is the one
    // build folded into its pool.
    LevelParts parts = divide(children, std::max<int64_t>(1, total / std::max(1, cells)), maxVisible);
    // Fewer than two pooled children means build made no pool, so there is nothing to list.
    if (parts.pooled.size() < 2) return {};
    // Largest first, equal sizes in list order (the children lie in one vector).
    std::sort(parts.pooled.begin(), parts.pooled.end(), [](const UsageNode* a, const UsageNode* b) {
        const int64_t sa = a->clampedSize(), sb = b->clampedSize();
        // Pointer order equals list order here only because every pooled pointer points into the
        // one `children` vector.
        return sa != sb ? sa > sb : a < b;
    });
    std::vector<UsageNode> out;
    out.reserve(parts.pooled.size());
    for (auto* n : parts.pooled) out.push_back(n->summary());
    return out;
}

UsageLevel UsageLevel::reapportioned(int cellCountArg) const {
    const int c = std::max(1, cellCountArg);
    // The copy keeps the slices, colours, fractions and total; only cellCount, the cells and
    // quantum change.
    UsageLevel l = *this;
    l.cellCount = c;
    if (l.slices.empty()) {
        // Without slices the quantum is total / c with no lower bound of 1, unlike the path below.
        l.quantum = total / c;
        return l;
    }
    auto counts = apportionCells(sliceWeights(l.slices), c);
    for (size_t i = 0; i < counts.size(); ++i) l.slices[i].cells = counts[i];
    l.quantum = std::max<int64_t>(1, total / c);
    return l;
}

} // namespace velmora
