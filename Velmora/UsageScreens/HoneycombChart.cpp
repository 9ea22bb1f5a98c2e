/*
 * Turns a usage level into hexagonal cells and draws them. The chart fits a lattice to its size
 * and gives each slice a run of cells through honeycombRuns; relayout repeats this whenever size,
 * model or a drawing property changes. drawHoneycomb decides each cell's look and hands it to a
 * sink. HoneycombFrame collects premultiplied vertex lists per run for the scene graph, and
 * PainterSink paints into an image for the software renderer. A 30 Hz timer repaints while
 * something pulses, and a 150 ms animation fades hover dimming from the previous hovered slice to
 * the current one.
 */
#include "Velmora/UsageScreens/HoneycombChart.h"

#include <QDateTime>
#include <QPainter>
#include <QQuickWindow>
#include <QSGGeometryNode>
#include <QSGImageNode>
#include <QSGRendererInterface>
#include <QSGVertexColorMaterial>

#include <memory>
#include <utility>

#include "Velmora/Shell/Theme.h"

namespace velmora {

namespace {

// The software renderer's picture of the chart. Its image node does not free a texture it is
// told to own when it is given the next one, so this node keeps the one in use and frees it when
// it is replaced or the node goes.
class PaintedImageNode : public QSGNode {
public:
    explicit PaintedImageNode(QSGImageNode* image) : image_(image) { appendChildNode(image); }
    // The new texture is set on the image node before the move releases the old one, so the node
    // never points at a freed texture.
    void show(std::unique_ptr<QSGTexture> texture, const QRectF& rect) {
        image_->setTexture(texture.get());
        image_->setRect(rect);
        texture_ = std::move(texture);
    }

private:
    QSGImageNode* image_;
    std::unique_ptr<QSGTexture> texture_;
};

using Vertex = HoneycombFrame::Vertex;

constexpr double kCellScale = 0.87;

struct Rgba {
    unsigned char r, g, b, a;
};

// A colour at an opacity, premultiplied as the vertex colour material wants it.
Rgba premultiplied(const QColor& c, double opacity) {
    // Example: an opaque colour (1, 0.5, 0) at opacity 0.5 gives a = 0.5 and bytes (128, 64, 0,
    // 128); each channel is scaled by alpha and rounded.
    const float a = std::clamp(float(c.alphaF() * opacity), 0.0f, 1.0f);
    auto ch = [a](float v) { return (unsigned char)(std::clamp(v, 0.0f, 1.0f) * a * 255.0f + 0.5f); };
    return {ch(c.redF()), ch(c.greenF()), ch(c.blueF()), (unsigned char)(a * 255.0f + 0.5f)};
}

// Scales the unit hexagon's k-th corner by the radius and moves it to the centre c.
Vertex at(const std::array<charts::Point, 6>& unit, int k, charts::Point c, double scale, Rgba rgba) {
    return {
        float(c.x + unit[size_t(k)].x * scale), float(c.y + unit[size_t(k)].y * scale), rgba.r, rgba.g, rgba.b, rgba.a};
}

// A filled hexagon as four triangles.
void fillHexagon(std::vector<Vertex>& out, const std::array<charts::Point, 6>& unit, charts::Point c, double scale,
                 const QColor& color, double opacity) {
    const Rgba rgba = premultiplied(color, opacity);
    const Vertex v0 = at(unit, 0, c, scale, rgba);
    Vertex prev = at(unit, 1, c, scale, rgba);
    // A fan from corner 0: (0,1,2), (0,2,3), (0,3,4), (0,4,5), so 12 vertices per cell.
    for (int k = 2; k <= 5; ++k) {
        const Vertex next = at(unit, k, c, scale, rgba);
        out.push_back(v0);
        out.push_back(prev);
        out.push_back(next);
        prev = next;
    }
}

void outlineHexagon(std::vector<Vertex>& out, const std::array<charts::Point, 6>& unit, charts::Point c, double scale,
                    const QColor& color, double opacity) {
    const Rgba rgba = premultiplied(color, opacity);
    Vertex first = at(unit, 0, c, scale, rgba), prev = first;
    // Six separate segments, 12 vertices in all; the sixth returns to corner 0 to close the
    // outline, because the geometry is drawn as independent lines.
    for (int k = 1; k <= 6; ++k) {
        const Vertex next = k < 6 ? at(unit, k, c, scale, rgba) : first;
        out.push_back(prev);
        out.push_back(next);
        prev = next;
    }
}

double referenceSeconds() {
    // Seconds since 2001-01-01 00:00:00 UTC.
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 978307200.0;
}

} // namespace

double hoverDim(const HoneycombDrawState& state, const QString& title) {
    // A slice counts as dimmed when some other slice is hovered, and not when it is the hovered
    // one or nothing is.
    auto dim = [&](const QString& hovered) { return !hovered.isEmpty() && hovered != title ? 1.0 : 0.0; };
    const double t = std::clamp(state.hoverProgress, 0.0, 1.0);
    // Blends linearly from the old dimming to the new by the fade's progress. Example: A was
    // hovered and nothing is now; at t = 0.5, slice B is dimmed 0.5 while A stays at 0.
    return dim(state.previousHovered) + (dim(state.hovered) - dim(state.previousHovered)) * t;
}

// Runs and level.slices are read at the same index, so there must be no more runs than slices.
void drawHoneycomb(HoneycombSink& sink, const UsageLevel& level, const charts::Lattice& lattice,
                   const std::vector<charts::CellRun>& runs, const HoneycombDrawState& state) {
    const int n = lattice.cellCount();
    const double r = lattice.radius;
    const QColor white(Qt::white);
    for (size_t i = 0; i < runs.size(); ++i) {
        sink.beginRun(int(i));
        const charts::CellRun& run = runs[i];
        // beginRun has already run, so a run that starts past the lattice still leaves empty
        // vertex lists at its index, which updatePaintNode reads for every run.
        if (run.start >= n) continue;
        const UsageSlice& slice = level.slices[i];
        const UsageNode& node = slice.node;
        const double dim = hoverDim(state, QString::fromStdString(node.title));
        // When fully dimmed, solid colour drops to 0.22 of its opacity and pulsing cells to 0.3.
        const double colourOpacity = 1.0 - 0.78 * dim;
        const bool freeSpace = node.isFreeSpace();
        // Pool slices' solid and queued cells are drawn at 0.55 of their opacity.
        const double alpha = node.kind == UsageNode::Kind::pool ? 0.55 : 1.0;
        const double d = 1.0 - 0.7 * dim;
        // A run may claim more cells than remain after its start, and only those inside the
        // lattice are drawn. Example: with 200 cells, a run starting at 195 with 10 cells draws 5.
        const int count = std::min(run.cells, n - run.start);
        for (int k = 0; k < count; ++k) {
            const charts::Point c = lattice.center(run.start + k);
            const double outer = kCellScale * r;
            // Pending slices pulse, and during a scan so does every slice except free space. Each
            // such cell is an outline plus a smaller inner hexagon whose size and opacity follow
            // charts::pulse; pending cells are fainter than scanned ones.
            if (node.isPending || (state.scanning && !freeSpace)) {
                const double p = charts::pulse(state.time, c, state.reduceMotion);
                const bool pending = node.isPending;
                sink.outline(c, outer, slice.color, d * ((pending ? 0.14 : 0.22) + 0.22 * p));
                sink.fill(c, kCellScale * ((pending ? 0.18 : 0.3) + 0.34 * p) * r, slice.color,
                          d * ((pending ? 0.3 : 0.45) + 0.45 * p));
            } else if (freeSpace) {
                // Free space is only a faint white outline at 0.1 opacity, down to 0.04 when fully
                // dimmed.
                sink.outline(c, outer, white, 0.1 - 0.06 * dim);
            } else if (k < run.cells - run.queued) {
                sink.fill(c, outer, slice.color, colourOpacity * alpha);
            } else {
                sink.outline(c, outer, slice.color, colourOpacity * alpha * 0.34);
                sink.fill(c, kCellScale * 0.42 * r, slice.color, colourOpacity * alpha * 0.62);
            }
        }
    }
}

// Grows both per-run lists together so fills and lines always have the same length. It clears the
// run's lists so a reused frame does not append to old vertices.
void HoneycombFrame::beginRun(int run) {
    if (fills.size() <= size_t(run)) {
        fills.resize(size_t(run) + 1);
        lines.resize(size_t(run) + 1);
    }
    current = run;
    fills[size_t(run)].clear();
    lines[size_t(run)].clear();
}

void HoneycombFrame::fill(charts::Point c, double radius, const QColor& colour, double opacity) {
    fillHexagon(fills[size_t(current)], unit(), c, radius, colour, opacity);
}

void HoneycombFrame::outline(charts::Point c, double radius, const QColor& colour, double opacity) {
    outlineHexagon(lines[size_t(current)], unit(), c, radius, colour, opacity);
}

const std::array<charts::Point, 6>& HoneycombFrame::unit() {
    // One hexagon of radius 1, scaled and translated for every cell.
    static const auto u = charts::hexagon({0, 0}, 1.0);
    return u;
}

namespace {

// Paints cells for the software renderer, which draws no custom geometry.
struct PainterSink : HoneycombSink {
    QPainter& p;
    explicit PainterSink(QPainter& painter) : p(painter) {}
    static QPolygonF polygon(charts::Point c, double radius) {
        QPolygonF poly;
        for (const auto& v : charts::hexagon(c, radius)) poly << QPointF(v.x, v.y);
        return poly;
    }
    // QPainter takes straight alpha, so only the alpha is multiplied here, unlike the
    // premultiplied vertex colours.
    static QColor faded(QColor colour, double opacity) {
        colour.setAlphaF(float(std::clamp(colour.alphaF() * opacity, 0.0, 1.0)));
        return colour;
    }
    // The painter draws at once, so nothing is kept per run.
    void beginRun(int) override {}
    void fill(charts::Point c, double radius, const QColor& colour, double opacity) override {
        p.setPen(Qt::NoPen);
        p.setBrush(faded(colour, opacity));
        p.drawPolygon(polygon(c, radius));
    }
    void outline(charts::Point c, double radius, const QColor& colour, double opacity) override {
        p.setPen(QPen(faded(colour, opacity), 1));
        p.setBrush(Qt::NoBrush);
        p.drawPolygon(polygon(c, radius));
    }
};

} // namespace

HoneycombChart::HoneycombChart(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    setClip(true);
    setAcceptedMouseButtons(Qt::LeftButton);
    // 33 ms, about 30 repaints a second; updateClock starts it only while something is animating.
    clock_.setInterval(1000 / 30);
    connect(&clock_, &QTimer::timeout, this, &QQuickItem::update);
    // Each eased step from 0 to 1 over 150 ms triggers a repaint, and updatePaintNode reads the
    // current value as the fade's progress.
    hoverFade_.setStartValue(0.0);
    hoverFade_.setEndValue(1.0);
    hoverFade_.setDuration(150);
    hoverFade_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&hoverFade_, &QVariantAnimation::valueChanged, this, &QQuickItem::update);
    // Follows the desktop's reduced-motion choice until a screen sets its own.
    reduceMotion_ = MotionPreference::shared().reduced();
    connect(&MotionPreference::shared(), &MotionPreference::changed, this,
            [this] { setReduceMotion(MotionPreference::shared().reduced()); });
}

