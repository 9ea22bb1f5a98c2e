#include "Velmora/DiskModel/UsageLevel.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velmora {

QColor makeSRGBColor(double red, double green, double blue) {
    return QColor::fromRgbF(float(red), float(green), float(blue), 1.0f);
}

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

const std::vector<QColor>& chartPalette() {
    static const std::vector<QColor> p = {chartBlue(),   chartTeal(),  chartAmber(), chartGreen(),
                                          chartViolet(), chartCoral(), chartRose(),  chartOrange()};
    return p;
}

std::vector<int> apportionCells(const std::vector<int64_t>& weights, int cells) {
    const size_t n = weights.size();
    if (n == 0) return {};
    if (int64_t(n) >= int64_t(cells)) return std::vector<int>(n, 1);
    double total = 0; // in double: a sum of large sizes must not overflow
    for (auto w : weights) total += double(w);
    std::vector<int> counts(n);
    if (total <= 0) {
        int each = cells / int(n), extra = cells - int(n) * each;
        for (size_t i = 0; i < n; ++i) counts[i] = each + (int(i) < extra ? 1 : 0);
        return counts;
    }
    std::vector<double> frac(n);
    long long sum = 0;
    for (size_t i = 0; i < n; ++i) {
        double e = (double(weights[i]) / total) * cells;
        double f = std::floor(e);
        counts[i] = std::max(1, int(f));
        frac[i] = e - f;
        sum += counts[i];
    }
    long long diff = cells - sum;
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    if (diff > 0) {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return frac[a] > frac[b]; });
        for (long long k = 0; k < diff; ++k) counts[order[size_t(k) % n]] += 1;
    } else if (diff < 0) {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] > counts[b]; });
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

static std::vector<int64_t> sliceWeights(const std::vector<UsageSlice>& slices) {
    std::vector<int64_t> w;
    w.reserve(slices.size());
    for (const auto& s : slices) w.push_back(s.node.clampedSize());
    return w;
}

UsageLevel UsageLevel::build(const std::vector<UsageNode>& children, int64_t total, int cells, int maxVisible,
                             const std::vector<QColor>& palette) {
    const int c = std::max(1, cells);
    if (total < 1 || children.empty()) return UsageLevel{{}, total, c, total / c};

    // The order is found over pointers; the level holds summaries of the children, never their subtrees.
    std::vector<const UsageNode*> sorted;
    sorted.reserve(children.size());
    for (const auto& n : children) sorted.push_back(&n);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const UsageNode* a, const UsageNode* b) { return usageOrderBefore(*a, *b); });
    const int64_t quantum = std::max<int64_t>(1, total / c);

    std::vector<const UsageNode*> heldApart, ordinary;
    for (const UsageNode* n : sorted) (n->isFreeSpace() || n->isPending ? heldApart : ordinary).push_back(n);

    std::vector<const UsageNode*> visible, pooled;
    for (size_t i = 0; i < ordinary.size(); ++i) {
        const UsageNode* n = ordinary[i];
        (int64_t(i) < maxVisible && n->clampedSize() >= quantum ? visible : pooled).push_back(n);
    }
    if (visible.empty()) {
        size_t take = std::min(size_t(std::max(0, maxVisible)), ordinary.size());
        visible.assign(ordinary.begin(), ordinary.begin() + take);
        pooled.assign(ordinary.begin() + take, ordinary.end());
    }
    if (pooled.size() == 1) {
        visible.push_back(pooled.front());
        pooled.clear();
    }

    std::vector<UsageNode> finalNodes;
    finalNodes.reserve(visible.size() + 1 + heldApart.size());
    for (auto* n : visible) finalNodes.push_back(n->summary());
    if (pooled.size() >= 2) {
        UsageNode pool;
        pool.title = "\u2026and " + std::to_string(pooled.size()) + " smaller items";
        pool.color = chartNeutralGrey();
        pool.kind = UsageNode::Kind::pool;
        pool.detail =
            "Each of these is smaller than one cell at this level. Open it to measure them against each other.";
        pool.childrenLoaded = true;
        pool.children.reserve(pooled.size());
        for (auto* n : pooled) {
            pool.size += n->clampedSize();
            pool.itemIDs.insert(n->itemIDs.begin(), n->itemIDs.end());
            pool.children.push_back(n->summary());
        }
        finalNodes.push_back(std::move(pool));
    }
    for (auto* n : heldApart) finalNodes.push_back(n->summary());

    UsageLevel level{{}, total, c, quantum};
    level.slices.reserve(finalNodes.size());
    for (size_t i = 0; i < finalNodes.size(); ++i) {
        UsageSlice s;
        s.color = finalNodes[i].color ? *finalNodes[i].color : palette[i % palette.size()];
        s.fraction = double(finalNodes[i].clampedSize()) / double(total);
        s.node = std::move(finalNodes[i]);
        level.slices.push_back(std::move(s));
    }
    auto counts = apportionCells(sliceWeights(level.slices), c);
    for (size_t i = 0; i < counts.size(); ++i) level.slices[i].cells = counts[i];
    return level;
}

UsageLevel UsageLevel::reapportioned(int cellCountArg) const {
    const int c = std::max(1, cellCountArg);
    UsageLevel l = *this;
    l.cellCount = c;
    if (l.slices.empty()) {
        l.quantum = total / c;
        return l;
    }
    auto counts = apportionCells(sliceWeights(l.slices), c);
    for (size_t i = 0; i < counts.size(); ++i) l.slices[i].cells = counts[i];
    l.quantum = std::max<int64_t>(1, total / c);
    return l;
}

} // namespace velmora
