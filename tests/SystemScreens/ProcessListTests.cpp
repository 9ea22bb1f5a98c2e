// The process list: its order, filter and rows over fixtures; sampling, actions and the hang
// flags on this machine's real processes; the list as the user meets it in QML; and another user's
// process through the real helper, for an ordinary user and for an administrator.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "Velmora/App/MainWindowHost.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/SystemScreens/ProcessListModel.h"
#include "platform/Clock.h"
#include "tests/System/ProcessTestSupport.h"
#include "tests/support/HelperLauncher.h"
#include "tests/support/QuickInput.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestUsers.h"
#include "tests/support/ViewFault.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// Runs the event loop for a fixed `ms` whatever happens, so timers and queued events get their
// turn; the tests use it where they must show that nothing happens within a span, such as no
// reload within 300 ms.
void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs the event loop until `done` holds or 30 s pass.
template <class F>
bool waitUntil(F done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Answers a fresh `done()` rather than whether time ran out, so a condition that first holds
    // on the last pass still counts as met.
    return done();
}

// Builds a fixture row; `uid` defaults to the caller's own, so a row is this user's process unless
// another uid is passed, and a `nullopt` memory or cpu models a figure that could not be read.
RunningProcess row(int32_t pid, const char* name, std::optional<int64_t> memory, std::optional<double> cpu,
                   uint32_t uid = getuid(), std::string path = {}) {
    RunningProcess p;
    p.id = pid;
    p.name = name;
    p.memory = memory;
    p.cpu = cpu;
    p.uid = uid;
    p.path = std::move(path);
    return p;
}

// Keeps the ids in list order, so comparing against an expected vector checks the order as well as
// the members.
std::vector<int> pids(const std::vector<RunningProcess>& list) {
    std::vector<int> out;
    for (auto& p : list) out.push_back(p.id);
    return out;
}

// Looks the row up by its PidRole rather than by index, because the row order changes with the
// sort; an absent pid yields "<missing>", so the expectation fails with a readable value, and
// boolean roles come back as "true" or "false".
QString roleText(ProcessListModel& m, int32_t pid, int role) {
    auto& rows = m.rows();
    for (int i = 0; i < rows.rowCount(); ++i)
        if (rows.data(rows.index(i), ProcessListModel::PidRole).toInt() == pid)
            return rows.data(rows.index(i), role).toString();
    return QStringLiteral("<missing>");
}

// Answers the signal that ended the child, or 0 when it exited on its own, was still running after
// 60 s, or could not be waited on; so comparing with SIGTERM or SIGKILL tells a quit from a force
// quit.
int endedBy(ChildProcess& child) {
    auto st = child.wait(std::chrono::seconds(60));
    return st && WIFSIGNALED(*st) ? WTERMSIG(*st) : 0;
}

// Global because a Qt message handler is a plain function with no captured state; only messages
// that `isViewFault` accepts are kept.
QStringList qmlWarnings;
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (test::isViewFault(type, text)) qmlWarnings << text;
}

// `dir` is declared first so it exists before `home` points the home at it, and it outlives `home`
// when both are destroyed in reverse order.
struct Home {
    test::TempDir dir{"velmora-home"};
    test::ScopedHome home{dir.path()};
};

} // namespace

