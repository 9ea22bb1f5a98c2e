/*
 * Runs the real agent as a separate process and drives it over its socket. It checks mounting
 * through a real helper against an rclone-served WebDAV server, and cleanup of rclone processes
 * orphaned by a SIGKILL on the next start. It checks keyring passwords across restarts, including
 * ones the application stored first, and that with no reachable keyring the password is written
 * nowhere. It checks reports on whether the executable on disk was replaced, reconnection once a
 * server returns, and exit messages for bad listen arguments. Each call opens its own connection.
 */
#include <QCoreApplication>
#include <csignal>
#include <filesystem>
#include <set>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/MountTable.h"
#include "platform/ToolTable.h"
#include "platform/ipc/Connection.h"
#include "shared/AgentProtocol.h"
#include "tests/MountAgent/AgentProcess.h"
#include "tests/MountAgent/Keyring.h"
#include "tests/MountAgent/Servers.h"
#include "VelmoraMountAgent/MountEngineLog.h"
#include "VelmoraMountAgent/MountKeychain.h"
#include "tests/helper/HelperProcess.h"

using namespace velmora;
using namespace velmora::mount;
using namespace std::chrono_literals;

namespace {
// The real agent on a socket of its own, using the real helper for mount points.
struct AgentProcess : test::AgentProcess {
    // Always trusts the real helper; the executable can be overridden, which the
    // replaced-executable test uses to run a copy.
    AgentProcess(const std::string& socket, const std::string& helperSocket, Environment env,
                 const std::string& executable = VELMORA_AGENT_EXE)
        : test::AgentProcess(executable, socket, helperSocket, VELMORA_HELPER_EXE, std::move(env)) {}
};

// One short-lived connection per request, requiring the agent executable under our uid. It waits
// up to 20 s, throws on a transport failure and returns only the reply's first element.
ipc::Json call(const std::string& socket, std::string_view op, ipc::Json args) {
    auto c = ipc::Connection::client(socket, "us.orlent.Velmora.mount-agent",
                                     ipc::PeerRequirement{{VELMORA_AGENT_EXE}, getuid()});
    c->resume();
    auto r = c->callSync(std::string(op), args, 20s);
    c->invalidate();
    if (!r.ok()) throw std::runtime_error("call failed: " + r.error);
    return (*r.reply)[0];
}

// The snapshot arrives as a JSON string inside the reply, so it is parsed a second time.
MountSnapshot snapshot(const std::string& socket) {
    return snapshotFromJson(
        json::parse(call(socket, agentproto::op::getSnapshot, ipc::Json::array()).get<std::string>()));
}

bool anyRunning(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) {
        auto stat = fileops::readFile("/proc/" + std::to_string(p) + "/stat");
        // A readable stat whose state field, after the parenthesised command name, is not Z counts
        // as running; an unreadable stat counts as gone.
        if (stat && stat->find(") Z ") == std::string::npos) return true;
    }
    return false;
}
} // namespace

