/*
 * Turns segment counts into positioned bar frames and clamps usage-bar fills. The QML singleton
 * converts QML's real-valued counts to integers and returns the frame of one segment.
 */
#include "Velmora/Shell/ComponentGeometry.h"

#include <algorithm>
#include <cmath>

namespace velmora {

std::vector<SegmentFrame> statRailBarFrames(std::span<const int64_t> counts, double width) {
    constexpr double gap = 2, minimum = 4;
    std::vector<int> visible;
    double total = 0;
    for (size_t i = 0; i < counts.size(); ++i)
        if (counts[i] > 0) {
            visible.push_back(int(i));
            total += double(counts[i]);
        }
    std::vector<SegmentFrame> frames;
    if (visible.empty()) return frames;
    // Worked example: counts {3, 0, 1} at width 100 keep indices 0 and 2. Space is 100 − 2 = 98,
    // giving widths 73.5 and 24.5 at x 0 and 75.5.
    const double space = std::max(0.0, width - gap * double(visible.size() - 1));
    double x = 0;
    for (int i : visible) {
        double w = std::max(minimum, space * double(counts[size_t(i)]) / total);
        frames.push_back({i, x, w});
        x += w + gap;
    }
    return frames;
}

double usageBarFillWidth(double fraction, double width) {
    // NaN would fail the comparison below and fill the whole width; as 0 it gets the 6 minimum
    // instead.
    if (std::isnan(fraction)) fraction = 0;
    double fill = fraction < 1 ? width * fraction : width;
    return std::max(6.0, fill);
}

QRectF ComponentGeometry::statRailBarSegment(const QList<qreal>& counts, double width, int index) {
    std::vector<int64_t> values;
    // Non-finite counts become 0 and drop out; finite ones truncate toward zero.
    for (qreal c : counts) values.push_back(std::isfinite(c) ? int64_t(c) : 0);
    for (const auto& f : statRailBarFrames(values, width))
        if (f.index == index) return QRectF(f.x, 0, f.width, 0);
    return {};
}

} // namespace velmora
