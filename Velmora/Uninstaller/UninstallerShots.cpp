// Pictures of the uninstaller for velmora-shots: the application list, the review of one
// application with its startup agent, and the quit sheet for an application that runs.
#include <csignal>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QCoro/QCoroTask>

#include "Velmora/App/AppState.h"
#include "Velmora/App/Shots.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/Scan/RunningMonitor.h"
#include "Velmora/Scan/ScanSession.h"
#include "Velmora/Uninstaller/UninstallerModel.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

using namespace velmora;

namespace {

// A bundle with its own icon, except every third one, which shows the generic tile.
std::string makeBundle(const std::string& name, const std::string& id, bool appStore, int index) {
    // Indexed by index % 7, so the tint repeats every seven bundles.
    static const char* colors[] = {"#e0605a", "#3fa7d6", "#3fb68b", "#e0a030", "#8a7cf0", "#c75bd6", "#5b7cfa"};
    const std::string path = places::realHomeDirectory() + "/Applications/" + name + ".app";
    plist::Dictionary info{{"CFBundleIdentifier", id}, {"CFBundleName", name}, {"CFBundleExecutable", name}};
    // Indices 2, 5 and 8 (Clipboard Pro, Halide Sync and Timer Deck) get no icon file and show the
    // generic tile.
    if (index % 3 != 2) {
        info["CFBundleIconFile"] = "AppIcon";
        ShotContext::putIcon(path + "/Contents/Resources/AppIcon.icns", colors[index % 7],
                             QString::fromStdString(name.substr(0, 1)));
    }
    ShotContext::put(path + "/Contents/Info.plist", plist::serialize(plist::Value(info), plist::Format::xml));
    // A 2,400,000-byte executable gives each bundle a visible size.
    ShotContext::put(path + "/Contents/MacOS/" + name, std::string(2'400'000, 'x'));
    // A receipt file is written only for bundles flagged as App Store ones.
    if (appStore) ShotContext::put(path + "/Contents/_MASReceipt/receipt", "receipt");
    return path;
}

bool run(ShotContext& ctx) {
    const std::string lib = places::realHomeDirectory() + "/Library";
    const std::pair<const char*, const char*> apps[] = {
        {"Affinity Notes", "com.affinity.notes"}, {"Backdrop", "net.backdrop.app"},
        {"Clipboard Pro", "io.clip.pro"},         {"Darkroom", "co.darkroom.mac"},
        {"Fenwick", "com.fenwick.app"},           {"Halide Sync", "com.halide.sync"},
        {"Moneywise", "com.moneywise.mac"},       {"Sketchbook", "com.sketchbook.app"},
        {"Timer Deck", "io.timerdeck"},           {"Waveform", "com.waveform.audio"},
    };
    bool appStore = false;
    int index = 0;
    std::string sketchbook, timer;
    for (auto& [name, id] : apps) {
        // The flag flips before each call, starting at true, so even indices are App Store
        // bundles. Timer Deck (8) is one; Sketchbook (7) is not.
        std::string path = makeBundle(name, id, appStore = !appStore, index++);
        if (std::string(name) == "Sketchbook") sketchbook = path;
        if (std::string(name) == "Timer Deck") timer = path;
    }
    // Sketchbook leftovers, in five Library folders named by bundle ID or app name, give the
    // review page a leftover group.
    ShotContext::put(lib + "/Application Support/com.sketchbook.app/Library.sketchdb", std::string(48'000'000, 'd'));
    ShotContext::put(lib + "/Caches/com.sketchbook.app/thumbnails.db", std::string(12'500'000, 'c'));
    ShotContext::put(lib + "/Preferences/com.sketchbook.app.plist", std::string(4'000, 'p'));
    ShotContext::put(lib + "/Saved Application State/com.sketchbook.app.savedState/windows.plist",
                     std::string(9'000, 's'));
    ShotContext::put(lib + "/Logs/Sketchbook/sketchbook.log", std::string(800'000, 'l'));
    // The agent's Program points inside the Sketchbook bundle, which ties it to that app as a
    // startup item.
    plist::Dictionary agent{{"Label", "com.sketchbook.app.updater"},
                            {"Program", sketchbook + "/Contents/MacOS/Sketchbook"}};
    ShotContext::put(lib + "/LaunchAgents/com.sketchbook.app.updater.plist",
                     plist::serialize(plist::Value(agent), plist::Format::xml));
    // Timer Deck runs: its program is a real one.
    const std::string program = timer + "/Contents/MacOS/Timer Deck";
    // An empty string is written if /bin/sleep cannot be read. chmod makes the copy executable.
    ShotContext::put(program, fileops::readFile("/bin/sleep").value_or(""));
    ::chmod(program.c_str(), 0755);

    QQuickWindow* window = ctx.openMainWindow();
    if (!window) return false;
    AppState& state = ctx.app.appState();
    // The bundles were made after the app's first look at the application folders.
    QCoro::waitFor(state.inventory().refresh());
    // Waits for all ten bundles and the end of loading, so the list picture is complete.
    ShotContext::waitFor([&] { return state.inventory().appCount() >= 10 && !state.inventory().isLoading(); });
    state.setSelection(Destination::uninstaller);
    ctx.settle(400);
    QObject* screen = ShotContext::screenOf(window, "uninstaller");
    auto* model = screen ? qvariant_cast<UninstallerModel*>(screen->property("model")) : nullptr;
    if (!model) {
        ctx.closeMainWindow();
        return false;
    }
    bool ok = ctx.save(window, "uninstaller-list.png");

    model->selectApp(QString::fromStdString(sketchbook));
    ShotContext::waitFor(
        [&] { return model->session()->phaseName() == "results" && !model->startupItemNames().isEmpty(); });
    ctx.settle(300);
    ok &= ctx.save(window, "uninstaller-review.png");
    model->setShowDetails(true);
    ctx.settle(600);
    ok &= ctx.save(window, "uninstaller-review-items.png");
    // Resets the session, so the quit picture starts from the list.
    model->cancelReview();
    ctx.settle(200);

    // The child runs the copied sleep with 600 as its argument. If exec fails it leaves with 127.
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits until the running monitor lists io.timerdeck, so selectApp opens the quit sheet
    // instead of a plan.
    ShotContext::waitFor([&] {
        state.running().refresh();
        return state.running().runningList().contains("io.timerdeck");
    });
    model->selectApp(QString::fromStdString(timer));
    ctx.settle(400);
    ok &= ctx.save(window, "uninstaller-quit.png");
    // Closes the sheet without planning. The child is then killed and reaped, so no process is
    // left behind.
    model->cancelQuit();
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ctx.closeMainWindow();
    return ok;
}

} // namespace

// A static ShotScene named "uninstaller" holds run.
static ShotScene scene("uninstaller", run);