TEST(ProcessList, OrdersFiltersAndWritesItsRows) {
    ProcessListModel m;
    // Offsetting the caller's uid gives an owner that is surely not this user, so row 14 is hidden
    // until the System switch is on.
    const uint32_t other = getuid() + 4242;
    m.setProcesses({row(10, "beta", 300, 2.0), row(11, "Alpha", std::nullopt, std::nullopt),
                    row(12, "gamma", 900, 0.05, getuid(), "/opt/Tool.app/Contents/MacOS/gamma"),
                    row(13, "delta", 300, 75.0), row(14, "daemon", 5000, 1.0, other, "/usr/sbin/daemon"),
                    row(15, "zeta", std::nullopt, 0.1)});
    // The sampled count covers all six rows, including row 14, which is hidden by default.
    EXPECT_EQ(m.sampledCount(), 6);
    struct Case {
        const char* what;
        QString sort, search;
        bool system;
        std::vector<int> expected;
    };
    // Memory, traced: 12 (900) leads; 10 and 13 tie at 300 and keep their sampled order; 11 and
    // 15, with no figure, follow in sampled order; 14 (5000) is absent because another user owns
    // it. "ETA" matches beta and zeta but not delta.
    for (auto& c : std::vector<Case>{
             {"memory: largest first, equal ones in sampled order, none last",
              "memory",
              "",
              false,
              {12, 10, 13, 11, 15}},
             {"cpu: busiest first, none last", "cpu", "", false, {13, 10, 15, 12, 11}},
             {"name: ignoring case", "name", "", false, {11, 10, 13, 12, 15}},
             {"the System switch adds other users' processes", "memory", "", true, {14, 12, 10, 13, 11, 15}},
             {"a filter in capitals matches lower case", "memory", "ETA", false, {10, 15}},
             {"only names are matched, not paths", "memory", "sbin", true, {}},
             {"no match leaves an empty list", "name", "nothing", false, {}},
         }) {
        // Every case sets all three inputs, so no case depends on the one before; the last case
        // leaves the sort on "name".
        m.setSort(c.sort);
        m.setSearch(c.search);
        m.setShowingSystem(c.system);
        EXPECT_EQ(pids(m.visibleProcesses()), c.expected) << c.what;
        EXPECT_EQ(m.rows().rowCount(), int(c.expected.size())) << c.what;
        EXPECT_EQ(m.visibleCount(), int(c.expected.size())) << c.what;
        EXPECT_EQ(m.sampledCount(), 6) << c.what; // the count's second number is every sampled process
    }
    // The last case left the sort on "name", so the rejected field keeps it there.
    m.setSort("size"); // not a field: nothing changes
    EXPECT_EQ(m.sort(), "name");

    m.setSearch("");
    m.setShowingSystem(true);
    using R = ProcessListModel::Role;
    // 0.05 is shown as "0%", while 0.1 keeps its decimal and 75 shows as "75.0%".
    EXPECT_EQ(roleText(m, 12, R::CpuTextRole), "0%");
    EXPECT_EQ(roleText(m, 15, R::CpuTextRole), "0.1%");
    EXPECT_EQ(roleText(m, 13, R::CpuTextRole), "75.0%");
    // The high flag is set at 75% and clear at 2%, so its threshold lies between the two.
    EXPECT_EQ(roleText(m, 13, R::CpuHighRole), "true");
    EXPECT_EQ(roleText(m, 10, R::CpuHighRole), "false");
    // A missing figure shows an em dash rather than zero, for cpu and for memory alike.
    EXPECT_EQ(roleText(m, 11, R::CpuTextRole), "—");
    EXPECT_EQ(roleText(m, 11, R::MemoryTextRole), "—");
    EXPECT_EQ(roleText(m, 12, R::MemoryTextRole), "900 bytes");
    // The detail line is the pid, plus the executable's directory when a path is known.
    EXPECT_EQ(roleText(m, 14, R::DetailRole), "pid 14 · /usr/sbin");
    EXPECT_EQ(roleText(m, 11, R::DetailRole), "pid 11");
    // The icon path is the enclosing ".app" directory, cut from the executable path.
    EXPECT_EQ(roleText(m, 12, R::IconPathRole), "/opt/Tool.app");
    EXPECT_EQ(roleText(m, 12, R::ShowsAppIconRole), "false"); // inside a bundle, but no window
}

