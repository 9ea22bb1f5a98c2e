// Running applications: this user's processes whose executable lies inside a known bundle.
#include <unistd.h>

#include <gtest/gtest.h>

#include "Velmora/Scan/RunningMonitor.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

TEST(RunningApplications, ProcessesInsideKnownBundlesOfThisUser) {
    TempDir dir{"velmora-running"};
    std::string proc = dir.path() + "/proc", apps = dir.path() + "/Applications";
    auto process = [&](const char* pid, const std::string& exe) {
        makeDirs(proc + "/" + pid);
        ASSERT_EQ(::symlink(exe.c_str(), (proc + "/" + pid + "/exe").c_str()), 0);
    };
    process("101", apps + "/Editor.app/Contents/MacOS/Editor");
    process("102", apps + "/Editor.app/Contents/Helpers/Renderer");     // a helper inside the bundle
    process("103", apps + "/Editor Pro.app/Contents/MacOS/Editor Pro"); // a bundle whose name extends another
    process("104", "/usr/bin/bash");
    makeDirs(proc + "/self");
    BundleTable bundles = {{apps + "/Editor.app", "com.EditorCo.Editor"}, {apps + "/Player.app", "net.player.Player"}};
    EXPECT_EQ(runningBundleIDs(bundles, getuid(), proc), (std::set<std::string>{"com.editorco.editor"}));
    // Another user's processes are not this user's applications.
    EXPECT_TRUE(runningBundleIDs(bundles, getuid() + 1, proc).empty());

    // With a home: a process started with another HOME keeps its files elsewhere.
    BundleTable player = {{apps + "/Player.app", "net.player.Player"}};
    process("105", apps + "/Player.app/Contents/MacOS/Player");
    auto setHome = [&](const char* pid, const std::string& home) {
        writeFile(proc + "/" + pid + "/environ", std::string("LANG=C") + '\0' + "HOME=" + home + '\0');
    };
    setHome("105", "/home/other");
    EXPECT_TRUE(runningBundleIDs(player, getuid(), proc, {"/home/alice", "/home/shared"}).empty());
    EXPECT_EQ(runningBundleIDs(player, getuid(), proc), (std::set<std::string>{"net.player.player"}));
    setHome("105", "/home/shared");
    EXPECT_EQ(runningBundleIDs(player, getuid(), proc, {"/home/alice", "/home/shared"}),
              (std::set<std::string>{"net.player.player"}));
    // Processes without a readable environment (101, 102) still count.
    setHome("105", "/home/other");
    EXPECT_EQ(runningBundleIDs(bundles, getuid(), proc, {"/home/alice", "/home/shared"}),
              (std::set<std::string>{"com.editorco.editor"}));
}
