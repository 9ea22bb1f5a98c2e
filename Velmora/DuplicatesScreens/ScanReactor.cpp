/*
 * Paints the scan dial from a `ScanTelemetry` snapshot using the `reactor` helpers, and paints the
 * strip of stage nodes below it. `setTelemetry` stores the snapshot and repaints. `setRunning`
 * starts or stops a 16 ms timer that keeps repainting. `paint` takes view time from `origin_` and
 * turns it into scan time through `clock_`, so findings move between snapshots. `draw` layers the
 * dial, histogram wedges, progress ring, rotors, findings and core, each drawn over the last.
 */
#include "Velmora/DuplicatesScreens/ScanReactor.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "Velmora/Shell/Symbols.h"
#include "Velmora/Shell/Theme.h"

namespace velmora {

namespace {

// Out-of-range alphas are clamped into 0…1, since callers multiply fades and factors freely.
QColor withAlpha(QColor c, double a) {
    c.setAlphaF(float(std::clamp(a, 0.0, 1.0)));
    return c;
}

// Qt measures arcs counter-clockwise in degrees; ours run clockwise in radians from the x axis.
void strokeArc(QPainter* p, QPointF c, double r, double start, double end, const QColor& colour, double width) {
    // Qt takes sixteenths of a degree, counter-clockwise, so both angles are negated: start −π/2
    // becomes +90·16 = 1440, Qt's twelve o'clock, and a positive span sweeps clockwise on screen.
    QPen pen(colour, width);
    pen.setCapStyle(Qt::RoundCap);
    p->setPen(pen);
    p->setBrush(Qt::NoBrush);
    p->drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), int(-start * 180 / M_PI * 16),
               int(-(end - start) * 180 / M_PI * 16));
}

// With y pointing down, rising angles move clockwise on screen.
QPointF polar(QPointF c, double r, double a) { return {c.x() + r * std::cos(a), c.y() + r * std::sin(a)}; }

} // namespace

// The 16 ms interval gives about 60 repaints a second, but only once `setRunning(true)` starts the
// timer. `origin_` starts the view clock at construction.
ScanReactor::ScanReactor(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    frames_.setInterval(16);
    connect(&frames_, &QTimer::timeout, this, [this] { update(); });
    origin_.start();
}

void ScanReactor::setTelemetry(const QVariant& value) {
    // An empty or differently typed QVariant yields a default-constructed telemetry. The item
    // repaints once even while not running.
    telemetry_ = value.value<ScanTelemetry>();
    emit telemetryChanged();
    update();
}

void ScanReactor::setRunning(bool running) {
    // The guard keeps a repeated value from restarting the timer or re-emitting the signal.
    if (running_ == running) return;
    running_ = running;
    if (running)
        frames_.start();
    else
        frames_.stop();
    emit runningChanged();
    update();
}

void ScanReactor::paint(QPainter* painter) {
    // View time is in seconds since construction. Rotors and the core spin with it, so each paint
    // moves them even in a frozen snapshot.
    const double tv = double(origin_.nsecsElapsed()) / 1e9;
    const double ts = clock_.scanTime(tv, telemetry_.elapsed);
    draw(painter, telemetry_, width(), height(), tv, ts);
    ++painted_;
}

