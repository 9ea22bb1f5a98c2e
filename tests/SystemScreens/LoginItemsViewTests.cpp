// The login items screen on a real autostart folder and a fixture Mac's launchd folders, pressed
// through the window: switch off and on (read back from disk), remove to the Trash and put back.
#include <gtest/gtest.h>

#include "Velmora/App/AppState.h"
#include "Velmora/App/SidebarCounts.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/SystemScreens/LoginItemsModel.h"
#include "Velmora/Trash/TrashPutBack.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "tests/App/AppFixture.h"
#include "tests/SystemScreens/ScreenFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The fixture provides a user autostart entry and a system-wide one under a redirected system
// root. It also writes a launchd plist in the home Library whose Program points at a script it
// creates.
class LoginItemsScreen : public ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        home = dir.path() + "/home";
        root = dir.path() + "/root";
        makeDirs(root);
        scopedHome = std::make_unique<ScopedHome>(home);
        // Redirects system-wide folders such as /etc/xdg into root for this test, and TearDown
        // clears the redirect again.
        places::setSystemRootForTesting(root);
        writeFile(home + "/.config/autostart/notes.desktop", "[Desktop Entry]\nName=Notes\nExec=/usr/bin/env notes\n");
        writeFile(root + "/etc/xdg/autostart/tray.desktop", "[Desktop Entry]\nName=Tray\nExec=tray-applet\n");
        plistFile = home + "/Library/LaunchAgents/com.example.updater.plist";
        writeFile(home + "/bin/updater", "#!/bin/sh\n");
        makeDirs(places::parentPath(plistFile));
        writeFile(plistFile, plist::serialize(plist::Value(plist::Dictionary{{"Label", "com.example.updater"},
                                                                             {"Program", home + "/bin/updater"}}),
                                              plist::Format::xml));
    }
    void TearDown() override {
        ScreenFixture::TearDown();
        places::setSystemRootForTesting(std::nullopt);
        scopedHome.reset();
    }
    // The screen's item property holds the loaded page, and the model is looked up under it by
    // object name.
    LoginItemsModel* model() {
        return screen(Destination::loginItems)
            ->property("item")
            .value<QObject*>()
            ->findChild<LoginItemsModel*>("loginItemsModel");
    }
    // Returns null during a scan, so callers keep waiting until the rows have rebuilt.
    QQuickItem* row(const QString& name) {
        if (model()->scanning()) return nullptr;
        for (QQuickItem* r : visible(Destination::loginItems, "loginRow"))
            if (r->property("name").toString() == name) return r;
        return nullptr;
    }
    // Looks up the model's items by id, in the source-prefixed form used below, such as
    // autostart:notes.desktop.
    const StartupItem* item(const std::string& id) {
        for (auto& i : model()->items())
            if (i.id == id) return &i;
        return nullptr;
    }
    QStringList sectionTitles() {
        QStringList out;
        for (QQuickItem* t : visible(Destination::loginItems, "sectionTitle")) out << t->property("text").toString();
        return out;
    }
    QString notice() {
        auto* n = find(screen(Destination::loginItems), "noticeText");
        return n ? n->property("text").toString() : QString();
    }

    TempDir dir{"velmora-loginview"};
    std::string home, root, plistFile;
    std::unique_ptr<ScopedHome> scopedHome;
};

} // namespace

