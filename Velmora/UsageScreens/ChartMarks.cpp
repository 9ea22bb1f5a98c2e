/*
 * Qt Quick painted items for the usage charts. HexSwatch draws a hexagonal colour key, and
 * HistoryChart paints stacked bands from sample lists. PulseRail paints the current level of a
 * UsageLevelModel as a capsule split into ChartGeometry segments, with hatched selected shares, a
 * moving sheen and a size scale, and turns hover and clicks into hovered state and open or select
 * signals. Each PulseRail input funnels into changed(), which re-emits the slices, decides whether
 * the 30 fps clock runs and repaints. paint, hit tests and segmentCenterOf all recompute segments
 * from the width and the shown level, so they agree.
 */
#include "Velmora/UsageScreens/ChartMarks.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <utility>

#include "Velmora/Shell/Theme.h"
#include "Velmora/UsageScreens/ChartStyle.h"
#include "Velmora/UsageScreens/HoneycombChart.h"
#include "platform/Format.h"

namespace velmora {

namespace {

// Seconds counted from a fixed offset; this value only sets the sheen's phase.
double referenceSeconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 978307200.0; }

QColor withOpacity(QColor c, double opacity) {
    // Scales the colour's existing alpha rather than replacing it, clamped to 0…1.
    c.setAlphaF(float(std::clamp(c.alphaF() * opacity, 0.0, 1.0)));
    return c;
}

} // namespace

// Both setters emit changed, and that alone triggers the repaint.
HexSwatch::HexSwatch(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &HexSwatch::changed, this, [this] { update(); });
}

void HexSwatch::setColor(const QColor& c) {
    if (color_ == c) return;
    color_ = c;
    emit changed();
}

void HexSwatch::setHollow(bool h) {
    if (hollow_ == h) return;
    hollow_ = h;
    emit changed();
}

void HexSwatch::paint(QPainter* p) {
    const double w = width(), h = height();
    QPainterPath path;
    // The corners sit at the quarter widths and the mid-height ends, so the hexagon stretches to
    // the item's box with flat top and bottom edges.
    path.moveTo(0.25 * w, 0);
    path.lineTo(0.75 * w, 0);
    path.lineTo(w, 0.5 * h);
    path.lineTo(0.75 * w, h);
    path.lineTo(0.25 * w, h);
    path.lineTo(0, 0.5 * h);
    path.closeSubpath();
    p->setRenderHint(QPainter::Antialiasing);
    if (hollow_) {
        QPen pen(color_, 1.4, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        p->strokePath(path, pen);
    } else {
        p->fillPath(path, color_);
    }
}

PulseRail::PulseRail(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    setAcceptHoverEvents(true);
    setAcceptedMouseButtons(Qt::LeftButton);
    // An integer 33 ms tick. The clock starts stopped; changed() decides when it runs.
    clock_.setInterval(1000 / 30);
    connect(&clock_, &QTimer::timeout, this, [this] { update(); });
    // Follows the desktop's reduced-motion choice until a screen sets its own.
    reduceMotion_ = MotionPreference::shared().reduced();
    connect(&MotionPreference::shared(), &MotionPreference::changed, this,
            [this] { setReduceMotion(MotionPreference::shared().reduced()); });
}

// With no model, or after the model is destroyed (QPointer clears it), an empty level means no
// slices to paint or hit.
const UsageLevel& PulseRail::shown() const { return level_ ? level_->level() : UsageLevel::empty(); }

void PulseRail::setLevel(UsageLevelModel* m) {
    if (level_ == m) return;
    // Drops the old model's connections before replacing them, so a previous model cannot trigger
    // repaints.
    for (auto& c : conn_) disconnect(c);
    level_ = m;
    if (m) {
        conn_[0] = connect(m, &UsageLevelModel::levelChanged, this, &PulseRail::changed);
        conn_[1] = connect(m, &QAbstractItemModel::dataChanged, this, &PulseRail::changed);
        conn_[2] = connect(m, &QAbstractItemModel::modelReset, this, &PulseRail::changed);
    }
    emit levelChanged();
    // Runs even when the new model is null, which stops the clock and clears the drawing.
    changed();
}

void PulseRail::setActiveId(const QString& id) {
    if (activeId_ == id) return;
    activeId_ = id;
    emit activeIdChanged();
    changed();
}

void PulseRail::setReduceMotion(bool on) {
    if (reduceMotion_ == on) return;
    reduceMotion_ = on;
    emit reduceMotionChanged();
    changed();
}

void PulseRail::setSelection(std::function<double(const UsageNode&)> fraction) {
    // There is no equality check, since function objects can't be compared: every call repaints.
    selection_ = std::move(fraction);
    changed();
}

void PulseRail::setTicks(const QVariantMap& ticks) {
    if (ticks == ticks_) return;
    ticks_ = ticks;
    emit ticksChanged();
    // The hatch function is rebuilt from the ticks map by title.
    setSelection(selectionFromTicks(ticks_));
}

void PulseRail::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickPaintedItem::itemChange(change, data);
    // The clock depends on isVisible() and window(), so these changes re-evaluate it.
    if (change == ItemVisibleHasChanged || change == ItemSceneChange) changed();
}