// Nothing is drawn when the canvas gives a radius of 40 or less.
void ScanReactor::draw(QPainter* p, const ScanTelemetry& t, double width, double height, double tv, double ts) {
    using namespace reactor;
    const Frame f = frame(width, height);
    if (!f.drawn()) return;
    p->setRenderHint(QPainter::Antialiasing);
    const QPointF c(f.cx, f.cy);
    const double R = f.radius;
    const QColor accent = palette::accent(), good = palette::good();
    const int n = bandCount(t.firstBand);
    // Dial.
    for (double k : {0.32, 0.55, 0.78, 1.0}) {
        const bool outer = k == 1.0;
        p->setPen(QPen(withAlpha(accent, outer ? 0.22 : 0.09), outer ? 1.2 : 0.6));
        p->setBrush(Qt::NoBrush);
        p->drawEllipse(c, R * k, R * k);
    }
    QFont label = p->font();
    label.setPixelSize(8);
    label.setWeight(QFont::DemiBold);
    p->setFont(label);
    for (int i = 0; i < n; ++i) {
        const double a = slotAngle(i, n);
        // Every fourth slot is a major tick, longer and brighter, and is labelled once the radius
        // exceeds 110. With firstBand 12, the labels read "4K", "64K", "1M" and so on.
        const bool major = i % 4 == 0;
        p->setPen(QPen(withAlpha(accent, major ? 0.35 : 0.15), major ? 1.0 : 0.6));
        p->drawLine(polar(c, R, a), polar(c, R * (major ? 0.94 : 0.97), a));
        if (major && labelsShown(f)) {
            const QPointF at = polar(c, R * 0.87, a);
            p->setPen(palette::textTertiary());
            p->drawText(QRectF(at.x() - 20, at.y() - 6, 40, 12), Qt::AlignCenter,
                        QString::fromStdString(bandLabel(t.firstBand + i)));
        }
    }
    // Histogram.
    const double inner = R * 0.32;
    for (int i = 0; i < n; ++i) {
        const int j = t.firstBand + i;
        // Slots past the 32 entries end the loop; negative entries are skipped.
        if (j >= int(t.sizeHistogram.size())) break;
        if (j < 0) continue;
        auto h = histogramHeight(t.sizeHistogram, j);
        if (!h) continue;
        // Each wedge spans 62 % of its slot angle, centred on the slot.
        const double a = slotAngle(i, n), hw = (2 * M_PI / n) * 0.62 / 2;
        const double outer = inner + R * 0.6 * *h;
        const QColor colour = wedgeColour(i, n, *h);
        QPainterPath wedge;
        // The outline goes along the inner arc clockwise, out along the far edge, back along the
        // outer arc counter-clockwise, and closes along the near edge.
        wedge.moveTo(polar(c, inner, a - hw));
        wedge.arcTo(QRectF(c.x() - inner, c.y() - inner, 2 * inner, 2 * inner), -(a - hw) * 180 / M_PI,
                    -(2 * hw) * 180 / M_PI);
        wedge.lineTo(polar(c, outer, a + hw));
        wedge.arcTo(QRectF(c.x() - outer, c.y() - outer, 2 * outer, 2 * outer), -(a + hw) * 180 / M_PI,
                    (2 * hw) * 180 / M_PI);
        wedge.closeSubpath();
        p->setPen(Qt::NoPen);
        p->setBrush(colour);
        p->drawPath(wedge);
        // A brighter rim along the wedge's outer edge.
        strokeArc(p, c, outer, a - hw, a + hw, withAlpha(colour, colour.alphaF() * 0.95), 1.6);
    }
    // Progress ring.
    if (auto ring = progressArc(f, t.overallFraction)) {
        strokeArc(p, c, ring->radius, ring->start, ring->end, withAlpha(accent, 0.85), 3);
        // A highlight over the ring's last 0.5 rad, clipped at the top so a short ring does not
        // run past its start; a white dot then marks the head.
        strokeArc(p, c, ring->radius, std::max(ring->end - 0.5, -M_PI / 2), ring->end, withAlpha(Qt::white, 0.55), 3.4);
        p->setPen(Qt::NoPen);
        p->setBrush(Qt::white);
        p->drawEllipse(polar(c, ring->radius, ring->end), 3.5, 3.5);
    }
    // Rotors.
    const double w1 = fileRotorSpeed(t.filesPerSecond), w2 = byteRotorSpeed(t.bytesPerSecond);
    for (int k = 0; k < 5; ++k) {
        const double th = w1 * tv + k * 2 * M_PI / 5;
        strokeArc(p, c, R * 0.285, th, th + 0.28 * M_PI, withAlpha(accent, 0.5), 1.8);
    }
    for (int k = 0; k < 3; ++k) {
        const double th = -w2 * tv + k * 2 * M_PI / 3;
        strokeArc(p, c, R * 0.245, th, th + 0.32 * M_PI, withAlpha(accent, 0.75), 3);
    }
    // Findings.
    for (const auto& d : t.discoveries) {
        // Only discoveries within their 0.32 s window at scan time `ts` are drawn.
        auto fd = finding(f, d, t, ts);
        if (!fd) continue;
        p->setBrush(Qt::NoBrush);
        p->setPen(QPen(withAlpha(good, 0.95 * 0.35 * fd->fade), 1));
        p->drawEllipse(fd->point, fd->haloRadius, fd->haloRadius);
        p->setPen(Qt::NoPen);
        p->setBrush(withAlpha(good, 0.95 * fd->fade));
        p->drawEllipse(fd->point, fd->size, fd->size);
    }
    // Core.
    const double rc = R * 0.175, q = std::clamp(t.overallFraction, 0.0, 1.0);
    const double pulse = 0.5 + 0.5 * std::sin(1.6 * tv);
    QRadialGradient glow(c, rc);
    glow.setColorAt(0, withAlpha(accent, 0.3 + 0.3 * q));
    glow.setColorAt(1, withAlpha(accent, 0.04));
    p->setPen(Qt::NoPen);
    p->setBrush(glow);
    p->drawEllipse(c, rc, rc);
    p->setPen(QPen(withAlpha(accent, 0.45 + 0.25 * pulse), 1.3));
    for (int k = 0; k < 4; ++k) {
        const double a = 0.35 * tv + k * M_PI / 2;
        p->drawLine(polar(c, rc * 0.42, a), polar(c, rc * 0.86, a));
    }
    p->setPen(Qt::NoPen);
    p->setBrush(withAlpha(Qt::white, 0.55 + 0.35 * q));
    p->drawEllipse(c, rc * 0.34, rc * 0.34);
}

