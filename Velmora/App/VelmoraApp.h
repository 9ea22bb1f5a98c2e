#pragma once
#include <functional>
#include <memory>

#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

#include "Velmora/App/AppDelegate.h"
#include "Velmora/App/AppState.h"
#include "Velmora/App/MainWindowHost.h"
#include "Velmora/App/SettingsWindowHost.h"
#include "Velmora/App/SettingsRouter.h"
#include "Velmora/App/UpdateManager.h"

namespace velmora {

// The application: the three models every window shares, the saved split-view state repaired
// before any window opens, the main window, and the app's commands.
class VelmoraApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("There is one VelmoraApp per process.")
    Q_PROPERTY(velmora::AppState* appState READ appStatePointer CONSTANT)
    Q_PROPERTY(velmora::UpdateManager* updater READ updaterPointer CONSTANT)
    Q_PROPERTY(velmora::SettingsRouter* settingsRouter READ settingsRouterPointer CONSTANT)

public:
    // How the background services are reached (tests point them at their own launcher); none:
    // the installed ones.
    struct Services {
        std::function<std::unique_ptr<HelperManager>()> helper;
        std::function<std::unique_ptr<MountAgentRegistration>()> mountAgent;
        std::function<SyncAgent()> syncAgent;
    };

    // Needs the QGuiApplication. Creates AppState, UpdateManager and SettingsRouter, in that order,
    // then repairs the split-view state.
    explicit VelmoraApp(QObject* parent = nullptr, Services services = {});
    ~VelmoraApp() override;

    AppState& appState() { return *appState_; }
    UpdateManager& updater() { return *updater_; }
    SettingsRouter& settingsRouter() { return *settingsRouter_; }
    QQmlEngine& engine() { return *engine_; }
    MainWindowHost& mainWindow() { return *host_; }
    SettingsWindowHost& settingsWindow() { return *settings_; }
    AppDelegate& delegate() { return *delegate_; }

    // "About Velmora": the settings window at its About tab.
    Q_INVOKABLE void aboutVelmora();
    // "Check for Updates…": enabled only while updater().canCheck().
    Q_INVOKABLE void checkForUpdates();
    // "Velmora Window" (Ctrl+0): bring the main window forward, or open it anew.
    Q_INVOKABLE void showMainWindow();
    // "Settings…" (Ctrl+,): the settings window at `tab`, or at the tab it last showed.
    Q_INVOKABLE void showSettings(const QString& tab = {});

    // Shows an alert as a small modal window over the first visible window of the app.
    void presentAlert(const AppDelegate::Alert& alert, std::function<void(int)> answered);

private:
    AppState* appStatePointer() const { return appState_.get(); }
    UpdateManager* updaterPointer() const { return updater_.get(); }
    SettingsRouter* settingsRouterPointer() const { return settingsRouter_.get(); }

    std::unique_ptr<AppState> appState_;
    std::unique_ptr<UpdateManager> updater_;
    std::unique_ptr<SettingsRouter> settingsRouter_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<MainWindowHost> host_;
    std::unique_ptr<SettingsWindowHost> settings_;
    std::unique_ptr<AppDelegate> delegate_;
};

} // namespace velmora
