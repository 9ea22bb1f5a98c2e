// The uninstaller through the real QML of the main window, on a macOS-like home: an application
// with leftovers and a login agent, running as a real process, chosen, quit, reviewed, removed to
// the Trash and put back whole from the activity log.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include "Velmora/App/AppState.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Scan/RunningMonitor.h"
#include "Velmora/Scan/ScanSession.h"
#include "Velmora/Shell/UserDefaults.h"
#include "Velmora/Trash/TrashPutBack.h"
#include "Velmora/Uninstaller/UninstallerModel.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "tests/App/AppFixture.h"
#include "tests/App/WindowDriver.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Every file below `root` with its content, by path relative to it.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        if (e.is_regular_file()) out[e.path().string().substr(root.size())] = fileops::readFile(e.path()).value_or("");
    return out;
}

// A process that runs the application's program (a copy of sleep), optionally deaf to SIGTERM.
struct RunningApp {
    pid_t pid = -1;
    RunningApp(const std::string& program, bool ignoreTerm) {
        pid = fork();
        if (pid == 0) {
            if (ignoreTerm) signal(SIGTERM, SIG_IGN);
            execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // The exit signal once it ended (reaped), 0 while it runs.
    int endedBy() {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return 0;
        pid = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
    ~RunningApp() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class UninstallerScreen : public ::testing::Test, public WindowDriver {
protected:
    void SetUp() override { warnings = std::make_unique<WarningCollector>(); }
    void TearDown() override {
        app.reset();
        settle(10);
        EXPECT_TRUE(warnings->empty()) << warnings->text();
    }
    QQuickWindow* open() {
        UserDefaults::standard().set("onboardingComplete", true);
        UserDefaults::standard().set("permissionsRemindSuppressed", true);
        UserDefaults::standard().set("debugStartPage", std::string("uninstaller"));
        app = std::make_unique<VelmoraApp>();
        app->mainWindow().show();
        auto& inventory = app->appState().inventory();
        waitUntil([&] { return inventory.lastScan().has_value() && !inventory.isLoading(); });
        settle(50);
        return app->mainWindow().window();
    }
    UninstallerModel* model() {
        QQuickItem* loader = item(app->mainWindow().window(), "screen-uninstaller");
        QQuickItem* screen = loader ? loader->childItems().value(0) : nullptr;
        return screen ? qvariant_cast<UninstallerModel*>(screen->property("model")) : nullptr;
    }
    // The first shown item of that name (every section's screen is loaded; sheets live in the overlay).
    static QQuickItem* visibleItem(QQuickItem* root, const QString& name) {
        if (!root || !root->isVisible()) return nullptr;
        if (root->objectName() == name) return root;
        for (QQuickItem* child : root->childItems())
            if (QQuickItem* found = visibleItem(child, name)) return found;
        return nullptr;
    }
    QQuickItem* shown(const QString& name) { return visibleItem(app->mainWindow().window()->contentItem(), name); }
    QStringList gridNames() {
        QStringList names;
        for (auto& row : model()->visibleApps()) names << row.toMap()["name"].toString();
        return names;
    }

    MacFixture fx;
    std::unique_ptr<WarningCollector> warnings;
    std::unique_ptr<VelmoraApp> app;
};

} // namespace

TEST_F(UninstallerScreen, ChooseQuitReviewUninstallAndPutBackWhole) {
    const std::string foo = fx.makeApp(fx.sys("/Applications/Foo.app"), {.bundleID = "com.foocorp.Foo"});
    fx.makeApp(fx.sys("/Applications/Bar.app"), {.bundleID = "org.bar.Bar"});
    fx.makeApp(fx.sys("/System/Applications/Calculator.app"), {.bundleID = "com.apple.calculator"});
    // The program is a real one, so that the test can run it as the application.
    const std::string program = foo + "/Contents/MacOS/Foo";
    writeFile(program, *fileops::readFile("/bin/sleep"));
    writeFile(foo + "/Contents/Resources/strings.txt", "hello");
    const std::map<std::string, std::string> leftovers = {
        {fx.lib("Application Support/com.foocorp.Foo/library.db"), std::string(6000, 'd')},
        {fx.lib("Caches/com.foocorp.Foo/cache"), std::string(3000, 'c')},
        {fx.lib("Preferences/com.foocorp.Foo.plist"), "prefs"},
    };
    for (auto& [path, content] : leftovers) writeFile(path, content);
    const std::string agent = fx.lib("LaunchAgents/com.foocorp.Foo.helper.plist");
    fx.writePlist(agent, plist::Value(plist::Dictionary{{"Label", "com.foocorp.Foo.helper"}, {"Program", program}}));
    const auto bundleBefore = tree(foo);

    QQuickWindow* window = open();
    ASSERT_TRUE(window);
    auto* m = model();
    ASSERT_TRUE(m);
    ScanSession* session = m->session();
    // The protected calculator is neither listed nor counted; the switch's help names it.
    EXPECT_EQ(gridNames(), (QStringList{"Bar", "Foo"}));
    EXPECT_EQ(m->installedText(), "2");
    EXPECT_EQ(m->lockedHelp(), "1 SIP-protected apps hidden");

    // Foo runs and will not quit politely: the sheet fails, Force Quit ends it, the plan follows.
    RunningApp running(program, true);
    auto& monitor = app->appState().running();
    ASSERT_TRUE(waitUntil([&] {
        monitor.refresh();
        return monitor.runningList().contains("com.foocorp.foo");
    }));
    m->setQuitTimeout(0.6);
    ASSERT_TRUE(click(window, shown("appCell-Foo")));
    ASSERT_TRUE(m->quitSheetOpen());
    EXPECT_EQ(text(shown("quitTitle")), "Foo is running");
    EXPECT_EQ(session->phaseName(), "idle");
    ASSERT_TRUE(click(window, shown("quitContinue")));
    ASSERT_TRUE(waitUntil([&] { return m->quitFailed(); }));
    settle(100); // the buttons of the failed state are laid out
    EXPECT_TRUE(text(shown("quitMessage")).startsWith("Foo didn’t quit"));
    EXPECT_EQ(running.endedBy(), 0);
    ASSERT_TRUE(click(window, shown("forceQuit")));
    ASSERT_TRUE(waitUntil([&] { return !m->quitSheetOpen(); }));
    EXPECT_EQ(running.endedBy(), SIGKILL);

    // The review: the app, its leftovers, and the agent that would launch it from the Trash.
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "results" && !m->startupItemNames().isEmpty(); }));
    std::vector<std::string> titles;
    for (auto& g : session->groups()) titles.push_back(g.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Application", "Leftover Data"}));
    EXPECT_EQ(session->selectedCount(), session->itemCount());
    EXPECT_EQ(m->startupItemNames(), QStringList{"com.foocorp.Foo.helper"});
    EXPECT_EQ(text(shown("reviewTitle")), "Remove Foo?");
    EXPECT_EQ(text(shown("reviewSummary")).toStdString(),
              "This removes the app plus " + std::to_string(session->itemCount() - 1) +
                  " leftover files it left in your Library. 1 startup item gets switched off too. Everything goes to "
                  "the Trash — nothing is deleted for good.");
    EXPECT_EQ(text(shown("startupNoticeTitle")), "Also starts at login · 1");
    EXPECT_EQ(m->currentStep(), 1);
    ASSERT_TRUE(click(window, shown("detailsToggle")));
    EXPECT_EQ(text(shown("detailsToggleLabel")).toStdString(),
              "Hide the " + std::to_string(session->itemCount()) + " items");

    // Uninstall → confirm → everything is in the Trash and in the log.
    const int planned = session->itemCount();
    ASSERT_TRUE(click(window, shown("uninstallButton")));
    ASSERT_TRUE(click(window, shown("confirmButton")));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "done"; }));
    EXPECT_EQ(session->failedCount(), 0);
    EXPECT_EQ(text(shown("doneTitle")), "Foo uninstalled");
    EXPECT_FALSE(fileops::existsNoFollow(foo));
    EXPECT_FALSE(fileops::existsNoFollow(agent));
    for (auto& [path, content] : leftovers) EXPECT_FALSE(fileops::existsNoFollow(path)) << path;
    auto& log = app->appState().audit();
    std::map<std::string, std::string> logged;
    for (auto& e : log.entries()) {
        EXPECT_EQ(e.outcome, kOutcomeMovedToTrash) << e.path;
        logged[e.path] = e.feature;
    }
    EXPECT_EQ(logged[foo], "Uninstaller");
    // The log writes paths in the home as "~/…".
    EXPECT_EQ(logged[places::abbreviateHome(agent)], "Login Items");
    EXPECT_EQ(log.entries().size(), size_t(planned + 1));
    EXPECT_FALSE(gridNames().contains("Foo"));

    // Continue goes back to the list without Foo; put back restores the bundle byte for byte.
    ASSERT_TRUE(click(window, shown("doneButton")));
    EXPECT_EQ(session->phaseName(), "idle");
    EXPECT_FALSE(m->hasSelection());
    for (auto& e : log.entries()) {
        auto r = QCoro::waitFor(TrashRecovery::putBack(e));
        EXPECT_TRUE(r.ok()) << e.path;
    }
    EXPECT_EQ(tree(foo), bundleBefore);
    for (auto& [path, content] : leftovers) EXPECT_EQ(fileops::readFile(path), content) << path;
    EXPECT_TRUE(fileops::exists(agent));
    ASSERT_TRUE(waitUntil([&] { return gridNames().contains("Foo"); }));
}

