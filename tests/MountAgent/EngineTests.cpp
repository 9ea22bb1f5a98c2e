/*
 * Tests the mount engine in-process without the agent. It covers retry back-off under a manual
 * clock, the JSON store and how passwords follow a record, and mounts against real loopback
 * servers for four protocols. It also covers SFTP host-key recording and refusal, and the network
 * path monitor in a separate network namespace. The Engine fixture builds each engine with a
 * temporary store, in-memory passwords and a sink that records the latest state per id. The
 * fixture stops the engine before destroying it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sched.h>
#include <sys/wait.h>

#include "platform/FileOps.h"
#include "platform/MountTable.h"
#include "platform/ToolTable.h"
#include "tests/MountAgent/Servers.h"
#include "VelmoraMountAgent/MountEngine.h"
#include "VelmoraMountAgent/NetworkPathMonitor.h"

using namespace velmora;
using namespace velmora::mount;
using namespace std::chrono_literals;

namespace {
struct Engine {
    test::TempDir dir{"velmora-engine"};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<test::MemoryPasswords> passwords = std::make_shared<test::MemoryPasswords>();
    std::shared_ptr<SimpleMountSink> sink = std::make_shared<SimpleMountSink>();
    std::unique_ptr<MountEngineLocal> engine;

    explicit Engine(bool manualClock = true) {
        MountEngineOptions o;
        o.isAgent = false;
        // Without the manual clock the engine keeps its default clock, which the end-to-end tests
        // need because they wait on real processes.
        if (manualClock) o.clock = clock;
        o.passwords = passwords;
        o.storePath = dir / "mounts.json";
        // The back-off test drives attempts itself through reconnectSweep.
        o.backgroundWork = false;
        o.probeTimeout = 2s;
        engine = std::make_unique<MountEngineLocal>(o);
        engine->start(sink);
    }
    ~Engine() {
        engine->stop();
        engine.reset();
    }
    // An id the sink holds no state for reads as disconnected.
    MountState state(const Uuid& id) { return sink->state(id).value_or(MountState::disconnected()); }
};

MountConnection drive(MountProtocol p, int port, std::string share = "", bool autoConnect = false) {
    MountConnection c;
    c.name = "Drive " + std::string(rawValue(p));
    // The name is built from the protocol's raw value.
    c.proto = p;
    c.host = "127.0.0.1";
    c.port = port;
    c.share = std::move(share);
    c.username = "alice";
    c.autoConnect = autoConnect;
    return c;
}
} // namespace

TEST(MountEngineBackoff, FailuresSpaceAttemptsOutAndUnreachableHostsStayAtTheThrottle) {
    test::ClosingListener mute;
    Engine e;
    auto c = drive(MountProtocol::ftp, mute.port(), "/pub", true);
    e.engine->addConnection(c, std::string("pw"));
    // Waits for the attempt the add itself starts, since autoConnect is set.
    e.engine->waitIdle(); // the add's own attempt
    int before = e.engine->failureCount(c.id);
    ASSERT_EQ(before, 0); // a user-less connect does not count
    EXPECT_TRUE(e.state(c.id).is(MountState::Kind::failed)) << e.state(c.id).describe();

    // Each failed background attempt doubles the wait: 20, 40, 80, 160, then 300 at most.
    const double waits[] = {20, 20, 40, 80, 160, 300, 300};
    for (int i = 0; i < 7; ++i) {
        // One second short of the wait, the sweep must not attempt; one second later it must,
        // raising the count by exactly one.
        e.clock->advance(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(waits[i] - 1)));
        e.engine->reconnectSweep();
        ASSERT_EQ(e.engine->failureCount(c.id), i) << "attempted before its time, step " << i;
        e.clock->advance(1s);
        e.engine->reconnectSweep();
        ASSERT_EQ(e.engine->failureCount(c.id), i + 1) << "not attempted when due, step " << i;
        auto st = e.state(c.id);
        ASSERT_TRUE(st.is(MountState::Kind::waiting)) << st.describe();
        EXPECT_NE(st.text.find(" — retrying"), std::string::npos);
    }
    // A network that comes back clears every back-off.
    e.engine->onPathChanged(true);
    EXPECT_EQ(e.engine->failureCount(c.id), 0);
    e.engine->waitIdle();

    // A host that accepts nothing: waiting, tried every 20 s, never counted as a failure.
    auto closed = drive(MountProtocol::ftp, *RcloneService::freeLoopbackPort(), "", true);
    closed.autoConnect = false;
    e.engine->addConnection(closed, std::nullopt);
    e.engine->attemptAutoMount(closed);
    EXPECT_EQ(e.state(closed.id), MountState::waiting("127.0.0.1 isn’t reachable — retrying"));
    EXPECT_EQ(e.engine->failureCount(closed.id), 0);
}

TEST(MountEngineStore, ChangesAreSavedAndAuditedAndPasswordsFollowTheRecord) {
    Engine e;
    auto a = drive(MountProtocol::webdav, 1, "dav");
    a.autoConnect = false;
    e.engine->addConnection(a, std::string("pw"));
    EXPECT_EQ(e.passwords->password(a.id), "pw");
    a.autoConnect = true;
    a.port = 0; // unreachable: the auto attempt of an update does not start anyway
    // nullopt keeps the stored password, while an empty string deletes it.
    e.engine->updateConnection(a, std::nullopt);
    EXPECT_EQ(e.passwords->password(a.id), "pw");
    e.engine->updateConnection(a, std::string(""));
    EXPECT_EQ(e.passwords->password(a.id), std::nullopt);
    // The store file holds the updated record and no password.
    EXPECT_EQ(loadConnections(e.dir / "mounts.json").connections, std::vector<MountConnection>{a});
    EXPECT_EQ(e.engine->connectionsWithPasswords(), std::vector<Uuid>{});
    e.engine->removeConnection(a.id);
    // Waits for the removal's work before the store and sink are read.
    e.engine->waitIdle();
    EXPECT_TRUE(loadConnections(e.dir / "mounts.json").connections.empty());
    EXPECT_FALSE(e.sink->state(a.id));
}

// Real servers on loopback: a file of the server shows at the mount point, a file written there
// reaches the server, and a disconnect leaves no mount and no rclone behind.
class MountEndToEnd : public testing::TestWithParam<std::string> {};

MountProtocol protocolOf(const std::string& kind) {
    if (kind == "webdav") return MountProtocol::webdav;
    if (kind == "ftp") return MountProtocol::ftp;
    if (kind == "smb") return MountProtocol::smb;
    // Any other kind maps to sftp.
    return MountProtocol::sftp;
}

TEST_P(MountEndToEnd, MountReadWriteDisconnect) {
    test::RcloneServer server(GetParam());
    test::writeFile(server.root() + "/share/from-server.txt", "hello from the server");
    std::optional<std::pair<std::string, std::string>> oldCert;
    // The engine runs in this process, so TLS servers' certificates are trusted through this
    // process's own environment.
    if (server.tls()) setenv("SSL_CERT_FILE", server.certificate().c_str(), 1);
    Engine e(false);
    auto proto = protocolOf(GetParam());
    auto c = drive(proto, server.port(), "share");
    e.engine->addConnection(c, std::string("s3cret pass"));
    e.engine->connect(c.id, true);
    auto st = e.state(c.id);
    ASSERT_TRUE(st.is(MountState::Kind::connected)) << st.describe();
    std::string mp = st.text;
    EXPECT_EQ(fileops::readFile(mp + "/from-server.txt"), "hello from the server");
    test::writeFile(mp + "/from-client.txt", "hello back");
    // A write at the mount point reaches the server asynchronously, so this polls.
    EXPECT_TRUE(test::eventually(
        [&] { return fileops::readFile(server.root() + "/share/from-client.txt") == "hello back"; }, 20));
    bool devnameShown = false;
    for (auto& m : readMountTable())
        if (m.mountPoint == mp) devnameShown = m.source.find("://") != std::string::npos;
    EXPECT_TRUE(devnameShown);

    // A disconnect must leave no mount point, no mount process and no bridge.
    e.engine->disconnect(c.id);
    EXPECT_EQ(e.state(c.id), MountState::disconnected());
    EXPECT_FALSE(NetworkMounter::isMountPoint(mp));
    EXPECT_FALSE(e.engine->mountProcessRunning(c.id));
    EXPECT_FALSE(e.engine->rclone().bridgeRunning(c.id));
    if (server.tls()) unsetenv("SSL_CERT_FILE");
}

TEST_P(MountEndToEnd, WrongPasswordFailsWithTheAuthenticationText) {
    test::RcloneServer server(GetParam());
    test::makeDirs(server.root() + "/share");
    if (server.tls()) setenv("SSL_CERT_FILE", server.certificate().c_str(), 1);
    Engine e(false);
    auto proto = protocolOf(GetParam());
    auto c = drive(proto, server.port(), "share");
    e.engine->addConnection(c, std::string("wrong"));
    e.engine->connect(c.id, true);
    auto st = e.state(c.id);
    ASSERT_TRUE(st.is(MountState::Kind::failed)) << st.describe();
    // SFTP failures have their own authentication text.
    EXPECT_EQ(st.text, proto == MountProtocol::sftp ? "SFTP authentication failed — check the username and password."
                                                    : "Authentication failed — check the username and password.");
    EXPECT_FALSE(e.engine->rclone().bridgeRunning(c.id));
    if (server.tls()) unsetenv("SSL_CERT_FILE");
}

INSTANTIATE_TEST_SUITE_P(Servers, MountEndToEnd, testing::Values("webdav", "ftp", "sftp", "smb"));

TEST(MountSftpHostKeys, TheFirstConnectionRecordsTheKeysAndAChangedKeyIsRefused) {
    test::RcloneServer server("sftp");
    test::writeFile(server.root() + "/share/a.txt", "a");
    Engine e(false);
    auto c = drive(MountProtocol::sftp, server.port(), "share");
    // OpenSSH's known_hosts form for a non-default port is [host]:port.
    std::string field = "[127.0.0.1]:" + std::to_string(server.port());
    e.engine->addConnection(c, std::string("s3cret pass"));
    EXPECT_TRUE(KnownHosts::recorded(field).empty());
    e.engine->connect(c.id, true);
    ASSERT_TRUE(e.state(c.id).is(MountState::Kind::connected)) << e.state(c.id).describe();
    auto recorded = KnownHosts::recorded(field);
    // Both lists are sorted before comparing because the server may offer its keys in any order.
    auto scannedNow = KnownHosts::scan("127.0.0.1", server.port()); // the server offers its keys in any order
    std::sort(scannedNow.begin(), scannedNow.end());
    auto recordedSorted = recorded;
    std::sort(recordedSorted.begin(), recordedSorted.end());
    EXPECT_EQ(recordedSorted, scannedNow);
    EXPECT_EQ(recorded.size(), 3u); // rsa, ecdsa, ed25519
    e.engine->disconnect(c.id);

    // The same server again: its key is checked and it connects.
    e.engine->connect(c.id, true);
    ASSERT_TRUE(e.state(c.id).is(MountState::Kind::connected)) << e.state(c.id).describe();
    e.engine->disconnect(c.id);

    // Another key on the same address: refused before rclone runs, and by rclone itself when the
    // key couldn't be read beforehand.
    server.changeHostKeys();
    // The first pass refuses the new key from a scan; the second replaces ssh-keyscan with a
    // command that fails, so rclone itself must refuse. Either way the recorded keys stay as they
    // were.
    for (bool scanned : {true, false}) {
        if (!scanned) ToolTable::set("ssh-keyscan", *ToolTable::path("false"));
        e.engine->connect(c.id, true);
        auto st = e.state(c.id);
        EXPECT_TRUE(st.is(MountState::Kind::failed)) << st.describe();
        EXPECT_EQ(st.text, KnownHosts::changedText) << "scanned " << scanned;
        EXPECT_FALSE(e.engine->rclone().bridgeRunning(c.id));
        EXPECT_EQ(KnownHosts::recorded(field), recorded);
    }
    // Restores the real ssh-keyscan for later tests.
    ToolTable::reset();
}

// In a network namespace of its own (a forked child), so the machine's network is never touched:
// a link coming up with an address and going down again is reported as the network becoming
// usable and unusable.
TEST(NetworkPathMonitor, ReportsLinkChangesThroughRtnetlink) {
    // Only the forked child unshares its network namespace. It reports the first failed step
    // through its exit code, which the parent checks.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(10);
        if (NetworkPathMonitor::currentlySatisfied()) _exit(11); // loopback alone is no network
        std::mutex m;
        std::vector<bool> reports;
        NetworkPathMonitor monitor(
            [&](bool satisfied) {
                std::lock_guard l(m);
                reports.push_back(satisfied);
            },
            100ms);
        if (!monitor.start()) _exit(12);
        auto ip = [](std::vector<std::string> args) { return runProcess(*ToolTable::path("ip"), args).succeeded(); };
        auto lastIs = [&](bool value) {
            return test::eventually(
                [&] {
                    std::lock_guard l(m);
                    return !reports.empty() && reports.back() == value;
                },
                10);
        };
        // A veth pair with an address on v0; both ends are brought up so the link can carry
        // traffic.
        if (!ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) ||
            !ip({"addr", "add", "10.9.9.9/24", "dev", "v0"}) || !ip({"link", "set", "v1", "up"}) ||
            !ip({"link", "set", "v0", "up"}))
            _exit(13);
        if (!lastIs(true)) _exit(14);
        // Taking both ends down must end with an unusable report.
        if (!ip({"link", "set", "v0", "down"}) || !ip({"link", "set", "v1", "down"})) _exit(15);
        if (!lastIs(false)) _exit(16);
        _exit(0);
    }
    int status = 0;
    // Waits for the child, whose exit codes map as listed in the failure message below.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 unshare, 11 satisfied at start, 12 no netlink, 13 ip, 14 no up report, "
                                         "15 ip down, 16 no down report";
}