// level_ is a QPointer, so a destroyed model reads as null and drawnLevel falls back to the empty
// level.
void HoneycombChart::setLevel(UsageLevelModel* model) {
    if (level_ == model) return;
    // Drops the four connections to the previous model so it no longer triggers relayouts.
    for (auto& c : levelConn_) disconnect(c);
    level_ = model;
    if (model) {
        levelConn_[0] = connect(model, &UsageLevelModel::levelChanged, this, &HoneycombChart::relayout);
        levelConn_[1] = connect(model, &QAbstractItemModel::dataChanged, this, &HoneycombChart::relayout);
        levelConn_[2] = connect(model, &QAbstractItemModel::modelReset, this, &HoneycombChart::relayout);
        levelConn_[3] = connect(model, &UsageLevelModel::countChanged, this, &HoneycombChart::relayout);
    }
    emit levelChanged();
    relayout();
}

// Each setter ignores an unchanged value, notifies, then relayouts. Relayout also re-decides
// whether the clock runs, since active id, scanning and reduced motion all affect that.
#define VELMORA_SETTER(name, field, signal)                                                                            \
    if (field == name) return;                                                                                         \
    field = name;                                                                                                      \
    emit signal();                                                                                                     \
    relayout();

void HoneycombChart::setCellRadius(qreal r) { VELMORA_SETTER(r, cellRadius_, cellRadiusChanged) }
void HoneycombChart::setActiveId(const QString& id) { VELMORA_SETTER(id, activeId_, activeIdChanged) }
void HoneycombChart::setScanning(bool on) { VELMORA_SETTER(on, scanning_, scanningChanged) }
void HoneycombChart::setReduceMotion(bool on) { VELMORA_SETTER(on, reduceMotion_, reduceMotionChanged) }
#undef VELMORA_SETTER

