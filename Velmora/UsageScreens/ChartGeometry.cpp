/*
 * Computes the usage charts' geometry as pure functions, with no drawing. It fits a flat-top hex
 * lattice into a box and maps cell indices to centres and points back to indices. It splits cell
 * counts into runs with a selected tail, turns fractions into rail segments and scale marks, and
 * lays out wrapping flows, stacked history bands and percent text. Results pair up: a Lattice from
 * fitLattice feeds center and cellIndex, makeRuns output feeds runIndex, and railSegments output
 * feeds railSegmentAt. The only shared state is hexagon's static corner table.
 */
#include "Velmora/UsageScreens/ChartGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace velmora::charts {

// Clamping keeps a tiny or negative box at one cell or more, with a radius of at least 3. Example
// 100×60 with radius 10: rowHeight 17.32, columns floor(80/15)+1 = 6, rows floor(3.46−0.5) = 2,
// originX 10+(100−95)/2 = 12.5, originY 8.66+(60−43.3)/2 ≈ 17.01.
Lattice fitLattice(double width, double height, double cellRadius) {
    const double w = std::max(width, 1.0);
    const double h = std::max(height, 1.0);
    const double r = std::max(cellRadius, 3.0);
    const double rowHeight = kSqrt3 * r;
    Lattice l;
    l.radius = r;
    // The first column takes 2r of width and each further one 1.5r, because neighbouring flat-top
    // hexagons interlock.
    l.columns = std::max(1, int(std::floor((w - 2 * r) / (1.5 * r))) + 1);
    // Half a row is held back for the odd columns, which sit half a row lower.
    l.rows = std::max(1, int(std::floor(h / rowHeight - 0.5)));
    // Centres the lattice's used extent in the box, horizontally here and vertically below.
    l.originX = r + (w - (2 * r + 1.5 * r * (l.columns - 1))) / 2;
    l.originY = rowHeight / 2 + (h - rowHeight * (l.rows + 0.5)) / 2;
    return l;
}

// Index bounds are not checked: an index past cellCount gives a point below the last row.
Point Lattice::center(int index) const {
    const int c = index % columns;
    const int q = index / columns;
    const double rowHeight = kSqrt3 * radius;
    return {originX + 1.5 * radius * c, originY + rowHeight * q + (c % 2 ? rowHeight / 2 : 0)};
}

std::array<Point, 6> hexagon(Point c, double radius) {
    // The unit corners are computed once, at angles 0°, 60° … 300° in order of increasing angle.
    static const std::array<Point, 6> unit = [] {
        std::array<Point, 6> u;
        for (int k = 0; k < 6; ++k) u[k] = {std::cos(M_PI / 3 * k), std::sin(M_PI / 3 * k)};
        return u;
    }();
    std::array<Point, 6> out;
    for (int k = 0; k < 6; ++k) out[k] = {c.x + radius * unit[k].x, c.y + radius * unit[k].y};
    return out;
}

// Any fraction above 0.001 shows at least one cell, and above 0.999 shows all of them. Example
// with 10 cells: 0.03 rounds to 0 and is raised to 1, and 0.96 rounds to 10.
int queuedCells(int cells, double f) {
    const int q = int(std::lround(f * cells));
    if (f > 0.999) return cells;
    if (f > 0.001) return std::max(1, q);
    return q;
}

// Each run starts where the previous one ends, and a slice with no selected entry counts as 0.
// Example: cells {3,5} and selected {0.5} give {0,3,2} and {3,5,0}.
std::vector<CellRun> makeRuns(const std::vector<int>& cells, const std::vector<double>& selected) {
    std::vector<CellRun> runs;
    int start = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        const double f = i < selected.size() ? selected[i] : 0;
        runs.push_back({start, cells[i], queuedCells(cells[i], f)});
        start += cells[i];
    }
    return runs;
}