TEST(ProcessList, SamplesThisMachineEveryRefresh) {
    test::TempDir dir{"velmora-procs"};
    // A copy under its own name makes the process findable by name among this machine's real
    // processes.
    auto child = test::startReady(test::copyAs(VELMORA_SPINNER_EXE, dir.path(), "velmora-sampled"), {"1", "sleep"});
    ASSERT_TRUE(child);
    ProcessListModel m;
    m.setDisplay("");
    EXPECT_FALSE(m.loaded());
    // `waitFor` runs the event loop until the reload coroutine finishes, so the list is loaded
    // when it returns.
    QCoro::waitFor(m.reloadProcesses());
    ASSERT_TRUE(m.loaded());
    // An upper-case filter over the lower-case name shows the match ignores case.
    m.setSearch("VELMORA-SAMPLED");
    ASSERT_EQ(pids(m.visibleProcesses()), std::vector<int>{child->pid()});
    EXPECT_EQ(roleText(m, child->pid(), ProcessListModel::CpuTextRole), "0%"); // first sample
    m.setSearch("");
    // No sort was set, so this is the default order: memory, descending; a row with no figure is
    // compared as -1 and must come last.
    auto byMemory = m.visibleProcesses();
    ASSERT_GT(byMemory.size(), 1u);
    for (size_t i = 1; i < byMemory.size(); ++i)
        EXPECT_GE(byMemory[i - 1].memory.value_or(-1), byMemory[i].memory.value_or(-1));

    // The timer refreshes while the list is shown, and only then.
    m.setRefreshInterval(50ms);
    int reloads = 0;
    m.onReloaded = [&] { ++reloads; };
    m.setActive(true);
    EXPECT_TRUE(waitUntil([&] { return reloads >= 3; }));
    m.setActive(false);
    // A sample already taken still lands; none starts after it.
    EXPECT_TRUE(waitUntil([&] { return !m.reloading(); }));
    int stopped = reloads;
    // 300 ms spans six intervals, so a timer still running would surely have added reloads.
    settle(300);
    EXPECT_EQ(reloads, stopped);
}

TEST(ProcessList, PostsNoticesLogsQuitsAndNeverPriorityChanges) {
    Home home;
    AuditLog audit;
    ProcessListModel m;
    m.setAudit(&audit);
    m.setDisplay("");
    // Timeline: the priority notice at 0 ms, the quit notice at about 700 ms; at 1600 ms the first
    // notice's 1500 ms have passed, but only about 900 of the second's.
    m.setNoticeDuration(1500ms);
    test::TempDir dir{"velmora-procs"};
    auto child = test::startReady(test::copyAs(VELMORA_SPINNER_EXE, dir.path(), "velmora-acted"), {"3", "sleep"});
    ASSERT_TRUE(child);
    QCoro::waitFor(m.reloadProcesses());

    m.changePriority(child->pid(), "low");
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    EXPECT_EQ(m.notice(), "velmora-acted priority set to Low.");
    // A priority change posts a notice but writes no audit entry; only ending a process is logged.
    EXPECT_EQ(audit.count(), 0);
    settle(700);
    // Kept from before the quit, so it can later put the ended pid back into the list.
    const auto listed = m.processes();
    m.endProcess(child->pid(), false); // a second notice within the first one's time replaces it
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    EXPECT_EQ(m.notice(), "Asked velmora-acted to quit.");
    // A plain quit ends the child with SIGTERM.
    EXPECT_EQ(endedBy(*child), SIGTERM);
    ASSERT_EQ(audit.count(), 1);
    const AuditEntry& e = audit.entries().front();
    EXPECT_EQ(e.path, "velmora-acted (pid " + std::to_string(child->pid()) + ")");
    EXPECT_EQ(e.outcome, "Quit");
    EXPECT_EQ(e.feature, "Memory");
    // An action entry carries no size and no trash path.
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(e.subjectKind, AuditEntry::Subject::action);
    EXPECT_FALSE(e.trashPath);
    while (sinceFirst.elapsed() < 1600) settle(20);
    if (sinceSecond.elapsed() < 1500) { // past the first notice's time, within the second's: it stays
        EXPECT_EQ(m.notice(), "Asked velmora-acted to quit.");
    }
    EXPECT_TRUE(waitUntil([&] { return m.notice().isEmpty(); }));

    // Gone since the list was sampled: still a force quit, logged.
    m.setProcesses(listed);
    m.endProcess(child->pid(), true);
    EXPECT_EQ(m.notice(), "Force quit velmora-acted.");
    EXPECT_EQ(audit.entries().front().outcome, "Force quit");

    // The force-quit question names the process; Cancel ends it without acting.
    auto other = test::startReady(test::copyAs(VELMORA_SPINNER_EXE, dir.path(), "velmora-asked"), {"1", "sleep"});
    ASSERT_TRUE(other);
    QCoro::waitFor(m.reloadProcesses());
    // Asking only opens the question; Cancel closes it and leaves the process running, while
    // Confirm sends SIGKILL.
    m.askForceQuit(other->pid());
    EXPECT_TRUE(m.confirmingKill());
    EXPECT_EQ(m.confirmKillTitle(), "Force quit “velmora-asked”?");
    m.cancelForceQuit();
    EXPECT_FALSE(m.confirmingKill());
    EXPECT_TRUE(other->running());
    m.askForceQuit(other->pid());
    m.confirmForceQuit();
    EXPECT_FALSE(m.confirmingKill());
    EXPECT_EQ(endedBy(*other), SIGKILL);
}

