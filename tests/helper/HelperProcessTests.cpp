/*
 * Exercises the real helper through HelperProcess. The tests cover version and shutdown, exit when
 * idle, the client trust check, quitting and renicing processes within a caller's rights,
 * confinement to a caller's own folders, resilience to malformed frames and mistyped arguments,
 * Trash emptying, and where tools are taken from. Most calls come from this test process, which
 * the helper trusts. Tests about a caller's rights also trust the call program and use callAs to
 * make the same request as root, as nobody or as an administrator. Replies are compared as whole
 * JSON arrays, mostly a success flag followed by a message.
 */
#include <gtest/gtest.h>

#include <thread>

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "tests/helper/HelperProcess.h"
#include "tests/support/TestUsers.h"

using namespace velmora;
using velmora::ipc::Json;
using velmora::test::HelperProcess;

// Even with a client connection still open, a shutdown request must make the helper exit with
// status 0.
TEST(HelperProcess, AnswersItsVersionAndLeavesWhenAskedWhileIdle) {
    HelperProcess helper;
    auto v = helper.call("helperVersionWithReply:", Json::array());
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(*v.reply, Json::array({"1.0.1+2"}));
    auto idleClient = helper.connect(); // live connections alone don't hold a shutdown back
    ASSERT_TRUE(idleClient->callSync("helperVersionWithReply:", Json::array(), std::chrono::seconds(30)).ok());
    auto s = helper.call("shutdownWithReply:", Json::array());
    ASSERT_TRUE(s.ok()) << s.error;
    EXPECT_EQ(*s.reply, Json::array({true}));
    EXPECT_EQ(helper.waitForExit(), 0);
    // This is checked after the exit; lines gathered before the pipe closed stay in the log, so
    // the search still finds the line.
    EXPECT_TRUE(helper.waitForLog("Velmora helper: shutdown requested — exiting"));
    idleClient->invalidate();
}

TEST(HelperProcess, ExitsByItselfAfterTheIdleTimeWithoutClients) {
    // Nobody connects (a client racing the short idle time could find it gone; the launcher tests
    // cover a client's disconnect arming the timer and the next call starting a fresh helper).
    HelperProcess helper({"--idle-exit", "0.2"});
    // With --idle-exit 0.2 and no client at all, the helper must leave on its own, with a clean
    // status.
    EXPECT_EQ(helper.waitForExit(), 0);
    EXPECT_TRUE(helper.waitForLog("Velmora helper: idle for 0.2s — exiting; launchd will start a fresh one on demand"));
    auto lines = helper.logLines();
    ASSERT_FALSE(lines.empty());
    // The pid in the first announcement must equal the pid of the child this object started.
    EXPECT_EQ(lines.front(), "Velmora helper: version 1.0.1+2 listening on us.orlent.Velmora.helper (pid " +
                                 std::to_string(helper.pid()) + ")");
}

TEST(HelperProcess, RefusesAClientThatIsNotAnInstalledVelmoraProgram) {
    HelperProcess helper;
    // Although the call runs as root, only the test executable is trusted here and the call
    // program is not, so the call fails, and the helper must log a rejection and never a "client
    // connected" line.
    EXPECT_FALSE(helper.callAs(std::nullopt, "helperVersionWithReply:", Json::array()));
    EXPECT_TRUE(helper.waitForLog("Velmora helper: rejected untrusted client (pid "));
    for (auto& line : helper.logLines()) EXPECT_EQ(line.find("client connected"), std::string::npos) << line;
}

