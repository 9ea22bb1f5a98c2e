#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/MountTable.h"
#include "platform/ToolTable.h"
#include "platform/ipc/Connection.h"
#include "shared/AgentProtocol.h"
#include "tests/MountAgent/Servers.h"
#include "tests/helper/HelperProcess.h"

using namespace velmora;
using namespace velmora::mount;
using namespace std::chrono_literals;

namespace {
// The real agent on a socket of its own, using the real helper for mount points.
class AgentProcess {
public:
    AgentProcess(const std::string& socket, const std::string& helperSocket, Environment env) {
        env.emplace_back("VELMORA_LOG_STDERR", "1");
        SpawnOptions o;
        o.environment = env;
        child_ = ChildProcess::start(VELMORA_AGENT_EXE,
                                     {"--socket", socket, "--trust-client", test::selfExecutable(), "--helper-socket",
                                      helperSocket, "--trust-helper", VELMORA_HELPER_EXE},
                                     o);
        if (!child_) throw std::runtime_error("agent did not start");
        drain_ = std::thread([fd = child_->stderrFd()] {
            char buf[4096];
            while (read(fd, buf, sizeof buf) > 0) {}
        });
        if (!test::eventually([&] { return fileops::existsNoFollow(socket) || !child_->running(); }, 20))
            throw std::runtime_error("agent did not listen");
    }
    ~AgentProcess() {
        child_->signal(SIGKILL);
        child_->wait();
        if (drain_.joinable()) drain_.join();
    }
    ChildProcess& process() { return *child_; }

private:
    std::unique_ptr<ChildProcess> child_;
    std::thread drain_;
};

ipc::Json call(const std::string& socket, std::string_view op, ipc::Json args) {
    auto c = ipc::Connection::client(socket, "us.orlent.Velmora.mount-agent",
                                     ipc::PeerRequirement{{VELMORA_AGENT_EXE}, getuid()});
    c->resume();
    auto r = c->callSync(std::string(op), args, 20s);
    c->invalidate();
    if (!r.ok()) throw std::runtime_error("call failed: " + r.error);
    return (*r.reply)[0];
}

MountSnapshot snapshot(const std::string& socket) {
    return snapshotFromJson(
        json::parse(call(socket, agentproto::op::getSnapshot, ipc::Json::array()).get<std::string>()));
}

bool anyRunning(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) {
        auto stat = fileops::readFile("/proc/" + std::to_string(p) + "/stat");
        if (stat && stat->find(") Z ") == std::string::npos) return true;
    }
    return false;
}
} // namespace

TEST(MountAgentProcess, ConnectsThroughTheAgentSurvivesSigkillAndStopsCleanly) {
    test::RcloneServer server("webdav");
    test::writeFile(server.root() + "/docs/readme.txt", "served");
    test::TempDir dir{"velmora-agent"};
    test::HelperProcess helper({"--trust-client", VELMORA_AGENT_EXE, "--volumes-root", dir / "volumes"});
    std::string socket = dir / "run/velmora/mount-agent.sock";
    Environment env = {{"SSL_CERT_FILE", server.certificate()}};
    std::string workDir = RcloneService(RcloneRole::agent).workDirectory();
    std::string rclone = *RcloneService::program();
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
        EXPECT_EQ(call(socket, agentproto::op::connect, ipc::Json::array({Uuid::create().toString(), true})), false);
        EXPECT_EQ(call(socket, agentproto::op::addConnection, ipc::Json::array({"{}", nullptr})), false);
        ASSERT_EQ(
            call(socket, agentproto::op::addConnection, ipc::Json::array({json::encode(toJson(c)), "s3cret pass"})),
            true);
        std::string mp;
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
        before = RcloneService::orphanCandidates(workDir, rclone);
        ASSERT_FALSE(before.empty());
        agent.process().signal(SIGKILL);
        agent.process().wait();
    }
    EXPECT_TRUE(anyRunning(before)); // orphans until the next start

    AgentProcess again(socket, helper.socket(), env);
    EXPECT_TRUE(test::eventually([&] { return !anyRunning(before); }, 20)) << "orphaned rclone left running";
    auto snap = snapshot(socket);
    ASSERT_EQ(snap.connections.size(), 1u);
    EXPECT_EQ(snap.connections[0], c);

    again.process().signal(SIGTERM);
    auto status = again.process().wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(test::eventually([&] { return RcloneService::orphanCandidates(workDir, rclone).empty(); }, 10));
}
