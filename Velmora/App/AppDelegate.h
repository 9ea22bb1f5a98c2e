#pragma once
#include <functional>
#include <memory>

#include <QAction>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include "Velmora/App/AppState.h"

class QMenu;
class QSystemTrayIcon;

namespace velmora {

// The app's background-services switch: the one item of the tray menu, which stops or starts the
// mount agent, the privileged helper and the privileged file-access channel, and the two alerts
// those actions can end in. Holds the app state weakly; lives on the main thread.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    struct Alert {
        QString message, informative;
        QStringList buttons; // the first is the default
    };
    // Shows an alert and calls `answered` with the index of the button pressed.
    using AlertPresenter = std::function<void(const Alert&, std::function<void(int)> answered)>;

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    void setAppState(AppState* app) { app_ = app; }
    void setAlertPresenter(AlertPresenter presenter) { presenter_ = std::move(presenter); }

    // The tray menu's item, brought up to date by updateMenu(); its trigger runs the action the
    // title names.
    QAction& backgroundServicesAction() { return action_; }
    // Called each time the menu is about to show: the agent's status re-read, then "Stop
    // Background Services" while the agent is ready, else "Start Background Services".
    void updateMenu();

    QCoro::Task<void> startBackgroundServices();
    QCoro::Task<void> stopBackgroundServices();

    // Puts the menu in the system tray where there is one (a QApplication and a tray host).
    void installTray();
    bool hasTray() const { return bool(tray_); }

    static constexpr const char* stopTitle = "Stop Background Services";
    static constexpr const char* startTitle = "Start Background Services";

signals:
    void actionFinished();
    // The tray icon was clicked: a window should come forward.
    void reopenRequested();

private:
    void present(const Alert& alert, std::function<void(int)> answered);
    void onTriggered();

    QPointer<AppState> app_;
    AlertPresenter presenter_;
    QAction action_;
    bool stopping_ = false; // what the item does, as last shown
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

} // namespace velmora