// A program whose window stops answering pings is flagged at the third probe in a row without an
// answer; the banner names it and offers the force quit; when it is gone its count goes too.
TEST(ProcessList, FlagsAProgramAfterThreeUnansweredPings) {
    test::VirtualDisplay display;
    // Window pings need an X display; without one the test is skipped rather than failed.
    if (display.name().empty()) GTEST_SKIP() << "no X server here";
    test::TempDir dir{"velmora-procs"};
    SpawnOptions onDisplay;
    onDisplay.environment = {{"DISPLAY", display.name()}};
    // The test relies on SIGUSR1 switching the "silent" copy's window between answering and not;
    // the "answer" copy is the control.
    auto hung = test::startReady(test::copyAs(VELMORA_X11_APP_EXE, dir.path(), "velmora-hung"), {"silent"}, onDisplay);
    auto fine = test::startReady(test::copyAs(VELMORA_X11_APP_EXE, dir.path(), "velmora-fine"), {"answer"}, onDisplay);
    ASSERT_TRUE(hung && fine);
    ProcessListModel m;
    m.setDisplay(display.name());
    // Reads the flag from the full list, not the visible rows; a pid that is not listed also gives
    // an empty optional.
    auto responding = [&](pid_t pid) {
        for (auto& p : m.processes())
            if (p.id == pid) return p.isResponding;
        return std::optional<bool>{};
    };
    // Two probes without an answer, then one answered: the count starts again.
    for (int probe = 1; probe <= 2; ++probe) QCoro::waitFor(m.reloadProcesses());
    // Each reload is one probe, and the strike count holds consecutive unanswered probes.
    EXPECT_EQ(m.hangStrikes().at(hung->pid()), 2);
    hung->signal(SIGUSR1);
    QCoro::waitFor(m.reloadProcesses());
    // One answered probe resets the count to zero and marks the program responding.
    EXPECT_EQ(m.hangStrikes().at(hung->pid()), 0);
    EXPECT_EQ(responding(hung->pid()), true);
    hung->signal(SIGUSR1);
    for (int probe = 1; probe <= 3; ++probe) {
        QCoro::waitFor(m.reloadProcesses());
        EXPECT_EQ(m.hangStrikes().at(hung->pid()), probe);
        EXPECT_EQ(m.hangStrikes().at(fine->pid()), 0);
        // Probes 1 and 2 still read as responding; the flag turns false only at the third strike.
        EXPECT_EQ(responding(hung->pid()), probe < 3) << probe;
        EXPECT_EQ(responding(fine->pid()), true);
        EXPECT_EQ(responding(getpid()), std::nullopt); // no window: never probed
    }
    EXPECT_EQ(m.bannerText(), "velmora-hung isn’t responding.");
    EXPECT_EQ(m.bannerPid(), hung->pid());
    m.setShowingSystem(true);
    EXPECT_EQ(roleText(m, hung->pid(), ProcessListModel::NotRespondingRole), "true");
    // The hung program has a window, so its row shows an app icon.
    EXPECT_EQ(roleText(m, hung->pid(), ProcessListModel::ShowsAppIconRole), "true");

    m.askForceQuit(m.bannerPid());
    m.confirmForceQuit();
    EXPECT_EQ(endedBy(*hung), SIGKILL);
    // After the kill, a reload drops the pid's strike entry and clears the banner.
    QCoro::waitFor(m.reloadProcesses());
    EXPECT_FALSE(m.hangStrikes().count(hung->pid()));
    EXPECT_EQ(m.bannerText(), "");
}

