#pragma once
#include <QElapsedTimer>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Duplicates/DuplicateScan.h"
#include "Velmora/DuplicatesScreens/ReactorGeometry.h"

namespace velmora {

// The animated instrument of the scan progress view: size-band dial and histogram, progress ring,
// two rotors, findings and a pulsing core. Redraws every frame only while `running`.
class ScanReactor : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant telemetry READ telemetry WRITE setTelemetry NOTIFY telemetryChanged)
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(bool animating READ animating NOTIFY runningChanged)

public:
    explicit ScanReactor(QQuickItem* parent = nullptr);
    QVariant telemetry() const { return QVariant::fromValue(telemetry_); }
    void setTelemetry(const QVariant& value);
    bool running() const { return running_; }
    void setRunning(bool running);
    bool animating() const { return frames_.isActive(); }
    // Frames drawn so far (tests tell a still figure from a moving one).
    int framesPainted() const { return painted_; }
    void paint(QPainter* painter) override;
    // Draws one frame at view time tv (pictures and tests).
    static void draw(QPainter* painter, const ScanTelemetry& t, double width, double height, double tv, double ts);

signals:
    void telemetryChanged();
    void runningChanged();

private:
    ScanTelemetry telemetry_;
    bool running_ = false;
    QTimer frames_;
    QElapsedTimer origin_;
    reactor::Clock clock_;
    int painted_ = 0;
};

// The strip of the five scan stages across the top of the progress view.
class StageStrip : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int stage READ stage WRITE setStage NOTIFY changed)
    Q_PROPERTY(double stageFraction READ stageFraction WRITE setStageFraction NOTIFY changed)

public:
    explicit StageStrip(QQuickItem* parent = nullptr);
    int stage() const { return stage_; }
    void setStage(int stage);
    double stageFraction() const { return fraction_; }
    void setStageFraction(double fraction);
    void paint(QPainter* painter) override;

signals:
    void changed();

private:
    int stage_ = 0;
    double fraction_ = 0;
};

} // namespace velmora
