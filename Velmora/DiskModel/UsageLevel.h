#pragma once
#include <cstdint>
#include <vector>

#include <QColor>

#include "Velmora/DiskModel/UsageNode.h"

namespace velmora {

// An opaque sRGB colour from components in 0…1.
QColor makeSRGBColor(double red, double green, double blue);

// The chart colours, each made once on first use.
const QColor& chartBlue();
const QColor& chartTeal();
const QColor& chartAmber();
const QColor& chartGreen();
const QColor& chartViolet();
const QColor& chartCoral();
const QColor& chartRose();
const QColor& chartOrange();
// The grey of pooled and unaccounted shares; not part of the palette.
const QColor& chartNeutralGrey();
// The eight chart colours, blue first, orange last.
const std::vector<QColor>& chartPalette();

// Cells per weight: every weight at least one cell; exactly `cells` in all whenever there are
// fewer weights than cells.
std::vector<int> apportionCells(const std::vector<int64_t>& weights, int cells);

struct UsageSlice {
    UsageNode node; // a copy of the child, or the pool node
    QColor color;
    double fraction = 0; // max(0, size) ÷ the level's total
    int cells = 1;

    const std::string& id() const { return node.title; }
    bool operator==(const UsageSlice&) const = default;
};

// The children of one node divided into whole cells, ready to draw.
struct UsageLevel {
    std::vector<UsageSlice> slices;
    int64_t total = 0;
    int cellCount = 0;
    int64_t quantum = 0; // bytes per cell

    static const UsageLevel& empty();
    // The pool slice ("…and N smaller items") counts its members without holding them.
    static UsageLevel build(const std::vector<UsageNode>& children, int64_t total, int cells, int maxVisible,
                            const std::vector<QColor>& palette = chartPalette());
    // Summaries of the children the same level pools, in usage order (empty when there is no pool).
    static std::vector<UsageNode> pooledChildren(const std::vector<UsageNode>& children, int64_t total, int cells,
                                                 int maxVisible);
    // The same slices, their cells divided anew for a measured cell count.
    UsageLevel reapportioned(int cellCount) const;
    bool operator==(const UsageLevel&) const = default;
};

} // namespace velmora