// The list as the user meets it: the placeholder, a filter typed in, the row's force-quit button,
// the question and its answer, the quit button, a column header.
TEST(ProcessListView, EndsAProcessFromItsRowAfterTheQuestion) {
    Home home;
    qmlWarnings.clear();
    // View faults are collected for the whole test, and the previous handler is restored before
    // they are checked.
    auto previousHandler = qInstallMessageHandler(collectWarnings);
    test::TempDir dir{"velmora-procs"};
    // Names of this process's own, so programs of another run beside this one never match the filter.
    const std::string tag = "vr" + std::to_string(getpid() % 100000);
    const QString one = QString::fromStdString(tag + "-one"), two = QString::fromStdString(tag + "-two");
    auto first = test::startReady(test::copyAs(VELMORA_SPINNER_EXE, dir.path(), one.toStdString()), {"1", "sleep"});
    auto second = test::startReady(test::copyAs(VELMORA_SPINNER_EXE, dir.path(), two.toStdString()), {"1", "sleep"});
    ASSERT_TRUE(first && second);

    QQmlEngine engine;
    setUpEngine(engine);
    QQmlComponent component(&engine);
    // An inline host sized to match the window created later; any QML error leaves `item` null,
    // and `errorString` explains why.
    component.setData(R"(
import QtQuick
import Velmora.SystemScreens
Rectangle {
    width: 760
    height: 420
    color: "black"
    ProcessListView { objectName: "view"; anchors.fill: parent; anchors.margins: 20 }
}
)",
                      QUrl(QStringLiteral("qrc:/tests/ProcessListHost.qml")));
    std::unique_ptr<QObject> root(component.create());
    auto* item = qobject_cast<QQuickItem*>(root.get());
    ASSERT_TRUE(item) << component.errorString().toStdString();
    auto* model = item->findChild<ProcessListModel*>("processListModel");
    ASSERT_TRUE(model);
    AuditLog audit;
    model->setAudit(&audit);
    model->setDisplay("");
    // Depth-first and visible items only, optionally within one subtree, so a hidden item of the
    // same name is never clicked.
    auto find = [&](const QString& name, QQuickItem* under = nullptr) -> QQuickItem* {
        std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* i) -> QQuickItem* {
            if (i->objectName() == name && i->isVisible()) return i;
            for (auto* c : i->childItems())
                if (auto* f = walk(c)) return f;
            return nullptr;
        };
        return walk(under ? under : item);
    };
    auto placeholder = find("processPlaceholder");
    ASSERT_TRUE(placeholder);
    // Checked before the item has a window; once the model has loaded, the placeholder is gone.
    EXPECT_EQ(placeholder->property("text").toString(), "Reading the process table…");

    QQuickWindow window;
    window.resize(760, 420);
    item->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(waitUntil([&] { return model->loaded(); }));
    EXPECT_FALSE(find("processPlaceholder"));
    auto click = [&](QQuickItem* target) {
        ASSERT_TRUE(target);
        test::clickItem(&window, target);
    };

    click(find("processFilter"));
    // Keys go through the window one at a time, as typed into the focused filter; `settle` lets
    // the text reach the model.
    for (char c : QString::fromStdString(tag).toUpper().toStdString()) QTest::keyClick(&window, c);
    settle(50);
    EXPECT_EQ(model->search(), QString::fromStdString(tag).toUpper());
    // The tag makes the two spinners the only matches.
    ASSERT_EQ(model->visibleCount(), 2);
    EXPECT_EQ(find("processCount")->property("text").toString(), QStringLiteral("2 of %1").arg(model->sampledCount()));
    // Matches by the row's `name` property, so the row of a given process is found whatever the
    // sort.
    auto rowOf = [&](const QString& name) -> QQuickItem* {
        std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* i) -> QQuickItem* {
            if (i->objectName() == "processRow" && i->property("name").toString() == name) return i;
            for (auto* c : i->childItems())
                if (auto* f = walk(c)) return f;
            return nullptr;
        };
        return walk(item);
    };
    click(find("sort_name"));
    EXPECT_EQ(model->sort(), "name");

    // Force quit asks first.
    auto* row = rowOf(one);
    ASSERT_TRUE(row);
    // Searched within that row only, so the other row's button is never hit.
    click(find("forceQuitProcess", row));
    auto* dialog = root->findChild<QObject*>("forceQuitDialog");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    // The dialog's content is reached through its `contentItem`, not through the view's item tree.
    auto* content = dialog->property("contentItem").value<QQuickItem*>();
    EXPECT_EQ(find("forceQuitTitle", content)->property("text").toString(), QString("Force quit “%1”?").arg(one));
    EXPECT_TRUE(first->running());
    click(find("forceQuitConfirm", content));
    EXPECT_EQ(endedBy(*first), SIGKILL);
    EXPECT_EQ(find("processNotice")->property("text").toString(), QString("Force quit %1.").arg(one));
    ASSERT_EQ(audit.count(), 1);
    EXPECT_EQ(audit.entries().front().outcome, "Force quit");
    // Waits until the ended process has left the list and the dialog has closed, so the quit below
    // starts from a settled view.
    ASSERT_TRUE(waitUntil([&] { return model->visibleCount() == 1 && !dialog->property("visible").toBool(); }));

    // Quit acts at once.
    click(find("quitProcess", rowOf(two)));
    EXPECT_EQ(endedBy(*second), SIGTERM);
    EXPECT_EQ(find("processNotice")->property("text").toString(), QString("Asked %1 to quit.").arg(two));
    ASSERT_TRUE(waitUntil([&] { return model->visibleCount() == 0; }));
    EXPECT_TRUE(find("sort_name")); // the column header stays over an empty list
    // The window was declared after `root` and is destroyed first; detaching the item means the
    // window no longer holds it as a child.
    item->setParentItem(nullptr);
    qInstallMessageHandler(previousHandler);
    EXPECT_TRUE(qmlWarnings.isEmpty()) << qmlWarnings.join("\n").toStdString();
}