TEST_F(UninstallerScreen, QuitSheetCancelLeavesTheListAndAPoliteAppQuits) {
    const std::string foo = fx.makeApp(fx.sys("/Applications/Foo.app"), {.bundleID = "com.foocorp.Foo"});
    const std::string program = foo + "/Contents/MacOS/Foo";
    writeFile(program, *fileops::readFile("/bin/sleep"));
    QQuickWindow* window = open();
    ASSERT_TRUE(window);
    auto* m = model();
    ASSERT_TRUE(m);
    RunningApp running(program, false);
    auto& monitor = app->appState().running();
    ASSERT_TRUE(waitUntil([&] {
        monitor.refresh();
        return monitor.runningList().contains("com.foocorp.foo");
    }));

    ASSERT_TRUE(click(window, shown("appCell-Foo")));
    ASSERT_TRUE(m->quitSheetOpen());
    EXPECT_EQ(text(shown("quitMessage")),
              "Uninstalling a running app can corrupt its data. Velmora can ask it to quit first.");
    ASSERT_TRUE(click(window, shown("quitCancel")));
    EXPECT_FALSE(m->quitSheetOpen());
    EXPECT_FALSE(shown("quitTitle"));
    EXPECT_FALSE(m->hasSelection());
    EXPECT_EQ(m->session()->phaseName(), "idle");
    EXPECT_EQ(running.endedBy(), 0);

    ASSERT_TRUE(click(window, shown("appCell-Foo")));
    ASSERT_TRUE(click(window, shown("quitContinue")));
    ASSERT_TRUE(waitUntil([&] { return !m->quitSheetOpen(); }));
    EXPECT_FALSE(m->quitFailed());
    EXPECT_EQ(running.endedBy(), SIGTERM);
    EXPECT_EQ(m->selectedName(), "Foo");
    ASSERT_TRUE(waitUntil([&] { return m->session()->phaseName() == "results"; }));
    EXPECT_TRUE(shown("reviewTitle"));
}

