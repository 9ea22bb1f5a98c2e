/*
 * Tests starting child processes. runProcess starts a program, feeds it input, collects or streams
 * both outputs and applies a timeout, cancellation, a directory, an environment and a user. It
 * reports the exit code, the signal and any start error. ChildProcess::start gives lower-level
 * control: a new session, inherited output, descriptors passed at fixed numbers, and ending with
 * the starter. PidFd signals one pinned process and never another process that later gets its pid.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "platform/PidFd.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    // More than a pipe buffer on both streams at once: a runner that reads one at a time hangs here.
    auto r = runProcess(
        "/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; exit 3"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.succeeded());
    // Each stream must arrive whole, 300000 bytes each, even though the two were written
    // concurrently.
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    // echo joins its arguments with single spaces. "$HOME", "`id`" and ";" come back unchanged
    // because no shell expands them.
    auto r = runProcess("/bin/echo", {"$HOME", "a;b", "`id`", "x y"});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "$HOME a;b `id` x y\n");
}

TEST(Process, InputEnvironmentAndDirectory) {
    test::TempDir dir;
    ProcessOptions o;
    o.input = "hello\nworld\n";
    o.environment = {{"VELMORA_X", "42"}};
    o.workingDirectory = dir.path();
    std::vector<std::string> lines;
    // Lines come without their newline. "tail" has none and is still delivered once the output
    // ends.
    o.onStdoutLine = [&](std::string_view l) { lines.emplace_back(l); };
    auto r = runProcess("/bin/sh", {"-c", "cat; echo $VELMORA_X; pwd; printf tail"}, o);
    EXPECT_TRUE(r.succeeded());
    // pwd printing dir.path() shows the working directory was applied; "42" shows the environment
    // was.
    EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world", "42", dir.path(), "tail"}));
}

TEST(Process, TimeOutEndsTheChildEvenIfItIgnoresSigterm) {
    ProcessOptions o;
    o.timeout = 200ms;
    o.grace = 200ms;
    // The shell ignores SIGTERM and waits on its sleeper. After the 200 ms timeout and the 200 ms
    // grace, only SIGKILL can end it.
    auto r = runProcess("/bin/sh", {"-c", "trap '' TERM; sleep 30 & wait"}, o);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.termSignal, SIGKILL);
}

TEST(Process, GrandchildrenHoldingThePipesDoNotHangTheCaller) {
    ProcessOptions o;
    o.timeout = 20s;
    // The background sleep keeps the output pipes open for 30 s, longer than the 20 s timeout. A
    // runner that waited for end of file would time out and fail succeeded().
    auto r = runProcess("/bin/sh", {"-c", "sleep 30 & echo started"}, o);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "started\n");
}

TEST(Process, CancellationStopsTheChild) {
    ProcessOptions o;
    CancellationToken token;
    o.cancel = token;
    // Cancels after 100 ms, long before the 30 s sleep ends.
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    auto r = runProcess("/bin/sleep", {"30"}, o);
    // Joined before the checks so the thread never outlives the token it uses.
    canceller.join();
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.succeeded());
}

TEST(Process, AMissingProgramIsAStartFailure) {
    // The failure is reported through started and startError (the errno), not through an exit
    // code.
    auto r = runProcess("/nonexistent/tool", {});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.startError, ENOENT);
}

TEST(Process, RunsAsAnotherUser) {
    ProcessOptions o;
    o.uid = test::nobodyUid();
    o.gid = test::nobodyGid();
    auto r = runProcess("/usr/bin/id", {"-u"}, o);
    EXPECT_TRUE(r.succeeded());
    // id -u printing nobody's uid shows the child ran with the uid set in the options.
    EXPECT_EQ(r.out, std::to_string(test::nobodyUid()) + "\n");
}

TEST(Process, MergedStreamsKeepTheOrderOfWriting) {
    ProcessOptions o;
    o.mergeStderr = true;
    auto r = runProcess("/bin/sh", {"-c", "printf a; printf b >&2; echo c; echo d >&2; exit 4"}, o);
    EXPECT_EQ(r.exitCode, 4);
    // Both streams share one pipe, so the interleaving a, b, c, d survives and err stays empty.
    EXPECT_EQ(r.out, "abc\nd\n");
    EXPECT_EQ(r.err, "");
}

TEST(Process, PassesADescriptorIntoASessionOfItsOwn) {
    int p[2];
    // O_CLOEXEC keeps the pipe out of the child except where passFds maps its write end to
    // descriptor 9.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    SpawnOptions o;
    o.newSession = true;
    // With inherited output, no pipes are made, so both descriptors read -1.
    o.inheritOutput = true;
    o.passFds = {{p[1], 9}};
    // Field 6 of /proc/PID/stat is the session: a session leader's is its own pid.
    auto child = ChildProcess::start("/bin/sh", {"-c", "set -- $(cat /proc/$$/stat); echo \"$1 $6\" >&9"}, o);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->stdoutFd(), -1);
    EXPECT_EQ(child->stderrFd(), -1);
    // The parent's write end is closed so the read loop sees end of file once the child's copy is
    // closed.
    close(p[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(p[0]);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    std::string pid = std::to_string(child->pid());
    // Pid and session are equal, so the child leads its own session.
    EXPECT_EQ(got, pid + " " + pid + "\n");

    // A failed start is still reported when a passed descriptor takes a low number.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    int error = 0;
    o.passFds = {{pipeFds[1], 9}};
    // The start error is reported through the out-parameter.
    EXPECT_FALSE(ChildProcess::start("/nonexistent/tool", {}, o, &error));
    EXPECT_EQ(error, ENOENT);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

namespace {
// Starts `sleep 60` from a short-lived middle process and answers the sleeper's pid once the middle
// one has exited.
pid_t orphanedSleeper(bool dieWithParent) {
    // The pipe carries the sleeper's pid from the middle process back to this one.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t middle = fork();
    if (middle == 0) {
        SpawnOptions o;
        o.dieWithParent = dieWithParent;
        auto child = ChildProcess::start("/bin/sleep", {"60"}, o);
        pid_t pid = child ? child.release()->pid() : -1; // left running on purpose
        ssize_t ignored = write(p[1], &pid, sizeof pid);
        (void)ignored;
        // _exit leaves the forked copy without running this process's exit handlers or test
        // teardown.
        _exit(0);
    }
    close(p[1]);
    pid_t pid = -1;
    if (read(p[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    close(p[0]);
    // Reaping the middle process leaves the sleeper without its starter, which is the case
    // dieWithParent is about.
    waitpid(middle, nullptr, 0);
    return pid;
}

bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name field is in parentheses and may itself hold ")" or spaces. The state letter sits
    // two characters past the last ")". A missing /proc entry reads as empty, so the pid counts as
    // gone.
    auto close = stat.rfind(')');
    // A zombie ('Z') counts as dead.
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}
} // namespace

TEST(Process, AChildCanBeBoundToTheLifeOfItsStarter) {
    for (bool bound : {true, false}) {
        pid_t pid = orphanedSleeper(bound);
        ASSERT_GT(pid, 0);
        if (bound) {
            // Polls for up to 2000 × 10 ms = 20 s for the bound sleeper to end.
            for (int i = 0; i < 2000 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(alive(pid));
        } else {
            EXPECT_TRUE(alive(pid));
            // The unbound sleeper outlives its starter, so it is killed here.
            kill(pid, SIGKILL);
        }
    }
}

TEST(PidFd, SignalsReachThePinnedProcessOnlyWhileItLives) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child waits until a signal arrives.
        pause();
        _exit(0);
    }
    PidFd pinned(child);
    ASSERT_TRUE(pinned.valid());
    EXPECT_TRUE(pinned.alive());
    EXPECT_TRUE(pinned.signal(SIGTERM));
    int status = 0;
    // Reaping ends the pid's tie to this child; the pinned handle must still refuse to signal it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Reaped: its pid may go to another process, but the pinned handle never signals that one.
    EXPECT_FALSE(pinned.alive());
    EXPECT_FALSE(pinned.signal(SIGKILL));
    EXPECT_EQ(errno, ESRCH);
    // Pid 0 gives no valid handle.
    EXPECT_FALSE(PidFd(0).valid());
}
