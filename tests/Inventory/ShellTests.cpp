/*
 * Tests Shell::run and Shell::runTool by writing small sh scripts into a temporary directory and
 * running them with an argument list and a timeout in seconds. Each test checks the returned
 * status and output. The expectations are: standard error merges into the output in write order; a
 * program that cannot start, is killed by a signal or times out reports -1; bytes that are not
 * valid UTF-8 give empty output; and a background child left holding the pipe does not keep the
 * call waiting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Velmora/Inventory/Shell.h"
#include "platform/ToolTable.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using velmora::test::TempDir;

namespace {
// Writes a "#!/bin/sh" script and returns its path so that Shell::run can execute it directly.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    std::string path = dir / name;
    velmora::test::writeFile(path, "#!/bin/sh\n" + body + "\n");
    // Mode 0755 sets the execute bit; without it the script could not be started as a program.
    chmod(path.c_str(), 0755);
    return path;
}
} // namespace

TEST(Shell, StatusAndOutput) {
    TempDir dir;
    struct Case {
        const char* body;
        int status;
        std::string output;
    } cases[] = {
        {"exit 1", 1, ""},
        {"echo out; exit 0", 0, "out\n"},
        {"echo only-err >&2; exit 3", 3, "only-err\n"},
        {"printf 'no newline'", 0, "no newline"},
        {"echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three", 0, "one\ntwo\nthree\n"},
        {"printf 'bad \\377 bytes\\n'", 0, ""},
        {"kill -KILL $$", -1, ""},
    };
    int i = 0;
    for (auto& c : cases) {
        // Each case gets its own file name (s0, s1, …). The 0.2 s sleeps make the stdout and
        // stderr lines reach the pipe in a fixed order. The \377 byte is not valid UTF-8 and is
        // expected to empty the output. The killed shell reports -1, not a status.
        auto r = Shell::run(script(dir, "s" + std::to_string(i++), c.body), {}, 10);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.output, c.output) << c.body;
    }
}

TEST(Shell, ArgumentsReachTheProgramUnchanged) {
    TempDir dir;
    // The arguments include spaces, a variable, a glob, a command separator and an empty string.
    // The echoed brackets prove that each one arrives as one unexpanded argument and that the
    // empty one is still counted.
    auto r = Shell::run(script(dir, "args", "for a in \"$@\"; do echo \"[$a]\"; done"),
                        {"two words", "$HOME", "*", "; rm -rf /", ""}, 10);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "[two words]\n[$HOME]\n[*]\n[; rm -rf /]\n[]\n");
}

TEST(Shell, MissingProgramCannotStart) {
    auto r = Shell::run("/nonexistent/program", {"x"}, 5);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.output, "");
    // An empty tool path makes runTool fail the same way as a missing file. reset() restores the
    // table for later tests.
    ToolTable::set("lsbom", "");
    EXPECT_EQ(Shell::runTool("lsbom", {"-s", "x"}, 5).status, -1);
    ToolTable::reset();
}

TEST(Shell, LargeOutputIsDrainedWhileRunning) {
    TempDir dir;
    // The expected size is 1,100,000 'a' bytes, plus 1 newline, plus 5 for "done\n". This is far
    // more than a pipe buffer holds, so the script would block unless the output is read while it
    // runs.
    auto r = Shell::run(script(dir, "big", "head -c 1100000 /dev/zero | tr '\\0' 'a'; echo; echo done >&2"), {}, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.size(), 1100000u + 1 + 5);
}

TEST(Shell, TimeOutEndsTheProgramEvenWhenItIgnoresTerm) {
    TempDir dir;
    auto stubborn =
        Shell::run(script(dir, "stubborn", "trap '' TERM; echo started; while :; do sleep 1; done"), {}, 0.3);
    EXPECT_EQ(stubborn.status, -1);
    // exec makes sleep replace the shell, so the timed-out process is sleep itself.
    auto sleeper = Shell::run(script(dir, "sleeper", "exec sleep 30"), {}, 0.3);
    EXPECT_EQ(sleeper.status, -1);
}

TEST(Shell, DescendantHoldingThePipeDoesNotHangTheCaller) {
    TempDir dir;
    // The background child is in the program's process group and goes with it.
    auto r = Shell::run(script(dir, "bg", "sleep 60 & echo parent; exit 4"), {}, 30);
    // The status is 4 from the script's exit, although sleep 60 was started in the background and
    // still has the pipe open.
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.output, "parent\n");
}
