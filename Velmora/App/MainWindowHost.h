#pragma once
#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include "Velmora/App/AppState.h"
#include "Velmora/App/ContentController.h"

class QQmlEngine;

namespace velmora {

// Sets up a QML engine for the app's views: the symbol images and the modules (Velmora.Shell,
// Velmora.App and the screens'). Views get the app-wide state as a required property, never
// from the engine's context.
void setUpEngine(QQmlEngine& engine);

// Chooses the software renderer where there is no display to draw on (offscreen).
void prepareGraphics();

// Opens the main window "main" and runs, each time it opens, the start-up sheet decision, the
// start-up task and the demonstration tour. A closed window is gone; show() makes a new one.
class MainWindowHost : public QObject {
    Q_OBJECT

public:
    MainWindowHost(QQmlEngine& engine, AppState& app, QObject* parent = nullptr);
    ~MainWindowHost() override;

    // "Velmora Window": brings the window forward, or opens a new one when it was closed.
    Q_INVOKABLE void show();
    // Opens the window without running the start-up task or the tour (screenshots).
    QQuickWindow* openQuietly();
    void close();

    QQuickWindow* window() const { return window_; }
    ContentController* controller() const { return controller_; }
    // Tests replace how the tour waits.
    void setTourSleeper(AsyncSleeper sleeper) { tourSleeper_ = std::move(sleeper); }

signals:
    void windowOpened();
    void startupFinished();

private:
    QQuickWindow* create();
    void teardown();

    QQmlEngine& engine_;
    QPointer<AppState> app_;
    QPointer<QQuickWindow> window_;
    QPointer<ContentController> controller_;
    CancellationToken windowLife_;
    AsyncSleeper tourSleeper_ = continuousClockSleeper();
};

} // namespace velmora
