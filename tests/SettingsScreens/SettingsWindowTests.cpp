// The settings window as the user meets it: opened from the app, its tabs switched, the helper
// removed, installed and repaired against a real launcher.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Velmora/App/MountAgentRegistration.h"
#include "Velmora/App/Permissions.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Shell/Theme.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"
#include "tests/App/ServicesFixture.h"
#include "shared/Identity.h"
#include "tests/App/WindowDriver.h"

using namespace velmora;
using test::WindowDriver;

namespace {

// Each test builds its own VelmoraApp through make(), so a test can hand it a launcher world or
// none. Any warning collected from set-up to teardown fails the test.
class SettingsWindow : public ::testing::Test, public WindowDriver {
protected:
    void SetUp() override {
        // The collector is created before any app, so warnings raised while the app is being built
        // are caught too.
        warnings_ = std::make_unique<test::WarningCollector>();
        UserDefaults::standard().set("onboardingComplete", true);
        // No permissions sheet over the main window at launch.
        UserDefaults::standard().set("permissionsRemindSuppressed", true);
    }
    void TearDown() override {
        // The app is reset and events are settled before the check, so warnings raised while
        // windows are torn down are counted as well.
        app.reset();
        test::settle(10);
        EXPECT_TRUE(warnings_->empty()) << warnings_->text();
        warnings_.reset();
    }
    // Default Services give an app with no launcher world behind it.
    void make(VelmoraApp::Services services = {}) { app = std::make_unique<VelmoraApp>(nullptr, std::move(services)); }
    // Returns null while the settings window is closed, as the closing step checks.
    QQuickWindow* settings() { return app->settingsWindow().window(); }
    QQuickItem* in(const QString& name) { return item(settings(), name); }
    // The two-name form looks up a named item inside a named scope, such as the button of one
    // particular panel.
    QQuickItem* in(const QString& scope, const QString& name) { return item(settings(), scope, name); }

    // Its directory hosts the protected Library/Safari folder that the helper test creates.
    test::AppHome home;
    std::unique_ptr<VelmoraApp> app;
    std::unique_ptr<test::WarningCollector> warnings_;
};

} // namespace

// The settings window is opened from the main window's button, then tabs are switched by clicks
// and by the router while the window is closed.
TEST_F(SettingsWindow, OpensFromTheMainWindowAndFollowsTheRouter) {
    make();
    app->mainWindow().show();
    test::settle(30);
    ASSERT_TRUE(click(app->mainWindow().window(), item(app->mainWindow().window(), "settingsButton")));
    QQuickWindow* window = settings();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->objectName(), "settings");
    // The window opens at a fixed 560×420 and takes the palette's background colour.
    EXPECT_EQ(window->size(), QSize(560, 420));
    EXPECT_EQ(window->color(), palette::background());
    // A new app's router starts on Charts; this build has no chart pane, and the tab says so.
    EXPECT_TRUE(shown(in("chartsPane")));
    EXPECT_FALSE(shown(in("aboutTab")));

    ASSERT_TRUE(click(window, in("tab-about")));
    EXPECT_EQ(app->settingsRouter().selectedRaw(), "about");
    EXPECT_TRUE(shown(in("aboutTab")));
    EXPECT_FALSE(shown(in("chartsPane")));
    ASSERT_TRUE(click(window, in("tab-services")));
    EXPECT_EQ(app->settingsRouter().selectedRaw(), "services");
    EXPECT_TRUE(shown(in("servicesTab")));

    // Closed, then chosen from elsewhere: the next opening shows that tab.
    window->close();
    // Closing destroys the window: after the events settle there is no settings window left.
    test::settle(20);
    EXPECT_EQ(settings(), nullptr);
    // A tab chosen on the router while the window is closed decides what the next showSettings
    // shows. aboutVelmora opens on the About tab.
    app->settingsRouter().setSelected(SettingsRouter::Tab::charts);
    app->showSettings();
    ASSERT_TRUE(settings());
    EXPECT_TRUE(shown(in("chartsPane")));
    settings()->close();
    test::settle(20);
    app->aboutVelmora();
    EXPECT_TRUE(shown(in("aboutTab")));
}

