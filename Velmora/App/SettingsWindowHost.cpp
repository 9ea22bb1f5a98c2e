/*
 * Builds the settings window from QML on demand and gives it the helper's and the mount agent's
 * state and actions through a SettingsController. SettingsWindowHost keeps at most one window,
 * hands it the app state, updater, router and controller as initial properties, and deletes it
 * once it is hidden, so a later show() builds a new one. Each time the window comes on screen the
 * controller refreshes the permissions and asks the helper for its installed version.
 */
#include "Velmora/App/SettingsWindowHost.h"

#include <QQmlComponent>
#include <QQmlEngine>

#include "Velmora/App/MountAgentRegistration.h"
#include "Velmora/App/Permissions.h"
#include "Velmora/Services/HelperManager.h"
#include "platform/SystemLog.h"

namespace velmora {

// Any of the helper's three signals is forwarded as helperChanged, so every helper property below
// notifies together.
SettingsController::SettingsController(AppState& app, QObject* parent) : QObject(parent), app_(&app) {
    HelperManager* helper = &app.helper();
    for (auto signal : {&HelperManager::stateChanged, &HelperManager::isRefreshingChanged,
                        &HelperManager::lastKnownInstalledVersionChanged})
        connect(helper, signal, this, &SettingsController::helperChanged);
}

// While the app state is gone, each getter gives a neutral value: 0, empty text, false, or
// notApplicable for the sync kind.
int SettingsController::helperStateKind() const { return app_ ? int(app_->helper().state().kind) : 0; }
QString SettingsController::helperStateMessage() const {
    return app_ ? QString::fromStdString(app_->helper().state().message) : QString();
}
bool SettingsController::helperRefreshing() const { return app_ && app_->helper().isRefreshing(); }
int SettingsController::helperSyncKind() const {
    return app_ ? int(app_->helper().syncState().kind) : int(HelperManager::SyncState::notApplicable);
}
QString SettingsController::helperInstalledVersion() const {
    return app_ ? QString::fromStdString(app_->helper().syncState().installed) : QString();
}
QString SettingsController::helperExpectedVersion() const {
    return app_ ? QString::fromStdString(app_->helper().syncState().expected) : QString();
}

QCoro::Task<void> SettingsController::askHelperVersion(QPointer<AppState> app) {
    // app is a QPointer taken by value, so it is checked again after the await. If the app state
    // is gone when the version arrives, nothing is stored.
    if (!app) co_return;
    std::string version = co_await app->helper().installedHelperVersion(8);
    if (app) app->helper().setLastKnownInstalledVersion(version);
}

void SettingsController::windowShown() {
    if (!app_) return;
    app_->permissions().refresh();
    askHelperVersion(app_);
}

void SettingsController::installHelper() {
    if (app_) app_->helper().registerHelper();
}

void SettingsController::removeHelper() {
    if (!app_) return;
    // The pointer is passed as a parameter rather than captured, so the coroutine frame keeps its
    // own copy after the temporary lambda is gone. The task is started and not awaited.
    [](QPointer<AppState> app) -> QCoro::Task<void> {
        if (app) co_await app->helper().unregisterHelper();
    }(app_);
}

void SettingsController::repairHelper() {
    if (!app_) return;
    [](QPointer<AppState> app) -> QCoro::Task<void> {
        if (!app) co_return;
        // The version is asked for only after re-registration has finished.
        co_await app->helper().refreshRegistration();
        co_await askHelperVersion(app);
    }(app_);
}

void SettingsController::enableAgent() {
    if (app_) app_->mountAgent().registerAgent();
}

void SettingsController::openLoginItems() {
    if (app_) app_->showSettings(QStringLiteral("services"));
}

SettingsWindowHost::SettingsWindowHost(QQmlEngine& engine, AppState& app, UpdateManager& updater,
                                       SettingsRouter& router, QObject* parent)
    : QObject(parent), engine_(engine), app_(&app), updater_(updater), router_(router) {}

SettingsWindowHost::~SettingsWindowHost() { close(); }

void SettingsWindowHost::show() {
    if (!app_) return;
    // This is worked out before any window is made, so a new window and a hidden one both count as
    // coming on screen.
    const bool comesOnScreen = !window_ || !window_->isVisible();
    if (!window_) {
        // The controller starts out parented to this host, so it is not lost if creation fails.
        // Once the window exists, the controller is moved under it and dies with it.
        auto* controller = new SettingsController(*app_, this);
        QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/Velmora/SettingsScreens/SettingsWindow.qml")));
        QObject* object =
            component.isReady()
                ? component.createWithInitialProperties({{"appState", QVariant::fromValue<QObject*>(app_.data())},
                                                         {"updater", QVariant::fromValue<QObject*>(&updater_)},
                                                         {"router", QVariant::fromValue<QObject*>(&router_)},
                                                         {"controller", QVariant::fromValue<QObject*>(controller)}})
                : nullptr;
        window_ = qobject_cast<QQuickWindow*>(object);
        // A component that is not ready, or an object that is not a QQuickWindow, is logged and
        // both objects are deleted, so no window is kept.
        if (!window_) {
            systemLog(LogComponent::app,
                      "the settings window could not be made: " + component.errorString().toStdString());
            delete object;
            delete controller;
            return;
        }
        controller->setParent(window_);
        controller_ = controller;
        // Closing the window takes it down; the tab it showed lives on in the router.
        QPointer<QQuickWindow> opened = window_;
        // When the window is hidden it is deleted later. window_ is cleared only if it still
        // points at that window, so a window made since then is kept.
        connect(window_, &QWindow::visibleChanged, this, [this, opened](bool visible) {
            if (visible || !opened) return;
            opened->deleteLater();
            if (opened == window_) window_ = nullptr;
        });
        emit windowOpened();
    }
    window_->show();
    window_->raise();
    window_->requestActivate();
    // Brought forward while already showing, it has nothing new to read.
    if (comesOnScreen) controller_->windowShown();
}

void SettingsWindowHost::close() {
    if (window_) {
        // The window is deleted at once, taking its controller with it. The destructor calls this
        // too, so no window outlives the host.
        window_->close();
        delete window_.data();
    }
}

} // namespace velmora