QVariantList PulseRail::slices() const { return sliceList(shown()); }

void PulseRail::changed() {
    emit slicesChanged();
    bool live = false;
    for (const UsageSlice& s : shown().slices)
        if (s.node.isPending || QString::fromStdString(s.node.title) == activeId_) live = true;
    const bool run = live && !reduceMotion_ && isVisible() && window();
    // animatingChanged fires only when the clock actually switches.
    if (run != clock_.isActive()) {
        if (run)
            clock_.start();
        else
            clock_.stop();
        emit animatingChanged();
    }
    update();
}

std::vector<charts::RailSegment> PulseRail::segments() const {
    std::vector<double> fractions;
    for (const UsageSlice& s : shown().slices) fractions.push_back(s.fraction);
    // Segments come in slice order, so segment i always belongs to slice i.
    return charts::railSegments(fractions, width());
}

std::optional<int> PulseRail::segmentAt(QPointF p) const {
    // Only the rail's height hits; the scale below it does not.
    if (p.y() < 0 || p.y() > kRailHeight) return std::nullopt;
    return charts::railSegmentAt(segments(), p.x());
}

QPointF PulseRail::segmentCenterOf(const QString& title) const {
    const auto segs = segments();
    const auto& slices = shown().slices;
    for (size_t i = 0; i < slices.size(); ++i)
        if (QString::fromStdString(slices[i].node.title) == title && segs[i].width > 0)
            return {segs[i].x + segs[i].width / 2, kRailHeight / 2};
    // (−1,−1) means no slice has that title or its segment has no drawn width.
    return {-1, -1};
}

QString PulseRail::toolTip() const {
    for (const UsageSlice& s : shown().slices)
        if (QString::fromStdString(s.node.title) == hovered_)
            return hovered_ + QStringLiteral(" \u2014 ") + QString::fromStdString(format::bytes(s.node.clampedSize()));
    return {};
}

void PulseRail::paint(QPainter* p) {
    p->setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const UsageLevel& level = shown();
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(0, 0, w, kRailHeight), kRailHeight / 2, kRailHeight / 2);
    p->fillPath(capsule, palette::well());
    p->save();
    // Clipping to the capsule rounds the outer segments' ends.
    p->setClipPath(capsule);
    const auto segs = segments();
    const double t = referenceSeconds();
    for (size_t i = 0; i < segs.size(); ++i) {
        const auto& seg = segs[i];
        const UsageSlice& slice = level.slices[i];
        const UsageNode& node = slice.node;
        const QString title = QString::fromStdString(node.title);
        if (seg.width > 0) {
            const QRectF r(seg.x, 0, seg.width, kRailHeight);
            const QColor fill = node.isFreeSpace() ? withOpacity(Qt::white, 0.05) : slice.color;
            // While hovering, every other segment drops to 0.3. Pool nodes are always drawn at
            // 0.55.
            const double opacity = !hovered_.isEmpty() && hovered_ != title ? 0.3
                                   : node.kind == UsageNode::Kind::pool     ? 0.55
                                                                            : 1.0;
            p->fillRect(r, withOpacity(fill, opacity));
            if (node.isPending || title == activeId_) {
                // The sheen: a soft light band sweeping across, added to what lies beneath.
                const double phase = reduceMotion_ ? 0.5 : (std::sin(1.9 * t) + 1) * 0.5;
                // The band is at least 40 wide. For a segment 100 wide it travels from −20 to 120,
                // fully entering and leaving the segment.
                const double band = std::max(0.35 * seg.width, 40.0);
                const double left = reduceMotion_ ? seg.width / 2 : (seg.width + 40) * phase - 20;
                QLinearGradient g(seg.x + left, 0, seg.x + left + band, 0);
                g.setColorAt(0, QColor(255, 255, 255, 0));
                g.setColorAt(0.5, withOpacity(Qt::white, 0.26));
                g.setColorAt(1, QColor(255, 255, 255, 0));
                p->save();
                p->setClipRect(r, Qt::IntersectClip);
                // Additive blending brightens the colours beneath, clipped to this segment.
                p->setCompositionMode(QPainter::CompositionMode_Plus);
                p->fillRect(QRectF(seg.x + left, 0, band, kRailHeight), g);
                p->restore();
            }
        }
        const double f = selection_ ? selection_(node) : 0.0;
        // The hatch spans a fraction of the share, not of the drawn width, so a fully selected
        // slice also covers its gap. The 0.001 floor matches queuedCells.
        if (f > 0.001 && seg.share > 0) {
            const QRectF mark(seg.x, 0, seg.share * f, kRailHeight);
            p->fillRect(mark, withOpacity(Qt::black, 0.28));
            p->save();
            p->setClipRect(mark, Qt::IntersectClip);
            p->setPen(QPen(withOpacity(Qt::white, 0.22), 1.2));
            for (const auto& [a, b] : charts::hatchLines(mark.width(), mark.height(), 7))
                p->drawLine(QPointF(mark.x() + a.x, a.y), QPointF(mark.x() + b.x, b.y));
            p->restore();
        }
    }
    p->restore();

    // The scale.
    QFont font(Theme::fontFamily());
    font.setPixelSize(10);
    p->setFont(font);
    const QFontMetricsF metrics(font);
    std::vector<QRectF> drawn;
    const auto marks = charts::scaleMarks(w, level.total);
    // The order {0, 4, 1, 2, 3} draws the end labels first, so only middle labels can be dropped.
    for (int i : {0, 4, 1, 2, 3}) { // both ends first: they always show
        const charts::ScaleMark& m = marks[size_t(i)];
        p->fillRect(QRectF(m.markX, kScaleTop, 1, 4), palette::cardBorder());
        const QString text = QString::fromStdString(format::bytes(m.bytes));
        const double tw = metrics.horizontalAdvance(text);
        // Aligns the text within its 90-wide box: left edge, right edge or centre.
        const double x = m.align < 0 ? m.labelX : m.align > 0 ? m.labelX + 90 - tw : m.labelX + 45 - tw / 2;
        const QRectF box(x, kScaleTop + 6, tw, 14);
        // On a narrow rail a label that would run into one already drawn is left out.
        bool clash = false;
        // Each drawn box is widened by 4 on both sides before the overlap test.
        for (const QRectF& r : drawn) clash = clash || r.adjusted(-4, 0, 4, 0).intersects(box);
        if (clash && m.align == 0) continue;
        drawn.push_back(box);
        p->setPen(palette::textTertiary());
        p->drawText(box, Qt::AlignLeft | Qt::AlignTop, text);
    }
}

