/*
 * Checks the startup sequence. It scans the application inventory and starts watching folders
 * before the background counts work begins. A token cancelled beforehand stops it before the scan.
 * A helper that is not installed is left in that state while the sequence still finishes.
 */
#include <gtest/gtest.h>

#include "Velmora/App/SidebarCounts.h"
#include "Velmora/App/Startup.h"
#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Services/HelperManager.h"
#include "platform/Places.h"
#include "tests/App/AppFixture.h"

using namespace velmora;

namespace {
// One application bundle in the fixture's /Applications.
void installApp(const std::string& root, const std::string& name) {
    // A minimal bundle: an Info.plist carrying an identifier and a name, plus an empty MacOS
    // folder.
    std::string bundle = root + "/Applications/" + name + ".app/Contents";
    test::writeFile(bundle + "/Info.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                            "<key>CFBundleIdentifier</key><string>com.example." +
                                                name +
                                                "</string>"
                                                "<key>CFBundleName</key><string>" +
                                                name + "</string></dict></plist>\n");
    test::makeDirs(bundle + "/MacOS");
}
} // namespace

TEST(Startup, ScansTheInventoryBeforeStartingTheBackgroundWork) {
    test::AppHome home;
    installApp(home.dir.path() + "/root", "Sketchpad");
    AppState app;
    test::RecordingSleeper sleeper;
    sleeper.cancelOnCall = 1;
    app.setSleeper(sleeper.sleeper());
    // Nothing is scanned until the startup task runs.
    EXPECT_EQ(app.inventory().appCount(), 0);

    test::run(runStartupTask(&app, CancellationToken()));
    EXPECT_EQ(app.inventory().appCount(), 1);
    EXPECT_TRUE(app.inventory().lastScan().has_value());
    EXPECT_TRUE(app.inventory().isWatchingFolders());
    // Events are processed so the background counts work can refresh at least once; the counts
    // task is cancelled before the app is destroyed.
    test::settle(10);
    EXPECT_GE(app.counts().cleanerRefreshes(), 1);
    app.cancelCountsTask();
}

TEST(Startup, WindowGoneStopsTheSequence) {
    test::AppHome home;
    AppState app;
    CancellationToken cancel;
    // A token cancelled in advance stands in for a window that has already closed.
    cancel.cancel();
    test::run(runStartupTask(&app, cancel));
    EXPECT_FALSE(app.inventory().lastScan().has_value());
    EXPECT_FALSE(app.hasCountsTask());
}

TEST(Startup, LeavesAHelperThatIsNotInstalledAlone) {
    test::AppHome home;
    // A service manager nobody answers for: the helper is not installed.
    AppState app(nullptr, [&] {
        HelperManager::Options options;
        options.serviceManager =
            std::make_shared<ipc::ServiceManager>(home.dir.path() + "/launcher.sock", ipc::PeerRequirement{});
        options.helperSocket = home.dir.path() + "/helper.sock";
        return std::make_unique<HelperManager>(std::move(options));
    });
    EXPECT_EQ(app.helper().state().kind, HelperManager::State::notInstalled);
    test::run(runStartupTask(&app, CancellationToken()));
    EXPECT_EQ(app.helper().state().kind, HelperManager::State::notInstalled);
    EXPECT_TRUE(app.helper().lastKnownInstalledVersion().empty());
    EXPECT_FALSE(app.helper().hasConnection());
    EXPECT_TRUE(app.hasCountsTask()); // the sequence still ran to its end
    app.cancelCountsTask();
}