void HoneycombChart::setHoverHighlight(bool on) {
    if (hoverHighlight_ == on) return;
    hoverHighlight_ = on;
    setAcceptHoverEvents(on);
    // Clearing the hover when highlighting is switched off lets any dimming fade out instead of
    // staying.
    if (!on) setHovered({});
    emit hoverHighlightChanged();
}

void HoneycombChart::setSelection(std::function<double(const UsageNode&)> fraction) {
    selection_ = std::move(fraction);
    relayout();
}

std::function<double(const UsageNode&)> selectionFromTicks(const QVariantMap& ticks) {
    if (ticks.isEmpty()) return {};
    // A title missing from the ticks reads as 0, nothing selected.
    return [ticks](const UsageNode& n) { return ticks.value(QString::fromStdString(n.title), 0.0).toDouble(); };
}

void HoneycombChart::setTicks(const QVariantMap& ticks) {
    if (ticks == ticks_) return;
    ticks_ = ticks;
    emit ticksChanged();
    setSelection(selectionFromTicks(ticks_));
}

std::vector<charts::CellRun> honeycombRuns(const UsageLevel& level, int cellCount,
                                           const std::function<double(const UsageNode&)>& selected) {
    std::vector<int64_t> weights;
    std::vector<double> fractions;
    for (const UsageSlice& s : level.slices) {
        weights.push_back(s.node.clampedSize());
        fractions.push_back(selected ? selected(s.node) : 0.0);
    }
    // Weights are the slices' clamped sizes, and at least one cell is apportioned even when the
    // lattice has none.
    return charts::makeRuns(apportionCells(weights, std::max(1, cellCount)), fractions);
}

