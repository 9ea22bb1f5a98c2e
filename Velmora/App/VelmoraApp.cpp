/*
 * Builds the application object. The constructor creates the shared AppState, UpdateManager and
 * SettingsRouter and repairs the saved split-view state. It then creates the QML engine and the
 * main and settings window hosts on top of those models. The delegate gets its alert presenter at
 * once, but receives the AppState only when the main window reports it has opened, and its reopen
 * requests come back to showMainWindow. presentAlert loads a QML alert window modal to whichever
 * app window is visible, and calls the answer callback once when that window hides.
 */
#include "Velmora/App/VelmoraApp.h"

#include <QQmlComponent>

#include "Velmora/App/MountAgentRegistration.h"
#include "Velmora/App/SplitViewRepair.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Shell/UserDefaults.h"
#include "platform/SystemLog.h"

namespace velmora {

VelmoraApp::VelmoraApp(QObject* parent, Services services) : QObject(parent) {
    appState_ = std::make_unique<AppState>(nullptr, std::move(services.helper), std::move(services.mountAgent),
                                           std::move(services.syncAgent));
    updater_ = std::make_unique<UpdateManager>();
    settingsRouter_ = std::make_unique<SettingsRouter>();
    delegate_ = std::make_unique<AppDelegate>();
    delegate_->setAlertPresenter(
        [this](const AppDelegate::Alert& alert, std::function<void(int)> answered) { presentAlert(alert, answered); });
    // The repair runs before the engine and any window exist, so the windows only ever read the
    // repaired values.
    repairSplitViewState(UserDefaults::standard(), tallestScreenHeight());

    prepareGraphics();
    engine_ = std::make_unique<QQmlEngine>();
    setUpEngine(*engine_);
    host_ = std::make_unique<MainWindowHost>(*engine_, *appState_);
    settings_ = std::make_unique<SettingsWindowHost>(*engine_, *appState_, *updater_, *settingsRouter_);
    // Lets AppState open settings at a tab without holding the settings window host.
    appState_->setSettingsOpener([this](const QString& tab) { showSettings(tab); });
    // The start-up task hands the state to the delegate; until then its item does nothing.
    connect(host_.get(), &MainWindowHost::windowOpened, this, [this] { delegate_->setAppState(appState_.get()); });
    connect(delegate_.get(), &AppDelegate::reopenRequested, this, &VelmoraApp::showMainWindow);
    delegate_->installTray();
}

// The delegate and both hosts are released before the engine they were built with; the models go
// afterwards with the members.
VelmoraApp::~VelmoraApp() {
    delegate_.reset();
    settings_.reset();
    host_.reset();
    engine_.reset();
}

void VelmoraApp::aboutVelmora() { showSettings(QStringLiteral("about")); }

void VelmoraApp::checkForUpdates() { updater_->checkForUpdates(); }

void VelmoraApp::showMainWindow() { host_->show(); }

void VelmoraApp::showSettings(const QString& tab) {
    settingsRouter_->setSelectedRaw(tab);
    settings_->show();
}

void VelmoraApp::presentAlert(const AppDelegate::Alert& alert, std::function<void(int)> answered) {
    QQuickWindow* over = nullptr;
    // The main window is preferred over settings; when neither is visible, `over` stays null and
    // the alert blocks the whole application instead.
    for (QQuickWindow* w : {host_->window(), settings_->window()})
        if (w && w->isVisible()) {
            over = w;
            break;
        }
    QQmlComponent component(engine_.get(), QUrl(QStringLiteral("qrc:/Velmora/App/AlertWindow.qml")));
    QObject* object =
        component.isReady()
            ? component.createWithInitialProperties(
                  {{"message", alert.message}, {"informative", alert.informative}, {"buttons", alert.buttons}})
            : nullptr;
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        systemLog(LogComponent::app, "an alert could not be shown: " + component.errorString().toStdString());
        // A created object that is not a window is discarded; `answered` is never called on this
        // path.
        delete object;
        return;
    }
    window->setTransientParent(over);
    window->setModality(over ? Qt::WindowModal : Qt::ApplicationModal);
    // The window keeps the pressed button's index in `answer` and closes; closing it otherwise
    // answers its last button.
    QPointer<QQuickWindow> guard(window);
    // Held in a shared_ptr so the copyable lambda can own the move-only-by-intent callback and
    // clear it in place.
    auto callback = std::make_shared<std::function<void(int)>>(std::move(answered));
    connect(window, &QQuickWindow::visibleChanged, this, [guard, callback](bool visible) {
        if (visible || !guard || !*callback) return;
        // Exchanging with null makes the answer fire at most once, even if the window is hidden
        // again before deletion.
        auto answer = std::exchange(*callback, nullptr);
        answer(guard->property("answer").toInt());
        // deleteLater, since this runs inside the window's own signal.
        guard->deleteLater();
    });
    window->show();
}

} // namespace velmora
