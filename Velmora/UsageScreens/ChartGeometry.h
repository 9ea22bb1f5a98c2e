#pragma once
// The geometry of the usage charts as plain functions: the honeycomb lattice, its cell runs and
// hit test, the rail's segments and scale, the hatch, the flow layout and the texts every chart
// shares. No drawing here; the chart items and their tests both use these.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/DiskModel/UsageNode.h"

namespace velmora::charts {

inline constexpr double kSqrt3 = 1.7320508075688772;

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// A lattice of flat-top hexagons fitted into a box: cell i lies in column i mod columns, row i div
// columns; odd columns sit half a row lower.
struct Lattice {
    int columns = 1;
    int rows = 1;
    double radius = 3;
    double originX = 0, originY = 0; // centre of cell 0
    int cellCount() const { return columns * rows; }
    Point center(int index) const;
};
Lattice fitLattice(double width, double height, double cellRadius);

// The six corners of a flat-top hexagon of circumradius `radius` around `c`, from the right corner on.
std::array<Point, 6> hexagon(Point c, double radius);

// One slice's stretch of cells; the last `queued` cells are drawn as selected.
struct CellRun {
    int start = 0;
    int cells = 0;
    int queued = 0;
    bool operator==(const CellRun&) const = default;
};
// Runs from consecutive cell counts and each slice's selected fraction (0…1).
std::vector<CellRun> makeRuns(const std::vector<int>& cells, const std::vector<double>& selected);
// How many cells of a run of `cells` show as selected for a selected fraction.
int queuedCells(int cells, double fraction);

// The cell nearest to a point, when it lies within √1.1 radii of that cell's centre; equal
// distances go to the lower index.
std::optional<int> cellIndex(const Lattice& lattice, Point p);
// The run holding a cell.
std::optional<int> runIndex(const std::vector<CellRun>& runs, int cell);

// Whether a click on a node opens it (else it selects it).
bool opens(const UsageNode& node);

// The honeycomb's pulse: 0…1 at time t (seconds) for a cell centred at (x, y); 0.5 under reduced motion.
double pulse(double t, Point c, bool reduceMotion);

// One rail segment: its drawn extent and the whole share it takes up (drawn part plus gap).
struct RailSegment {
    double x = 0;     // left edge of the drawn part
    double width = 0; // drawn width (0: invisible)
    double share = 0; // the slice's whole share of the rail
    bool operator==(const RailSegment&) const = default;
};
// The segments of a rail `width` wide, centred so unused room is split between both ends.
std::vector<RailSegment> railSegments(const std::vector<double>& fractions, double width);
// The segment under x, if any.
std::optional<int> railSegmentAt(const std::vector<RailSegment>& segments, double x);

// The scale under a rail: tick marks and label boxes (90 wide) for 0, ¼, ½, ¾ and all.
struct ScaleMark {
    double tick = 0; // fraction of the total
    double markX = 0;
    double labelX = 0;
    int align = 0; // -1 left, 0 centred, 1 right within the label box
    int64_t bytes = 0;
};
std::vector<ScaleMark> scaleMarks(double width, int64_t total);

// The 45° hatch lines over a w × h box, as (start on the bottom edge, end on the top edge) pairs.
std::vector<std::pair<Point, Point>> hatchLines(double w, double h, double spacing);

// A wrapping left-to-right layout: measuring and placing the children's ideal sizes.
Size flowSize(const std::vector<Size>& children, double proposedWidth, double spacing, double lineSpacing);
std::vector<Point> flowPlace(const std::vector<Size>& children, double left, double top, double right, double spacing,
                             double lineSpacing);

// The stacked bands of the history chart: for series k, the top line and the lower line, both one
// point per sample, in a w × h box.
struct HistoryBand {
    std::vector<Point> top;
    std::vector<Point> bottom;
};
std::vector<HistoryBand> historyBands(const std::vector<std::vector<double>>& samples, int seriesCount, double w,
                                      double h);

// "13%", "9.9%", "<1%", "0%" from a share of 0…1.
std::string percentText(double fraction);
// A whole percentage, halves away from zero ("13%").
std::string wholePercentText(double fraction);
// The pulse-rail style is drawn only for exactly "pulseRail".
bool isPulseRail(const std::string& styleRaw);

} // namespace velmora::charts
