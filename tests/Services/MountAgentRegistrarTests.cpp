#include <gtest/gtest.h>

#include <QCoreApplication>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "Velmora/Services/MountAgentRegistrar.h"
#include "VelmoraMountAgent/NetworkMounter.h"
#include "platform/MountTable.h"
#include "platform/Places.h"
#include "tests/MountAgent/Keyring.h"
#include "tests/MountAgent/Servers.h"
#include "tests/helper/HelperProcess.h"
#include "platform/FileOps.h"
#include "shared/Identity.h"
#include "tests/Services/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using State = MountAgentRegistrar::State;
using namespace std::chrono_literals;

namespace {
const std::string kPlist = "us.orlent.Velmora.mount-agent.plist";

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

QCoreApplication& app() {
    static int argc = 0;
    static QCoreApplication a(argc, nullptr);
    return a;
}

template <class T>
T await(QCoro::Task<T>&& task) {
    app();
    return QCoro::waitFor(std::move(task));
}
void awaitVoid(QCoro::Task<void>&& task) {
    app();
    QCoro::waitFor(std::move(task));
}

bool eventually(const std::function<bool()>& pred, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The pid of whoever listens on `socket` (its SO_PEERCRED), or 0.
pid_t listenerPid(const std::string& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ucred cred{};
    socklen_t len = sizeof cred;
    pid_t pid = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        pid = cred.pid;
    close(fd);
    return pid;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return std::getline(stat, line) && line.find(") Z ") == std::string::npos;
}

// The running processes of `executable` (judged by their executable file only).
std::vector<pid_t> processesOf(const std::string& executable) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (auto* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
        if (!ec && (exe == executable || exe == executable + " (deleted)") && alive(pid)) out.push_back(pid);
    }
    closedir(d);
    return out;
}

// The user's launcher as the registrar starts it, on temporary sockets, serving a copy of the real
// agent. Stopped (with its agent) at the end; the registrar starts it, so it is found by its socket.
struct UserWorld {
    test::TempDir dir{"velmora-ul"};
    std::string control = dir / "run/launcher.sock", agentSocket = dir / "run/mount-agent.sock";
    std::string agentExe = dir / "VelmoraMountAgent";

    UserWorld() { std::filesystem::copy_file(VELMORA_AGENT_EXE, agentExe); }
    ~UserWorld() {
        pid_t pid = listenerPid(control);
        if (pid > 0) kill(pid, SIGTERM);
        eventually([&] { return pid <= 0 || !alive(pid); }, 60);
        for (pid_t p : processesOf(agentExe)) kill(p, SIGKILL);
    }
    MountAgentRegistrar::Options options(std::vector<std::string> agentArgs = {}) const {
        MountAgentRegistrar::Options o;
        o.serviceManager =
            std::make_shared<ipc::ServiceManager>(control, ipc::PeerRequirement{{VELMORA_LAUNCHER_EXE}, getuid()});
        o.agentSocket = agentSocket;
        o.agentRequirement = ipc::PeerRequirement{{VELMORA_LAUNCHER_EXE, agentExe}, getuid()};
        o.launcherExecutable = VELMORA_LAUNCHER_EXE;
        o.launcherRegistry = dir / "reg.json";
        o.launcherArgs = {"--user",
                          "--control",
                          control,
                          "--registry",
                          dir / "reg.json",
                          "--service",
                          kPlist + "=" + agentSocket + "=" + agentExe,
                          "--service-arg",
                          kPlist + "=--trust-client",
                          "--service-arg",
                          kPlist + "=" + selfExe(),
                          "--trust-client",
                          selfExe()};
        for (auto& arg : agentArgs) o.launcherArgs.insert(o.launcherArgs.end(), {"--service-arg", kPlist + "=" + arg});
        return o;
    }
    // Puts other bytes in place of the agent, as an update would; the running agent carries on.
    void replaceAgent() {
        std::string fresh = agentExe + ".new";
        std::filesystem::copy_file(VELMORA_AGENT_EXE, fresh);
        std::ofstream(fresh, std::ios::app) << '\n';
        std::filesystem::rename(fresh, agentExe);
    }
};

// The registrar's log lines since the last look, without their prefix.
struct AgentLog {
    test::LogCapture capture;
    std::vector<std::string> take() { return capture.take("Velmora mount agent: "); }
};
} // namespace

