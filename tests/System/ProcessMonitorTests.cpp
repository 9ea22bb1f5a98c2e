#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "Velmora/System/ProcessMonitor.h"
#include "platform/Clock.h"
#include "tests/System/ProcessTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using ProcessMonitor::ActionResult;
using ProcessMonitor::ProcessCPUSample;

namespace {

// Seconds of the shared clock's uptime as a double; the sample-recording case below expects each
// snapshot's sample time to equal the value passed here.
double now() { return std::chrono::duration<double>(Clock::shared().uptime()).count(); }

// Returns a pointer into `list`, so it stays valid only while that vector lives; nullptr when no
// row has the pid.
const RunningProcess* find(const std::vector<RunningProcess>& list, int32_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& p) { return p.id == pid; });
    return it == list.end() ? nullptr : &*it;
}

// Takes a fresh snapshot with no earlier samples and returns a copy of the row, so it outlives the
// snapshot; when the pid is missing it records a non-fatal failure and returns a default row so
// the test carries on.
RunningProcess listed(pid_t pid) {
    auto snap = ProcessMonitor::snapshot({}, now(), {});
    auto* p = find(snap.processes, pid);
    EXPECT_TRUE(p) << pid;
    return p ? *p : RunningProcess{};
}

// One nice value per thread, read from the kernel rather than through ProcessMonitor, so the
// priority tests check the real outcome.
std::vector<int> threadNices(pid_t pid) {
    std::vector<int> out;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task.c_str());
    // A process that is already gone leaves `d` null, which yields an empty vector.
    while (dirent* e = d ? readdir(d) : nullptr) {
        // Skips the "." and ".." entries.
        if (e->d_name[0] == '.') continue;
        std::ifstream f(task + "/" + e->d_name + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        // The command field may itself hold spaces and ')', so parsing starts two characters past
        // the last ')', where field 3 (the state) begins.
        std::istringstream rest(s.substr(s.rfind(')') + 2));
        std::string field;
        // Seventeen reads cover fields 3 through 19, so `field` ends holding field 19, the nice
        // value.
        for (int i = 3; i <= 19; ++i) rest >> field;
        out.push_back(std::stoi(field));
    }
    if (d) closedir(d);
    return out;
}

// Waits up to 60 s; gives the terminating signal, or 0 when the child exited normally or wait
// yielded no status.
int endedBy(ChildProcess& child) {
    auto st = child.wait(std::chrono::seconds(60));
    return st && WIFSIGNALED(*st) ? WTERMSIG(*st) : 0;
}

} // namespace

// The copy gives the child a name and path of its own, so both can be checked exactly.
TEST(ProcessSnapshot, ListsThisMachinesProcessesWithTheirFigures) {
    test::TempDir dir{"velmora-procs"};
    auto exe = test::copyAs(VELMORA_SPINNER_EXE, dir.path(), "velmora-listed");
    auto child = test::startReady(exe, {"3", "sleep"});
    ASSERT_TRUE(child);
    auto snap = ProcessMonitor::snapshot({}, now(), {});
    auto* p = find(snap.processes, child->pid());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "velmora-listed");
    EXPECT_EQ(p->path, exe);
    EXPECT_EQ(p->uid, geteuid());
    EXPECT_GT(p->memory.value_or(0), 0);
    EXPECT_EQ(p->cpu, 0.0); // the first sample has no earlier one: 0, not absent
    EXPECT_FALSE(p->isApp || p->isRegularApp || p->isResponding);
    EXPECT_TRUE(snap.samples.count(child->pid()));
    // The test process itself must be listed too.
    EXPECT_TRUE(find(snap.processes, getpid()));
    EXPECT_TRUE(find(snap.processes, 1)); // listed, though no action reaches it
    EXPECT_FALSE(find(snap.processes, 0));
    EXPECT_FALSE(find(snap.processes, 2)); // kthreadd and the kernel's other threads
    // No row may come out nameless, whatever its source.
    for (auto& q : snap.processes) EXPECT_FALSE(q.name.empty()) << q.id;
}

