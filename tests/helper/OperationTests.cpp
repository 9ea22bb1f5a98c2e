/*
 * Tests the helper's operations by calling them directly. Shell scripts stand in for launchctl and
 * sfltool through ToolTable, and they also exercise the tool runner's result mapping and the
 * time-limited run. Other tests cover the Library path rule behind the listing, existence and
 * sizing queries, mount point creation, and the process guards and memory listing. script() writes
 * stub tools into temporary folders, and LogCapture redirects the system log so refusals can be
 * checked by their logged line. Several tests change ownership to nobody, run code as nobody or in
 * a forked child, and call ToolTable::reset to restore the real tools.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <set>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Process.h"
#include "platform/SystemLog.h"
#include "platform/ToolTable.h"
#include "tests/support/TestSupport.h"
#include "us_orlent_Velmora_helper/Authorization.h"
#include "us_orlent_Velmora_helper/PathQueries.h"
#include "us_orlent_Velmora_helper/ProcessOps.h"
#include "us_orlent_Velmora_helper/SystemOps.h"
#include "us_orlent_Velmora_helper/ToolRunner.h"

using namespace velmora;
using namespace velmora::helper;
using velmora::test::TempDir;
using velmora::test::writeFile;

namespace {
// Writes body as a /bin/sh script and returns its path; a mode without execute bits gives a script
// the runner cannot start.
std::string script(const TempDir& dir, const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string p = dir / name;
    writeFile(p, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), mode);
    return p;
}

// Collects every system log line while alive; a second capture replaces the first's sink, and
// destroying either one clears it.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        // The sink captures this, so the capture must stay where it is while the sink is set.
        setSystemLogSink([this](std::string_view l) { lines.emplace_back(l); });
    }
    ~LogCapture() { setSystemLogSink(nullptr); }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};
} // namespace

TEST(ToolRunner, TurnsEveryOutcomeIntoOkAndMessage) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string body;
        mode_t mode;
        bool ok;
        std::string message; // "*" for the tool's path + the unavailable text
    };
    // "*" stands for the not-available text built from the script's own path, known only once the
    // script is written. A death by signal reports the signal's number as the exit code, so kill
    // -9 gives "Exited with code 9."
    std::vector<Case> cases = {
        {"silent success", "exit 0", 0755, true, "Done."},
        {"silent failure", "exit 3", 0755, false, "Exited with code 3."},
        {"warning kept untrimmed", "echo '  careful'", 0755, true, "  careful\n"},
        {"both streams on one pipe", "echo out; echo err >&2; echo out2", 0755, true, "out\nerr\nout2\n"},
        {"not UTF-8 counts as nothing", "printf '\\377\\376'", 0755, true, "Done."},
        {"not executable", "exit 0", 0644, false, "*"},
        {"killed by a signal", "kill -9 $$", 0755, false, "Exited with code 9."},
    };
    for (auto& c : cases) {
        // The case's index names its script, so the third case writes t2 and no two cases share a
        // file.
        auto path = script(dir, std::string("t") + std::to_string(&c - cases.data()), c.body, c.mode);
        auto r = runTool(path, {});
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.message, c.message == "*" ? path + " is not available on this system." : c.message) << c.name;
    }
    // Several hundred kilobytes on stderr do not stall the run.
    auto big = script(dir, "big",
                      "i=0; while [ $i -lt 6000 ]; do echo 'a line of sixty characters or so, written to standard "
                      "error' >&2; i=$((i+1)); done; exit 1");
    auto r = runTool(big, {});
    EXPECT_FALSE(r.ok);
    // 6000 lines of 59 characters plus a newline come to exactly 360000 bytes, so the message
    // returns the whole of stderr.
    EXPECT_EQ(r.message.size(), 6000u * 60u);
    EXPECT_EQ(runTool("/nonexistent/tool", {"-x"}).message, "/nonexistent/tool is not available on this system.");
}

TEST(ToolRunner, BoundedRunAnswersOutputOnlyOnCleanSuccess) {
    TempDir dir;
    LogCapture log;
    // Only stdout is answered; the "noise" on stderr is dropped.
    EXPECT_EQ(runWithTimeout(script(dir, "ok", "echo item one; echo noise >&2"), {}, std::chrono::seconds(30)),
              "item one\n");
    auto failing = script(dir, "fail", "echo partial; exit 2");
    // A non-zero exit discards the partial output and logs the tool's path.
    EXPECT_EQ(runWithTimeout(failing, {}, std::chrono::seconds(30)), "");
    EXPECT_TRUE(log.has("Velmora helper: " + failing + " failed or timed out"));
    // exec replaces the shell with sleep, so a stop at the 100 ms limit reaches the process that
    // holds the output; the early line is still discarded.
    auto slow = script(dir, "slow", "echo early; exec sleep 30");
    EXPECT_EQ(runWithTimeout(slow, {}, std::chrono::milliseconds(100)), "");
    EXPECT_TRUE(log.has("Velmora helper: " + slow + " failed or timed out"));
    EXPECT_EQ(runWithTimeout(dir / "missing", {}, std::chrono::seconds(30)), "");
}

TEST(LaunchdSwitch, ValidatesLabelsAndRunsTheRightSubcommands) {
    TempDir dir;
    LogCapture log;
    std::string calls = dir / "calls";
    // Fails "bootout" (a job that isn't loaded) and any label holding "broken".
    ToolTable::set("launchctl",
                   script(dir, "launchctl",
                          "echo \"$@\" >> " + calls + "; case \"$1 $2\" in bootout*|*broken*) exit 5;; esac; exit 0"));
    // Returns the recorded launchctl arguments and deletes the file, so each case sees only its
    // own calls.
    auto readCalls = [&] {
        std::ifstream f(calls);
        std::string all((std::istreambuf_iterator<char>(f)), {});
        std::remove(calls.c_str());
        return all;
    };
    struct Case {
        std::string label;
        bool enabled;
        bool ok;
        std::string message;
        std::string calls;
    };
    // 512 characters is the longest label accepted; 513 is refused.
    std::string l512(512, 'a'), l513(513, 'a');
    // Surrounding whitespace is trimmed first. Enabling runs one enable, while disabling runs
    // disable and then bootout, and the stub's failing bootout still counts as success; a failing
    // disable stops before bootout. Slashes, spaces, a leading dot or dash, or an empty label are
    // refused before any call, as are the com.apple and Velmora labels, yet "org.com.apple.x" is
    // allowed.
    std::vector<Case> cases = {
        {"  com.example.job\n", true, true, "com.example.job will start again at the next login.",
         "enable system/com.example.job\n"},
        {"com.example.job", false, true, "com.example.job is off. launchd won’t load it.",
         "disable system/com.example.job\nbootout system/com.example.job\n"},
        {"com.example.broken", false, false, "launchd refused to disable com.example.broken.",
         "disable system/com.example.broken\n"},
        {"a/b", true, false, "That isn’t a launchd job label.", ""},
        {"has space", true, false, "That isn’t a launchd job label.", ""},
        {".hidden", true, false, "That isn’t a launchd job label.", ""},
        {"-x", true, false, "That isn’t a launchd job label.", ""},
        {"", true, false, "That isn’t a launchd job label.", ""},
        {l513, true, false, "That isn’t a launchd job label.", ""},
        {l512, true, true, l512 + " will start again at the next login.", "enable system/" + l512 + "\n"},
        {"com.apple.Finder", false, false,
         "com.apple.Finder is part of macOS or of Velmora itself, and isn’t switched off here.", ""},
        {"us.orlent.Velmora.helper", false, false,
         "us.orlent.Velmora.helper is part of macOS or of Velmora itself, and isn’t switched off here.", ""},
        {"org.com.apple.x", true, true, "org.com.apple.x will start again at the next login.",
         "enable system/org.com.apple.x\n"},
    };
    for (auto& c : cases) {
        auto r = setLaunchdEnabled(c.label, c.enabled);
        EXPECT_EQ(r.ok, c.ok) << c.label;
        EXPECT_EQ(r.message, c.message) << c.label;
        EXPECT_EQ(readCalls(), c.calls) << c.label;
    }
    // The refusal is logged with the label as given.
    EXPECT_TRUE(log.has("Velmora helper: refused malformed launchd label has space"));
    // An empty tool path makes launchctl unavailable, which is answered as a refusal.
    ToolTable::set("launchctl", "");
    EXPECT_EQ(setLaunchdEnabled("com.example.job", true).message, "launchd refused to enable com.example.job.");
    // Restores the real tool paths so later tests are unaffected.
    ToolTable::reset();
}

TEST(BackgroundItems, AnswersTheDumpOrNothing) {
    TempDir dir;
    ToolTable::set("sfltool",
                   script(dir, "sfltool", "[ \"$1\" = dumpbtm ] || exit 9; echo '#1: uuid'; echo ' Name: Thing'"));
    // The stub answers only to dumpbtm, and its whole output comes back unchanged.
    EXPECT_EQ(backgroundItems(), "#1: uuid\n Name: Thing\n");
    ToolTable::set("sfltool", "");
    EXPECT_EQ(backgroundItems(), "");
    ToolTable::reset();
}

namespace {
// A home for `nobody` with a Library, another user's home, a system Library, and traps.
struct PathFixture {
    TempDir dir{"velmora-paths"};
    HelperConfig config;
    Peer nobody{test::nobodyUid(), test::nobodyGid(), 1};
    std::string home = dir / "home/nob";
    std::string lib = home + "/Library";
    // Links lead out of the Library to /etc and /etc/passwd, and into another user's Library.
    // Root's home is registered with a Library owned by uid 4242.
    PathFixture() {
        config.systemRoot = dir / "sys";
        config.userHomes[nobody.uid] = home;
        config.userHomes[4242] = dir / "home/other";
        writeFile(lib + "/Containers/com.a/data.bin", std::string(10000, 'x'));
        writeFile(lib + "/Containers/com.b/.hidden", "h");
        writeFile(lib + "/Containers/.DS_Store", "d");
        test::makeDirs(lib + "/Empty/sub1/sub2");
        writeFile(dir / "home/other/Library/secret", "s");
        writeFile(dir / "sys/Library/Caches/c.txt", std::string(5000, 'c'));
        symlink("/etc", (lib + "/etc-link").c_str());
        symlink("/etc/passwd", (lib + "/passwd-link").c_str());
        symlink((dir / "home/other/Library").c_str(), (lib + "/other-link").c_str());
        chownTree(home, nobody.uid);
        test::makeDirs(dir / "home/root/Library");
        chown((dir / "home/root/Library").c_str(), 4242, 4242); // root's Library owned by someone else
        config.userHomes[0] = dir / "home/root";
    }
    void chownTree(const std::string& p, uid_t uid) {
        // -h changes the links themselves rather than their targets, so /etc keeps its owner; -R
        // covers the whole home.
        std::string cmd = "chown -hR " + std::to_string(uid) + " '" + p + "'";
        // An ASSERT_ inside a void helper ends only this function, not the test that called it.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
};
// Allocated bytes, st_blocks in 512-byte units, which the sizing queries are compared against; a
// missing path reads as 0.
int64_t allocated(const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return int64_t(st.st_blocks) * 512;
}
} // namespace

TEST(PathQueries, ThePathRuleAdmitsOnlyTheTwoLibraries) {
    PathFixture f;
    struct Case {
        std::string path;
        bool allowed;
    };
    // Doubled slashes, "." and a trailing slash are normalised away, but any ".." refuses the
    // path, and "a..b" is refused as well.
    std::vector<Case> cases = {
        {f.lib, true},
        {f.lib + "/Containers/x", true},
        {f.lib + "//Containers/./x/", true},
        {f.config.systemRoot + "/Library", true},
        {f.config.systemRoot + "/Library/Caches", true},
        {f.home + "/Libraryx", false},
        {f.home + "/Documents", false},
        {f.lib + "/../Documents", false},
        {f.lib + "/a..b", false},
        {"Library/Caches", false},
        {f.dir / "home/other/Library", false}, // another user's
        {"/etc", false},
        {"", false},
    };
    // Only whether an answer comes back is checked, not which path it resolves to.
    for (auto& c : cases) EXPECT_EQ(readablePath(f.config, f.nobody, c.path).has_value(), c.allowed) << c.path;
}

TEST(PathQueries, ListsExistsAndSizesWithinTheCallersLibraryOnly) {
    PathFixture f;
    // With false, entries whose names start with a dot, such as .DS_Store, are left out; with
    // true, all three children come back.
    auto names = listChildren(f.config, f.nobody, f.lib + "/Containers", false);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{f.lib + "/Containers/com.a", f.lib + "/Containers/com.b"}));
    EXPECT_EQ(listChildren(f.config, f.nobody, f.lib + "/Containers", true).size(), 3u);
    EXPECT_EQ(listChildren(f.config, f.nobody, f.config.systemRoot + "/Library", false),
              std::vector<std::string>{f.config.systemRoot + "/Library/Caches"});

    // A missing entry, a path outside the Library and a link to a file are all left out; only the
    // real folder remains.
    auto exists = existingPaths(
        f.config, f.nobody,
        {f.lib + "/Containers/com.a", f.lib + "/Containers/missing", "/etc/passwd", f.lib + "/passwd-link"});
    EXPECT_EQ(exists, std::vector<std::string>{f.lib + "/Containers/com.a"});

    auto sizes = sizesOfPaths(f.config, f.nobody,
                              {f.lib + "/Containers", f.lib + "/Containers/com.a/data.bin", f.lib + "/Empty",
                               f.lib + "/Containers/missing", f.lib + "/Containers"});
    int64_t file = allocated(f.lib + "/Containers/com.a/data.bin");
    ASSERT_GT(file, 0);
    // Five paths are asked and three answered: the missing one drops out, and the repeated
    // Containers is a single map key.
    EXPECT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[f.lib + "/Containers/com.a/data.bin"], file);
    // A folder's size is the sum of its files' allocations, dot files included.
    EXPECT_EQ(sizes[f.lib + "/Containers"],
              file + allocated(f.lib + "/Containers/com.b/.hidden") + allocated(f.lib + "/Containers/.DS_Store"));
    EXPECT_EQ(sizes[f.lib + "/Empty"], 0); // folders themselves add nothing
}

TEST(PathQueries, LinksDotsAndOtherUsersGetEmptyAnswers) {
    PathFixture f;
    // Each path leaves the caller's Library by a link, by "..", or by naming another home, and all
    // three queries must answer nothing for any of them.
    std::vector<std::string> attacks = {
        f.lib + "/etc-link",        // a link out of the Library
        f.lib + "/etc-link/passwd", // through a link
        f.lib + "/passwd-link",     // a link to a file
        f.lib + "/other-link",      // a link into another user's Library
        f.lib + "/other-link/secret",
        f.lib + "/../../other/Library", // dots
        f.dir / "home/other/Library",   // another user's Library, named plainly
        f.dir / "home/other/Library/secret",
        "/etc",
    };
    for (auto& p : attacks) {
        EXPECT_TRUE(listChildren(f.config, f.nobody, p, true).empty()) << p;
        EXPECT_TRUE(existingPaths(f.config, f.nobody, {p}).empty()) << p;
        EXPECT_TRUE(sizesOfPaths(f.config, f.nobody, {p}).empty()) << p;
    }
    // A Library that is not its user's own is not read, even for root.
    writeFile(f.dir / "home/root/Library/x", "x");
    Peer root{0, 0, 1};
    // The fixture gave root's Library to uid 4242, so even root gets nothing from it.
    EXPECT_TRUE(listChildren(f.config, root, f.dir / "home/root/Library", true).empty());
    // A Library folder that is itself a link is not followed.
    PathFixture g;
    std::string real = g.dir / "elsewhere";
    test::makeDirs(real);
    chown(real.c_str(), g.nobody.uid, g.nobody.gid);
    std::string cmd = "rm -rf '" + g.lib + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The Library itself becomes a link to a folder that nobody owns; the owner matches, yet the
    // link is not followed.
    symlink(real.c_str(), g.lib.c_str());
    EXPECT_TRUE(listChildren(g.config, g.nobody, g.lib, true).empty());
}

TEST(PathQueries, WithoutRootEverythingIsEmpty) {
    PathFixture f;
    std::string lib = f.lib;
    auto config = f.config;
    auto peer = f.nobody;
    // Without root, every query answers empty and signalling gives kPrivilegeText; the lambda's 0
    // or 1 comes back as rc.
    int rc = test::runAsNobody([&] {
        bool empty = listChildren(config, peer, lib + "/Containers", true).empty() &&
                     existingPaths(config, peer, {lib}).empty() && sizesOfPaths(config, peer, {lib}).empty() &&
                     processMemory(peer).empty() && signalProcess(peer, getppid(), 15).message == kPrivilegeText &&
                     createMountpoint(config, peer, "Media", peer.uid).empty();
        return empty ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(MountPoints, MakesTheCallersFolderAndRefusesUnsafeNames) {
    TempDir dir;
    LogCapture log;
    HelperConfig config;
    config.volumesRoot = dir / "media";
    Peer nobody{test::nobodyUid(), test::nobodyGid(), 1};
    // The area under volumesRoot is named after the account, and folders get the account's primary
    // group.
    std::string user = getpwuid(nobody.uid)->pw_name;
    std::string area = config.volumesRoot + "/" + user;
    gid_t group = getpwuid(nobody.uid)->pw_gid;

    struct Case {
        std::string name;
        std::string expected; // relative to the area, "" for a refusal
    };
    // Names are trimmed, so "  Media \n" becomes Media and "   " becomes empty. Slashes, ".", ".."
    // or nothing left are refused, and the log names the untrimmed input.
    std::vector<Case> cases = {
        {"  Media \n", "Media"},
        {"Büro", "Büro"},
        {"Share (2)", "Share (2)"},
        {"../etc", ""},
        {"a/b", ""},
        {".", ""},
        {"..", ""},
        {"", ""},
        {"   ", ""},
    };
    for (auto& c : cases) {
        auto mp = createMountpoint(config, nobody, c.name, nobody.uid);
        if (c.expected.empty()) {
            EXPECT_EQ(mp, "") << c.name;
            EXPECT_TRUE(log.has("Velmora helper: refused unsafe mountpoint name " + c.name)) << c.name;
            continue;
        }
        EXPECT_EQ(mp, area + "/" + c.expected) << c.name;
        struct stat st {};
        ASSERT_EQ(lstat(mp.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, nobody.uid);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    // Again: the same path, owner and mode re-applied.
    chmod((area + "/Media").c_str(), 0700);
    // Asking again for an existing folder returns the same path and resets its mode from 0700 back
    // to 0755.
    EXPECT_EQ(createMountpoint(config, nobody, "Media", nobody.uid), area + "/Media");
    struct stat st {};
    lstat((area + "/Media").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Something else in the way: a file, or a link to a folder elsewhere.
    writeFile(area + "/File", "x");
    // A file where the folder would go is left in place; the answer is empty and the block is
    // logged.
    EXPECT_EQ(createMountpoint(config, nobody, "File", nobody.uid), "");
    EXPECT_TRUE(log.has("Velmora helper: " + area + "/File blocked by a file"));
    test::makeDirs(dir / "victim");
    symlink((dir / "victim").c_str(), (area + "/Link").c_str());
    // A link at the name is refused without being followed, so the folder it points to still
    // belongs to root.
    EXPECT_EQ(createMountpoint(config, nobody, "Link", nobody.uid), "");
    lstat((dir / "victim").c_str(), &st);
    EXPECT_EQ(st.st_uid, 0u);
    // Not for another user, and not for a number that is no user id.
    EXPECT_EQ(createMountpoint(config, nobody, "Theirs", 4242), "");
    // 1 << 33 is 8589934592, beyond a 32-bit uid, so even root's request is refused.
    EXPECT_EQ(createMountpoint(config, Peer{0, 0, 1}, "Big", int64_t(1) << 33), "");
    // A uid without an account: its number names the area and the group.
    EXPECT_EQ(createMountpoint(config, Peer{0, 0, 1}, "Spare", 54321), config.volumesRoot + "/54321/Spare");
    lstat((config.volumesRoot + "/54321/Spare").c_str(), &st);
    EXPECT_EQ(st.st_gid, 54321u);
}

TEST(MountPoints, AnAlreadyMountedFolderIsAnsweredUntouched) {
    TempDir dir;
    HelperConfig config;
    config.volumesRoot = dir / "media";
    Peer nobody{test::nobodyUid(), test::nobodyGid(), 1};
    std::string mp = createMountpoint(config, nobody, "Mounted", nobody.uid);
    ASSERT_FALSE(mp.empty());
    EXPECT_FALSE(isMountedHere(mp));
    // The mount lives in a mount namespace of its own, so no other test ever sees it.
    pid_t child = fork();
    if (child == 0) {
        // Exit code 10 means this environment can't provide a private mount, and the parent skips
        // the test on it. Making / recursively private keeps the tmpfs from appearing in the
        // parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
        if (mount("velmora-test", mp.c_str(), "tmpfs", 0, "mode=0700") != 0) _exit(10);
        if (!isMountedHere(mp)) _exit(1);
        if (createMountpoint(config, nobody, "Mounted", nobody.uid) != mp) _exit(2);
        struct stat st {};
        lstat(mp.c_str(), &st);
        // The tmpfs root is root's and 0700; had createMountpoint re-applied owner and mode as it
        // does for a plain folder, this check would fail.
        if (st.st_uid != 0 || (st.st_mode & 07777) != 0700) _exit(3); // the mounted root keeps its own
        // Reached through a linked folder the mount table doesn't name: still seen as mounted.
        HelperConfig viaLink = config;
        viaLink.volumesRoot = dir / "media-link";
        if (symlink(config.volumesRoot.c_str(), viaLink.volumesRoot.c_str()) != 0) _exit(10);
        // The same folder reached through the linked root, media-link/<user>/Mounted instead of
        // media/<user>/Mounted.
        std::string linked = viaLink.volumesRoot + mp.substr(config.volumesRoot.size());
        if (createMountpoint(viaLink, nobody, "Mounted", nobody.uid) != linked) _exit(4);
        _exit(0);
    }
    int status = 0;
    // The child's exit code carries the result, since assertions failing in the child never reach
    // the parent's test.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot mount tmpfs in a private namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: not seen as mounted, 2: another answer, 3: owner or mode changed, 4: not seen through a link";
    // Back in the parent's namespace, the folder shows no mount.
    EXPECT_FALSE(isMountedHere(mp));
}

namespace {
// A kernel thread (its process flags carry PF_KTHREAD), or 2 when none can be seen.
pid_t kernelThread() {
    // Scans pids 2 to 4095 in order; a pid with no readable stat file gives an empty string and is
    // skipped.
    for (pid_t pid = 2; pid < 4096; ++pid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        // The command name in parentheses may itself hold spaces or ')', so fields are counted
        // from the last ')', and the two characters ") " are skipped.
        auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(s.substr(close + 2));
        std::string field;
        // The text after the name starts at field 3, so seven reads leave field 9 in field.
        for (int i = 3; i <= 9; ++i) rest >> field; // field 9 holds the flags
        if (std::strtoull(field.c_str(), nullptr, 10) & 0x00200000) return pid;
    }
    return 2;
}
} // namespace

TEST(ProcessGuard, RefusesTheKernelInitTheHelperItselfAndUnreadableProcesses) {
    const Peer root{0, 0, getpid()};
    // Pid 0, pid 1, negative pids and the test's own pid all get no name.
    EXPECT_FALSE(processName(0));
    EXPECT_FALSE(processName(1));
    EXPECT_FALSE(processName(-5));
    EXPECT_FALSE(processName(getpid()));
    EXPECT_FALSE(processName(kernelThread())); // no executable to read
    // Signal 2 is outside the allowed set even for root; pid 1 and kernel threads are refused
    // whatever the signal.
    EXPECT_EQ(signalProcess(root, getpid(), 2).message, "That signal isn’t allowed.");
    EXPECT_EQ(signalProcess(root, 1, 15).message, "That process can’t be quit.");
    EXPECT_EQ(signalProcess(root, kernelThread(), 9).message, "That process can’t be quit.");
    EXPECT_EQ(setProcessPriority(root, 1, 5).message, "That process can’t be reprioritised.");
    // The calling process stands for the helper here, so its own pid can't be reprioritised.
    EXPECT_EQ(setProcessPriority(root, getpid(), 5).message, "That process can’t be reprioritised.");
}

TEST(ProcessMemory, OneCompleteRecordPerProcessTheCallerMayRead) {
    // One sleeper runs as nobody and one as root, so the listing can be checked by owner.
    SpawnOptions asNobody;
    asNobody.uid = test::nobodyUid();
    asNobody.gid = test::nobodyGid();
    auto nobodys = ChildProcess::start("/bin/sleep", {"300"}, asNobody);
    auto roots = ChildProcess::start("/bin/sleep", {"300"});
    ASSERT_TRUE(nobodys && roots);
    // Every record must carry pid, rss and cpu with a positive pid; the result is the set of pids.
    auto pids = [](const nlohmann::json& records) {
        std::set<int> out;
        for (auto& r : records) {
            EXPECT_TRUE(r.contains("pid") && r.contains("rss") && r.contains("cpu")) << r.dump();
            EXPECT_GT(r["pid"].get<int>(), 0);
            out.insert(r["pid"].get<int>());
        }
        return out;
    };
    auto all = pids(processMemory(Peer{0, 0, getpid()}));
    EXPECT_TRUE(all.count(nobodys->pid()) && all.count(roots->pid()));
    EXPECT_FALSE(all.count(1)); // pid 1 and the helper are nobody's to look at
    EXPECT_FALSE(all.count(getpid()));
    // Listed for nobody, only nobody's processes appear, and the root sleeper is left out.
    auto own = pids(processMemory(Peer{test::nobodyUid(), test::nobodyGid(), getpid()}));
    EXPECT_TRUE(own.count(nobodys->pid()));
    EXPECT_FALSE(own.count(roots->pid()));
    // A listed process may already be gone, so only those processFacts can still read are checked
    // for nobody's real uid.
    for (int pid : own) {
        auto facts = processFacts(pid);
        if (facts) {
            EXPECT_EQ(facts->realUid, test::nobodyUid()) << pid;
        }
    }
}

// The walks hold one descriptor per level and give each back, however deep or wide the tree,
// the levels past the depth limit included.
TEST(PathQueries, SizingDeepAndWideTreesLeavesNoDescriptorOpen) {
    PathFixture f;
    // The deep chain has 300 levels with its only file at the bottom, beyond the depth limit, so
    // its size is 0. Another 200 folders branch off at level 256, and 500 more sit side by side
    // under Wide.
    std::string deep = f.lib + "/Deep";
    std::string p = deep;
    for (int i = 0; i < 300; ++i) p += "/d";
    test::makeDirs(p);
    writeFile(p + "/bottom", "x");
    std::string level = deep;
    for (int i = 0; i < 256; ++i) level += "/d";
    for (int i = 0; i < 200; ++i) test::makeDirs(level + "/w" + std::to_string(i) + "/x"); // right past the limit
    for (int i = 0; i < 500; ++i) test::makeDirs(f.lib + "/Wide/w" + std::to_string(i) + "/x");
    // The tree is handed to nobody again because the new folders were made by root.
    f.chownTree(f.home, f.nobody.uid);
    auto openDescriptors = [] {
        int n = 0;
        DIR* d = opendir("/proc/self/fd");
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
        return n - 1; // the listing's own
    };
    int before = openDescriptors();
    // Three rounds, so a leak of even one descriptor per walk would show as a difference in the
    // count.
    for (int round = 0; round < 3; ++round) {
        auto sizes = sizesOfPaths(f.config, f.nobody, {deep, f.lib + "/Wide", f.lib});
        EXPECT_EQ(sizes.size(), 3u);
        EXPECT_EQ(sizes[deep], 0); // the file lies below the depth limit
        EXPECT_EQ(listChildren(f.config, f.nobody, f.lib + "/Wide", false).size(), 500u);
    }
    EXPECT_EQ(openDescriptors(), before);
}