TEST(MountAgentRegistrar, StartsTheLauncherStartsTheAgentOnDemandAndReplacesAReplacedOne) {
    app();
    UserWorld world;
    AgentLog log;
    MountAgentRegistrar r(world.options());
    r.refreshStatus();
    EXPECT_EQ(r.state(), State{});

    // Registering starts the user's launcher, which holds the agent's socket; the agent itself
    // starts with the first connection.
    r.registerAgent();
    EXPECT_EQ(r.state(), (State{State::ready, {}}));
    EXPECT_TRUE(fileops::existsNoFollow(world.agentSocket));
    EXPECT_TRUE(processesOf(world.agentExe).empty());
    EXPECT_EQ(await(r.installedAgentVersion(8)), identity::versionString());
    auto first = processesOf(world.agentExe);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(r.hasConnection());

    // Current: nothing happens.
    awaitVoid(r.ensureCurrent());
    EXPECT_EQ(log.take(), std::vector<std::string>{});

    // An update replaced the executable under the running agent: re-registered, restarted.
    world.replaceAgent();
    awaitVoid(r.ensureCurrent());
    EXPECT_EQ(log.take(), (std::vector<std::string>{"running a replaced binary — refreshing",
                                                    "refreshed to " + identity::versionString()}));
    EXPECT_FALSE(r.isRefreshing());
    EXPECT_TRUE(eventually([&] { return !alive(first[0]); }));
    auto second = processesOf(world.agentExe);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_TRUE(await(r.agentExecutableIsCurrent(8)));

    // Stopping drops the connection, unregisters and ends the agent, until the next registration.
    pid_t launcher = listenerPid(world.control);
    awaitVoid(r.stop());
    EXPECT_EQ(log.take(), std::vector<std::string>{"stopped until next launch"});
    EXPECT_EQ(r.state(), State{});
    EXPECT_FALSE(r.hasConnection());
    EXPECT_TRUE(eventually([&] { return processesOf(world.agentExe).empty(); }));
    EXPECT_EQ(await(r.installedAgentVersion(1)), "");
    awaitVoid(r.ensureCurrent());
    EXPECT_EQ(log.take(), std::vector<std::string>{});

    r.registerAgent();
    EXPECT_EQ(r.state(), (State{State::ready, {}}));
    EXPECT_EQ(listenerPid(world.control), launcher); // the one launcher
    EXPECT_EQ(await(r.installedAgentVersion(8)), identity::versionString());

    // A new login: no launcher runs, but the agent was registered, so reading the status starts
    // the launcher again and the agent is ready at once.
    kill(launcher, SIGTERM);
    ASSERT_TRUE(eventually([&] { return !alive(launcher); }, 60));
    MountAgentRegistrar next(world.options());
    next.refreshStatus();
    EXPECT_EQ(next.state(), (State{State::ready, {}}));
    EXPECT_NE(listenerPid(world.control), 0);
    EXPECT_EQ(await(next.installedAgentVersion(8)), identity::versionString());
}

TEST(MountAgentRegistrar, ReportsAnUnreachableAgentAndRegistrationFailures) {
    app();
    UserWorld world;
    AgentLog log;
    {
        // No launcher can be started: the service manager's own text.
        auto o = world.options();
        o.launcherExecutable = world.dir / "missing-launcher";
        MountAgentRegistrar r(o);
        r.registerAgent();
        EXPECT_EQ(r.state(), (State{State::failed, "The service manager isn’t running."}));
        EXPECT_EQ(log.take().size(), 1u);
    }
    MountAgentRegistrar r(world.options());
    r.registerAgent();
    ASSERT_EQ(r.state(), (State{State::ready, {}}));
    // An agent that can't start (its executable is not a program): unreachable, re-registered
    // once, with no confirmation probe.
    test::writeFile(world.agentExe + ".tmp", "not a program");
    std::filesystem::rename(world.agentExe + ".tmp", world.agentExe);
    std::filesystem::permissions(world.agentExe, std::filesystem::perms::owner_all);
    awaitVoid(r.ensureCurrent());
    EXPECT_EQ(log.take(), std::vector<std::string>{"approved but unreachable — re-registering to respawn it"});
    EXPECT_EQ(r.state(), (State{State::ready, {}}));

    // The user turned the agent off: registering is refused by the service manager, which reads
    // as waiting for approval.
    ASSERT_FALSE(world.options().serviceManager->setApproval(kPlist, false));
    r.registerAgent();
    EXPECT_EQ(r.state(), (State{State::needsApproval, {}}));
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("register() failed domain=SMAppServiceErrorDomain code=11 ", 0), 0u) << lines[0];
}