std::optional<int> cellIndex(const Lattice& lattice, Point p) {
    // The nearest centre lies in one of the columns around p; checking those few is the same as
    // scanning every cell.
    const double r = lattice.radius;
    const int n = lattice.cellCount();
    // Rounds x to the nearest column. Together with the ±1 neighbours in x and y, this is enough
    // to hold the nearest centre.
    const int around = int(std::lround((p.x - lattice.originX) / (1.5 * r)));
    double best = std::numeric_limits<double>::infinity();
    int bestIndex = -1;
    const double rowHeight = kSqrt3 * r;
    for (int c = std::max(0, around - 1); c <= std::min(lattice.columns - 1, around + 1); ++c) {
        const double y0 = lattice.originY + (c % 2 ? rowHeight / 2 : 0);
        const int q = int(std::lround((p.y - y0) / rowHeight));
        for (int row = std::max(0, q - 1); row <= std::min(lattice.rows - 1, q + 1); ++row) {
            const int i = row * lattice.columns + c;
            if (i >= n) continue;
            const Point cc = lattice.center(i);
            const double d = (cc.x - p.x) * (cc.x - p.x) + (cc.y - p.y) * (cc.y - p.y);
            // Ties keep the lower index whatever the scan order.
            if (d < best || (d == best && i < bestIndex)) {
                best = d;
                bestIndex = i;
            }
        }
    }
    // Compares squared distances: a point more than about 1.049 radii from the nearest centre
    // misses, as does a point whose estimated columns all lie outside the lattice.
    if (bestIndex < 0 || best > 1.1 * r * r) return std::nullopt;
    return bestIndex;
}

// Linear scan that returns the first run containing the cell. Zero-length runs never match.
std::optional<int> runIndex(const std::vector<CellRun>& runs, int cell) {
    for (size_t i = 0; i < runs.size(); ++i)
        if (runs[i].start <= cell && cell < runs[i].start + runs[i].cells) return int(i);
    return std::nullopt;
}

bool opens(const UsageNode& node) {
    switch (node.kind) {
    case UsageNode::Kind::volume:
    case UsageNode::Kind::synthetic:
    case UsageNode::Kind::pool: return node.hasChildren();
    // A directory whose children are not loaded yet counts as openable; a loaded, empty one does
    // not.
    case UsageNode::Kind::directory: return !node.childrenLoaded || node.hasChildren();
    case UsageNode::Kind::file:
    case UsageNode::Kind::package: return false;
    }
    return false;
}

double pulse(double t, Point c, bool reduceMotion) {
    if (reduceMotion) return 0.5;
    // The phase shifts along x+y, so the wave crosses the honeycomb diagonally with a period of
    // about 1.96 s.
    return (std::sin(3.2 * t - 0.01 * (c.x + c.y)) + 1) / 2;
}

// Non-finite and non-positive fractions take no room. The leftover width is split evenly at both
// ends, and each drawn part is its share minus a 2-wide gap. Example: width 200, {0.5, 0.25} give
// {25,98,100} and {125,48,50}.
std::vector<RailSegment> railSegments(const std::vector<double>& fractions, double width) {
    double sum = 0;
    std::vector<double> shares;
    for (double f : fractions) {
        const double s = std::isfinite(f) && f > 0 ? width * f : 0;
        shares.push_back(s);
        sum += s;
    }
    double x = (width - sum) / 2;
    std::vector<RailSegment> out;
    for (double s : shares) {
        out.push_back({x, std::max(0.0, s - 2), s});
        x += s;
    }
    return out;
}

// The range is half-open, and gaps and zero-width segments return nothing.
std::optional<int> railSegmentAt(const std::vector<RailSegment>& segments, double x) {
    for (size_t i = 0; i < segments.size(); ++i)
        if (segments[i].width > 0 && x >= segments[i].x && x < segments[i].x + segments[i].width) return int(i);
    return std::nullopt;
}

std::vector<ScaleMark> scaleMarks(double width, int64_t total) {
    std::vector<ScaleMark> out;
    for (double t : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        ScaleMark m;
        m.tick = t;
        // The last tick is pulled to width−1 so it stays inside the item.
        m.markX = std::min(width * t, width - 1);
        // Bytes are truncated. Example: a total of 1000 at ¼ gives 250.
        m.bytes = int64_t(t * double(total));
        if (t <= 0) {
            m.labelX = 0;
            m.align = -1;
        } else if (t >= 1) {
            // Label boxes are 90 wide: the first starts at 0, the last ends at the width, and the
            // middle ones centre on their tick.
            m.labelX = width - 90;
            m.align = 1;
        } else {
            m.labelX = width * t - 45;
            m.align = 0;
        }
        out.push_back(m);
    }
    return out;
}