void HoneycombChart::layout() {
    // The lattice depends on width, height and cell radius, and the runs re-divide the level to
    // its cell count, so the two are rebuilt together.
    lattice_ = charts::fitLattice(width(), height(), cellRadius_);
    runs_ = honeycombRuns(drawnLevel(), lattice_.cellCount(), selection_);
}

void HoneycombChart::relayout() {
    const int before = cellCount();
    layout();
    // cellCountChanged fires only when the lattice's count actually differs.
    if (cellCount() != before) emit cellCountChanged();
    updateClock();
    update();
}

bool HoneycombChart::isLive() const {
    // An active id, a scan or any pending slice needs the pulse to move.
    if (scanning_ || !activeId_.isEmpty()) return true;
    for (const UsageSlice& s : drawnLevel().slices)
        if (s.node.isPending) return true;
    return false;
}

void HoneycombChart::updateClock() {
    // The clock runs only for something live, with motion allowed, visible and in a window;
    // animatingChanged fires only when this flips.
    const bool run = isLive() && !reduceMotion_ && isVisible() && window();
    if (run == clock_.isActive()) return;
    if (run)
        clock_.start();
    else
        clock_.stop();
    emit animatingChanged();
}

void HoneycombChart::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickItem::itemChange(change, data);
    // Showing, hiding or moving to another window can start or stop the clock.
    if (change == ItemVisibleHasChanged || change == ItemSceneChange) updateClock();
}

void HoneycombChart::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // Any size change refits the lattice; a move alone does not.
    if (newGeometry.size() != oldGeometry.size()) relayout();
}