// The whole way of a network drive in the application: the registrar starts the user's launcher,
// the mount manager picks the agent, the launcher starts the agent on the first call, and the
// agent mounts a share of a real loopback server (mount point from the real helper).
class AppDrivesThroughTheAgent : public testing::TestWithParam<std::string> {};

TEST_P(AppDrivesThroughTheAgent, AddConnectReadWriteDisconnectAndAWrongPassword) {
    app();
    test::KeyringSession keyring;
    test::RcloneServer server(GetParam());
    test::writeFile(server.root() + "/share/from-server.txt", "hello from the server");
    UserWorld world;
    // The launcher and so the agent take this process's environment when they start.
    if (server.tls()) setenv("SSL_CERT_FILE", server.certificate().c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("SSL_CERT_FILE"); }
    } unset;
    test::HelperProcess helper({"--trust-client", world.agentExe, "--volumes-root", world.dir / "volumes"});
    struct Cleanup {
        std::string volumes;
        ~Cleanup() {
            for (auto& m : readMountTable())
                if (m.mountPoint.rfind(volumes, 0) == 0) mount::NetworkMounter::forceUnmount(m.mountPoint);
        }
    } cleanup{world.dir / "volumes"};

    auto registrar = std::make_shared<MountAgentRegistrar>(
        world.options({"--helper-socket", helper.socket(), "--trust-helper", VELMORA_HELPER_EXE}));
    registrar->registerAgent();
    ASSERT_EQ(registrar->state(), (State{State::ready, {}}));
    MountManager::Options o;
    o.agent = registrar;
    o.useAgent = true;
    auto manager = MountManager::create(o);
    ASSERT_TRUE(manager->usesAgent());

    mount::MountConnection c;
    c.name = "Team";
    c.proto = GetParam() == "smb"      ? mount::MountProtocol::smb
              : GetParam() == "webdav" ? mount::MountProtocol::webdav
              : GetParam() == "ftp"    ? mount::MountProtocol::ftp
                                       : mount::MountProtocol::sftp;
    c.host = "127.0.0.1";
    c.port = server.port();
    c.share = "share";
    c.username = "alice";
    manager->engine().addConnection(c, std::string("s3cret pass"));
    manager->engine().connect(c.id, true);
    auto state = [&] { return manager->stateByID()[c.id]; };
    ASSERT_TRUE(eventually([&] { return state().is(mount::MountState::Kind::connected); }, 60)) << state().describe();
    std::string mp = state().text;
    EXPECT_EQ(mp.rfind(world.dir / "volumes/root/", 0), 0u) << mp;
    EXPECT_EQ(fileops::readFile(mp + "/from-server.txt"), "hello from the server");
    test::writeFile(mp + "/from-client.txt", "hello back");
    EXPECT_TRUE(
        eventually([&] { return fileops::readFile(server.root() + "/share/from-client.txt") == "hello back"; }, 20));
    EXPECT_EQ(processesOf(world.agentExe).size(), 1u);

    manager->engine().disconnect(c.id);
    EXPECT_TRUE(eventually([&] { return state() == mount::MountState::disconnected(); }, 60)) << state().describe();
    EXPECT_FALSE(mount::NetworkMounter::isMountPoint(mp));

    // A wrong password: the agent's failure text reaches the app's mirror.
    manager->engine().updateConnection(c, std::string("wrong"));
    manager->engine().connect(c.id, true);
    EXPECT_TRUE(eventually([&] { return state().is(mount::MountState::Kind::failed); }, 60))
        << state().describe() << "\n"
        << fileops::readFile(places::joinPath(places::logsDirectory(), "mount-engine.log")).value_or("");
    EXPECT_EQ(state().text, c.proto == mount::MountProtocol::sftp
                                ? "SFTP authentication failed — check the username and password."
                                : "Authentication failed — check the username and password.");
}

INSTANTIATE_TEST_SUITE_P(Servers, AppDrivesThroughTheAgent, testing::Values("smb", "sftp", "webdav", "ftp"));