// The helper's figures are asked for at the first refresh with a ready helper, then not again
// until a refresh more than 10 s later.
TEST(ProcessListHelper, AsksTheHelperForFiguresAtMostEveryTenSeconds) {
    // A manual clock makes the 10 s spacing testable without waiting; it is cleared at the end.
    auto clock = std::make_shared<ManualClock>();
    Clock::setShared(clock);
    test::TempDir dir{"velmora-procs"};
    test::HelperLauncher launcher(VELMORA_LAUNCHER_EXE, VELMORA_HELPER_EXE);
    HelperManager helper({launcher.serviceManager(), launcher.helperSocket, launcher.serverRequirement(), {}});
    ProcessListModel m;
    m.setHelper(&helper);
    m.setDisplay("");
    QCoro::waitFor(m.reloadProcesses());
    // The helper is not yet registered, so the model asks it for nothing.
    EXPECT_TRUE(m.systemInfo().empty()); // not installed: nothing asked

    // Register, approve, then refresh the status: only then does the manager report ready.
    helper.registerHelper();
    ASSERT_TRUE(launcher.approve());
    helper.refreshStatus();
    ASSERT_TRUE(helper.isHelperReady());
    QCoro::waitFor(m.reloadProcesses());
    ASSERT_TRUE(m.systemInfo().count(getpid()));
    // A positive resident size for this very process shows the figures came from the helper.
    EXPECT_GT(m.systemInfo().at(getpid()).rss, 0);

    // Started after the helper answered, so it shows up in the figures only when the helper is
    // asked again.
    auto later = test::startReady(VELMORA_SPINNER_EXE, {"1", "sleep"});
    ASSERT_TRUE(later);
    // 3 + 3 + 3 + 1 = 10 s since the answer, which is not more than 10, so no new request is made.
    for (int seconds : {3, 3, 3, 1}) { // 10 s after the answer: still not more than 10
        clock->advance(std::chrono::seconds(seconds));
        QCoro::waitFor(m.reloadProcesses());
        EXPECT_FALSE(m.systemInfo().count(later->pid())) << "asked again too early";
    }
    // 100 ms more makes 10.1 s, past the limit, so this refresh asks again.
    clock->advance(std::chrono::milliseconds(100));
    QCoro::waitFor(m.reloadProcesses());
    EXPECT_TRUE(m.systemInfo().count(later->pid()));
    Clock::setShared(nullptr);
}

