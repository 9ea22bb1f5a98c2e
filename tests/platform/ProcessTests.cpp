#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    // More than a pipe buffer on both streams at once: a runner that reads one at a time hangs here.
    auto r = runProcess("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; exit 3"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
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
    o.onStdoutLine = [&](std::string_view l) { lines.emplace_back(l); };
    auto r = runProcess("/bin/sh", {"-c", "cat; echo $VELMORA_X; pwd; printf tail"}, o);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world", "42", dir.path(), "tail"}));
}

TEST(Process, TimeOutEndsTheChildEvenIfItIgnoresSigterm) {
    ProcessOptions o;
    o.timeout = 200ms;
    o.grace = 200ms;
    auto r = runProcess("/bin/sh", {"-c", "trap '' TERM; sleep 30 & wait"}, o);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.termSignal, SIGKILL);
}

TEST(Process, GrandchildrenHoldingThePipesDoNotHangTheCaller) {
    ProcessOptions o;
    o.timeout = 20s;
    auto r = runProcess("/bin/sh", {"-c", "sleep 30 & echo started"}, o);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "started\n");
}

TEST(Process, CancellationStopsTheChild) {
    ProcessOptions o;
    CancellationToken token;
    o.cancel = token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    auto r = runProcess("/bin/sleep", {"30"}, o);
    canceller.join();
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.succeeded());
}

TEST(Process, AMissingProgramIsAStartFailure) {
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
    EXPECT_EQ(r.out, std::to_string(test::nobodyUid()) + "\n");
}
