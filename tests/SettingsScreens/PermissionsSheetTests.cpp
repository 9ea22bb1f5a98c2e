// The permissions setup sheet in its three states, as the main window presents it at start-up.
#include <gtest/gtest.h>

#include <filesystem>

#include <QSignalSpy>

#include "Velmora/App/Permissions.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"
#include "tests/App/ServicesFixture.h"
#include "tests/App/WindowDriver.h"

using namespace velmora;
using test::WindowDriver;

namespace {

// Every grant given for real: both services approved, the protected folder listable, a display up.
class PermissionsSheet : public ::testing::Test, public WindowDriver {
protected:
    void SetUp() override {
        services.registerAndApproveBoth();
        test::makeDirs(safari);
        auto& defaults = UserDefaults::standard();
        defaults.set("onboardingComplete", true);
        defaults.set("debugPermissions", true);
    }
    void TearDown() override { app.reset(); }

    // The main window with its start-up sheet up.
    void open() {
        app = std::make_unique<VelmoraApp>(nullptr, services.appServices());
        app->mainWindow().show();
        test::settle(50);
    }
    QQuickWindow* window() { return app->mainWindow().window(); }
    QQuickItem* sheet(const QString& name) {
        auto* popup = window()->findChild<QObject*>("startupSheet");
        auto* content = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
        return find(content, name);
    }
    QQuickItem* card(const QString& permission, const QString& name) { return find(sheet("card-" + permission), name); }
    bool sheetUp() { return app->mainWindow().controller()->startup() == ContentController::StartupStep::permissions; }

    test::AppHome home;
    std::string safari = home.dir.path() + "/Library/Safari";
    test::ServicesWorld services{VELMORA_HELPER_EXE};
    test::FakeXDisplay display;
    std::unique_ptr<VelmoraApp> app;
};

} // namespace

TEST_F(PermissionsSheet, Ready) {
    open();
    ASSERT_TRUE(sheetUp());
    EXPECT_EQ(text(sheet("headerTitle")), "Velmora is ready");
    EXPECT_EQ(text(sheet("headerText")), "Everything Velmora needs is granted. Nothing here will ask you again.");
    for (QString p : {"helper", "fullDisk", "background", "accessibility"}) {
        EXPECT_EQ(text(card(p, "chip")), "On") << p.toStdString();
        EXPECT_TRUE(shown(card(p, "chip"))) << p.toStdString();
        EXPECT_FALSE(shown(card(p, "action"))) << p.toStdString();
    }
    EXPECT_FALSE(shown(sheet("suppress")));
    EXPECT_EQ(text(sheet("closeButton")), "Done");
    ASSERT_TRUE(click(window(), sheet("closeButton")));
    EXPECT_FALSE(sheetUp());
}

TEST_F(PermissionsSheet, SettingUp) {
    UserDefaults::standard().set("debugMissingPermissions", nlohmann::json::array({"helper", "accessibility"}));
    open();
    EXPECT_EQ(text(sheet("headerTitle")), "Set up Velmora");
    EXPECT_FALSE(shown(card("helper", "chip")));
    EXPECT_TRUE(shown(card("fullDisk", "chip")));
    // A registered, approved helper named by the debug switch: its button still offers Set Up.
    EXPECT_EQ(text(card("helper", "action")), "Set Up");
    EXPECT_EQ(text(card("accessibility", "action")), "Open Settings");
    EXPECT_EQ(text(sheet("closeButton")), "Continue Anyway");

    QQuickItem* suppress = sheet("suppress");
    ASSERT_TRUE(shown(suppress));
    EXPECT_FALSE(suppress->property("checked").toBool());
    ASSERT_TRUE(click(window(), suppress));
    EXPECT_TRUE(UserDefaults::standard().boolValue("permissionsRemindSuppressed"));

    // Accessibility is given outside the app: its button opens the settings window at the
    // services tab, and the card then says to reopen Velmora.
    EXPECT_FALSE(shown(card("accessibility", "restartHint")));
    ASSERT_TRUE(click(window(), card("accessibility", "action")));
    ASSERT_TRUE(app->settingsWindow().window());
    EXPECT_EQ(app->settingsRouter().selectedRaw(), "services");
    EXPECT_TRUE(shown(card("accessibility", "restartHint")));
    EXPECT_FALSE(shown(card("helper", "restartHint")));
    ASSERT_TRUE(click(window(), sheet("closeButton")));
    EXPECT_FALSE(sheetUp());
}

TEST_F(PermissionsSheet, RegressedThenRepairedClosesItself) {
    UserDefaults::standard().set("permissionsEverGranted", nlohmann::json::array({"fullDisk"}));
    std::filesystem::remove(safari);
    open();
    EXPECT_EQ(text(sheet("headerTitle")), "macOS turned something off");
    EXPECT_EQ(text(sheet("headerText")),
              "Full Disk Access was granted before and isn’t now — a macOS update, a restore or a privacy reset can "
              "do that silently. Switch it back on and Velmora is whole again.");
    EXPECT_EQ(text(card("fullDisk", "chip")), "Was on, now off");
    EXPECT_FALSE(shown(sheet("suppress")));

    // Once a re-check has seen the regression, granting it again closes the sheet by itself.
    QObject* timer = nullptr;
    for (QObject* o : window()->findChildren<QObject*>("poll")) timer = o;
    ASSERT_TRUE(timer);
    QSignalSpy ticks(timer, SIGNAL(triggered()));
    ASSERT_TRUE(waitUntil([&] { return ticks.count() >= 1; }, 10000));
    EXPECT_TRUE(sheetUp());
    test::makeDirs(safari);
    ASSERT_TRUE(waitUntil([&] { return !sheetUp(); }, 10000));
    EXPECT_TRUE(app->appState().permissions().missing().empty());
}
