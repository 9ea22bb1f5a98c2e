// The tray menu's background-services switch, against a real launcher and helper.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "Velmora/App/AppDelegate.h"
#include "Velmora/App/MountAgentRegistration.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"
#include "tests/App/ServicesFixture.h"
#include "tests/App/WindowDriver.h"
#include "shared/Identity.h"

using namespace velmora;

namespace {

// The members are built in order, so the fresh home exists before the services world starts the
// given helper executable. Both services are registered and approved before the AppState is made
// from them.
struct Switch {
    test::AppHome home;
    test::ServicesWorld services;
    std::unique_ptr<AppState> app;
    AppDelegate delegate;
    std::vector<AppDelegate::Alert> alerts;
    // The button index the presenter answers every alert with; tests may change it before
    // choosing.
    int answer = 1;

    explicit Switch(const std::string& helperExe) : services(helperExe) {
        services.registerAndApproveBoth();
        auto made = services.appServices();
        app = std::make_unique<AppState>(nullptr, made.helper, made.mountAgent);
        delegate.setAppState(app.get());
        // Each alert is recorded and answered synchronously, so no window appears and tests
        // inspect `alerts` afterwards.
        delegate.setAlertPresenter([this](const AppDelegate::Alert& a, std::function<void(int)> answered) {
            alerts.push_back(a);
            answered(answer);
        });
    }
    // Opens the menu and chooses its item, as the user does; waits for the action to end.
    QString choose() {
        // The menu is refreshed and the title read before triggering, because the action changes
        // the title.
        delegate.updateMenu();
        QString title = delegate.backgroundServicesAction().text();
        QSignalSpy finished(&delegate, &AppDelegate::actionFinished);
        delegate.backgroundServicesAction().trigger();
        // The spy exists before the trigger so a synchronous finish is caught; only if none has
        // come yet does it wait up to 30 s.
        if (finished.isEmpty()) finished.wait(30000);
        return title;
    }
    ipc::ServiceStatus agentStatus() {
        return services.serviceManager()->status(std::string(identity::agentPlistName));
    }
};

} // namespace

// Without setAppState the action still shows its start title, but triggering it emits no
// actionFinished.
TEST(BackgroundServicesSwitch, DoesNothingBeforeTheAppStateExists) {
    test::AppHome home;
    AppDelegate delegate;
    delegate.updateMenu();
    EXPECT_EQ(delegate.backgroundServicesAction().text(), "Start Background Services");
    QSignalSpy finished(&delegate, &AppDelegate::actionFinished);
    delegate.backgroundServicesAction().trigger();
    test::settle(20);
    EXPECT_TRUE(finished.isEmpty());
}

TEST(BackgroundServicesSwitch, StopsAndStartsTheServices) {
    Switch s(VELMORA_HELPER_EXE);
    auto& helper = s.app->helper();
    // A running helper, started on demand by a call.
    EXPECT_FALSE(test::run(helper.installedHelperVersion(8)).empty());
    s.delegate.updateMenu();
    EXPECT_EQ(s.delegate.backgroundServicesAction().toolTip(),
              "Unmount drives, stop the mount agent and exit the privileged helper.");

    EXPECT_EQ(s.choose(), "Stop Background Services");
    EXPECT_TRUE(helper.backgroundStopped());
    EXPECT_EQ(s.agentStatus(), ipc::ServiceStatus::notRegistered);
    EXPECT_EQ(s.app->mountAgent().state().kind, HelperManager::State::notInstalled);
    // The helper accepted and went away; helper calls are refused meanwhile.
    EXPECT_TRUE(s.services.waitFor("ended with status"));
    EXPECT_TRUE(test::run(helper.installedHelperVersion(8)).empty());
    EXPECT_TRUE(s.alerts.empty());

    s.delegate.updateMenu();
    EXPECT_EQ(s.delegate.backgroundServicesAction().toolTip(),
              "Register the mount agent again and reconnect drives set to auto-connect.");
    EXPECT_EQ(s.choose(), "Start Background Services");
    EXPECT_FALSE(helper.backgroundStopped());
    EXPECT_EQ(s.agentStatus(), ipc::ServiceStatus::enabled);
    EXPECT_TRUE(s.app->mountAgent().isReady());
    EXPECT_TRUE(s.alerts.empty());
    EXPECT_FALSE(test::run(helper.installedHelperVersion(8)).empty());
    s.delegate.updateMenu();
    EXPECT_EQ(s.delegate.backgroundServicesAction().text(), "Stop Background Services");
}

TEST(BackgroundServicesSwitch, ABusyHelperIsLeftRunningAndSaysSo) {
    Switch s(VELMORA_FAKE_HELPER_EXE);
    // Scripts the fake helper with these lines: a version, and a refusal to shut down.
    s.services.behave("version 1.0.1+2\nrefuse-shutdown\n");
    EXPECT_EQ(s.choose(), "Stop Background Services");
    ASSERT_EQ(s.alerts.size(), 1u);
    EXPECT_EQ(s.alerts[0].message, "The helper is still busy");
    EXPECT_EQ(s.alerts[0].informative, "A disk operation is still running, so the privileged helper was left alone. "
                                       "The mount agent has stopped and the drives are unmounted.");
    EXPECT_EQ(s.alerts[0].buttons, QStringList{"OK"});
    // Even when the helper refuses, the agent is still unregistered.
    EXPECT_EQ(s.agentStatus(), ipc::ServiceStatus::notRegistered);
}

TEST(BackgroundServicesSwitch, StartingWithoutApprovalAsksForItInAnAlertWindow) {
    test::AppHome home;
    test::ServicesWorld services(VELMORA_HELPER_EXE);
    services.serviceManager()->registerService(std::string(identity::agentPlistName));
    // The agent is registered but its approval is withheld, so starting it must ask for approval.
    services.approve("agent", false);
    UserDefaults::standard().set("onboardingComplete", true);
    VelmoraApp app(nullptr, services.appServices());
    app.mainWindow().show();
    test::settle(30);
    AppDelegate& delegate = app.delegate();
    delegate.updateMenu();
    ASSERT_EQ(delegate.backgroundServicesAction().text(), "Start Background Services");
    QSignalSpy finished(&delegate, &AppDelegate::actionFinished);
    delegate.backgroundServicesAction().trigger();
    // The count is checked first because the finish may already have arrived before waiting.
    ASSERT_TRUE(finished.count() > 0 || finished.wait(30000));
    test::settle(30);

    // The alert is a window of its own over the main window.
    QQuickWindow* alert = nullptr;
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->objectName() == "alert" && w->isVisible()) alert = qobject_cast<QQuickWindow*>(w);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->transientParent(), app.mainWindow().window());
    using test::WindowDriver;
    auto* message = WindowDriver::item(alert, "alertMessage");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->property("text").toString(), "Velmora needs permission to run in the background");
    auto* open = WindowDriver::item(alert, "alertButton0");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->property("text").toString(), "Open Login Items");
    EXPECT_EQ(WindowDriver::text(WindowDriver::item(alert, "alertButton1")), "Later");
    // Clicks "Open Login Items", the first button.
    ASSERT_TRUE(WindowDriver::click(alert, open));
    // "Open Login Items" brings up the settings window at its services tab.
    ASSERT_TRUE(app.settingsWindow().window());
    EXPECT_TRUE(app.settingsWindow().window()->isVisible());
    EXPECT_EQ(app.settingsRouter().selectedRaw(), "services");
}