TEST(MountAgentProcess, ConnectsThroughTheAgentSurvivesSigkillAndStopsCleanly) {
    test::KeyringSession keyring;
    test::RcloneServer server("webdav");
    test::writeFile(server.root() + "/docs/readme.txt", "served");
    test::TempDir dir{"velmora-agent"};
    test::HelperProcess helper({"--trust-client", VELMORA_AGENT_EXE, "--volumes-root", dir / "volumes"});
    std::string socket = dir / "run/velmora/mount-agent.sock";
    Environment env = {{"SSL_CERT_FILE", server.certificate()}};
    std::string workDir = RcloneService(RcloneRole::agent).workDirectory();
    std::string rclone = *RcloneService::program();
    // Runs even when an ASSERT returns early. It kills rclone processes left in the agent's work
    // directory and force-unmounts anything under this test's volumes root.
    struct Cleanup {
        std::string work, rclone, volumes;
        ~Cleanup() {
            for (pid_t p : RcloneService::orphanCandidates(work, rclone)) kill(p, SIGKILL);
            for (auto& m : readMountTable())
                if (m.mountPoint.rfind(volumes, 0) == 0) NetworkMounter::forceUnmount(m.mountPoint);
        }
    } cleanup{workDir, rclone, dir / "volumes"};

    MountConnection c;
    c.name = "Docs";
    c.proto = MountProtocol::webdav;
    c.host = "127.0.0.1";
    c.port = server.port();
    c.share = "docs";
    c.username = "alice";
    c.autoConnect = true;
    std::vector<pid_t> before;
    {
        AgentProcess agent(socket, helper.socket(), env);
        EXPECT_EQ(call(socket, agentproto::op::agentVersion, ipc::Json::array()), "1.0.1+2");
        // A random unknown id cannot be connected, and an empty record with a null password is
        // refused.
        EXPECT_EQ(call(socket, agentproto::op::connect, ipc::Json::array({Uuid::create().toString(), true})), false);
        EXPECT_EQ(call(socket, agentproto::op::addConnection, ipc::Json::array({"{}", nullptr})), false);
        // autoConnect is set, so the agent mounts this record by itself with no connect call.
        ASSERT_EQ(
            call(socket, agentproto::op::addConnection, ipc::Json::array({json::encode(toJson(c)), "s3cret pass"})),
            true);
        std::string mp;
        // Polls snapshots until the state is connected; a connected state carries the mount point
        // as its text.
        ASSERT_TRUE(test::eventually(
            [&] {
                auto s = snapshot(socket).stateByID[c.id];
                if (s.is(MountState::Kind::connected)) mp = s.text;
                return !mp.empty();
            },
            40))
            << snapshot(socket).stateByID[c.id].describe();
        EXPECT_EQ(mp, dir / "volumes/root/docs");
        EXPECT_EQ(fileops::readFile(mp + "/readme.txt"), "served");
        // These are the rclone processes the agent started; a non-empty list keeps the orphan
        // check below from passing vacuously.
        before = RcloneService::orphanCandidates(workDir, rclone);
        ASSERT_FALSE(before.empty());
        // SIGKILL gives the agent no chance to stop its own rclone processes.
        agent.process().signal(SIGKILL);
        agent.process().wait();
    }
    EXPECT_TRUE(anyRunning(before)); // orphans until the next start

    // A new agent on the same socket is expected to kill those orphans and reload the saved
    // record.
    AgentProcess again(socket, helper.socket(), env);
    EXPECT_TRUE(test::eventually([&] { return !anyRunning(before); }, 20)) << "orphaned rclone left running";
    auto snap = snapshot(socket);
    ASSERT_EQ(snap.connections.size(), 1u);
    EXPECT_EQ(snap.connections[0], c);

    // A SIGTERM shutdown should exit with status 0 and leave no rclone processes behind.
    again.process().signal(SIGTERM);
    auto status = again.process().wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(test::eventually([&] { return RcloneService::orphanCandidates(workDir, rclone).empty(); }, 10));
}

namespace {
// The ids for which the agent reports a stored password.
std::set<std::string> idsWithPasswords(const std::string& socket) {
    std::set<std::string> out;
    for (auto& id : call(socket, agentproto::op::connectionsWithPasswords, ipc::Json::array()))
        out.insert(id.get<std::string>());
    return out;
}

// All drives here share one FTP address; the tests using them check records and passwords.
MountConnection drive(const std::string& name) {
    MountConnection c;
    c.name = name;
    c.proto = MountProtocol::ftp;
    c.host = "127.0.0.1";
    c.port = 2121;
    c.username = "alice";
    return c;
}

// password may be a string or JSON null for none.
bool addDrive(const std::string& socket, const MountConnection& c, ipc::Json password) {
    return call(socket, agentproto::op::addConnection, ipc::Json::array({json::encode(toJson(c)), password}));
}

// Regular files below `root` whose bytes contain `text`.
std::vector<std::string> filesContaining(const std::string& root, const std::string& text) {
    std::vector<std::string> out;
    std::error_code ec;
    // Errors go into ec rather than throwing, and unreadable directories are skipped rather than
    // ending the walk.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped so that matches are only files really below root.
        if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        auto content = fileops::readFile(it->path().string());
        if (content && content->find(text) != std::string::npos) out.push_back(it->path().string());
    }
    return out;
}
} // namespace

