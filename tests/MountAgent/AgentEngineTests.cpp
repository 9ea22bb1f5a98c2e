// The application's agent-backed engine against the real agent process.
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/Process.h"
#include "platform/ipc/Connection.h"
#include "shared/AgentProtocol.h"
#include "tests/MountAgent/Keyring.h"
#include "tests/MountAgent/Servers.h"
#include "Velmora/Services/MountEngineAgent.h"

using namespace velmora;
using namespace velmora::mount;
using namespace std::chrono_literals;

namespace {
std::string selfExecutable() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The agent on a socket of its own; no helper is needed to keep drive records.
class Agent {
public:
    explicit Agent(const test::TempDir& dir) : socket_(dir / "run/velmora/mount-agent.sock") {
        SpawnOptions o;
        o.environment = {{"VELMORA_LOG_STDERR", "1"}};
        child_ = ChildProcess::start(VELMORA_AGENT_EXE,
                                     {"--socket", socket_, "--trust-client", selfExecutable(), "--helper-socket",
                                      dir / "no-helper.sock"},
                                     o);
        if (!child_ || !test::eventually([&] { return fileops::existsNoFollow(socket_) || !child_->running(); }, 20))
            throw std::runtime_error("agent did not start");
    }
    ~Agent() {
        child_->signal(SIGKILL);
        child_->signal(SIGCONT);
        child_->wait();
    }
    const std::string& socket() const { return socket_; }
    ChildProcess& process() { return *child_; }

    // The app's cached connection: made again once the last one has ended.
    MountEngineAgent::ConnectionSource source() const {
        auto cached = std::make_shared<std::shared_ptr<ipc::Connection>>();
        auto lock = std::make_shared<std::mutex>();
        return [cached, lock, socket = socket_] {
            std::lock_guard l(*lock);
            if (!*cached || !(*cached)->isValid()) {
                *cached = ipc::Connection::client(socket, "us.orlent.Velmora.mount-agent",
                                                  ipc::PeerRequirement{{VELMORA_AGENT_EXE}, getuid()});
                (*cached)->resume();
            }
            return *cached;
        };
    }

private:
    std::string socket_;
    std::unique_ptr<ChildProcess> child_;
};

MountConnection drive(const std::string& name) {
    MountConnection c;
    c.name = name;
    c.proto = MountProtocol::webdav;
    c.host = "127.0.0.1";
    c.port = 1; // nothing listens: connecting fails quickly
    c.share = "docs";
    c.username = "alice";
    return c;
}

MountEngineAgent::Options options(MountEngineAgent::ConnectionSource source) {
    MountEngineAgent::Options o;
    o.connection = std::move(source);
    o.pollInterval = 100ms;
    o.reclaimAppBridges = false;
    return o;
}
} // namespace

TEST(MountEngineAgent, AddsUpdatesAndRemovesDrivesThroughTheAgent) {
    test::KeyringSession keyring;
    test::TempDir dir{"velmora-agent-engine"};
    Agent agent(dir);
    auto sink = std::make_shared<SimpleMountSink>();
    MountEngineAgent engine(options(agent.source()));
    engine.start(sink);

    auto a = drive("Docs"), b = drive("Media");
    engine.addConnection(a, std::string("s3cret"));
    engine.addConnection(b, std::nullopt);
    ASSERT_TRUE(test::eventually([&] { return sink->connections().size() == 2; }, 20));
    EXPECT_EQ(sink->connections()[0], a);
    EXPECT_EQ(sink->connections()[1], b);

    // Only the drive given a password has one at the agent; a migrated one joins it.
    auto withPasswords = [&] {
        auto r = agent.source()()->callSync(std::string(agentproto::op::connectionsWithPasswords),
                                            ipc::Json::array(), 20s);
        return r.ok() ? (*r.reply)[0] : ipc::Json();
    };
    EXPECT_EQ(withPasswords(), ipc::Json::array({a.id.toString()}));
    engine.migratePassword(b.id, "other");
    EXPECT_TRUE(test::eventually([&] { return withPasswords().size() == 2; }, 20));

    auto renamed = a;
    renamed.name = "Documents";
    engine.updateConnection(renamed, std::nullopt);
    EXPECT_TRUE(test::eventually([&] { return sink->connections()[0].name == "Documents"; }, 20));

    // connect waits for the agent, then polls: the attempt is known when it returns.
    engine.connect(b.id, true);
    EXPECT_TRUE(sink->state(b.id).has_value());
    engine.disconnect(b.id);

    engine.removeConnection(a.id);
    EXPECT_TRUE(test::eventually(
        [&] { return sink->connections().size() == 1 && sink->connections()[0].id == b.id && !sink->state(a.id); },
        20));
    engine.stop();
}

// A dead agent (gone, or alive but not answering) ends every call without a hang and leaves the
// mirror as it was.
TEST(MountEngineAgent, CallsToADeadAgentEndAndLeaveTheMirror) {
    for (int sig : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(sig);
        test::TempDir dir{"velmora-agent-engine"};
        Agent agent(dir);
        auto sink = std::make_shared<SimpleMountSink>();
        auto o = options(agent.source());
        o.pollInterval = 1h; // polls only when asked
        o.snapshotTimeout = 300ms;
        o.commandTimeout = 300ms;
        MountEngineAgent engine(o);
        engine.start(sink);
        auto a = drive("Docs");
        engine.addConnection(a, std::nullopt);
        auto saved = [&] {
            for (auto& c : sink->connections())
                if (c.id == a.id) return true;
            return false;
        };
        ASSERT_TRUE(test::eventually([&] { return engine.pollOnce() && saved(); }, 20));
        auto before = sink->snapshot();

        agent.process().signal(sig);
        if (sig == SIGKILL) agent.process().wait();
        engine.connect(a.id, true);
        engine.disconnect(a.id);
        engine.addConnection(drive("Other"), std::nullopt);
        engine.removeConnection(a.id);
        EXPECT_FALSE(engine.pollOnce());
        EXPECT_EQ(sink->connections(), before.connections);
        EXPECT_EQ(sink->snapshot().stateByID, before.stateByID);
        engine.stop();
    }
}

TEST(MountEngineAgent, NoSinkOrNoAgentSendsNothing) {
    int asked = 0;
    MountEngineAgent::Options o;
    o.connection = [&]() -> std::shared_ptr<ipc::Connection> {
        ++asked;
        return nullptr;
    };
    o.reclaimAppBridges = false;
    o.pollInterval = 1h;
    MountEngineAgent engine(o);
    EXPECT_FALSE(engine.pollOnce()); // no sink yet: the agent is not even asked for
    EXPECT_EQ(asked, 0);
    auto sink = std::make_shared<SimpleMountSink>();
    engine.start(sink);
    engine.connect(Uuid::create(), true); // no agent: returns at once
    EXPECT_FALSE(engine.pollOnce());
    EXPECT_TRUE(sink->networkSatisfied());
    engine.stop();
}