TEST_F(SettingsWindow, AboutShowsTheVersionNoticesAndAnUpdaterThatNeverChecks) {
    make();
    app->showSettings("about");
    test::settle(30);
    EXPECT_EQ(text(in("aboutVersion")), "Version 1.0.1");
    EXPECT_EQ(text(in("installedVersion")), "This copy is version 1.0.1");
    EXPECT_EQ(text(in("lastCheck")), "Not checked yet");
    QQuickItem* checkNow = in("checkNow");
    ASSERT_TRUE(checkNow);
    EXPECT_EQ(text(checkNow), "Check Now");
    // The updater cannot check here, so the Check Now button is shown but disabled.
    EXPECT_FALSE(checkNow->isEnabled());
    EXPECT_FALSE(app->updater().canCheck());

    QStringList bodies;
    for (QQuickItem* body : findAll(in("aboutScroll"), "aboutBody")) bodies << text(body);
    // About holds four body texts; the last one begins with the bundled-software introduction and
    // then carries the notices.
    ASSERT_EQ(bodies.size(), 4);
    EXPECT_TRUE(bodies[3].startsWith("Velmora bundles rclone, used to serve SFTP mounts over a local loopback "
                                     "connection.\n\nrclone — Copyright (C) 2012 by Nick Craig-Wood"));
    EXPECT_TRUE(bodies[3].contains("QtKeychain"));

    // The automatic-check box writes straight through to the updater.
    QQuickItem* automatic = in("automaticChecks");
    EXPECT_FALSE(automatic->property("checked").toBool());
    // Scrolled into view first, as the user would.
    auto* flick = in("aboutScroll")->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(flick);
    flick->setProperty("contentY",
                       automatic->mapToItem(flick->property("contentItem").value<QQuickItem*>(), {0, 0}).y() - 40);
    test::settle(20);
    // One click turns automatic checks on in both the updater and the stored defaults.
    ASSERT_TRUE(click(settings(), automatic));
    EXPECT_TRUE(app->updater().updater().automaticallyChecksForUpdates());
    EXPECT_TRUE(UserDefaults::standard().boolValue("automaticallyChecksForUpdates"));
}

// The real helper runs with both services registered and approved. The Safari folder and the fake
// display make every permission count as granted, so the status reads all-granted.
TEST_F(SettingsWindow, HelperIsRemovedAndInstalledAgainstTheLauncher) {
    test::ServicesWorld services(VELMORA_HELPER_EXE);
    services.registerAndApproveBoth();
    test::makeDirs(home.dir.path() + "/Library/Safari");
    test::FakeXDisplay display;
    make(services.appServices());
    app->showSettings("services");
    HelperManager& helper = app->appState().helper();
    // Coming on screen re-reads the services and asks the running helper for its version.
    ASSERT_TRUE(waitUntil([&] { return !helper.lastKnownInstalledVersion().empty(); }));
    test::settle(20);
    EXPECT_EQ(text(in("helperPanel", "panelTitle")), "Helper installed and ready");
    EXPECT_EQ(text(in("helperVersionText")), "In sync with Velmora 1.0.1.");
    EXPECT_FALSE(shown(in("repairButton")));
    EXPECT_EQ(text(in("agentPanel", "panelTitle")), "Mounting agent ready");
    EXPECT_EQ(text(in("permissionsStatus")), "Everything Velmora needs is granted.");
    EXPECT_EQ(text(in("permissionsButton")), "Review");

    QQuickItem* remove = in("helperPanel", "panelButton");
    EXPECT_EQ(text(remove), "Remove");
    ASSERT_TRUE(click(settings(), remove));
    // Removal finishes asynchronously: the test waits for the notInstalled state before asking the
    // service manager.
    ASSERT_TRUE(waitUntil([&] { return helper.state().kind == HelperManager::State::notInstalled; }));
    test::settle(20);
    EXPECT_EQ(services.serviceManager()->status(std::string(identity::helperPlistName)),
              ipc::ServiceStatus::notRegistered);
    EXPECT_EQ(text(in("helperPanel", "panelTitle")), "Helper not installed yet");
    EXPECT_EQ(text(in("helperPanel", "panelButton")), "Install");
    EXPECT_FALSE(shown(in("helperVersionRow")));

    // Install registers it again; the administrator's earlier approval stands.
    ASSERT_TRUE(click(settings(), in("helperPanel", "panelButton")));
    EXPECT_EQ(services.serviceManager()->status(std::string(identity::helperPlistName)), ipc::ServiceStatus::enabled);
    EXPECT_EQ(text(in("helperPanel", "panelTitle")), "Helper installed and ready");
}