TEST(ProcessSnapshot, CpuIsTheShareOfOneCoreSinceThePreviousSample) {
    auto spinner = test::startReady(VELMORA_SPINNER_EXE, {"2", "spin"});
    ASSERT_TRUE(spinner);
    auto first = ProcessMonitor::snapshot({}, now(), {});
    // Half a second lets the spinning thread build up CPU time; 5% is a loose floor for one busy
    // core.
    usleep(500 * 1000);
    auto second = ProcessMonitor::snapshot(first.samples, now(), {});
    ASSERT_TRUE(find(second.processes, spinner->pid()));
    EXPECT_GT(find(second.processes, spinner->pid())->cpu.value_or(0), 5.0);

    // A sleeping process's CPU time stands still, so each figure is exact.
    auto sleeper = test::startReady(VELMORA_SPINNER_EXE, {"3", "sleep"});
    ASSERT_TRUE(sleeper);
    const pid_t pid = sleeper->pid();
    const double t = now();
    // Baseline CPU seconds for a sleeping process. These stay the same at time t, so every case
    // below can be computed exactly from cpuNow.
    const double cpuNow = ProcessMonitor::snapshot({}, t, {}).samples.at(pid).cpuSeconds;
    struct Case {
        const char* what;
        double cpuSecondsBefore, secondsAgo;
        std::optional<double> expected;
    };
    // Worked cases: "half a core" gives (cpuNow − (cpuNow − 1)) / 2 s = 0.5, so 50; "three
    // threads" gives 3 s in 1 s, so 300; a gap under 0.1 s gives no figure at all; a count that
    // went down gives 0.
    for (auto c : std::vector<Case>{{"less than 0.1 s apart", cpuNow, 0.05, std::nullopt},
                                    {"went backwards (a reused pid)", cpuNow + 1000, 1.0, 0.0},
                                    {"idle", cpuNow, 2.0, 0.0},
                                    {"half a core", cpuNow - 1.0, 2.0, 50.0},
                                    {"three threads busy: more than one core", cpuNow - 3.0, 1.0, 300.0}}) {
        // A made-up earlier sample: the given CPU seconds, stamped `secondsAgo` before t.
        ProcessMonitor::Samples previous{{pid, ProcessCPUSample{c.cpuSecondsBefore, t - c.secondsAgo}}};
        auto snap = ProcessMonitor::snapshot(previous, t, {});
        auto cpu = find(snap.processes, pid)->cpu;
        ASSERT_EQ(cpu.has_value(), c.expected.has_value()) << c.what;
        if (cpu) {
            EXPECT_NEAR(*cpu, *c.expected, 1e-6) << c.what;
        }
        // Whether or not a figure came out, the new sample holds the current CPU seconds and t,
        // ready for the next snapshot.
        EXPECT_EQ(snap.samples.at(pid), (ProcessCPUSample{cpuNow, t})) << c.what;
    }
}

// A process that gives up root for another user can't be dumped (its files turn root's), yet it
// is listed under the user it now runs as.
TEST(ProcessSnapshot, AProcessThatDroppedRootIsListedUnderItsNewUser) {
    // The pipe makes the parent wait until the child has finished dropping root before it takes
    // the snapshot.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    // The group is changed first, because once the user ids are nobody's the process no longer has
    // the privilege to change its group.
    if (pid == 0) {
        if (setresgid(test::nobodyGid(), test::nobodyGid(), test::nobodyGid()) != 0 ||
            setresuid(test::nobodyUid(), test::nobodyUid(), test::nobodyUid()) != 0)
            _exit(1);
        (void)!write(ready[1], "x", 1);
        // Waits for signals forever; the parent ends it with SIGKILL.
        for (;;) pause();
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    // `p` points into `snap`, which stays alive to the end of the test, so the row can be checked
    // after the child is killed.
    auto snap = ProcessMonitor::snapshot({}, now(), {});
    auto* p = find(snap.processes, pid);
    // The child is killed and reaped before the assertions, so a failed ASSERT can't leave it
    // running.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->uid, test::nobodyUid());
}

// The executable path is carried over from the previous sample, but not past another program.
TEST(ProcessSnapshot, AProcessThatRunsAnotherProgramShowsItsNewPath) {
    test::TempDir dir{"velmora-exec"};
    auto exe = test::copyAs(VELMORA_SPINNER_EXE, dir.path(), "velmora-after");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        // The child blocks until the parent has taken the first snapshot, then execs the renamed
        // copy.
        if (read(go[0], &c, 1) == 1) {
            const char* argv[] = {"velmora-after", "1", "sleep", nullptr};
            execv(exe.c_str(), const_cast<char* const*>(argv));
        }
        // Reached only if the read fails or execv returns.
        _exit(1);
    }
    close(go[0]);
    auto first = ProcessMonitor::snapshot({}, now(), {});
    ASSERT_TRUE(find(first.processes, pid));
    const std::string before = find(first.processes, pid)->path;
    // Before the exec the child is still running the test binary, so its path differs from the
    // copy's.
    EXPECT_NE(before, exe);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code ec;
    // Polls /proc/<pid>/exe once a millisecond, for up to about 20 s, until it names the copy, so
    // the second snapshot sees the program after the exec.
    for (int i = 0; i < 20000 && std::filesystem::read_symlink(link, ec).string() != exe; ++i) usleep(1000);
    // The first snapshot's samples are passed in, so a path carried over from them would be the
    // old one; the new path must win.
    auto second = ProcessMonitor::snapshot(first.samples, now(), {});
    auto* p = find(second.processes, pid);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path, exe);
    // The name comes from the new program too.
    EXPECT_EQ(p->name, "velmora-after");
    // Unchanged, it is carried over.
    auto third = ProcessMonitor::snapshot(second.samples, now(), {});
    EXPECT_EQ(find(third.processes, pid)->path, exe);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A table whose figures can't be read (another user's process under hidepid, one that exited