TEST_F(LoginItemsScreen, SwitchOffAndOnAndRemoveThroughTheWindow) {
    open(Destination::loginItems);
    ASSERT_TRUE(waitFor([&] { return model() && model()->loaded() && row("Notes"); }));
    // The two desktop entries open at login and the launchd job runs in the background.
    EXPECT_EQ(sectionTitles(), (QStringList{"Opens at login · 2", "Runs in the background · 1"}));
    // The sidebar count is the total of both sections, 2 + 1.
    EXPECT_EQ(app->appState().counts().counts().at(Destination::loginItems), 3);

    // Off: the user's entry gets Hidden=true, and the row reads what the disk says.
    click(find(row("Notes"), "loginSwitch"));
    ASSERT_TRUE(waitFor([&] { return notice() == "Notes is off. It won’t open at your next login."; }));
    ASSERT_TRUE(waitFor([&] { return item("autostart:notes.desktop") && !item("autostart:notes.desktop")->enabled; }));
    // Checks the file itself, not just the model, for the Hidden=true key.
    EXPECT_NE(fileops::readFile(home + "/.config/autostart/notes.desktop")->find("Hidden=true"), std::string::npos);
    ASSERT_TRUE(
        waitFor([&] { return row("Notes") && !find(row("Notes"), "loginSwitch")->property("checked").toBool(); }));

    // And on again (once the rows rebuilt after the read-back have settled).
    settle(300);
    // The wait is repeated after settling because the rebuild can replace the row found by the
    // earlier wait.
    ASSERT_TRUE(
        waitFor([&] { return row("Notes") && !find(row("Notes"), "loginSwitch")->property("checked").toBool(); }));
    click(find(row("Notes"), "loginSwitch"));
    ASSERT_TRUE(waitFor([&] { return notice() == "Notes will start again at your next login."; }));
    ASSERT_TRUE(waitFor([&] { return item("autostart:notes.desktop") && item("autostart:notes.desktop")->enabled; }));
    EXPECT_EQ(fileops::readFile(home + "/.config/autostart/notes.desktop")->find("Hidden=true"), std::string::npos);

    // The system-wide entry has no Remove button; the launchd job has one, behind a confirmation.
    ASSERT_TRUE(row("Tray"));
    // The system-wide entry keeps a Remove control, but it is hidden.
    EXPECT_FALSE(find(row("Tray"), "loginRemove")->isVisible());
    // The plist bytes are kept so the later put-back can be compared against them.
    const std::string content = *fileops::readFile(plistFile);
    click(find(row("com.example.updater"), "loginRemove"));
    ASSERT_TRUE(waitFor([&] { return popupUp("confirmRemoval"); }));
    click(popupItem("confirmRemoval", "cancelRemoval"));
    EXPECT_TRUE(waitFor([&] { return !popupUp("confirmRemoval"); }));
    EXPECT_TRUE(fileops::exists(plistFile));

    click(find(row("com.example.updater"), "loginRemove"));
    ASSERT_TRUE(waitFor([&] { return popupUp("confirmRemoval"); }));
    click(popupItem("confirmRemoval", "confirmRemovalButton"));
    // No launchctl here: switching the job off first fails, the removal goes on.
    ASSERT_TRUE(waitFor([&] { return notice() == "Removed com.example.updater. The file is in your Trash."; }));
    // Checks the path itself without following links, so a symlink left at the place would still
    // count as present.
    EXPECT_FALSE(fileops::existsNoFollow(plistFile));
    ASSERT_TRUE(waitFor([&] { return !model()->scanning() && !item("launchd:com.example.updater"); }));
    // With its only item removed, the background section disappears entirely.
    EXPECT_TRUE(waitFor([&] { return sectionTitles() == QStringList{"Opens at login · 2"}; }));

    // Recorded in the activity log, and it can be put back as it was.
    AuditLog& log = app->appState().audit();
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].feature, "Login Items");
    EXPECT_EQ(log.entries()[0].outcome, "Moved to Trash");
    // Put back is called directly here rather than through the window.
    auto back = run(TrashRecovery::putBack(log.entries()[0]));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*fileops::readFile(plistFile), content);
}

TEST_F(LoginItemsScreen, NothingAtLoginShowsTheEmptyState) {
    ::unlink((home + "/.config/autostart/notes.desktop").c_str());
    ::unlink((root + "/etc/xdg/autostart/tray.desktop").c_str());
    ::unlink(plistFile.c_str());
    open(Destination::loginItems);
    ASSERT_TRUE(waitFor([&] { return model() && model()->loaded(); }));
    EXPECT_TRUE(waitFor([&] { return visible(Destination::loginItems, "loginEmpty").size() == 1; }));
    // The sidebar shows 0 when every source is empty.
    EXPECT_EQ(app->appState().counts().counts().at(Destination::loginItems), 0);
    // "System Settings" opens the app's own settings, where the helper and the agent are set up.
    QStringList opened;
    app->appState().setSettingsOpener([&](const QString& tab) { opened << tab; });
    click(find(screen(Destination::loginItems), "systemSettingsButton"));
    EXPECT_EQ(opened, QStringList{"services"});
}
