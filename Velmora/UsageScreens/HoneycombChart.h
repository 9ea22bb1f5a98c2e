#pragma once
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

#include "Velmora/DiskModel/UsageLevelModel.h"
#include "Velmora/UsageScreens/ChartGeometry.h"

namespace velmora {

// One usage level as a field of equal hexagonal cells: each slice owns a run of consecutive cells
// in its colour. The chart fits its own lattice, re-divides the level to that many cells and
// publishes the count. Drawn in the scene graph: one geometry node per run for the fills and one
// for the outlines. Lives on the main thread.
class HoneycombChart : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* level READ levelItemModel WRITE setLevelItemModel NOTIFY levelChanged)
    Q_PROPERTY(qreal cellRadius READ cellRadius WRITE setCellRadius NOTIFY cellRadiusChanged)
    Q_PROPERTY(bool hoverHighlight READ hoverHighlight WRITE setHoverHighlight NOTIFY hoverHighlightChanged)
    Q_PROPERTY(QString activeId READ activeId WRITE setActiveId NOTIFY activeIdChanged)
    Q_PROPERTY(bool scanning READ scanning WRITE setScanning NOTIFY scanningChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    // The title of the slice under the pointer, "" for none.
    Q_PROPERTY(QString hovered READ hovered NOTIFY hoveredChanged)
    // Cells of the fitted lattice.
    Q_PROPERTY(int cellCount READ cellCount NOTIFY cellCountChanged)
    // Whether the animation clock runs.
    Q_PROPERTY(bool animating READ animating NOTIFY animatingChanged)
    // The ticked share (0…1) of each slice, by title: those cells are drawn hollow with a dot.
    Q_PROPERTY(QVariantMap ticks READ ticks WRITE setTicks NOTIFY ticksChanged)

public:
    explicit HoneycombChart(QQuickItem* parent = nullptr);

    UsageLevelModel* level() const { return level_; }
    void setLevel(UsageLevelModel* model);
    QObject* levelItemModel() const { return level_; }
    void setLevelItemModel(QObject* m) { setLevel(qobject_cast<UsageLevelModel*>(m)); }
    qreal cellRadius() const { return cellRadius_; }
    void setCellRadius(qreal r);
    bool hoverHighlight() const { return hoverHighlight_; }
    void setHoverHighlight(bool on);
    QString activeId() const { return activeId_; }
    void setActiveId(const QString& id);
    bool scanning() const { return scanning_; }
    void setScanning(bool on);
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool on);
    QString hovered() const { return hovered_; }
    int cellCount() const { return lattice_.cellCount(); }
    bool animating() const { return clock_.isActive(); }

    // The selected share (0…1) of a slice's node; none: nothing is selected.
    void setSelection(std::function<double(const UsageNode&)> fraction);
    QVariantMap ticks() const { return ticks_; }
    void setTicks(const QVariantMap& ticks);

    const charts::Lattice& lattice() const { return lattice_; }
    const std::vector<charts::CellRun>& runs() const { return runs_; }
    // The level drawn (its slices; the cells of each are in `runs`).
    const UsageLevel& drawnLevel() const { return level_ ? level_->level() : UsageLevel::empty(); }
    // The centre of the first cell of a slice, in item coordinates (tests click there).
    Q_INVOKABLE QPointF cellCenterOf(const QString& title) const;
    // The level laid out for a size, as one layout pass makes it (also the benchmark's entry).
    void layout();

signals:
    void levelChanged();
    void cellRadiusChanged();
    void hoverHighlightChanged();
    void activeIdChanged();
    void scanningChanged();
    void reduceMotionChanged();
    void hoveredChanged();
    void cellCountChanged();
    void animatingChanged();
    void ticksChanged();
    void openRequested(const QString& title);
    void selectRequested(const QString& title);

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void hoverEnterEvent(QHoverEvent* e) override { hoverMoveEvent(e); } // the pointer's first position counts
    void hoverMoveEvent(QHoverEvent* e) override;
    void hoverLeaveEvent(QHoverEvent* e) override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;

private:
    void relayout();
    void updateClock();
    void setHovered(const QString& title);
    std::optional<int> runAt(QPointF p) const;
    bool isLive() const;

    QPointer<UsageLevelModel> level_;
    QMetaObject::Connection levelConn_[4];
    qreal cellRadius_ = 12;
    bool hoverHighlight_ = false;
    QString activeId_;
    bool scanning_ = false;
    bool reduceMotion_ = false;
    QString hovered_;
    std::function<double(const UsageNode&)> selection_;
    QVariantMap ticks_;
    charts::Lattice lattice_;
    std::vector<charts::CellRun> runs_;
    QTimer clock_;
    QString previousHovered_;
    QVariantAnimation hoverFade_;
    bool secondClick_ = false; // the release ends a double click: only single clicks act
};

// A selection read from ticks by title; none when there are no ticks.
std::function<double(const UsageNode&)> selectionFromTicks(const QVariantMap& ticks);

// Where the honeycomb's cells go: the scene graph's vertex arrays or a painter.
class HoneycombSink {
public:
    virtual ~HoneycombSink() = default;
    virtual void beginRun(int run) = 0;
    virtual void fill(charts::Point c, double radius, const QColor& colour, double opacity) = 0;
    virtual void outline(charts::Point c, double radius, const QColor& colour, double opacity) = 0;
};

// The vertices of a honeycomb frame: per run, triangles for the fills and line segments for the
// outlines, colours premultiplied. The chart and the benchmark build it.
struct HoneycombFrame : HoneycombSink {
    struct Vertex {
        float x, y;
        unsigned char r, g, b, a;
    };
    std::vector<std::vector<Vertex>> fills;
    std::vector<std::vector<Vertex>> lines;
    int current = 0;
    void beginRun(int run) override;
    void fill(charts::Point c, double radius, const QColor& colour, double opacity) override;
    void outline(charts::Point c, double radius, const QColor& colour, double opacity) override;
    static const std::array<charts::Point, 6>& unit();
};

struct HoneycombDrawState {
    QString hovered;
    bool scanning = false;
    bool reduceMotion = false;
    double time = 0;
    // The hover before the last change and how far the fade from it has come (0…1, eased).
    QString previousHovered;
    double hoverProgress = 1;
};
// How dimmed a slice is drawn (0 not at all … 1 fully), between the previous hover and the current.
double hoverDim(const HoneycombDrawState& state, const QString& title);
// Draws every cell of the runs of a level: solid, selected, pulsing or free-space outlines.
// `runs` pairs with the level's slices in order (a run's cells re-divide the slice to the lattice).
void drawHoneycomb(HoneycombSink& sink, const UsageLevel& level, const charts::Lattice& lattice,
                   const std::vector<charts::CellRun>& runs, const HoneycombDrawState& state);
// The runs of a level re-divided to a lattice's cell count, without copying the level.
std::vector<charts::CellRun> honeycombRuns(const UsageLevel& level, int cellCount,
                                           const std::function<double(const UsageNode&)>& selected);

} // namespace velmora