// An implicit height of 58 fits the 30 px disc and the label row under it.
StageStrip::StageStrip(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    setImplicitHeight(58);
}

void StageStrip::setStage(int stage) {
    // Unchanged values neither signal nor repaint.
    if (stage_ == stage) return;
    stage_ = stage;
    emit changed();
    update();
}

void StageStrip::setStageFraction(double fraction) {
    // Exact comparison: any change to the fraction, however small, repaints.
    if (fraction_ == fraction) return;
    fraction_ = fraction;
    emit changed();
    update();
}

void StageStrip::paint(QPainter* p) {
    using namespace reactor;
    p->setRenderHint(QPainter::Antialiasing);
    constexpr double node = 62, disc = 30;
    const int count = int(std::size(kAllDuplicateStages));
    // Nodes are 62 px wide and the connectors share what is left: 500 px across five stages gives
    // (500 − 310) / 4 = 47.5. A narrow strip gives connectors of width 0.
    const double connector = std::max((width() - count * node) / (count - 1), 0.0);
    const auto current = DuplicateStage(stage_);
    QFont font(Theme::fontFamily(), 1);
    font.setPixelSize(11);
    for (int i = 0; i < count; ++i) {
        const DuplicateStage s = kAllDuplicateStages[i];
        const NodeState state = nodeState(s, current);
        const double x = i * (node + connector);
        const QPointF centre(x + node / 2, disc / 2 + 1);
        if (i < count - 1) {
            // A connector is lit once the current stage is past the node on its left.
            const bool lit = int(current) > int(s);
            p->setPen(Qt::NoPen);
            p->setBrush(lit ? withAlpha(palette::accent(), 0.6) : palette::cardBorder());
            p->drawRect(QRectF(x + node, centre.y() - 0.75, connector, 1.5));
        }
        const QColor fill = state == NodeState::done      ? withAlpha(palette::good(), 0.14)
                            : state == NodeState::current ? withAlpha(palette::accent(), 0.18)
                                                          : palette::well();
        p->setPen(Qt::NoPen);
        p->setBrush(fill);
        p->drawEllipse(centre, disc / 2, disc / 2);
        if (state == NodeState::current) {
            QPen pen(palette::accent(), 2);
            pen.setCapStyle(Qt::RoundCap);
            p->setPen(pen);
            p->setBrush(Qt::NoBrush);
            // The current node's ring starts at twelve o'clock (90·16) and sweeps clockwise by the
            // stage fraction, at least 2 %.
            p->drawArc(QRectF(centre.x() - disc / 2, centre.y() - disc / 2, disc, disc), 90 * 16,
                       int(-ringFraction(fraction_) * 360 * 16));
        }
        const QColor tint = state == NodeState::done      ? palette::good()
                            : state == NodeState::current ? palette::accent()
                                                          : palette::textTertiary();
        // Done nodes show a checkmark in place of their stage symbol; the 16 px glyph is centred
        // on the disc.
        const QImage glyph = symbols::render(state == NodeState::done ? "checkmark" : stageSymbol(s), 16, tint);
        p->drawImage(QPointF(centre.x() - 8, centre.y() - 8), glyph);
        font.setWeight(state == NodeState::current ? QFont::DemiBold : QFont::Normal);
        p->setFont(font);
        p->setPen(state == NodeState::current ? palette::textPrimary() : palette::textTertiary());
        p->drawText(QRectF(x, disc + 6, node, 16), Qt::AlignHCenter | Qt::AlignTop, QString::fromUtf8(stageLabel(s)));
    }
}

} // namespace velmora