// Stopping background services makes the version query go unanswered, so the row reports an
// unresponsive helper and offers Repair. Repair after restarting must bring the row back to in
// sync.
TEST_F(SettingsWindow, RepairBringsBackAHelperThatDidNotAnswer) {
    test::ServicesWorld services(VELMORA_HELPER_EXE);
    services.registerAndApproveBoth();
    make(services.appServices());
    HelperManager& helper = app->appState().helper();
    // Stopped background services: the version query answers nothing at once.
    helper.setBackgroundStopped(true);
    app->showSettings("services");
    test::settle(50);
    EXPECT_EQ(text(in("helperVersionText")), "The helper is registered but isn’t responding.");
    ASSERT_TRUE(shown(in("repairButton")));

    helper.setBackgroundStopped(false);
    QSignalSpy refreshing(&helper, &HelperManager::isRefreshingChanged);
    ASSERT_TRUE(click(settings(), in("repairButton")));
    ASSERT_TRUE(waitUntil([&] { return text(in("helperVersionText")) == "In sync with Velmora 1.0.1."; }));
    // At least two changes of isRefreshing are expected: one when the refresh starts and one when
    // it ends.
    EXPECT_GE(refreshing.count(), 2); // "Updating the helper…" came and went
    EXPECT_FALSE(helper.isRefreshing());
    EXPECT_FALSE(shown(in("repairButton")));
}

// The fake helper answers "version 1.0.0+5". Its marketing part differs from the app's, so the row
// reports it out of step and offers Repair.
TEST_F(SettingsWindow, AnOlderHelperIsOutOfStep) {
    test::ServicesWorld services(VELMORA_FAKE_HELPER_EXE);
    services.behave("version 1.0.0+5\n");
    services.registerAndApproveBoth();
    make(services.appServices());
    app->showSettings("services");
    ASSERT_TRUE(waitUntil([&] { return !app->appState().helper().lastKnownInstalledVersion().empty(); }));
    test::settle(20);
    EXPECT_EQ(text(in("helperVersionText")), "Out of step: the helper is from Velmora 1.0.0, this is 1.0.1.");
    EXPECT_TRUE(shown(in("repairButton")));
}

// Nothing is registered or approved here. Enabling the agent leaves it waiting for approval, and
// all four permissions are still missing, so Set Up opens the sheet as a 620×640 child window of
// settings.
TEST_F(SettingsWindow, AgentIsEnabledAndThePermissionsSheetOpensFromTheCard) {
    test::ServicesWorld services(VELMORA_HELPER_EXE);
    make(services.appServices());
    app->showSettings("services");
    test::settle(30);
    EXPECT_EQ(text(in("agentPanel", "panelTitle")), "Mounting agent not enabled yet");
    ASSERT_TRUE(click(settings(), in("agentPanel", "panelButton")));
    EXPECT_EQ(app->appState().mountAgent().state().kind, HelperManager::State::needsApproval);
    EXPECT_EQ(text(in("agentPanel", "panelTitle")), "Waiting for your approval");

    EXPECT_TRUE(text(in("permissionsStatus")).startsWith("4 of 4 still to grant — Maintenance Helper"));
    QQuickItem* setUp = in("permissionsButton");
    EXPECT_EQ(text(setUp), "Set Up");
    ASSERT_TRUE(click(settings(), setUp));
    auto* sheet = settings()->findChild<QQuickWindow*>("permissionsSheet");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->size(), QSize(620, 640));
    QQuickItem* close = item(sheet, "closeButton");
    EXPECT_EQ(text(close), "Continue Anyway");
    ASSERT_TRUE(click(sheet, close));
    EXPECT_FALSE(sheet->isVisible());
}