QSGNode* HoneycombChart::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    // Under reduced motion the time stays 0, so pulses hold still. A fade that is not running
    // counts as finished, with progress 1.
    const HoneycombDrawState state{
        hovered_,
        scanning_,
        reduceMotion_,
        reduceMotion_ ? 0.0 : referenceSeconds(),
        previousHovered_,
        hoverFade_.state() == QAbstractAnimation::Running ? hoverFade_.currentValue().toDouble() : 1.0};
    // The software renderer draws no custom geometry, so the chart is painted into an image and
    // shown as a texture.
    if (window() && window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        const qreal dpr = window()->effectiveDevicePixelRatio();
        // The image is sized in device pixels, rounded up: 100.5 wide at a ratio of 2 gives 201.
        QImage image(QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))),
                     QImage::Format_ARGB32_Premultiplied);
        // A zero-sized item gives a null image; the old node is removed and nothing is drawn.
        if (image.isNull()) {
            delete old;
            return nullptr;
        }
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            PainterSink sink(painter);
            drawHoneycomb(sink, drawnLevel(), lattice_, runs_, state);
        }
        // A node from an earlier software frame is reused; anything else is deleted and replaced.
        auto* node = dynamic_cast<PaintedImageNode*>(old);
        if (!node) {
            delete old;
            node = new PaintedImageNode(window()->createImageNode());
        }
        node->show(std::unique_ptr<QSGTexture>(window()->createTextureFromImage(image)), boundingRect());
        return node;
    }
    HoneycombFrame frame;
    drawHoneycomb(frame, drawnLevel(), lattice_, runs_, state);
    // Children alternate fill node and outline node per run, so child 2i holds run i's triangles
    // and child 2i+1 its lines.
    QSGNode* root = old ? old : new QSGNode;
    // Two geometry nodes per run (fills, outlines); reuse what is there, drop the rest.
    const int wanted = int(runs_.size()) * 2;
    while (root->childCount() > wanted) {
        QSGNode* last = root->lastChild();
        root->removeChildNode(last);
        delete last;
    }
    while (root->childCount() < wanted) {
        auto* node = new QSGGeometryNode;
        // An odd index is the second node of its pair, the outline.
        const bool lines = root->childCount() % 2 == 1;
        auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 0);
        geometry->setDrawingMode(lines ? QSGGeometry::DrawLines : QSGGeometry::DrawTriangles);
        geometry->setLineWidth(1);
        node->setGeometry(geometry);
        node->setFlag(QSGNode::OwnsGeometry);
        node->setMaterial(new QSGVertexColorMaterial);
        node->setFlag(QSGNode::OwnsMaterial);
        root->appendChildNode(node);
    }
    QSGNode* child = root->firstChild();
    for (size_t i = 0; i < runs_.size(); ++i) {
        for (const auto* verts : {&frame.fills[i], &frame.lines[i]}) {
            auto* node = static_cast<QSGGeometryNode*>(child);
            QSGGeometry* g = node->geometry();
            // The vertex count can change each frame, so each geometry is reallocated to this
            // frame's list before copying.
            g->allocate(int(verts->size()));
            auto* out = g->vertexDataAsColoredPoint2D();
            for (size_t v = 0; v < verts->size(); ++v) {
                const Vertex& s = (*verts)[v];
                out[v].set(s.x, s.y, s.r, s.g, s.b, s.a);
            }
            node->markDirty(QSGNode::DirtyGeometry);
            child = child->nextSibling();
        }
    }
    return root;
}

std::optional<int> HoneycombChart::runAt(QPointF p) const {
    // A point outside the lattice's cells gives no run.
    const auto cell = charts::cellIndex(lattice_, {p.x(), p.y()});
    if (!cell) return std::nullopt;
    return charts::runIndex(runs_, *cell);
}

// Accepting the press makes this item receive the matching release.
void HoneycombChart::mousePressEvent(QMouseEvent* e) { e->accept(); }

// secondClick_ marks the release that ends a double click, and that release then does nothing.
void HoneycombChart::mouseDoubleClickEvent(QMouseEvent* e) {
    e->accept();
    secondClick_ = true;
}

void HoneycombChart::mouseReleaseEvent(QMouseEvent* e) {
    e->accept();
    // The flag is reset on every release. A release outside the item, such as after dragging away,
    // selects nothing.
    if (std::exchange(secondClick_, false) || !contains(e->position())) return;
    const auto run = runAt(e->position());
    if (!run) return;
    const UsageNode& node = drawnLevel().slices[size_t(*run)].node;
    const QString title = QString::fromStdString(node.title);
    // charts::opens decides whether the slice is opened or only selected.
    if (charts::opens(node))
        emit openRequested(title);
    else
        emit selectRequested(title);
}

void HoneycombChart::hoverMoveEvent(QHoverEvent* e) {
    if (!hoverHighlight_) return;
    const auto run = runAt(e->position());
    setHovered(run ? QString::fromStdString(drawnLevel().slices[size_t(*run)].node.title) : QString());
}

void HoneycombChart::hoverLeaveEvent(QHoverEvent*) { setHovered({}); }

// The previous title is kept so the dimming can fade from it, and the fade restarts from 0.
void HoneycombChart::setHovered(const QString& title) {
    if (hovered_ == title) return;
    previousHovered_ = hovered_;
    hovered_ = title;
    // The dimming fades over 0.15 s, eased out; at once under reduced motion.
    hoverFade_.stop();
    // Without a window the fade is also skipped, so updatePaintNode reads progress 1 and the
    // change is immediate.
    if (!reduceMotion_ && window()) hoverFade_.start();
    emit hoveredChanged();
    update();
}

// Returns the first cell of the first slice with that title that has a cell on the lattice. It
// returns {-1, -1} when none does, as with an unknown title or a run past the lattice's end.
QPointF HoneycombChart::cellCenterOf(const QString& title) const {
    for (size_t i = 0; i < runs_.size(); ++i)
        if (QString::fromStdString(drawnLevel().slices[i].node.title) == title && runs_[i].cells > 0 &&
            runs_[i].start < lattice_.cellCount()) {
            const auto c = lattice_.center(runs_[i].start);
            return {c.x, c.y};
        }
    return {-1, -1};
}

} // namespace velmora