std::vector<std::pair<Point, Point>> hatchLines(double w, double h, double spacing) {
    std::vector<std::pair<Point, Point>> out;
    // Without this guard a zero or negative step would never end the loop.
    if (spacing <= 0) return out;
    // Starting at −h includes the lines that cross the box's left corner.
    for (double x = -h; x < w; x += spacing) out.push_back({{x, h}, {x + h, 0}});
    return out;
}

Size flowSize(const std::vector<Size>& children, double proposedWidth, double spacing, double lineSpacing) {
    double x = 0, y = 0, h = 0, m = 0;
    for (const Size& c : children) {
        // A line breaks only if it already holds a child, so a child wider than proposedWidth sits
        // alone. Example: widths 40,40,40, spacing 10, proposed 100 give lines of 90 and 40, so
        // the width is 90.
        if (x > 0 && x + c.width > proposedWidth) {
            m = std::max(m, x - spacing);
            y += lineSpacing + h;
            h = 0;
            x = 0;
        }
        x += c.width + spacing;
        h = std::max(h, c.height);
    }
    if (children.empty()) return {0, 0};
    const double width = std::min(std::max(0.0, std::max(m, x - spacing)), proposedWidth);
    return {width, y + h};
}

// Uses the same wrap rule as flowSize, so positions match that measurement when right − left
// equals the proposed width.
std::vector<Point> flowPlace(const std::vector<Size>& children, double left, double top, double right, double spacing,
                             double lineSpacing) {
    std::vector<Point> out;
    double x = left, y = top, h = 0;
    for (const Size& c : children) {
        if (x > left && x + c.width > right) {
            x = left;
            y += lineSpacing + h;
            h = 0;
        }
        out.push_back({x, y});
        x += c.width + spacing;
        h = std::max(h, c.height);
    }
    return out;
}

std::vector<HistoryBand> historyBands(const std::vector<std::vector<double>>& samples, int seriesCount, double w,
                                      double h) {
    std::vector<HistoryBand> out;
    const size_t n = samples.size();
    // Fewer than two samples are rejected because x divides by n−1.
    if (n < 2 || seriesCount <= 0) return out;
    std::vector<double> base(n, 0.0);
    for (int k = 0; k < seriesCount; ++k) {
        HistoryBand band;
        for (size_t i = 0; i < n; ++i) {
            const double v = size_t(k) < samples[i].size() ? samples[i][k] : 0;
            const double x = w * double(i) / double(n - 1);
            // Series stack cumulatively and are capped at 1. Example: series values 0.8 then 0.5
            // give a second band from 0.8 to 1.
            const double top = std::min(base[i] + v, 1.0);
            band.top.push_back({x, h - h * top});
            band.bottom.push_back({x, h - h * base[i]});
            base[i] = top;
        }
        out.push_back(std::move(band));
    }
    return out;
}

std::string percentText(double fraction) {
    const double p = fraction * 100;
    char buf[32];
    // Examples: 0.125 gives "13%", 0.099 gives "9.9%" and 0.004 gives "<1%". Zero, negative and
    // NaN fail every test and give "0%".
    if (p >= 10)
        std::snprintf(buf, sizeof buf, "%lld%%", (long long)std::llround(p));
    else if (p >= 1)
        std::snprintf(buf, sizeof buf, "%.1f%%", p);
    else if (p > 0)
        std::snprintf(buf, sizeof buf, "<1%%");
    else
        std::snprintf(buf, sizeof buf, "0%%");
    return buf;
}

std::string wholePercentText(double fraction) {
    // Non-finite input prints "0%".
    const double p = std::isfinite(fraction) ? fraction * 100 : 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld%%", (long long)std::llround(p));
    return buf;
}

// The comparison is exact and case-sensitive.
bool isPulseRail(const std::string& styleRaw) { return styleRaw == "pulseRail"; }

} // namespace velmora::charts
