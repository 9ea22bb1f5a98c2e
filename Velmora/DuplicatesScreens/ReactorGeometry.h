#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QPointF>

#include "Velmora/Duplicates/DuplicateScan.h"

namespace velmora::reactor {

// The dial's frame for a canvas: centre and radius; nothing is drawn when the radius is 40 or less.
struct Frame {
    double cx = 0, cy = 0, radius = 0;
    bool drawn() const { return radius > 40; }
};
Frame frame(double width, double height);

int bandCount(int firstBand);          // max(32 − firstBand, 1)
double slotAngle(int slot, int bands); // centre angle of a slot, −π/2 at the top
bool labelsShown(const Frame& f);      // R > 110
std::string bandLabel(int band);       // "4K", "1M", …
// Log height of a histogram entry in 0…1; nothing when the entry is absent or below 1.
std::optional<double> histogramHeight(const std::array<int32_t, 32>& histogram, int entry);
QColor wedgeColour(int slot, int bands, double height);

struct Arc {
    double radius, start, end; // radians, clockwise from the x axis
};
// The progress ring: nothing at or below 0.001.
std::optional<Arc> progressArc(const Frame& f, double overallFraction);
double fileRotorSpeed(double filesPerSecond);
double byteRotorSpeed(double bytesPerSecond);

struct Finding {
    QPointF point;
    double size, fade, haloRadius;
};
// Where a finding shows at scan time ts; nothing outside its 0.32 s.
std::optional<Finding> finding(const Frame& f, const ScanTelemetry::Discovery& d, const ScanTelemetry& t, double ts);

// The scan clock: anchored to the last snapshot's elapsed time, then running with the view clock.
struct Clock {
    std::optional<std::pair<double, double>> anchor; // (scan, view)
    double lastElapsed = -1;
    double scanTime(double viewTime, double elapsed);
};

// The stage strip: node states and ring fraction.
enum class NodeState { done, current, pending };
NodeState nodeState(DuplicateStage node, DuplicateStage current);
double ringFraction(double stageFraction); // max(fraction, 0.02)
const char* stageSymbol(DuplicateStage stage);
const char* stageLabel(DuplicateStage stage);

} // namespace velmora::reactor