namespace {
// The process list of `uid`, run as that user, ending `pid`: its output lines.
std::vector<std::string> actAs(test::HelperLauncher& launcher, uid_t uid, gid_t gid, pid_t pid,
                               const std::string& action, const std::string& home) {
    // The tool runs as `uid`/`gid` with its own home and no real screen; lines are read until none
    // arrives within 60 s, and a tool that fails to start yields no lines.
    SpawnOptions as;
    as.uid = uid;
    as.gid = gid;
    as.environment = {{"VELMORA_HOME", home}, {"QT_QPA_PLATFORM", "offscreen"}};
    auto tool = ChildProcess::start(VELMORA_PROCESS_ACTION_EXE,
                                    {launcher.control, launcher.helperSocket, VELMORA_LAUNCHER_EXE, launcher.helperExe,
                                     std::to_string(pid), action},
                                    as);
    std::vector<std::string> lines;
    if (!tool) return lines;
    while (auto line = test::readLine(*tool, 60s)) lines.push_back(*line);
    tool->wait(60s);
    return lines;
}
} // namespace

TEST(ProcessListHelper, AnotherUsersProcessIsRefusedForAnOrdinaryUserAndEndedForAnAdministrator) {
    auto admin = test::ensureUser("velmora-admin", {"sudo"});
    ASSERT_TRUE(admin);
    test::TempDir dir{"velmora-procs"};
    // The process-action tool is passed to the launcher alongside the helper.
    test::HelperLauncher launcher(VELMORA_LAUNCHER_EXE, VELMORA_HELPER_EXE, {}, {VELMORA_PROCESS_ACTION_EXE});
    // Started under this test's own uid, which the cases below treat as root's.
    auto roots = test::startReady(test::copyAs(VELMORA_SPINNER_EXE, dir.path(), "velmora-roots"), {"1", "sleep"});
    ASSERT_TRUE(roots);
    const std::string pidText = std::to_string(roots->pid());
    auto homeFor = [&](uid_t uid) {
        std::string home = dir / ("home-" + std::to_string(uid));
        test::makeDirs(home);
        // The group is given as the uid's number; nobody's home is chowned again below, with
        // nobody's real gid.
        EXPECT_EQ(chown(home.c_str(), uid, gid_t(uid)), 0);
        return home;
    };
    const std::string nobodyHome = homeFor(test::nobodyUid()), adminHome = homeFor(*admin);
    EXPECT_EQ(chown(nobodyHome.c_str(), test::nobodyUid(), test::nobodyGid()), 0);

    SpawnOptions asNobody;
    asNobody.uid = test::nobodyUid();
    asNobody.gid = test::nobodyGid();
    // The process that belongs to nobody, for the case where an ordinary user acts on their own
    // process.
    auto nobodys =
        test::startReady(test::copyAs(VELMORA_SPINNER_EXE, dir.path(), "velmora-own"), {"1", "sleep"}, asNobody);
    ASSERT_TRUE(nobodys);

    // No helper installed: the kernel refuses and there is nothing to fall back on.
    EXPECT_EQ(actAs(launcher, test::nobodyUid(), test::nobodyGid(), roots->pid(), "quit", nobodyHome),
              (std::vector<std::string>{
                  "helper: notInstalled",
                  "notice: That process belongs to the system — install the Maintenance Helper to manage it.",
                  "logged: nothing"}));

    // `registerService` answers an empty result on success, so `ASSERT_FALSE` means it was
    // registered.
    ASSERT_FALSE(launcher.serviceManager()->registerService(test::HelperLauncher::kPlist));
    ASSERT_TRUE(launcher.approve());
    struct Case {
        const char* what;
        bool administrator;
        pid_t pid;
        const char* action;
        std::vector<std::string> expected;
    };
    // Expected output: the helper state, the notice, then the log line, which by default reports
    // that nothing was logged.
    auto lines = [](std::string notice, std::vector<std::string> rest = {"logged: nothing"}) {
        std::vector<std::string> out = {"helper: ready", "notice: " + notice};
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    // Only the last case ends the process, so every earlier case acts on a live one.
    for (auto& c : std::vector<Case>{
             {"a user quits root's", false, roots->pid(), "quit",
              lines("Only an administrator can quit another user’s process.")},
             {"a user force quits root's", false, roots->pid(), "kill",
              lines("Only an administrator can quit another user’s process.")},
             {"a user lowers root's", false, roots->pid(), "low",
              lines("Only an administrator can change the priority of another user’s process.")},
             {"a user raises its own above normal", false, nobodys->pid(), "high",
              lines("Only an administrator can set a priority below 0.")},
             {"an administrator raises root's", true, roots->pid(), "high",
              lines("velmora-roots priority set to High.")},
             {"an administrator force quits root's", true, roots->pid(), "kill",
              lines("Force quit velmora-roots.",
                    {"logged: Force quit (helper)", "path: velmora-roots (pid " + pidText + ")"})},
         }) {
        if (c.administrator)
            EXPECT_EQ(actAs(launcher, *admin, gid_t(*admin), c.pid, c.action, adminHome), c.expected) << c.what;
        else
            EXPECT_EQ(actAs(launcher, test::nobodyUid(), test::nobodyGid(), c.pid, c.action, nobodyHome), c.expected)
                << c.what;
        // After the administrator's raise, the process's nice value is read back from a fresh
        // snapshot, so the change is seen in the system itself.
        if (c.administrator && std::string(c.action) == "high") {
            auto snap = ProcessMonitor::snapshot({}, 0, {});
            auto it = std::find_if(snap.processes.begin(), snap.processes.end(),
                                   [&](auto& p) { return p.id == roots->pid(); });
            ASSERT_NE(it, snap.processes.end());
            EXPECT_EQ(it->nice, -10);
        }
    }
    // The administrator's force quit, the last case, ended it with SIGKILL.
    EXPECT_EQ(endedBy(*roots), SIGKILL);
}