TEST(MountAgentProcess, KeepsPasswordsInTheKeyringAcrossRestartsAndAdoptsTheApplications) {
    test::KeyringSession keyring;
    test::TempDir dir{"velmora-agent"};
    std::string socket = dir / "run/velmora/mount-agent.sock";
    std::string noHelper = dir / "no-helper.sock";
    auto a = drive("A"), b = drive("B"), c = drive("C");
    {
        AgentProcess agent(socket, noHelper, {});
        ASSERT_TRUE(addDrive(socket, a, "pä ss ✓"));
        ASSERT_TRUE(addDrive(socket, b, nullptr));
        ASSERT_TRUE(addDrive(socket, c, nullptr));
        // B was added without a password, so after migration it joins A in the reported set, while
        // C still has none.
        EXPECT_EQ(call(socket, agentproto::op::migratePassword, ipc::Json::array({b.id.toString(), "handed over"})),
                  true);
        EXPECT_EQ(idsWithPasswords(socket), (std::set<std::string>{a.id.toString(), b.id.toString()}));
        agent.process().signal(SIGTERM);
        agent.process().wait(20s);
    }
    // After a SIGTERM stop, both passwords are found in the keyring under the agent's service
    // name.
    EXPECT_EQ(keyring.lookup("us.orlent.Velmora.mount.agent", a.id.toString()), "pä ss ✓");
    EXPECT_EQ(keyring.lookup("us.orlent.Velmora.mount.agent", b.id.toString()), "handed over");
    // The application saved C's password before the agent was in use.
    static int argc = 1;
    static char name[] = "Velmora";
    static char* argv[] = {name, nullptr};
    // argc and argv are static because Qt requires them to outlive the QCoreApplication; one is
    // made only if none exists yet.
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    // With false the password goes under the application's service name, as the following lookup
    // confirms.
    KeychainPasswords(false).storePassword("from the app", c.id);
    ASSERT_EQ(keyring.lookup("us.orlent.Velmora.mount", c.id.toString()), "from the app");

    AgentProcess again(socket, noHelper, {});
    // On start the agent adopts C's password: it is reported and copied to the agent's service
    // name. Removing the record then deletes it under both names.
    EXPECT_EQ(idsWithPasswords(socket), (std::set<std::string>{a.id.toString(), b.id.toString(), c.id.toString()}));
    EXPECT_EQ(keyring.lookup("us.orlent.Velmora.mount.agent", c.id.toString()), "from the app");
    EXPECT_EQ(call(socket, agentproto::op::removeConnection, ipc::Json::array({c.id.toString()})), true);
    EXPECT_EQ(keyring.lookup("us.orlent.Velmora.mount.agent", c.id.toString()), std::nullopt);
    EXPECT_EQ(keyring.lookup("us.orlent.Velmora.mount", c.id.toString()), std::nullopt);
}

