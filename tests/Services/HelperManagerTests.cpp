/*
 * Drives HelperManager against a helper run through a test launcher that acts as the service
 * manager on temporary sockets. The helper executable is either the real one or
 * VELMORA_FAKE_HELPER_EXE, whose replies are chosen through behave(). Each test registers and
 * approves through the launcher, then calls refreshStatus before calls go out. Until then, calls
 * return their "not set up" results without connecting. An injected Sleeper stands in for the
 * time-out waits, so tests can record the durations or shorten them. LogCapture collects the
 * manager's log lines, and the launcher's own output (waitFor, snapshot) shows helper starts and
 * exits.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QCoro/QCoroTimer>
#include <condition_variable>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Velmora/Core/ProtectedFS.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Services/ProtectedFSTransport.h"
#include "shared/Identity.h"
#include "platform/Clock.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "platform/SystemLog.h"
#include "tests/support/HelperLauncher.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using State = HelperManager::State;
using ipc::Json;

// The version this build bundles, and an older one the fake helper reports.
const std::string bundled = identity::versionString();
// Same marketing version, build number one lower, so it differs from the bundled one only in its
// build. For example, build 7 gives "<marketing>+6".
const std::string older = std::string(identity::marketingVersion) + "+" + std::to_string(identity::buildNumber - 1);

namespace {
// The job name passed to setApproval and registerService.
const std::string kPlist = test::HelperLauncher::kPlist;

// Builds the application on the first call with argc 0 and no argv. Every test, and both await
// helpers, call it before anything needs an event loop.
QCoreApplication& app() {
    static int argc = 0;
    static QCoreApplication a(argc, nullptr);
    return a;
}

// The launcher as a real root process on temporary sockets, serving `executable` as the helper.
struct Launcher : test::HelperLauncher {
    // Passes VELMORA_LAUNCHER_EXE and the chosen helper executable to HelperLauncher; helperArgs
    // go to the helper itself.
    explicit Launcher(const std::string& executable, std::vector<std::string> helperArgs = {})
        : HelperLauncher(VELMORA_LAUNCHER_EXE, executable, std::move(helperArgs)) {}
    // The Sleeper stays empty unless a test passes one to record or shorten its waits.
    HelperManager::Options options(ipc::Sleeper sleeper = {}) const {
        return {serviceManager(), helperSocket, serverRequirement(), std::move(sleeper)};
    }
};

// Installs a system log sink for its lifetime and removes it in the destructor, so only one
// capture may be live at a time. The mutex guards lines against writers on other threads while
// helperLines reads.
struct LogCapture {
    std::mutex m;
    std::vector<std::string> lines;
    LogCapture() {
        setSystemLogSink([this](std::string_view l) {
            std::lock_guard lock(m);
            lines.emplace_back(l);
        });
    }
    ~LogCapture() { setSystemLogSink(nullptr); }
    // Keeps only the lines that start with the helper prefix, in the order they arrived.
    std::vector<std::string> helperLines() {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (auto& l : lines)
            if (l.rfind("Velmora helper: ", 0) == 0) out.push_back(l);
        return out;
    }
};

// Records each requested wait in seconds and returns at once, so every time-out fires without real
// waiting. The lambda captures this, so each test declares the recorder before the manager that
// uses it.
struct RecordingSleeper {
    std::vector<double> seconds;
    ipc::Sleeper sleeper() {
        return [this](std::chrono::nanoseconds d) -> QCoro::Task<void> {
            seconds.push_back(double(d.count()) / 1e9);
            co_return;
        };
    }
};

// Makes sure the application exists, then blocks in QCoro::waitFor, running the event loop until
// the task finishes.
template <class T>
T await(QCoro::Task<T>&& task) {
    app();
    return QCoro::waitFor(std::move(task));
}
void awaitVoid(QCoro::Task<void>&& task) {
    app();
    QCoro::waitFor(std::move(task));
}

} // namespace

namespace velmora {
// Lets gtest print a TaskResult in failure messages. It sits in namespace velmora so gtest finds
// it by argument-dependent lookup.
void PrintTo(const HelperManager::TaskResult& r, std::ostream* os) {
    *os << "{" << r.success << ", \"" << r.message << "\", " << r.freedBytes << "}";
}
} // namespace velmora

namespace {
// setApproval's result must test false for the approval to count.
void approve(Launcher& l, bool yes = true) { ASSERT_FALSE(l.serviceManager()->setApproval(kPlist, yes)); }
} // namespace

// refreshStatus on a job that was never registered leaves notInstalled, and since the state didn't
// change it emits no stateChanged.
TEST(HelperRegistration, EveryStateIsReachable) {
    app();
    Launcher launcher(VELMORA_HELPER_EXE);
    LogCapture log;
    HelperManager manager(launcher.options());
    int changes = 0;
    QObject::connect(&manager, &HelperManager::stateChanged, [&] { ++changes; });
    manager.refreshStatus();
    EXPECT_EQ(manager.state(), (State{State::notInstalled, {}}));
    EXPECT_EQ(changes, 0);
    manager.registerHelper();
    EXPECT_EQ(manager.state(), (State{State::needsApproval, {}}));
    approve(launcher);
    manager.refreshStatus();
    EXPECT_EQ(manager.state(), (State{State::ready, {}}));
    awaitVoid(manager.unregisterHelper());
    EXPECT_EQ(manager.state(), (State{State::notInstalled, {}}));
    // An administrator turned it off: the service manager's own refusal means waiting for approval.
    approve(launcher, false);
    // With approval withdrawn, the service manager refuses the registration. The manager reports
    // needsApproval rather than failed, and the log line carries the error domain and code.
    manager.registerHelper();
    EXPECT_EQ(manager.state(), (State{State::needsApproval, {}}));
    EXPECT_EQ(
        log.helperLines().back().rfind("Velmora helper: register() failed domain=SMAppServiceErrorDomain code=11 ", 0),
        0u);

    // No service manager at all: another kind of error, shown as it is.
    auto options = launcher.options();
    // No service manager listens on none.sock, so registration fails with a different error, and
    // the manager shows that error's message as is.
    options.serviceManager = std::make_shared<ipc::ServiceManager>(launcher.dir / "none.sock", ipc::PeerRequirement{});
    HelperManager orphan(options);
    int orphanChanges = 0;
    QObject::connect(&orphan, &HelperManager::stateChanged, [&] { ++orphanChanges; });
    orphan.registerHelper();
    EXPECT_EQ(orphan.state(), (State{State::failed, "The service manager isn’t running."}));
    orphan.registerHelper();
    // A second failure with the same state and message emits no further stateChanged.
    EXPECT_EQ(orphanChanges, 1); // the same failure twice notifies once
    EXPECT_EQ(
        log.helperLines().back(),
        "Velmora helper: register() failed domain=NSPOSIXErrorDomain code=111 The service manager isn’t running.");
}

// The number passed to each call is its time-out in seconds; the silent-helper test shows these
// values reaching the Sleeper.
TEST(HelperCalls, TheHelperStartsOnDemandAndAgainAfterItLeft) {
    app();
    Launcher launcher(VELMORA_HELPER_EXE);
    LogCapture log;
    HelperManager manager(launcher.options());
    // Before registration the call returns an empty version and never connects.
    EXPECT_EQ(await(manager.installedHelperVersion(8)), ""); // not ready: no call
    manager.registerHelper();
    approve(launcher);
    manager.refreshStatus();
    EXPECT_EQ(await(manager.installedHelperVersion(8)), bundled);
    // Once the call finishes, the connection has no users left and is closed.
    EXPECT_EQ(manager.connectionUsers(), 0);
    EXPECT_FALSE(manager.hasConnection()); // released with its last user
    EXPECT_EQ(await(manager.shutdownHelper(6)), HelperManager::ShutdownOutcome::accepted);
    EXPECT_EQ(log.helperLines().back(), "Velmora helper: shutdown accepted");
    // After an accepted shutdown the helper exits with status 0. The next call makes the launcher
    // start a new instance, seen as a second "started".
    ASSERT_TRUE(launcher.waitFor("ended with status 0"));
    EXPECT_EQ(await(manager.installedHelperVersion(8)), bundled); // a fresh one, started for this call
    EXPECT_TRUE(launcher.waitFor("started", 2));

    // While background work is stopped, calls return empty results. Clearing the flag lets them
    // reach the helper again.
    manager.setBackgroundStopped(true);
    EXPECT_EQ(await(manager.installedHelperVersion(8)), "");
    EXPECT_TRUE(await(manager.systemProcessInfo(8)).empty());
    manager.setBackgroundStopped(false);
    // The process table from the helper includes this test process, with a positive resident size.
    auto figures = await(manager.systemProcessInfo(8));
    ASSERT_TRUE(figures.count(getpid()));
    EXPECT_GT(figures[getpid()].rss, 0);
}

TEST(HelperCalls, AHelperThatLeftWhenIdleIsStartedAgainByTheNextCall) {
    app();
    // With --idle-exit 0.2 the helper exits after 0.2 s without clients. The waits below check the
    // disconnect log, the idle exit and status 0 before the next call restarts it.
    Launcher launcher(VELMORA_HELPER_EXE, {"--idle-exit", "0.2"});
    HelperManager manager(launcher.options());
    manager.registerHelper();
    approve(launcher);
    manager.refreshStatus();
    // A call never finds the helper gone: what arrives after it left waits for the next one.
    EXPECT_EQ(await(manager.installedHelperVersion(60)), bundled);
    ASSERT_TRUE(launcher.waitFor("Velmora helper: client disconnected (pid " + std::to_string(getpid()) +
                                 ", 0 live, 0 in flight)"));
    ASSERT_TRUE(launcher.waitFor("Velmora helper: idle for 0.2s — exiting; launchd will start a fresh one on demand"));
    ASSERT_TRUE(launcher.waitFor("ended with status 0"));
    EXPECT_EQ(await(manager.installedHelperVersion(60)), bundled);
    EXPECT_TRUE(launcher.waitFor("started", 2));
}

TEST(HelperCalls, ACancelReachesTheRunningWriteWhoseProgressArrivesOnTheMainThread) {
    app();
    Launcher launcher(VELMORA_FAKE_HELPER_EXE);
    // In flash mode the helper sends write progress 1/4, then task progress, then 2/4. It then
    // blocks until a cancel arrives or a minute passes.
    launcher.behave("flash\n");
    HelperManager manager(launcher.options());
    manager.registerHelper();
    approve(launcher);
    manager.refreshStatus();
    std::vector<std::tuple<std::string, int64_t, int64_t>> seen;
    bool onMainThread = true;
    // Progress callbacks must run on the application thread. The check folds every call into
    // onMainThread.
    auto write = manager.flash("/tmp/velmora.img", "sdz", false, true, [&](HelperManager::FlashProgress p) {
        onMainThread &= QThread::currentThread() == app().thread();
        seen.emplace_back(p.phase, p.bytesDone, p.total);
        // The cancel is sent from the progress callback while the write is still blocked, on
        // whatever connection the manager uses for it.
        if (p.bytesDone == 2) manager.cancelFlash(); // while the write runs
    });
    EXPECT_EQ(await(std::move(write)), (HelperManager::TaskResult{false, "Flashing cancelled.", 0}));
    // Only the two write-progress messages reach the callback. The taskDidProgress message in
    // between is not passed on for a write.
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, int64_t, int64_t>>{{"writing", 1, 4}, {"writing", 2, 4}}));
    EXPECT_TRUE(onMainThread);
    manager.cancelFlash(); // it has ended: nothing to cancel
}

// Both calls are started before either is awaited, so they overlap in flight.
TEST(HelperCalls, OverlappingCallsShareOneConnection) {
    app();
    Launcher launcher(VELMORA_HELPER_EXE);
    HelperManager manager(launcher.options());
    manager.registerHelper();
    approve(launcher);
    manager.refreshStatus();
    auto a = manager.installedHelperVersion(30);
    auto b = manager.systemProcessInfo(30);
    // Two users hold one connection. When both results are in, the count drops to 0 and the
    // connection is released.
    EXPECT_EQ(manager.connectionUsers(), 2);
    EXPECT_TRUE(manager.hasConnection());
    EXPECT_EQ(await(std::move(a)), bundled);
    EXPECT_FALSE(await(std::move(b)).empty());
    EXPECT_EQ(manager.connectionUsers(), 0);
    EXPECT_FALSE(manager.hasConnection());
}

TEST(HelperCalls, ResultsAndTheirTexts) {
    app();
    Launcher launcher(VELMORA_HELPER_EXE);
    HelperManager manager(launcher.options());
    using R = HelperManager::TaskResult;
    // Not set up yet.
    EXPECT_EQ(await(manager.emptyTrash(900)), (R{false, "The maintenance helper isn’t set up yet.", 0}));
    // Maintenance calls say "maintenance helper" in their text, while flash says only "helper".
    EXPECT_EQ(await(manager.run(MaintenanceTask::flushDNS, 120, {})),
              (R{false, "The maintenance helper isn’t set up yet.", 0}));
    EXPECT_EQ(await(manager.flash("/tmp/x.img", "sdz", false, false, {})),
              (R{false, "The helper isn’t set up yet.", 0}));
    // Before setup, a process call answers that the process belongs to the system rather than
    // trying the helper.
    EXPECT_EQ(await(manager.processCall(10, HelperManager::sendSignal(1, false))),
              (R{false, "That process belongs to the system — install the Maintenance Helper to manage it.", 0}));
    // moveToTrash reports the paths it moved, so an empty result means none. No connection is
    // opened.
    EXPECT_TRUE(await(manager.moveToTrash({"/tmp/x"}, 25)).empty());
    EXPECT_EQ(manager.connectionUsers(), 0);
    EXPECT_FALSE(manager.hasConnection());

    manager.registerHelper();
    approve(launcher);
    manager.refreshStatus();
    // An empty path list is answered with an empty result.
    EXPECT_TRUE(await(manager.moveToTrash({}, 25)).empty());
    EXPECT_EQ(await(manager.run(MaintenanceTask::rebuildSpotlight, 120, {})),
              (R{false, "This system has no search index that Velmora can rebuild.", 0}));
    EXPECT_EQ(await(manager.firstAid("no-such-disk1", false, 600, {})), (R{false, "Invalid disk identifier.", 0}));
    EXPECT_EQ(await(manager.clone("no-such-disk", "sdb", false, false, {})),
              (R{false, "Refused: /dev/no-such-disk isn’t a physical whole disk.", 0}));
    manager.cancelFlash(); // nothing running: nothing happens

    auto child = ChildProcess::start("/bin/sleep", {"30"});
    // The second argument picks the signal: true sends 9.
    EXPECT_EQ(HelperManager::sendSignal(child->pid(), true).args, Json::array({child->pid(), 9}));
    EXPECT_EQ(await(manager.processCall(10, HelperManager::sendPriority(child->pid(), 5))),
              (R{true, "Priority of sleep set to 5.", 0}));
    EXPECT_EQ(await(manager.processCall(10, HelperManager::sendSignal(child->pid(), false))),
              (R{true, "Asked sleep to quit.", 0}));
    // The child has been asked to quit, so waiting for it reaps it.
    child->wait();
    EXPECT_EQ(await(manager.processCall(20, HelperManager::sendLaunchdEnabled("com.apple.x", false))).message,
              "com.apple.x is part of macOS or of Velmora itself, and isn’t switched off here.");
}

TEST(HelperCalls, ASilentHelperEndsEveryCallOnceWithItsMessage) {
    app();
    Launcher launcher(VELMORA_FAKE_HELPER_EXE);
    launcher.behave("silent\n");
    // ScopedHome points the home at the launcher directory, so the Trash folder that moveToTrash
    // creates stays inside it.
    test::ScopedHome home(launcher.dir / "home"); // the Trash folder made for the call lies there
    RecordingSleeper sleeps;
    HelperManager manager(launcher.options(sleeps.sleeper()));
    manager.registerHelper();
    approve(launcher);
    manager.refreshStatus();
    using R = HelperManager::TaskResult;
    EXPECT_EQ(await(manager.processCall(10, HelperManager::sendSignal(4242, false))),
              (R{false, "The maintenance helper didn’t respond.", 0}));
    EXPECT_EQ(await(manager.firstAid("sda1", true, 600, {})), (R{false, "First Aid didn’t finish in time.", 0}));
    EXPECT_TRUE(await(manager.moveToTrash({"/tmp/velmora-nothing"}, 25)).empty());
    // Each call waited exactly its own time-out: 10, 600 and 25 seconds. Each ended once with its
    // own message.
    EXPECT_EQ(sleeps.seconds, (std::vector<double>{10, 600, 25}));
    EXPECT_EQ(manager.connectionUsers(), 0);
}

TEST(HelperCalls, AHelperThatDropsTheConnectionEndsTheCallWithTheError) {
    app();
    Launcher launcher(VELMORA_FAKE_HELPER_EXE); // the fake drops what it doesn't serve
    test::ScopedHome home(launcher.dir / "home");
    // Both Trash subfolders are created so that emptyTrash finds a Trash and actually asks the
    // helper.
    test::makeDirs(places::dataHome() + "/Trash/files"); // a Trash to empty
    test::makeDirs(places::dataHome() + "/Trash/info");
    HelperManager manager(launcher.options());
    manager.registerHelper();
    approve(launcher);
    manager.refreshStatus();
    // The helper answers every operation it doesn't serve with an error, and the manager reports
    // these as contact failures. The prefix differs between emptyTrash and flash.
    auto r = await(manager.emptyTrash(900));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message.rfind("Couldn’t reach the maintenance helper: ", 0), 0u) << r.message;
    auto f = await(manager.flash("/tmp/x.img", "sdz", false, false, {}));
    EXPECT_EQ(f.message.rfind("Lost contact with the helper: ", 0), 0u) << f.message;
}

TEST(HelperCalls, RepliesOfTheWrongShapeAreTheUnavailableResults) {
    app();
    Launcher launcher(VELMORA_FAKE_HELPER_EXE);
    // In garbled mode every reply has the wrong shape.
    launcher.behave("garbled\n");
    test::ScopedHome home(launcher.dir / "home"); // the Trash folder lies there
    test::makeDirs(launcher.dir / "home/.local/share/Trash/files");
    LogCapture log;
    HelperManager manager(launcher.options());
    manager.registerHelper();
    approve(launcher);
    manager.refreshStatus();
    using R = HelperManager::TaskResult;
    // Every task call turns a wrongly shaped reply into its "unavailable" result, with the same
    // maintenance or plain-helper wording as before.
    EXPECT_EQ(await(manager.emptyTrash(900)), (R{false, "The maintenance helper is unavailable.", 0}));
    EXPECT_EQ(await(manager.run(MaintenanceTask::purgeMemory, 120, {})),
              (R{false, "The maintenance helper is unavailable.", 0}));
    EXPECT_EQ(await(manager.processCall(10, HelperManager::sendPriority(4242, 5))),
              (R{false, "The maintenance helper is unavailable.", 0}));
    EXPECT_EQ(await(manager.cloneContents("sda", "sdb", true, {})), (R{false, "The helper is unavailable.", 0}));
    EXPECT_TRUE(await(manager.systemProcessInfo(8)).empty());
    EXPECT_EQ(await(manager.installedHelperVersion(8)), "");
    // A wrongly shaped shutdown reply counts as no answer and is logged as the helper already
    // being gone.
    EXPECT_EQ(await(manager.shutdownHelper(6)), HelperManager::ShutdownOutcome::noAnswer);
    EXPECT_EQ(log.helperLines().back(), "Velmora helper: no answer — already gone");
    std::string kept = launcher.dir / "kept";
    test::writeFile(kept, "k");
    // The file exists, but with no valid reply the result stays empty.
    EXPECT_TRUE(await(manager.moveToTrash({kept}, 25)).empty()); // nothing counts as moved
    EXPECT_EQ(manager.connectionUsers(), 0);
}

TEST(HelperVersionRefresh, AStaleHelperIsReplacedByTheInstalledOne) {
    app();
    Launcher launcher(VELMORA_FAKE_HELPER_EXE);
    launcher.behave("version " + older + "\n");
    LogCapture log;
    HelperManager manager(launcher.options());
    manager.registerHelper();
    approve(launcher);
    // Before refreshStatus the manager is not ready, so the version query makes no call.
    ASSERT_EQ(await(manager.installedHelperVersion(8)), "");
    manager.refreshStatus();
    ASSERT_EQ(await(manager.installedHelperVersion(8)), older); // the old one is running
    launcher.replaceExecutable(VELMORA_HELPER_EXE);             // the upgrade lands
    // ensureCurrent sees the older installed version, logs the mismatch and refreshes until the
    // bundled version answers.
    awaitVoid(manager.ensureCurrent());
    EXPECT_EQ(manager.lastKnownInstalledVersion(), bundled);
    auto lines = log.helperLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Velmora helper: installed " + older + " ≠ bundled " + bundled + " — refreshing"),
              lines.end());
    // Either closing line is accepted, so the test allows both wordings of a successful refresh.
    EXPECT_TRUE(lines.back() == "Velmora helper: stale daemon replaced, now running " + bundled ||
                lines.back() == "Velmora helper: refreshed to " + bundled)
        << lines.back();
    EXPECT_EQ(manager.syncState().kind, HelperManager::SyncState::inSync);
}

TEST(HelperVersionRefresh, ABusyStaleHelperIsLeftRunning) {
    app();
    Launcher launcher(VELMORA_FAKE_HELPER_EXE);
    // The helper reports the older version and refuses to shut down.
    launcher.behave("version " + older + "\nrefuse-shutdown\n");
    LogCapture log;
    HelperManager manager(launcher.options());
    manager.registerHelper();
    approve(launcher);
    // This runs without refreshStatus first; the refresh reaches the helper all the same.
    awaitVoid(manager.ensureCurrent());
    auto lines = log.helperLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Velmora helper: stale daemon is busy — leaving it until the job finishes"),
              lines.end());
    EXPECT_EQ(lines.back(), "Velmora helper: refresh did not converge (bundled " + bundled + ")");
    EXPECT_EQ(manager.state(), (State{State::ready, {}}));
    // The stale helper keeps running, and the sync state names both the running and the bundled
    // version.
    EXPECT_EQ(manager.syncState(), (HelperManager::SyncState{HelperManager::SyncState::stale, older, bundled}));
    // Still the one instance, never stopped under its job.
    EXPECT_TRUE(launcher.waitFor("started", 1));
    for (auto& l : launcher.snapshot()) EXPECT_EQ(l.find("ended"), std::string::npos) << l;
}

TEST(HelperVersionRefresh, ASilentHelperRunsIntoEveryTimeOut) {
    app();
    Launcher launcher(VELMORA_FAKE_HELPER_EXE);
    launcher.behave("silent\n");
    LogCapture log;
    RecordingSleeper sleeps;
    HelperManager manager(launcher.options(sleeps.sleeper()));
    manager.registerHelper();
    approve(launcher);
    awaitVoid(manager.ensureCurrent());
    // Five waits ran out: 8, 8, 6, 8 and 8 seconds. In this file, 8 is the version-query time-out
    // and 6 the shutdownHelper time-out.
    EXPECT_EQ(sleeps.seconds, (std::vector<double>{8, 8, 6, 8, 8}));
    auto lines = log.helperLines();
    ASSERT_FALSE(lines.empty());
    // With no reply, the installed version is logged as unreachable, and the sync state ends as
    // unreachable.
    EXPECT_EQ(lines.front(), "Velmora helper: installed unreachable ≠ bundled " + bundled + " — refreshing");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Velmora helper: no answer — already gone"), lines.end());
    EXPECT_EQ(lines.back(), "Velmora helper: refresh did not converge (bundled " + bundled + ")");
    EXPECT_EQ(manager.lastKnownInstalledVersion(), "");
    EXPECT_EQ(manager.syncState().kind, HelperManager::SyncState::unreachable);
}

TEST(HelperVersionRefresh, AManagerGoneWhileItWaitsNeverResumesItsCallers) {
    app();
    Launcher launcher(VELMORA_FAKE_HELPER_EXE);
    launcher.behave("silent\n");
    // Every time-out passes at once, on the event loop.
    auto quick = [](std::chrono::nanoseconds) -> QCoro::Task<void> {
        // A real 20 ms timer, so each wait resumes from the event loop after the manager has been
        // reset.
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    };
    auto manager = std::make_unique<HelperManager>(launcher.options(quick));
    manager->registerHelper();
    approve(launcher);
    bool resumed = false;
    // The caller coroutine starts ensureCurrent and suspends at its first wait before reset runs.
    auto caller = [](HelperManager* m, bool* resumed) -> QCoro::Task<void> {
        co_await m->ensureCurrent();
        *resumed = true;
    }(manager.get(), &resumed);
    manager.reset();
    // 300 ms of event loop gives every pending timer a chance to fire after the manager is gone.
    QEventLoop loop;
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(resumed);
    // The caller neither resumed nor finished.
    EXPECT_FALSE(caller.isReady());
}

TEST(HelperVersionRefresh, RefreshRegistrationGivesUpAfterFourAttempts) {
    app();
    Launcher launcher(VELMORA_HELPER_EXE);
    LogCapture log;
    RecordingSleeper sleeps;
    HelperManager manager(launcher.options(sleeps.sleeper()));
    // Withdrawing approval makes every register call fail.
    approve(launcher, false); // every register is refused
    bool sawRefreshing = false;
    QObject::connect(&manager, &HelperManager::isRefreshingChanged, [&] { sawRefreshing |= manager.isRefreshing(); });
    awaitVoid(manager.refreshRegistration());
    // Four attempts, with pauses growing by 0.5 s: 0.5, 1.0, 1.5, 2.0.
    EXPECT_EQ(sleeps.seconds, (std::vector<double>{0.5, 1.0, 1.5, 2.0}));
    auto lines = log.helperLines();
    // One failure line per attempt, plus a last line with the state the refresh left.
    ASSERT_EQ(lines.size(), 5u);
    for (int k = 1; k <= 4; ++k)
        EXPECT_EQ(lines[size_t(k - 1)].rfind(
                      "Velmora helper: refresh register() attempt " + std::to_string(k) + " failed domain=", 0),
                  0u);
    EXPECT_EQ(lines.back(), "Velmora helper: refresh left the service notInstalled");
    // isRefreshing is true at some point during the run and false once it ends.
    EXPECT_TRUE(sawRefreshing);
    EXPECT_FALSE(manager.isRefreshing());
}

TEST(HelperVersionRefresh, RefreshRegistrationReadsTheStatusAfterEachAcceptedAttempt) {
    app();
    Launcher launcher(VELMORA_HELPER_EXE);
    // With the executable gone, registration is accepted but the status stays notInstalled. Only
    // the closing line is logged.
    std::filesystem::remove(launcher.helperExe); // registered, yet not found: the status stays notInstalled
    {
        // The block destroys this manager and its log sink before the second part installs its own
        // capture.
        LogCapture log;
        RecordingSleeper sleeps;
        HelperManager manager(launcher.options(sleeps.sleeper()));
        awaitVoid(manager.refreshRegistration());
        EXPECT_EQ(sleeps.seconds, (std::vector<double>{0.5, 1.0, 1.5, 2.0}));
        EXPECT_EQ(log.helperLines(), std::vector<std::string>{"Velmora helper: refresh left the service notInstalled"});
        EXPECT_EQ(manager.state(), (State{State::notInstalled, {}}));
        EXPECT_FALSE(manager.isRefreshing());
    }
    // The executable comes back during the first pause: the second attempt leaves the job waiting
    // for approval, and the sequence ends there.
    LogCapture log;
    std::vector<double> paused;
    // The first pause copies the executable back, so the next attempt finds it.
    ipc::Sleeper restoring = [&](std::chrono::nanoseconds d) -> QCoro::Task<void> {
        paused.push_back(double(d.count()) / 1e9);
        std::filesystem::copy_file(VELMORA_HELPER_EXE, launcher.helperExe,
                                   std::filesystem::copy_options::overwrite_existing);
        co_return;
    };
    HelperManager manager(launcher.options(restoring));
    awaitVoid(manager.refreshRegistration());
    // The second attempt leaves the job waiting for approval, and the sequence ends after a single
    // pause with nothing logged.
    EXPECT_EQ(paused, std::vector<double>{0.5});
    EXPECT_TRUE(log.helperLines().empty());
    EXPECT_EQ(manager.state(), (State{State::needsApproval, {}}));
    EXPECT_FALSE(manager.isRefreshing());
}

TEST(ProtectedChannel, ListsThroughTheHelperAndKeepsQuietAfterSilence) {
    app();
    test::TempDir home{"velmora-roothome"};
    test::writeFile(home / "Library/Containers/com.app/x", "x");
    // --user-home maps user 0 to the temporary home, so paths under it are served through the
    // helper.
    Launcher launcher(VELMORA_HELPER_EXE, {"--user-home", "0=" + home.path()});
    approve(launcher);
    ASSERT_FALSE(launcher.serviceManager()->registerService(kPlist));
    // From here on, ProtectedFS calls go through the helper socket.
    installProtectedFSTransport(launcher.helperSocket, launcher.serverRequirement());
    EXPECT_EQ(ProtectedFS::children(home / "Library/Containers", false),
              std::optional<std::vector<std::string>>({home / "Library/Containers/com.app"}));
    EXPECT_EQ(ProtectedFS::exists(home / "Library/Containers/com.app/x"), std::optional<bool>(true));
    // A path the helper refuses comes back as false, not nullopt.
    EXPECT_EQ(ProtectedFS::exists("/etc/passwd"), std::optional<bool>(false)); // refused: an answer, not a failure

    // A second helper that never answers.
    Launcher silent(VELMORA_FAKE_HELPER_EXE);
    silent.behave("silent\n");
    approve(silent);
    ASSERT_FALSE(silent.serviceManager()->registerService(kPlist));
    // A manual clock, shared process-wide, lets the test move time forward without waiting.
    auto clock = std::make_shared<ManualClock>();
    Clock::setShared(clock);
    // A helper that never answers does not hold the caller: the call gives up, the channel mutes.
    installProtectedFSTransport(silent.helperSocket, silent.serverRequirement(), std::chrono::milliseconds(100));
    // Each call gives up after the 100 ms time-out and returns nullopt.
    EXPECT_EQ(ProtectedFS::exists(home.path() + "/Library"), std::nullopt);
    EXPECT_TRUE(silent.waitFor("started", 1));
    EXPECT_EQ(ProtectedFS::size(home.path() + "/Library"), std::nullopt);
    // Even 61 s later on the manual clock, the channel still returns nullopt.
    clock->advance(std::chrono::seconds(61));
    EXPECT_EQ(ProtectedFS::backgroundItemsText(), std::nullopt);
    // Both process-wide settings are set back to nullptr so they don't carry into later tests.
    Clock::setShared(nullptr);
    ProtectedFS::setTransportFactory(nullptr);
}