TEST_F(UninstallerScreen, EachAppShowsItsOwnIconElseTheGenericTile) {
    // Painter names an icns picture (written by Qt's icns writer); Plain names none; Broken names a
    // file that is not a picture.
    const std::string apps = fx.home() + "/Applications/";
    for (const char* name : {"Painter", "Plain", "Broken"}) {
        const std::string bundle = apps + name + ".app";
        fx.makeApp(bundle, {.bundleID = std::string("com.example.") + name});
        plist::Dictionary info{{"CFBundleExecutable", name},
                               {"CFBundleIdentifier", std::string("com.example.") + name}};
        if (std::string(name) != "Plain") info["CFBundleIconFile"] = "AppIcon";
        fx.writePlist(bundle + "/Contents/Info.plist", info);
    }
    QImage picture(128, 128, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    makeDirs(apps + "Painter.app/Contents/Resources");
    ASSERT_TRUE(picture.save(QString::fromStdString(apps + "Painter.app/Contents/Resources/AppIcon.icns"), "icns"));
    writeFile(apps + "Broken.app/Contents/Resources/AppIcon.icns", "not a picture");
    open();
    auto tile = [&](const char* name) { return visibleItem(shown(QString("appCell-") + name), "appTile"); };
    ASSERT_TRUE(tile("Painter") && tile("Plain") && tile("Broken"));
    EXPECT_TRUE(waitUntil([&] { return tile("Painter")->property("hasIcon").toBool(); }));
    settle(100);
    EXPECT_FALSE(tile("Plain")->property("hasIcon").toBool());
    EXPECT_FALSE(tile("Broken")->property("hasIcon").toBool());
    // The icon is drawn in place of the tile, from the bundle's own picture.
    auto* icon = visibleItem(tile("Painter"), "appIcon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->property("status").toInt(), 1); // Image.Ready
}
