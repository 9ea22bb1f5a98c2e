#include "Velmora/DuplicatesScreens/ReactorGeometry.h"

#include <algorithm>
#include <cmath>

namespace velmora::reactor {

// Leaves a 12 px margin around the circle: a 400 by 300 canvas gives centre (200, 150) and radius
// 150 − 12 = 138.
Frame frame(double width, double height) { return {width / 2, height / 2, std::min(width, height) / 2 - 12}; }

// The histogram has 32 entries, so firstBand 12 gives 20 slots; the result never drops below 1, so
// later divisions by `bands` stay defined.
int bandCount(int firstBand) { return std::max(32 - firstBand, 1); }

// Slot 0 sits at the top (−π/2), and with y pointing down, rising angles run clockwise: slot 5 of
// 20 is at 5·2π/20 − π/2 = 0, the right side.
double slotAngle(int slot, int bands) { return slot * 2 * M_PI / bands - M_PI / 2; }

bool labelsShown(const Frame& f) { return f.radius > 110; }

// Band b stands for 2^b bytes: 12 → 1<<2 = "4K", 25 → "32M". Negative bands read "0B", and bands
// above 39 are clamped to "512G".
std::string bandLabel(int b) {
    if (b <= 9) return std::to_string(b < 0 ? 0 : (1 << b)) + "B";
    if (b < 20) return std::to_string(1 << (b - 10)) + "K";
    if (b <= 29) return std::to_string(1 << (b - 20)) + "M";
    return std::to_string(1 << (std::min(b, 39) - 30)) + "G";
}

// Height is log2(count+1) / log2(max+1). With a maximum of 15000, an entry of 9000 gives about
// 13.14 / 13.87 ≈ 0.95. When the maximum is 1 the divisor is 1, so every present entry gets
// log2(2) = 1.
std::optional<double> histogramHeight(const std::array<int32_t, 32>& h, int j) {
    if (j < 0 || j >= int(h.size()) || h[size_t(j)] < 1) return std::nullopt;
    const int32_t m = *std::max_element(h.begin(), h.end());
    const double l = m < 2 ? 1.0 : std::log2(double(m) + 1);
    return std::log2(double(h[size_t(j)]) + 1) / l;
}

// p runs from 0 at the first slot to 1 at the last, shifting the colour along the dial. Opacity
// grows with height from 0.30 to 0.64.
QColor wedgeColour(int slot, int bands, double f) {
    const double p = double(slot) / std::max(bands - 1, 1);
    return QColor::fromRgbF(float(0.34 + 0.52 * p), float(0.68 - 0.18 * p), float(0.91 - 0.34 * p),
                            float(0.3 + 0.34 * f));
}

// Values at or above 1 give a full circle; values at or below 0.001 draw no ring at all.
std::optional<Arc> progressArc(const Frame& f, double overall) {
    const double p = overall >= 1 ? 1 : overall;
    if (p <= 0.001) return std::nullopt;
    // Just inside the outer circle, starting at the top: 0.58 ends at −π/2 + 1.16π.
    return Arc{f.radius * 0.985, -M_PI / 2, -M_PI / 2 + 2 * M_PI * p};
}

// Square-root response capped at 1.6 on the root. 9000 files/s gives sqrt(0.75) ≈ 0.87, so 0.25 +
// 2.08 ≈ 2.33 rad/s; the cap is reached at 30720 files/s.
double fileRotorSpeed(double rate) { return 0.25 + 2.4 * std::min(std::sqrt(std::max(rate, 0.0) / 12000), 1.6); }
// 310 MB/s gives sqrt(0.344) ≈ 0.59, so about 1.18 rad/s.
double byteRotorSpeed(double rate) { return 0.18 + 1.7 * std::min(std::sqrt(std::max(rate, 0.0) / 9e8), 1.6); }

std::optional<Finding> finding(const Frame& f, const ScanTelemetry::Discovery& d, const ScanTelemetry& t, double ts) {
    // u runs from 0 to 1 over the 0.32 s after the discovery's time; outside that window nothing
    // is shown.
    const double u = (ts - d.at) / 0.32;
    if (u < 0 || u >= 1) return std::nullopt;
    const int n = bandCount(t.firstBand);
    const int slot = d.band - t.firstBand;
    // The reach follows the band's histogram height but is never under 2 % of the radius, so bands
    // with no histogram entry still place the dot.
    const double reach =
        std::max(f.radius * 0.6 * histogramHeight(t.sizeHistogram, d.band).value_or(0), f.radius * 0.02);
    const uint64_t id = d.id;
    // Each id is multiplied by a 64-bit constant, and the top 53 bits are scaled into [0, 1). The
    // same discovery therefore lands on the same spot in every frame.
    const double g1 = double((id * 0x9E3779B97F4A7C15ull) >> 11) / 9007199254740992.0;
    const double g2 = double((id * 0xD6E8FEB86659FD93ull + 0xB77076EE0D3A3EE8ull) >> 11) / 9007199254740992.0;
    // The jitter is ±0.254 of a slot, which stays inside the wedge's ±0.31 half-width.
    const double angle = slotAngle(slot, n) + (g2 - 0.5) * (2 * M_PI / n) * 0.62 * 0.82;
    // The distance starts at the wedge's inner edge (0.32 R) and adds 6 % to 94 % of the reach.
    const double r = f.radius * 0.32 + (0.06 + 0.88 * g1) * reach;
    // Size grows from 1.6 for one member to 3.8 for four or more. The fade is (1−u)^1.8, and the
    // halo widens from 1.6 to 3.1 times the size.
    const double size = 1.6 + 2.2 * std::min((d.members - 1) / 3.0, 1.0);
    return Finding{QPointF(f.cx + r * std::cos(angle), f.cy + r * std::sin(angle)), size, std::pow(1 - u, 1.8),
                   (1.6 + 1.5 * u) * size};
}

double Clock::scanTime(double viewTime, double elapsed) {
    // A new elapsed value re-anchors the clock to (elapsed, now). The first call only records the
    // value, because lastElapsed starts at −1.
    if (lastElapsed >= 0 && elapsed != lastElapsed) anchor = std::pair(elapsed, viewTime);
    lastElapsed = elapsed;
    // Between snapshots, scan time advances with view time. An anchor of 74.2 at view 10.0 returns
    // 74.3 at view 10.1; with no anchor yet, the raw elapsed is returned.
    return anchor ? anchor->first + (viewTime - anchor->second) : elapsed;
}

NodeState nodeState(DuplicateStage node, DuplicateStage current) {
    // Stages are ordered by their enum values: every stage before the current one counts as done.
    if (int(node) < int(current)) return NodeState::done;
    return node == current ? NodeState::current : NodeState::pending;
}

// A stage that has just started still shows a 2 % sliver on its ring.
double ringFraction(double stageFraction) { return std::max(stageFraction, 0.02); }

const char* stageSymbol(DuplicateStage stage) {
    switch (stage) {
    case DuplicateStage::inventory: return "list.bullet.indent";
    case DuplicateStage::bucket: return "square.stack.3d.up";
    case DuplicateStage::prehash: return "waveform.path";
    case DuplicateStage::verify: return "checkmark.shield";
    case DuplicateStage::ready: return "sparkles";
    }
    // Values outside the switch give an empty name.
    return "";
}

const char* stageLabel(DuplicateStage stage) {
    switch (stage) {
    case DuplicateStage::inventory: return "Index";
    case DuplicateStage::bucket: return "Sort";
    case DuplicateStage::prehash: return "Sample";
    case DuplicateStage::verify: return "Compare";
    case DuplicateStage::ready: return "Ready";
    }
    return "";
}

} // namespace velmora::reactor
