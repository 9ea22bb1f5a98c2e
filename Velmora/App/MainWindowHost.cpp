#include "Velmora/App/MainWindowHost.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include "Velmora/App/Startup.h"
#include "Velmora/App/Tour.h"
#include "Velmora/Shell/Symbols.h"
#include "platform/SystemLog.h"

Q_IMPORT_QML_PLUGIN(Velmora_ShellPlugin)

// Generated with the Velmora.App module, which lives in this library (no plugin of its own).
void qml_register_types_Velmora_App();

namespace velmora {

void importScreenModules(); // generated from the screen module list

void setUpEngine(QQmlEngine& engine) {
    importScreenModules();
    qml_register_types_Velmora_App();
    // The app's modules live at qrc:/Velmora/<Subsystem>; screens of one module import another's.
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.addImageProvider(QStringLiteral("symbol"), new symbols::ImageProvider);
}

void prepareGraphics() {
    if (QGuiApplication::platformName() == QLatin1String("offscreen") &&
        QQuickWindow::sceneGraphBackend() != QLatin1String("software"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

MainWindowHost::MainWindowHost(QQmlEngine& engine, AppState& app, QObject* parent)
    : QObject(parent), engine_(engine), app_(&app) {}

// The window goes now, not on a later turn of the event loop: its items and their animations must
// not outlive the engine, which the app destroys right after.
MainWindowHost::~MainWindowHost() {
    windowLife_.cancel();
    delete window_.data();
}

QQuickWindow* MainWindowHost::create() {
    controller_ = new ContentController(*app_, this);
    QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/Velmora/App/MainWindow.qml")));
    if (!component.isReady()) {
        systemLog(LogComponent::app, "the main window could not be made: " + component.errorString().toStdString());
        delete controller_;
        return nullptr;
    }
    QObject* object =
        component.createWithInitialProperties({{"appState", QVariant::fromValue<QObject*>(app_.data())},
                                               {"controller", QVariant::fromValue<QObject*>(controller_.data())}});
    window_ = qobject_cast<QQuickWindow*>(object);
    if (!window_) {
        systemLog(LogComponent::app, "the main window could not be made: " + component.errorString().toStdString());
        delete object;
        delete controller_;
        return nullptr;
    }
    // The controller goes with its window, after the window's views.
    controller_->setParent(window_);
    windowLife_ = CancellationToken();
    // A closed main window is taken down with everything that belongs to it.
    QPointer<QQuickWindow> opened = window_;
    connect(window_, &QWindow::visibleChanged, this, [this, opened](bool visible) {
        if (visible) return;
        QMetaObject::invokeMethod(
            this,
            [this, opened] {
                if (opened && opened == window_) teardown();
            },
            Qt::QueuedConnection);
    });
    window_->show();
    emit windowOpened();
    return window_;
}

QQuickWindow* MainWindowHost::openQuietly() {
    if (window_) return window_;
    return create();
}

void MainWindowHost::show() {
    if (window_) {
        window_->show();
        window_->raise();
        window_->requestActivate();
        return;
    }
    if (!create()) return;
    controller_->shown();
    QPointer<MainWindowHost> self(this);
    [](QPointer<MainWindowHost> self, QPointer<AppState> app, CancellationToken life) -> QCoro::Task<void> {
        co_await runStartupTask(app, life);
        if (self && !life.isCancelled()) emit self->startupFinished();
    }(self, app_, windowLife_);
    runTour(app_, tourSleeper_, windowLife_);
}

void MainWindowHost::close() {
    if (window_) window_->close();
    teardown();
}

void MainWindowHost::teardown() {
    windowLife_.cancel();
    if (window_) window_->deleteLater();
    window_ = nullptr;
    controller_ = nullptr;
}

} // namespace velmora
