#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include <QList>
#include <QObject>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

namespace velmora {

// Where one segment of a statistics bar sits: `index` into the given segments.
struct SegmentFrame {
    int index = 0;
    double x = 0;
    double width = 0;
    bool operator==(const SegmentFrame&) const = default;
};

// The segments of a bar `width` wide: those with a positive count, in order, 2 apart, each its
// share of the width left after the gaps but at least 4 wide. Empty when no count is positive.
std::vector<SegmentFrame> statRailBarFrames(std::span<const int64_t> counts, double width);
// The filled length of a usage bar: its share of the width, the whole width from 1 up, never below 6.
double usageBarFillWidth(double fraction, double width);

// The same measures for QML: `ComponentGeometry.statRailBarSegment(counts, width, index)`.
class ComponentGeometry : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // Where segment `index` sits (x and width, height 0); an empty rectangle for one left out.
    Q_INVOKABLE static QRectF statRailBarSegment(const QList<qreal>& counts, double width, int index);
    Q_INVOKABLE static double usageBarFill(double fraction, double width) { return usageBarFillWidth(fraction, width); }
};

} // namespace velmora
