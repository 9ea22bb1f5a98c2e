#include <gtest/gtest.h>

#include <unistd.h>

#include "Velmora/System/DesktopWindows.h"
#include "tests/System/ProcessTestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;

// Programs with a window on a private X server: one that answers pings, one that hangs, one that
// doesn't take them; a process without a window has no verdict.
TEST(HangProbe, AWindowThatAnswersIsRespondingOneThatStaysSilentIsNot) {
    test::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "no X server here";
    SpawnOptions onDisplay;
    onDisplay.environment = {{"DISPLAY", display.name()}};
    auto answering = test::startReady(VELMORA_X11_APP_EXE, {"answer"}, onDisplay);
    auto hung = test::startReady(VELMORA_X11_APP_EXE, {"silent"}, onDisplay);
    auto noPing = test::startReady(VELMORA_X11_APP_EXE, {"noping"}, onDisplay);
    ASSERT_TRUE(answering && hung && noPing);

    auto desktop = DesktopWindows::open(display.name());
    ASSERT_TRUE(desktop);
    auto apps = desktop->applications();
    for (pid_t pid : {answering->pid(), hung->pid(), noPing->pid()}) {
        ASSERT_TRUE(apps.count(pid)) << pid;
        EXPECT_TRUE(apps[pid].regular);
    }
    EXPECT_FALSE(apps.count(getpid()));

    auto started = std::chrono::steady_clock::now();
    auto answers = probeResponsiveness({answering->pid(), hung->pid(), noPing->pid(), getpid()}, 350ms, display.name());
    EXPECT_EQ(answers[answering->pid()], true);
    EXPECT_EQ(answers[hung->pid()], false);
    EXPECT_EQ(answers[noPing->pid()], std::nullopt);
    EXPECT_EQ(answers[getpid()], std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms); // the silent one had its full wait
}

TEST(HangProbe, WithoutAnXServerEveryAnswerIsUnknown) {
    EXPECT_FALSE(DesktopWindows::open(":59999"));
    auto answers = probeResponsiveness({getpid(), 1}, 350ms, ":59999");
    EXPECT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[getpid()], std::nullopt);
    EXPECT_EQ(answers[1], std::nullopt);
}