TEST(MountAgentProcess, WithoutAKeyringNoPasswordIsKeptAnywhere) {
    test::TempDir dir{"velmora-agent"};
    std::string socket = dir / "run/velmora/mount-agent.sock";
    const std::string canary = "plain-text-canary-5e1f";
    auto a = drive("A");
    {
        // The session bus address points at a socket that does not exist, so no keyring can be
        // reached.
        AgentProcess agent(socket, dir / "no-helper.sock",
                           {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")}});
        ASSERT_TRUE(addDrive(socket, a, canary));
        // Adding still succeeds, but no id reports a stored password.
        EXPECT_TRUE(idsWithPasswords(socket).empty());
        agent.process().signal(SIGTERM);
        agent.process().wait(20s);
    }
    // The agent's log records the failed store for this id.
    auto log = fileops::readFile(mountEngineLogPath()).value_or("");
    EXPECT_NE(log.find("keychain: FAILED to store " + a.id.toString() + " in us.orlent.Velmora.mount.agent ("),
              std::string::npos)
        << log;
    const char* world = getenv("VELMORA_TEST_WORLD");
    ASSERT_NE(world, nullptr);
    // Neither the directory named by VELMORA_TEST_WORLD nor the test's own directory may hold the
    // password in any file.
    EXPECT_EQ(filesContaining(world, canary), std::vector<std::string>{});
    EXPECT_EQ(filesContaining(dir.path(), canary), std::vector<std::string>{});
}

TEST(MountAgentProcess, ReportsWhetherItsExecutableWasReplaced) {
    test::TempDir dir{"velmora-agent"};
    std::string socket = dir / "run/velmora/mount-agent.sock";
    // The agent runs from a copy; a second link to the running file keeps it a trusted server for
    // the client after its path is given other bytes.
    std::string exe = dir / "bin/VelmoraMountAgent", kept = dir / "kept/VelmoraMountAgent";
    test::makeDirs(dir / "bin");
    test::makeDirs(dir / "kept");
    auto bytes = fileops::readFile(VELMORA_AGENT_EXE);
    ASSERT_TRUE(bytes);
    // The file is written under a temporary name and renamed over exe, so each install gives exe a
    // new inode and leaves the running file's bytes untouched.
    auto install = [&](const std::string& content) {
        std::string tmp = dir / "bin/.new";
        test::writeFile(tmp, content);
        chmod(tmp.c_str(), 0755);
        ASSERT_EQ(::rename(tmp.c_str(), exe.c_str()), 0);
    };
    install(*bytes);
    // The hard link keeps the running inode reachable at kept, which is the path the client
    // requires of its peer.
    ASSERT_EQ(link(exe.c_str(), kept.c_str()), 0);
    chmod(dir.path().c_str(), 0755);

    AgentProcess agent(socket, dir / "no-helper.sock", {}, exe);
    // Asks over a fresh connection whether the agent's executable is still current, requiring the
    // peer to be the file at kept.
    auto isCurrent = [&] {
        auto c =
            ipc::Connection::client(socket, "us.orlent.Velmora.mount-agent", ipc::PeerRequirement{{kept}, getuid()});
        c->resume();
        auto r = c->callSync(std::string(agentproto::op::agentExecutableIsCurrent), ipc::Json::array(), 20s);
        c->invalidate();
        if (!r.ok()) throw std::runtime_error("call failed: " + r.error);
        return (*r.reply)[0].get<bool>();
    };
    auto log = fileops::readFile(mountEngineLogPath()).value_or("");
    // At start the agent logs the path and inode it watches.
    EXPECT_NE(log.find("executable watch: baseline " + exe + " (inode "), std::string::npos) << log;

    EXPECT_TRUE(isCurrent()) << "unchanged";
    install(*bytes);
    EXPECT_TRUE(isCurrent()) << "saved again with the same bytes (a new inode)";
    install(*bytes + "\n");
    EXPECT_FALSE(isCurrent()) << "replaced by another build";
    ASSERT_EQ(unlink(exe.c_str()), 0);
    EXPECT_TRUE(isCurrent()) << "deleted";
}

TEST(MountAgentProcess, ReconnectsByItselfWhenTheServerComesBack) {
    test::KeyringSession keyring;
    test::RcloneServer server("webdav");
    test::writeFile(server.root() + "/docs/readme.txt", "served");
    test::TempDir dir{"velmora-agent"};
    test::HelperProcess helper({"--trust-client", VELMORA_AGENT_EXE, "--volumes-root", dir / "volumes"});
    std::string socket = dir / "run/velmora/mount-agent.sock";
    std::string workDir = RcloneService(RcloneRole::agent).workDirectory();
    struct Cleanup {
        std::string work, rclone, volumes;
        ~Cleanup() {
            for (pid_t p : RcloneService::orphanCandidates(work, rclone)) kill(p, SIGKILL);
            for (auto& m : readMountTable())
                if (m.mountPoint.rfind(volumes, 0) == 0) NetworkMounter::forceUnmount(m.mountPoint);
        }
    } cleanup{workDir, *RcloneService::program(), dir / "volumes"};

    MountConnection c;
    c.name = "Docs";
    c.proto = MountProtocol::webdav;
    c.host = "127.0.0.1";
    c.port = server.port();
    c.share = "docs";
    c.username = "alice";
    c.autoConnect = true;
    AgentProcess agent(socket, helper.socket(), {{"SSL_CERT_FILE", server.certificate()}});
    ASSERT_TRUE(addDrive(socket, c, "s3cret pass"));
    // Each call reads a new snapshot, so polling sees the agent's latest state.
    auto state = [&] { return snapshot(socket).stateByID[c.id]; };
    ASSERT_TRUE(test::eventually([&] { return state().is(MountState::Kind::connected); }, 40)) << state().describe();

    server.stop();
    // The poll (6 s) finds the server gone.
    ASSERT_TRUE(test::eventually([&] { return !state().is(MountState::Kind::connected); }, 30)) << state().describe();
    server.restart();
    // Attempts come every 20 s, doubling after each failure; at most one failed while the server
    // was away, so the next comes within 40 s of it, plus a poll and the mount itself.
    ASSERT_TRUE(test::eventually([&] { return state().is(MountState::Kind::connected); }, 40 + 6 + 20))
        << state().describe();
    // The connected state's text is the mount point, so this reads through the new mount.
    EXPECT_EQ(fileops::readFile(state().text + "/readme.txt"), "served");
}

TEST(MountAgentProcess, SaysWhyItCannotListen) {
    test::TempDir dir{"velmora-agent"};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stderrHas;
    };
    // A directory path plus 125 more bytes exceeds the 107 characters a Linux socket path can hold
    // with its terminating NUL.
    std::string longPath = dir / (std::string(120, 'x') + ".sock");
    std::vector<Case> cases = {
        {{"--socket", longPath}, 64, "is " + std::to_string(longPath.size()) + " bytes long; at most 107 fit"},
        {{"--listen-fd", "three"}, 64, "--listen-fd needs a descriptor number, not three"},
        {{"--socket", dir / "taken"}, 1, "cannot listen on " + (dir / "taken") + ": "},
        {{"--socket"}, 64, "--socket needs a value"},
    };
    // Created before the loop, so listening at this path fails because a plain file already
    // occupies it.
    test::writeFile(dir / "taken", "a plain file, not a socket");
    for (auto& c : cases) {
        SpawnOptions o;
        // With stderr merged, every message is read from the stdout descriptor.
        o.mergeStderr = true;
        auto child = ChildProcess::start(VELMORA_AGENT_EXE, c.args, o);
        ASSERT_TRUE(child);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(child->stdoutFd(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
        auto status = child->wait(20s);
        ASSERT_TRUE(status && WIFEXITED(*status)) << c.args[0];
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.args[0];
        EXPECT_NE(out.find(c.stderrHas), std::string::npos) << out;
    }
}
