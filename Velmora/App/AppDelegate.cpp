/*
 * Drives the tray menu's only action. updateMenu re-reads the mount agent's status, then sets the
 * title and tooltip and records in stopping_ which way the next trigger goes. onTriggered runs the
 * matching coroutine. Starting clears the helper's stopped flag, resumes ProtectedFS and brings
 * the agent up, then offers Login Items if approval is still pending. Stopping suspends
 * ProtectedFS, stops the agent and asks the helper to shut down. Alerts go to the presenter when
 * one is set, otherwise to the system log.
 */
#include "Velmora/App/AppDelegate.h"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "Velmora/App/MountAgentRegistration.h"
#include "Velmora/Core/ProtectedFS.h"
#include "Velmora/Services/HelperManager.h"
#include "platform/SystemLog.h"

namespace velmora {

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    action_.setText(QString::fromUtf8(startTitle));
    connect(&action_, &QAction::triggered, this, &AppDelegate::onTriggered);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::updateMenu() {
    if (app_) app_->mountAgent().refreshStatus();
    // Without app state this is false, so the item offers Start.
    stopping_ = app_ && app_->mountAgent().isReady();
    if (stopping_) {
        action_.setText(QString::fromUtf8(stopTitle));
        action_.setToolTip(QStringLiteral("Unmount drives, stop the mount agent and exit the privileged helper."));
    } else {
        action_.setText(QString::fromUtf8(startTitle));
        action_.setToolTip(QStringLiteral("Register the mount agent again and reconnect drives set to auto-connect."));
    }
}

void AppDelegate::onTriggered() {
    if (!app_) return;
    QPointer<AppDelegate> self(this);
    // self is a parameter, not a capture, because parameters are copied into the coroutine frame,
    // while the closure is a temporary gone at the first suspension.
    auto run = [](QPointer<AppDelegate> self, bool stop) -> QCoro::Task<void> {
        if (stop)
            co_await self->stopBackgroundServices();
        else
            co_await self->startBackgroundServices();
        // The delegate may be destroyed while the task awaits, so the signal is guarded.
        if (self) emit self->actionFinished();
    };
    // The direction comes from the title as last shown, not from the agent's state now.
    run(self, stopping_);
}

QCoro::Task<void> AppDelegate::startBackgroundServices() {
    // Held weakly across each await, and checked after every resumption.
    QPointer<AppState> app = app_;
    if (!app) co_return;
    app->helper().setBackgroundStopped(false);
    ProtectedFS::resume();
    auto& agent = app->mountAgent();
    // Only an uninstalled agent is registered again; otherwise ensureCurrent alone brings it up to
    // date.
    if (agent.state().kind == HelperManager::State::notInstalled) agent.registerAgent();
    co_await agent.ensureCurrent();
    if (!app) co_return;
    app->mountAgent().refreshStatus();
    // The status is re-read after ensureCurrent, so the alert appears only if approval is still
    // needed.
    if (app->mountAgent().state().kind != HelperManager::State::needsApproval) co_return;
    QPointer<AppDelegate> self(this);
    present({QStringLiteral("Velmora needs permission to run in the background"),
             QStringLiteral("Allow Velmora in System Settings → General → Login Items & Extensions, and the drives "
                            "set to auto-connect will mount again."),
             {QStringLiteral("Open Login Items"), QStringLiteral("Later")}},
            [app](int button) {
                // Index 0 is "Open Login Items"; "Later" and any other answer do nothing.
                if (button == 0 && app) app->showSettings(QStringLiteral("services"));
            });
}

QCoro::Task<void> AppDelegate::stopBackgroundServices() {
    QPointer<AppState> app = app_;
    if (!app) co_return;
    app->helper().setBackgroundStopped(true);
    ProtectedFS::suspend();
    co_await app->mountAgent().stop();
    if (!app) co_return;
    auto outcome = co_await app->helper().shutdownHelper(6);
    // Every outcome other than refused ends without an alert.
    if (outcome != HelperManager::ShutdownOutcome::refused) co_return;
    present({QStringLiteral("The helper is still busy"),
             QStringLiteral("A disk operation is still running, so the privileged helper was left alone. The mount "
                            "agent has stopped and the drives are unmounted."),
             {QStringLiteral("OK")}},
            [](int) {});
}

void AppDelegate::present(const Alert& alert, std::function<void(int)> answered) {
    if (presenter_)
        presenter_(alert, std::move(answered));
    else
        systemLog(LogComponent::app, alert.message.toStdString() + " — " + alert.informative.toStdString());
}

// A second call returns early once tray_ exists, so the menu is built only once.
void AppDelegate::installTray() {
    // The tray needs the widgets application and a tray host on the desktop.
    if (tray_ || !qobject_cast<QApplication*>(QCoreApplication::instance()) ||
        !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    menu_ = std::make_unique<QMenu>();
    menu_->addAction(&action_);
    connect(menu_.get(), &QMenu::aboutToShow, this, &AppDelegate::updateMenu);
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setIcon(QIcon(QStringLiteral(":/Velmora/Shell/AppLogo.svg")));
    tray_->setToolTip(QStringLiteral("Velmora"));
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click asks for a window; the context menu handles its own clicks.
        if (reason == QSystemTrayIcon::Trigger) emit reopenRequested();
    });
    // Sets the title before the icon first shows.
    updateMenu();
    tray_->show();
}

} // namespace velmora
