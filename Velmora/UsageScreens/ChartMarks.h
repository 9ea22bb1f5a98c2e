#pragma once
#include <QPointer>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "Velmora/DiskModel/UsageLevelModel.h"
#include "Velmora/UsageScreens/ChartGeometry.h"

namespace velmora {

// The small hexagonal colour key of rows, chips and cards: filled, or an outline 1.4 wide.
class HexSwatch : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
    Q_PROPERTY(bool hollow READ hollow WRITE setHollow NOTIFY changed)

public:
    explicit HexSwatch(QQuickItem* parent = nullptr);
    QColor color() const { return color_; }
    void setColor(const QColor& c);
    bool hollow() const { return hollow_; }
    void setHollow(bool h);
    void paint(QPainter* p) override;

signals:
    void changed();

private:
    QColor color_;
    bool hollow_ = false;
};

// The rail of the pulse-rail chart: one capsule divided into a segment per slice, the selected
// share hatched, a moving sheen over segments still being measured; the scale of five sizes under
// it. Pointing at a segment dims the others; a click opens or selects its node.
class PulseRail : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* level READ levelItemModel WRITE setLevelItemModel NOTIFY levelChanged)
    Q_PROPERTY(QString activeId READ activeId WRITE setActiveId NOTIFY activeIdChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(QString hovered READ hovered NOTIFY hoveredChanged)
    // "Title — size" of the hovered segment.
    Q_PROPERTY(QString toolTip READ toolTip NOTIFY hoveredChanged)
    Q_PROPERTY(bool animating READ animating NOTIFY animatingChanged)
    // The slices as plain values, for the rows under the rail.
    Q_PROPERTY(QVariantList slices READ slices NOTIFY slicesChanged)
    // The ticked share (0…1) of each slice, by title: hatched on its segment.
    Q_PROPERTY(QVariantMap ticks READ ticks WRITE setTicks NOTIFY ticksChanged)

public:
    static constexpr double kRailHeight = 30;
    static constexpr double kScaleTop = 36; // rail and the 6 below it

    explicit PulseRail(QQuickItem* parent = nullptr);
    UsageLevelModel* level() const { return level_; }
    void setLevel(UsageLevelModel* m);
    QObject* levelItemModel() const { return level_; }
    void setLevelItemModel(QObject* m) { setLevel(qobject_cast<UsageLevelModel*>(m)); }
    QString activeId() const { return activeId_; }
    void setActiveId(const QString& id);
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool on);
    QString hovered() const { return hovered_; }
    QString toolTip() const;
    bool animating() const { return clock_.isActive(); }
    QVariantList slices() const;
    void setSelection(std::function<double(const UsageNode&)> fraction);
    QVariantMap ticks() const { return ticks_; }
    void setTicks(const QVariantMap& ticks);
    std::vector<charts::RailSegment> segments() const;
    // The middle of a slice's segment, in item coordinates (tests click there).
    Q_INVOKABLE QPointF segmentCenterOf(const QString& title) const;

    void paint(QPainter* p) override;

signals:
    void levelChanged();
    void activeIdChanged();
    void reduceMotionChanged();
    void hoveredChanged();
    void animatingChanged();
    void ticksChanged();
    void slicesChanged();
    void openRequested(const QString& title);
    void selectRequested(const QString& title);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void hoverEnterEvent(QHoverEvent* e) override { hoverMoveEvent(e); } // the pointer's first position counts
    void hoverMoveEvent(QHoverEvent* e) override;
    void hoverLeaveEvent(QHoverEvent* e) override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;

private:
    const UsageLevel& shown() const;
    std::optional<int> segmentAt(QPointF p) const;
    void changed();

    QPointer<UsageLevelModel> level_;
    QMetaObject::Connection conn_[3];
    QString activeId_;
    bool reduceMotion_ = false;
    QString hovered_;
    std::function<double(const UsageNode&)> selection_;
    QVariantMap ticks_;
    QTimer clock_;
    bool secondClick_ = false; // the release ends a double click: only single clicks act
};

// The stacked-area history of the pulse rail: one band per series, oldest sample at the left.
class HistoryChart : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList samples READ samples WRITE setSamples NOTIFY changed)
    Q_PROPERTY(QVariantList colors READ colors WRITE setColors NOTIFY changed)

public:
    explicit HistoryChart(QQuickItem* parent = nullptr);
    QVariantList samples() const { return samples_; }
    void setSamples(const QVariantList& s);
    QVariantList colors() const { return colors_; }
    void setColors(const QVariantList& c);
    void paint(QPainter* p) override;

signals:
    void changed();

private:
    QVariantList samples_;
    QVariantList colors_;
};

} // namespace velmora