void PulseRail::mousePressEvent(QMouseEvent* e) {
    // Accepting the press only on a segment makes the release arrive here; elsewhere the press
    // passes to items below.
    if (segmentAt(e->position()))
        e->accept();
    else
        e->ignore();
}

void PulseRail::mouseDoubleClickEvent(QMouseEvent* e) {
    e->accept();
    // Marks the next release as the end of a double click so it does nothing.
    secondClick_ = true;
}

void PulseRail::mouseReleaseEvent(QMouseEvent* e) {
    e->accept();
    const auto i = segmentAt(e->position());
    // std::exchange clears the flag whatever the outcome. The segment is taken from the release
    // position, not the press.
    if (std::exchange(secondClick_, false) || !i) return;
    const UsageNode& node = shown().slices[size_t(*i)].node;
    const QString title = QString::fromStdString(node.title);
    if (charts::opens(node))
        emit openRequested(title);
    else
        emit selectRequested(title);
}

void PulseRail::hoverMoveEvent(QHoverEvent* e) {
    const auto i = segmentAt(e->position());
    const QString title = i ? QString::fromStdString(shown().slices[size_t(*i)].node.title) : QString();
    // Signals and repaints only when the hovered title actually changes.
    if (title == hovered_) return;
    hovered_ = title;
    emit hoveredChanged();
    update();
}

void PulseRail::hoverLeaveEvent(QHoverEvent*) {
    if (hovered_.isEmpty()) return;
    hovered_.clear();
    emit hoveredChanged();
    update();
}

HistoryChart::HistoryChart(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &HistoryChart::changed, this, [this] { update(); });
}

void HistoryChart::setSamples(const QVariantList& s) {
    // There is no equality check, so every assignment repaints.
    samples_ = s;
    emit changed();
}

void HistoryChart::setColors(const QVariantList& c) {
    colors_ = c;
    emit changed();
}

void HistoryChart::paint(QPainter* p) {
    std::vector<std::vector<double>> samples;
    for (const QVariant& s : samples_) {
        std::vector<double> values;
        for (const QVariant& v : s.toList()) values.push_back(v.toDouble());
        samples.push_back(std::move(values));
    }
    p->setRenderHint(QPainter::Antialiasing);
    // The colour count sets the number of series; values past it in each sample are ignored.
    const auto bands = charts::historyBands(samples, int(colors_.size()), width(), height());
    for (size_t k = 0; k < bands.size(); ++k) {
        const QColor colour = colors_[qsizetype(k)].value<QColor>();
        QPainterPath top, area;
        for (size_t i = 0; i < bands[k].top.size(); ++i) {
            const QPointF pt(bands[k].top[i].x, bands[k].top[i].y);
            if (i == 0) {
                top.moveTo(pt);
                area.moveTo(pt);
            } else {
                top.lineTo(pt);
                area.lineTo(pt);
            }
        }
        // The area runs along the top left to right, then back along the bottom right to left, and
        // closes into a band.
        for (size_t i = bands[k].bottom.size(); i-- > 0;) area.lineTo(bands[k].bottom[i].x, bands[k].bottom[i].y);
        area.closeSubpath();
        p->fillPath(area, withOpacity(colour, 0.5));
        p->strokePath(top, QPen(colour, 1.6, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    }
}

} // namespace velmora