// midway) takes the helper's figures where it has them.
TEST(ProcessSnapshot, TakesTheHelpersFiguresWhereItsOwnReadingFails) {
    test::TempDir proc{"velmora-proc"};
    // Pid 17 has a status file but no stat: it is listed under its name and its effective uid (the
    // second Uid column), with no memory, no CPU figure and no sample.
    test::writeFile(proc / "17/status", "Name:\tfigureless\nUmask:\t0022\nState:\tS\nUid:\t1000\t1001\t1000\t1000\n");
    // Pid 18 also lacks a stat; its figures come from the helper entry below.
    test::writeFile(proc / "18/status", "Name:\thelped\nUid:\t0\t0\t0\t0\n");
    // Pid 19's name holds ") " and the fields after it give nice −5, start ticks 4242 and a
    // resident size of 7 pages.
    test::writeFile(proc / "19/stat", "19 (odd) name) S 1 19 19 0 -1 4194560 1 0 0 0 250 150 0 0 20 -5 1 0 4242 "
                                      "10000 7 18446744073709551615\n");
    test::writeFile(proc / "19/status", "Name:\todd) name\nUid:\t0\t0\t0\t0\n");
    // Pid 20's parent is pid 2; the test expects it to be left out.
    test::writeFile(proc / "20/stat", "20 (kworker/0:1) I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0 0\n");
    test::writeFile(proc / "20/status", "Name:\tkworker/0:1\nUid:\t0\t0\t0\t0\n");
    // A non-numeric entry such as "self" must not become a row.
    test::writeFile(proc / "self", "");
    const double t = 500;
    // The helper's 3'000'000'000 comes back as a 3.0 CPU-second sample; against the earlier 2.0
    // taken 2 s before, that gives (3.0 − 2.0) / 2 = 50%.
    ProcessMonitor::HelperFigures helper{{18, {5000, 3'000'000'000}}};
    ProcessMonitor::Samples previous{{18, {2.0, t - 2}}};
    auto snap = ProcessMonitor::snapshot(previous, t, helper, {}, proc.path());
    // Three rows: 17, 18 and 19.
    ASSERT_EQ(snap.processes.size(), 3u);
    auto* figureless = find(snap.processes, 17);
    ASSERT_TRUE(figureless);
    EXPECT_EQ(figureless->name, "figureless");
    EXPECT_EQ(figureless->uid, 1001u); // the effective user
    EXPECT_EQ(figureless->path, "");
    EXPECT_FALSE(figureless->memory || figureless->cpu);
    EXPECT_FALSE(snap.samples.count(17));
    auto* helped = find(snap.processes, 18);
    EXPECT_EQ(helped->memory, 5000);
    EXPECT_DOUBLE_EQ(helped->cpu.value_or(-1), 50.0); // one second of CPU in two
    EXPECT_EQ(snap.samples.at(18), (ProcessCPUSample{3.0, t}));
    auto* odd = find(snap.processes, 19);
    EXPECT_EQ(odd->name, "odd) name"); // the kernel name runs to the last parenthesis
    EXPECT_EQ(odd->nice, -5);
    EXPECT_EQ(odd->startTicks, 4242u);
    EXPECT_EQ(odd->memory, 7 * sysconf(_SC_PAGESIZE));
    EXPECT_FALSE(find(snap.processes, 20)); // a kernel thread
}

// SIGTERM goes through quit() and SIGKILL through signal(); each must end the child with that
// exact signal.
TEST(ProcessActions, EndsTheUsersOwnProcessWithTermAndWithKill) {
    for (int sig : {SIGTERM, SIGKILL}) {
        auto child = test::startReady(VELMORA_SPINNER_EXE, {"1", "sleep"});
        ASSERT_TRUE(child);
        auto p = listed(child->pid());
        auto result = sig == SIGTERM ? ProcessMonitor::quit(p) : ProcessMonitor::signal(p, SIGKILL);
        EXPECT_EQ(result, (ActionResult{ActionResult::done, {}}));
        EXPECT_EQ(endedBy(*child), sig);
        // Gone and reaped: ending it again counts as done.
        EXPECT_EQ(ProcessMonitor::signal(p, SIGKILL), (ActionResult{ActionResult::done, {}}));
    }
}

TEST(ProcessActions, NeverHitsAProcessThatTookOverTheListedPid) {
    auto child = test::startReady(VELMORA_SPINNER_EXE, {"1", "sleep"});
    ASSERT_TRUE(child);
    auto stale = listed(child->pid());
    stale.startTicks += 1; // as if the listed process had ended and its pid passed to this one
    // Reports done, yet the running child is left untouched, as the next two checks show.
    EXPECT_EQ(ProcessMonitor::signal(stale, SIGKILL).kind, ActionResult::done);
    EXPECT_EQ(ProcessMonitor::setPriority(stale, PriorityBand::low).kind, ActionResult::done);
    EXPECT_TRUE(child->running());
    // The single thread keeps nice 0, so the priority request was not applied.
    EXPECT_EQ(threadNices(child->pid()), std::vector<int>{0});
}

TEST(ProcessActions, RefusesTheFirstProcessesAndSetsTheBandOnEveryThread) {
    for (int32_t pid : {0, 1}) {
        RunningProcess p;
        p.id = pid;
        EXPECT_EQ(ProcessMonitor::signal(p, SIGTERM),
                  (ActionResult{ActionResult::failed, "That process can't be signalled."}));
        EXPECT_EQ(ProcessMonitor::setPriority(p, PriorityBand::low),
                  (ActionResult{ActionResult::failed, "That process can't be reprioritised."}));
    }
    auto child = test::startReady(VELMORA_SPINNER_EXE, {"4", "sleep"});
    ASSERT_TRUE(child);
    auto p = listed(child->pid());
    // For each band, all four threads must take that band's nice value, not just the main one.
    for (auto band : kPriorityBands) {
        EXPECT_EQ(ProcessMonitor::setPriority(p, band).kind, ActionResult::done);
        EXPECT_EQ(threadNices(child->pid()), std::vector<int>(4, niceValue(band))) << rawValue(band);
    }
}

// What the kernel refuses an ordinary user is left to the helper: another user's process, and a
// priority above normal even on its own.
TEST(ProcessActions, AnOrdinaryUserNeedsTheHelperForOthersProcessesAndHighPriority) {
    // Started by the test's own user; from nobody's side it is another user's process.
    auto roots = test::startReady(VELMORA_SPINNER_EXE, {"1", "sleep"});
    ASSERT_TRUE(roots);
    auto rootsRow = listed(roots->pid());
    SpawnOptions asNobody;
    asNobody.uid = test::nobodyUid();
    asNobody.gid = test::nobodyGid();
    auto own = test::startReady(VELMORA_SPINNER_EXE, {"2", "sleep"}, asNobody);
    ASSERT_TRUE(own);
    auto ownRow = listed(own->pid());
    EXPECT_EQ(ownRow.uid, test::nobodyUid());
    // The closure counts its mismatches; 0 means every request gave the expected kind.
    int code = test::runAsNobody([&] {
        int failures = 0;
        failures += ProcessMonitor::signal(rootsRow, SIGKILL).kind != ActionResult::needsHelper;
        failures += ProcessMonitor::setPriority(rootsRow, PriorityBand::low).kind != ActionResult::needsHelper;
        failures += ProcessMonitor::setPriority(ownRow, PriorityBand::low).kind != ActionResult::done;
        // Raising priority above normal goes to the helper even for nobody's own process.
        failures += ProcessMonitor::setPriority(ownRow, PriorityBand::high).kind != ActionResult::needsHelper;
        failures += ProcessMonitor::signal(ownRow, SIGTERM).kind != ActionResult::done;
        return failures;
    });
    EXPECT_EQ(code, 0);
    // The helper requests sent nothing, so this process is still alive.
    EXPECT_TRUE(roots->running());
    // Nobody's SIGTERM to its own process really ended it.
    EXPECT_EQ(endedBy(*own), SIGTERM);
}