TEST(HelperProcess, StopsAndRenicesAnotherUsersProcessOnEveryThread) {
    HelperProcess helper;
    SpawnOptions asNobody;
    asNobody.uid = test::nobodyUid();
    asNobody.gid = test::nobodyGid();
    // The process runs as nobody, so the helper acts on another user's process, and the test
    // expects it to have four threads.
    auto child = ChildProcess::start(VELMORA_THREADS_EXE, {}, asNobody);
    ASSERT_TRUE(child);
    std::string task = "/proc/" + std::to_string(child->pid()) + "/task";
    auto threads = [&] {
        std::vector<std::string> out;
        DIR* d = opendir(task.c_str());
        // Each thread has one entry in /proc/<pid>/task, and "." and ".." are skipped; if the
        // directory can't be opened the list is empty.
        while (dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    };
    while (threads().size() < 4 && child->running()) std::this_thread::yield(); // its threads are starting
    ASSERT_EQ(threads().size(), 4u);
    auto nice = [&](const std::string& tid) {
        std::ifstream f(task + "/" + tid + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        // The command name in stat sits in parentheses and may contain spaces, so parsing starts
        // two characters after the last ')', at field 3. The loop then reads fields 3 to 19,
        // leaving the nice value in field.
        std::istringstream rest(s.substr(s.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 19; ++i) rest >> field; // field 19 is the nice value
        return std::stoi(field);
    };
    struct Case {
        int requested, applied;
    };
    // Requested values are clamped to -20..19: 40 is applied as 19 and -100 as -20, and every
    // thread must carry the applied value, not only the main one.
    for (auto c : {Case{7, 7}, Case{40, 19}, Case{-100, -20}}) {
        auto r = helper.call("setProcessPriority:nice:reply:", Json::array({child->pid(), c.requested}));
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(*r.reply,
                  Json::array({true, "Priority of velmora-threads set to " + std::to_string(c.applied) + "."}));
        for (auto& tid : threads()) EXPECT_EQ(nice(tid), c.applied) << "thread " << tid;
    }
    // Signal 15 is SIGTERM, and the child must end by exactly that signal.
    auto stop = helper.call("signalProcess:signal:reply:", Json::array({child->pid(), 15}));
    ASSERT_TRUE(stop.ok());
    EXPECT_EQ(*stop.reply, Json::array({true, "Asked velmora-threads to quit."}));
    auto st = child->wait(std::chrono::seconds(60));
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM);

    // pid 1 and the helper itself can't be quit, and SIGINT sent to this test process is refused
    // as a signal that isn't allowed.
    for (auto [pid, sig, text] :
         std::vector<std::tuple<int, int, std::string>>{{1, 15, "That process can’t be quit."},
                                                        {helper.pid(), 9, "That process can’t be quit."},
                                                        {getpid(), 2, "That signal isn’t allowed."}}) {
        auto r = helper.call("signalProcess:signal:reply:", Json::array({pid, sig}));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r.reply, Json::array({false, text}));
    }
    // The helper won't change its own priority either.
    auto own = helper.call("setProcessPriority:nice:reply:", Json::array({helper.pid(), 5}));
    EXPECT_EQ(*own.reply, Json::array({false, "That process can’t be reprioritised."}));
}

// An ordinary user's program passes the client check (as one with code injected would): it acts
// on its own processes only and never lowers a nice value below 0; an administrator acts on
// everyone's; nobody on the system's critical ones.
TEST(HelperProcess, ActsOnProcessesOnlyWithinTheCallersRights) {
    // An account in the sudo group serves as the administrator caller below.
    auto admin = test::ensureUser("velmora-admin", {"sudo"});
    ASSERT_TRUE(admin);
    test::TempDir dir{"velmora-processes"};
    // A display manager (by its name) and a root process in another user's login session.
    std::string dm = dir / "lightdm";
    std::filesystem::copy_file(VELMORA_THREADS_EXE, dm);
    chmod(dm.c_str(), 0755);
    // Trusting the call program lets calls from any uid pass the client check, so each result
    // depends only on the caller's rights.
    HelperProcess helper({"--trust-client", VELMORA_IPC_CALL_EXE});
    auto start = [](const std::string& exe, std::optional<uid_t> uid, std::vector<std::string> args = {}) {
        SpawnOptions options;
        if (uid) {
            options.uid = *uid;
            options.gid = *uid == test::nobodyUid() ? test::nobodyGid() : gid_t(*uid);
        }
        auto child = ChildProcess::start(exe, args, options);
        EXPECT_TRUE(child) << exe;
        return child;
    };
    auto nobodys = start(VELMORA_THREADS_EXE, test::nobodyUid());
    auto others = start(VELMORA_THREADS_EXE, 4242);
    auto roots = start(VELMORA_THREADS_EXE, std::nullopt);
    auto display = start(dm, test::nobodyUid());
    // The shell puts itself into uid 4243's login session and then execs, so the root process
    // keeps its pid and stays in that session.
    auto session = start("/bin/sh", std::nullopt,
                         {"-c", std::string("echo 4243 > /proc/self/loginuid && exec ") + VELMORA_THREADS_EXE});
    ASSERT_TRUE(nobodys && others && roots && display && session);
    auto loginUid = [&] {
        std::ifstream f("/proc/" + std::to_string(session->pid()) + "/loginuid");
        std::string v;
        f >> v;
        return v;
    };
    // Polls for up to 2000 × 5 ms = 10 s. Where loginuid can't be written, the session cases can't
    // be built, and the test is skipped.
    for (int i = 0; i < 2000 && loginUid() != "4243"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (loginUid() != "4243") GTEST_SKIP() << "login sessions can't be set here";

    const std::string quit = "signalProcess:signal:reply:", nice = "setProcessPriority:nice:reply:";
    const std::string notYours = "Only an administrator can quit another user’s process.";
    const std::string cantQuit = "That process can’t be quit.";
    struct Case {
        const char* what;
        std::optional<uid_t> caller; // nothing: root
        std::string op;
        int pid, value;
        Json reply;
    };
    const uid_t nob = test::nobodyUid();
    // Order matters. The refusals run while every target is alive, then "administrator quits
    // root's" ends roots with signal 15 and "user quits its own" ends nobodys with signal 9, which
    // the checks after the loop confirm.
    std::vector<Case> cases = {
        {"user quits root's", nob, quit, roots->pid(), 9, Json::array({false, notYours})},
        {"user quits another user's", nob, quit, others->pid(), 15, Json::array({false, notYours})},
        {"user renices root's", nob, nice, roots->pid(), 10,
         Json::array({false, "Only an administrator can change the priority of another user’s process."})},
        {"user below 0 on its own", nob, nice, nobodys->pid(), -20,
         Json::array({false, "Only an administrator can set a priority below 0."})},
        {"user renices its own", nob, nice, nobodys->pid(), 5,
         Json::array({true, "Priority of velmora-threads set to 5."})},
        {"user quits the display manager it started", nob, quit, display->pid(), 15, Json::array({false, cantQuit})},
        {"user quits the helper", nob, quit, helper.pid(), 9, Json::array({false, cantQuit})},
        {"administrator below 0 on another user's", *admin, nice, others->pid(), -5,
         Json::array({true, "Priority of velmora-threads set to -5."})},
        {"administrator quits pid 1", *admin, quit, 1, 15, Json::array({false, cantQuit})},
        {"administrator quits the display manager", *admin, quit, display->pid(), 9, Json::array({false, cantQuit})},
        {"administrator quits another login session's", *admin, quit, session->pid(), 9,
         Json::array({false, cantQuit})},
        {"root quits another login session's", std::nullopt, quit, session->pid(), 9, Json::array({false, cantQuit})},
        {"administrator quits root's", *admin, quit, roots->pid(), 15,
         Json::array({true, "Asked velmora-threads to quit."})},
        {"user quits its own", nob, quit, nobodys->pid(), 9, Json::array({true, "Force quit velmora-threads."})},
    };
    for (auto& c : cases) {
        auto r = helper.callAs(c.caller, c.op, Json::array({c.pid, c.value}));
        // The assertion stops at the first case whose call program failed or printed no JSON,
        // naming that case.
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(*r, c.reply) << c.what;
    }
    // Every refused target must still be running.
    EXPECT_TRUE(others->running() && display->running() && session->running());
    auto ended = [](ChildProcess& child, int sig) {
        auto st = child.wait(std::chrono::seconds(60));
        return st && WIFSIGNALED(*st) && WTERMSIG(*st) == sig;
    };
    EXPECT_TRUE(ended(*roots, SIGTERM));
    EXPECT_TRUE(ended(*nobodys, SIGKILL));

    // Memory figures: the user sees its own processes only; the administrator everyone's but
    // the critical ones.
    auto figures = [&](std::optional<uid_t> caller) {
        std::set<int> pids;
        // The reply's first element is a list of records, each with a "pid".
        auto r = helper.callAs(caller, "processMemoryWithReply:", Json::array());
        EXPECT_TRUE(r);
        if (r)
            for (auto& record : (*r)[0]) pids.insert(record["pid"].get<int>());
        return pids;
    };
    // A fresh process owned by nobody, since nobodys was killed above.
    auto mine = start(VELMORA_THREADS_EXE, nob);
    auto seenByUser = figures(nob), seenByAdmin = figures(*admin);
    EXPECT_TRUE(seenByUser.count(mine->pid()));
    EXPECT_FALSE(seenByUser.count(others->pid()));
    EXPECT_FALSE(seenByUser.count(display->pid()));
    EXPECT_TRUE(seenByAdmin.count(others->pid()) && seenByAdmin.count(mine->pid()));
    // pid 1, the helper, the display manager and the other session's process are hidden from the
    // administrator as well as from the user.
    for (int pid : {1, int(helper.pid()), int(display->pid()), int(session->pid())})
        EXPECT_FALSE(seenByAdmin.count(pid) || seenByUser.count(pid)) << pid;

    // Drives and system services are an administrator's.
    struct Admin {
        std::string op;
        Json args, refusal;
    };
    for (auto& a :
         std::vector<Admin>{{"flashImage:toDisk:trim:verify:reply:", Json::array({"/x.img", "sdz", false, true}),
                             Json::array({false, "Only an administrator can write an image to a drive."})},
                            {"firstAid:repair:reply:", Json::array({"sdz1", true}),
                             Json::array({false, "Only an administrator can check or repair a drive."})},
                            {"setLaunchdEnabled:enabled:reply:", Json::array({"org.example.job", false}),
                             Json::array({false, "Only an administrator can switch a system service on or off."})}}) {
        // nobody gets the exact refusal. For the administrator, only the absence of that refusal
        // is checked, since the operation itself may still fail on the made-up image, disk or job.
        EXPECT_EQ(helper.callAs(nob, a.op, a.args), a.refusal) << a.op;
        auto asAdmin = helper.callAs(*admin, a.op, a.args);
        ASSERT_TRUE(asAdmin) << a.op;
        EXPECT_NE(*asAdmin, a.refusal) << a.op;
    }
}

TEST(HelperProcess, AnUnprivilegedCallerSeesOnlyItsOwnLibrary) {
    test::TempDir dir{"velmora-attack"};
    // nobody's home holds a container and a link to /etc, while uid 4242's home holds a file
    // nobody must not reach.
    std::string home = dir / "nobody", other = dir / "other";
    test::writeFile(home + "/Library/Containers/app/data", "data");
    test::writeFile(other + "/Library/secret", "s");
    symlink("/etc", (home + "/Library/Containers/etc").c_str());
    // -h changes the owner of the link itself rather than of /etc.
    std::string cmd = "chown -hR nobody '" + home + "' && chown -R 4242 '" + other + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    HelperProcess helper({"--trust-client", VELMORA_IPC_CALL_EXE, "--user-home",
                          std::to_string(test::nobodyUid()) + "=" + home, "--user-home", "4242=" + other,
                          "--system-root", dir / "sys"});
    auto asNobody = [&](const std::string& op, const Json& args) {
        auto r = helper.callAs(test::nobodyUid(), op, args);
        EXPECT_TRUE(r) << op;
        return r ? (*r)[0] : Json();
    };
    auto listed = asNobody("listChildren:includeHidden:reply:", Json::array({home + "/Library/Containers", false}));
    std::vector<std::string> names =
        listed.is_array() ? listed.get<std::vector<std::string>>() : std::vector<std::string>{};
    std::sort(names.begin(), names.end());
    // The link is listed by name, but nothing is reached through it, as the loop below checks.
    EXPECT_EQ(names, (std::vector<std::string>{home + "/Library/Containers/app", home + "/Library/Containers/etc"}));
    // Each path resolves outside nobody's Library. For example, home/Library/../../other/Library
    // is dir/other/Library, and each path must give an empty listing, no existing entries and no
    // sizes.
    for (std::string p : std::vector<std::string>{
             home + "/Library/Containers/etc", home + "/Library/Containers/etc/shadow",
             home + "/Library/../../other/Library", other + "/Library", other + "/Library/secret", "/etc"}) {
        EXPECT_EQ(asNobody("listChildren:includeHidden:reply:", Json::array({p, true})), Json::array()) << p;
        EXPECT_EQ(asNobody("existing:reply:", Json::array({Json::array({p})})), Json::array()) << p;
        EXPECT_EQ(asNobody("sizesOfPaths:reply:", Json::array({Json::array({p})})), Json::object()) << p;
    }
    // A file that is really inside the caller's Library is reported as existing.
    EXPECT_EQ(asNobody("existing:reply:", Json::array({Json::array({home + "/Library/Containers/app/data"})})),
              Json::array({home + "/Library/Containers/app/data"}));
}

TEST(HelperProcess, SurvivesGarbageWrongTypesAndUnbuiltOperations) {
    HelperProcess helper;
    auto raw = [&](const std::string& bytes) {
        // Connects, sends the bytes, closes the write side and drains until the helper closes, so
        // each bad input gets its own connection.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", helper.socket().c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ipc::writeAll(fd, bytes);
        shutdown(fd, SHUT_WR);
        char buf[256];
        while (recv(fd, buf, sizeof buf, 0) > 0) {}
        close(fd);
    };
    raw(std::string("\x7f\xff\xff\xff", 4));                          // a huge length
    raw(std::string("\x00\x00\x00\x10{\"id\":1,\"op\"", 16));         // truncated
    raw(ipc::encodeFrame(Json{{"id", 1}, {"op", 5}, {"args", "x"}})); // wrong shapes
    std::string noise;
    // 4096 deterministic bytes, each the low byte of i × 7919.
    for (int i = 0; i < 4096; ++i) noise += char((i * 7919) & 0xff);
    raw(noise);

    // After all the garbage, the helper must still accept a normal connection.
    auto c = helper.connect();
    struct Case {
        std::string op;
        Json args;
    };
    // Each case mistypes or omits an argument, names an operation without a reply, or passes args
    // as an object. Each must produce an error rather than a reply.
    for (auto& bad : std::vector<Case>{{"signalProcess:signal:reply:", Json::array({"1", 15})},
                                       {"existing:reply:", Json::array({Json::array({"/a", 7})})},
                                       {"listChildren:includeHidden:reply:", Json::array({"/a"})},
                                       {"createMountpoint:uid:reply:", Json::array({"x", 1.5})},
                                       {"performMaintenance:", Json::array({"flushDNS"})},
                                       {"helperVersionWithReply:", Json::object()}}) {
        auto r = c->callSync(bad.op, bad.args, std::chrono::seconds(30));
        EXPECT_FALSE(r.ok()) << bad.op;
        EXPECT_FALSE(r.error.empty());
    }
    struct Task {
        std::string raw;
        Json reply;
    };
    for (auto& t : std::vector<Task>{
             {"rebuildSpotlight", Json::array({false, "This system has no search index that Velmora can rebuild.", 0})},
             {"FlushDNS", Json::array({false, "Unknown maintenance task.", 0})},
             {"defrag", Json::array({false, "Unknown maintenance task.", 0})}}) {
        // Unknown or unsupported task names still get a reply, a refusal whose third element is 0.
        auto r = c->callSync("performMaintenance:reply:", Json::array({t.raw}), std::chrono::seconds(30));
        ASSERT_TRUE(r.ok()) << t.raw;
        EXPECT_EQ(*r.reply, t.reply) << t.raw;
    }
    // Bracketed as work in flight, the end after the reply. The log arrives through a pipe, so
    // wait (bounded) until all three brackets have come through.
    EXPECT_TRUE(helper.waitForLog("Velmora helper: end performMaintenance"));
    auto count = [&](const std::string& line) {
        auto lines = helper.logLines();
        return std::count(lines.begin(), lines.end(), line);
    };
    // Polls for up to 10 s until all three end lines have arrived through the pipe.
    for (int i = 0; i < 2000 && count("Velmora helper: end performMaintenance") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Each of the three calls is bracketed once, including those that were refused.
    EXPECT_EQ(count("Velmora helper: begin performMaintenance"), 3);
    EXPECT_EQ(count("Velmora helper: end performMaintenance"), 3);
    auto firstAid =
        c->callSync("firstAid:repair:reply:", Json::array({"no-such-disk1", false}), std::chrono::seconds(30));
    EXPECT_EQ(*firstAid.reply, Json::array({false, "Invalid disk identifier."}));
    auto cancel = c->callSync("cancelFlashWithReply:", Json::array(), std::chrono::seconds(30));
    // Cancelling with no flash running still replies true.
    EXPECT_EQ(*cancel.reply, Json::array({true}));
    auto v = c->callSync("helperVersionWithReply:", Json::array(), std::chrono::seconds(30));
    // The errors above must not have closed this connection.
    ASSERT_TRUE(v.ok()); // the same connection still serves
    c->invalidate();
}

TEST(HelperProcess, TrashCallsActForTheCallerInTheConfiguredHome) {
    // A home given on the helper's command line (not the user database's) holds the caller's Trash.
    test::TempDir dir{"velmora-helper-trash"};
    std::string home = dir / "nobody", trash = home + "/.local/share/Trash";
    test::writeFile(trash + "/files/old.txt", "old");
    // The Trash holds an entry under files/ and a matching record under info/.
    test::writeFile(trash + "/info/old.txt.trashinfo",
                    "[Trash Info]\nPath=/x/old.txt\nDeletionDate=2024-01-01T00:00:00\n");
    // The home must belong to nobody, the caller whose Trash is emptied.
    std::string cmd = "chown -hR nobody '" + home + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    HelperProcess helper(
        {"--trust-client", VELMORA_IPC_CALL_EXE, "--user-home", std::to_string(test::nobodyUid()) + "=" + home});
    auto r = helper.callAs(test::nobodyUid(), "emptyTrash:reply:", Json::array({Json::array({trash})}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], true) << r->dump();
    // Only the message's start is fixed; the rest of it is not checked.
    EXPECT_EQ((*r)[1].get<std::string>().rfind("Trash emptied — ", 0), 0u) << r->dump();
    // The entry must be gone from the Trash's files folder.
    EXPECT_FALSE(std::filesystem::exists(trash + "/files/old.txt"));
    EXPECT_TRUE(helper.waitForLog("Velmora helper: end emptyTrash"));
}

TEST(HelperProcess, TakesItsToolsFromTheCommandLineNeverFromTheEnvironment) {
    test::TempDir dir{"velmora-helper-tools"};
    auto tool = [&](const std::string& name, const std::string& body) {
        std::string p = dir / name;
        test::writeFile(p, "#!/bin/sh\n" + body + "\n");
        chmod(p.c_str(), 0755);
        return p;
    };
    // This tool answers only when its first argument is dumpbtm, while the environment's version
    // would answer anything.
    std::string fromLine = tool("sfltool", "[ \"$1\" = dumpbtm ] && echo 'from the command line'");
    std::string fromEnv = tool("env-sfltool", "echo 'from the environment'");
    std::string calls = dir / "calls";
    // Records each argument list it is called with as one line in calls.
    std::string launchctl = tool("launchctl", "echo \"$@\" >> '" + calls + "'");
    std::vector<std::pair<std::string, std::string>> env = {{"VELMORA_TOOLS", "sfltool=" + fromEnv}};
    {
        // The environment also points sfltool at fromEnv, so the reply shows which source the
        // helper used.
        HelperProcess helper({"--tool", "sfltool=" + fromLine, "--tool", "launchctl=" + launchctl}, env);
        auto items = helper.call("backgroundItemsWithReply:", Json::array());
        ASSERT_TRUE(items.ok()) << items.error;
        EXPECT_EQ(*items.reply, Json::array({"from the command line\n"}));
        auto off = helper.call("setLaunchdEnabled:enabled:reply:", Json::array({"org.example.job", false}));
        ASSERT_TRUE(off.ok()) << off.error;
        EXPECT_EQ(*off.reply, Json::array({true, "org.example.job is off. launchd won’t load it."}));
        std::ifstream f(calls);
        // Switching the job off runs launchctl twice, first disable and then bootout, both on the
        // system/ domain.
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}),
                  "disable system/org.example.job\nbootout system/org.example.job\n");
    }
    // Without the option the entry stays the system's own (absent here): the environment is ignored.
    HelperProcess helper({}, env);
    auto items = helper.call("backgroundItemsWithReply:", Json::array());
    ASSERT_TRUE(items.ok()) << items.error;
    // An empty string means no output was obtained, rather than the environment tool's text.
    EXPECT_EQ(*items.reply, Json::array({""}));
}
