// velmora-launcher: the service manager stand-in. Runs as root, keeps the registry of Velmora's
// system services, holds each service's socket and starts the service's executable as root (with
// the socket as --listen-fd 3) when a client connects while the service is registered and
// approved. Clients talk to it on its control socket; approval is for root alone. SIGTERM or
// SIGINT stop it together with the services it started. Its command line: launcher/CommandLine.h.
//
// With --user it is the user's own launcher instead: it runs as the user, serves the mount agent
// on $XDG_RUNTIME_DIR/velmora (folder 0700, sockets 0600), takes only the user's own clients, needs
// no administrator's approval (a registered agent is enabled) and stops a running agent when it
// is unregistered.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/CommandLine.h"
#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "platform/SystemLog.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/ServiceManager.h"
#include "shared/AgentProtocol.h"
#include "shared/HelperProtocol.h"
#include "shared/Identity.h"

using namespace velmora;
using ipc::Json;

namespace {
void log(const std::string& line) { systemLog(LogComponent::app, "launcher: " + line); }

struct Service {
    std::string socket, executable;
    std::vector<std::string> args;
    int fd = -1;
    std::unique_ptr<ChildProcess> child; // the running instance, in a session of its own
    std::chrono::steady_clock::time_point started;
    // The last instance failed right after its start: the connections it left are turned away
    // rather than answered by starting it again and again.
    bool failedAtStart = false;
};

struct Entry {
    bool registered = false;
    std::string approval; // "approved", "denied" or ""
};

std::mutex gMutex;
std::map<std::string, Service> gServices;
std::map<std::string, Entry> gRegistry;
std::string gRegistryPath;
bool gUser = false; // the per-user launcher

std::string launcherExecutable() {
    return places::joinPath(identity::installedBinaryDirectory(), helperproto::launcherExecutableName);
}

// Who may use the control socket, and who the launcher's own approve/deny commands expect there.
ipc::PeerRequirement launcherRequirement() {
    if (gUser) return ipc::PeerRequirement{{launcherExecutable()}, getuid()};
    return ipc::PeerRequirement{helperproto::helperServerExecutables(), uid_t(0)};
}

void saveRegistry() {
    Json j = Json::object();
    for (auto& [name, e] : gRegistry) j[name] = {{"registered", e.registered}, {"approval", e.approval}};
    fileops::createDirectories(places::parentPath(gRegistryPath));
    json::saveStateFile(gRegistryPath, j);
}

void loadRegistry() {
    auto loaded = json::loadStateFile<std::map<std::string, Entry>>(gRegistryPath, [](const Json& j) {
        std::map<std::string, Entry> out;
        for (auto& [name, e] : j.items())
            out[name] = Entry{json::requireBool(e, "registered"), json::requireString(e, "approval")};
        return out;
    });
    if (loaded.value) gRegistry = *loaded.value;
}

ipc::ServiceStatus statusLocked(const std::string& name) {
    auto s = gServices.find(name);
    if (s == gServices.end() || access(s->second.executable.c_str(), X_OK) != 0) return ipc::ServiceStatus::notFound;
    auto& e = gRegistry[name];
    if (!e.registered) return ipc::ServiceStatus::notRegistered;
    if (gUser) return e.approval == "denied" ? ipc::ServiceStatus::requiresApproval : ipc::ServiceStatus::enabled;
    return e.approval == "approved" ? ipc::ServiceStatus::enabled : ipc::ServiceStatus::requiresApproval;
}

Json error(int64_t code, const std::string& text) {
    return Json::array({{{"domain", ipc::kServiceManagerErrorDomain}, {"code", code}, {"description", text}}});
}

// Ends a running instance and waits for it (never a reused pid: it is waited for unreaped).
void stopInstance(const std::string& name, Service& s) {
    s.child->signal(SIGTERM);
    if (!s.child->wait(std::chrono::seconds(60))) s.child->signal(SIGKILL);
    s.child->wait();
    log("stopped " + name + " (pid " + std::to_string(s.child->pid()) + ")");
    s.child.reset();
}

Json control(ipc::Connection& c, const std::string& op, const Json& args) {
    if (!args.is_array() || args.empty() || !args[0].is_string()) throw std::runtime_error("bad arguments");
    std::string name = args[0].get<std::string>();
    std::lock_guard lock(gMutex);
    if (op == "status") return Json::array({ipc::toString(statusLocked(name))});
    if (!gServices.count(name)) return error(ipc::kErrorJobPlistNotFound, "The service’s property list wasn’t found.");
    auto& e = gRegistry[name];
    if (op == "register") {
        if (e.approval == "denied")
            return error(ipc::kErrorLaunchDeniedByUser,
                         "The operation couldn’t be completed: the service was turned off by an administrator.");
        e.registered = true;
    } else if (op == "unregister") {
        e.registered = false;
        // A daemon is left to finish and leave by itself; the user's agent is stopped (it unmounts
        // its drives as it goes) and starts again on demand once registered anew.
        auto& s = gServices[name];
        if (gUser && s.child) stopInstance(name, s);
    } else if (op == "approve") {
        auto peer = c.peer();
        if (!peer || peer->uid != (gUser ? getuid() : 0))
            return error(4, "Only an administrator can approve a service.");
        if (args.size() < 2 || !args[1].is_boolean()) throw std::runtime_error("bad arguments");
        e.approval = args[1].get<bool>() ? "approved" : "denied";
    } else {
        throw std::runtime_error("unknown operation");
    }
    saveRegistry();
    log(op + " " + name + " -> " + ipc::toString(statusLocked(name)));
    return Json::array({nullptr});
}

void start(const std::string& name, Service& s) {
    // The service gets the socket as descriptor 3 and writes to the launcher's own stdout and stderr.
    SpawnOptions options;
    options.newSession = true;
    options.inheritOutput = true;
    options.passFds = {{s.fd, 3}};
    std::vector<std::string> args = s.args;
    args.insert(args.end(), {"--listen-fd", "3"});
    int error = 0;
    s.started = std::chrono::steady_clock::now();
    s.child = ChildProcess::start(s.executable, args, options, &error);
    if (!s.child) {
        log("cannot start " + name + ": " + std::strerror(error));
        s.failedAtStart = true;
        return;
    }
    log("started " + name + " (pid " + std::to_string(s.child->pid()) + ")");
}

int adminCommand(const launcher::CommandLine& commandLine, const std::string& control) {
    ipc::ServiceManager sm(control, launcherRequirement());
    auto err = sm.setApproval(commandLine.serviceName, commandLine.mode == launcher::CommandLine::Mode::approve);
    if (err) {
        std::fprintf(stderr, "%s\n", err->description.c_str());
        return 1;
    }
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    auto parsed = launcher::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* why = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "velmora-launcher: %s\n", why->c_str());
        return 64;
    }
    auto& commandLine = std::get<launcher::CommandLine>(parsed);
    gUser = commandLine.user;
    // The root launcher heeds no environment; the user's finds the user's folders through it.
    if (!gUser) places::disableEnvironmentOverrides();
    signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT end the launcher and the services it started; they arrive through a
    // signalfd (blocked here, before any thread starts, so that every thread leaves them to it).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    std::string controlPath = gUser
                                  ? agentproto::userLauncherSocketPath()
                                  : places::joinPath(places::parentPath(identity::helperSocketPath()), "launcher.sock");
    gRegistryPath = gUser ? agentproto::userLauncherRegistryPath() : "/var/lib/velmora/services.json";
    std::vector<std::string> trusted =
        gUser ? agentproto::agentClientExecutables() : helperproto::helperClientExecutables();
    for (auto& e : ipc::configuredTrustedExecutables()) trusted.push_back(e);
    for (auto& e : launcherRequirement().executables) trusted.push_back(e);
    if (commandLine.controlPath) controlPath = *commandLine.controlPath;
    if (commandLine.registryPath) gRegistryPath = *commandLine.registryPath;
    trusted.insert(trusted.end(), commandLine.trustedClients.begin(), commandLine.trustedClients.end());
    for (auto& [name, spec] : commandLine.services) {
        auto& s = gServices[name];
        s.socket = spec.socket;
        s.executable = spec.executable;
        s.args = spec.args;
    }
    if (commandLine.mode != launcher::CommandLine::Mode::serve) {
        sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
        return adminCommand(commandLine, controlPath);
    }
    int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (gServices.empty() && gUser) {
        auto& agent = gServices[std::string(identity::agentPlistName)];
        agent.socket = agentproto::agentSocketPath();
        agent.executable = places::joinPath(identity::installedBinaryDirectory(), identity::agentExecutableName);
    } else if (gServices.empty()) {
        auto& helper = gServices[std::string(identity::helperPlistName)];
        helper.socket = identity::helperSocketPath();
        helper.executable = places::joinPath(identity::installedBinaryDirectory(), identity::helperExecutableName);
    }
    loadRegistry();

    // The user's sockets live in a folder only the user can enter.
    auto makeFolder = [](const std::string& socket) {
        if (!gUser) return;
        std::string folder = places::parentPath(socket);
        fileops::createDirectories(folder);
        chmod(folder.c_str(), 0700);
    };
    for (auto& [name, s] : gServices) {
        std::string err;
        makeFolder(s.socket);
        s.fd = ipc::Listener::bindSocket(s.socket, gUser ? 0600 : 0666, &err);
        if (s.fd < 0) {
            log("cannot listen on " + s.socket + ": " + err);
            return 1;
        }
        fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    }
    std::string err;
    makeFolder(controlPath);
    auto controlListener = ipc::Listener::bind(controlPath, gUser ? 0600 : 0666, &err);
    if (!controlListener) {
        log("cannot listen on " + controlPath + ": " + err);
        return 1;
    }
    controlListener->start(
        ipc::PeerRequirement{trusted, gUser ? std::optional<uid_t>(getuid()) : std::nullopt}, "service manager",
        [](const ipc::PeerCredentials& p, const std::string& why) {
            log("rejected client (pid " + std::to_string(p.pid) + "): " + why);
        },
        [](const std::shared_ptr<ipc::Connection>& c) {
            c->setRequestHandler(control);
            return true;
        });
    log("listening on " + controlPath + " (pid " + std::to_string(getpid()) + ")");

    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::string> owners;
        std::vector<ChildProcess*> watched; // the instance whose end was polled for, if any
        {
            std::lock_guard lock(gMutex);
            for (auto& [name, s] : gServices) {
                fds.push_back({s.child ? s.child->pidfd() : s.fd, POLLIN, 0});
                owners.push_back(name);
                watched.push_back(s.child.get());
            }
        }
        fds.push_back({stopFd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 1;
        std::lock_guard lock(gMutex);
        if (fds.back().revents & POLLIN) {
            // Stopping: the running services go too (never a reused pid: each is waited for unreaped).
            for (auto& [name, s] : gServices)
                if (s.child) stopInstance(name, s);
            log("stopping");
            return 0;
        }
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            auto& s = gServices[owners[i]];
            if (watched[i] && s.child.get() != watched[i]) continue; // already stopped and waited for
            if (s.child) {
                int st = s.child->wait().value_or(0);
                log(owners[i] + " (pid " + std::to_string(s.child->pid()) + ") ended with status " +
                    std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)));
                bool clean = WIFEXITED(st) && WEXITSTATUS(st) == 0;
                s.failedAtStart = !clean && std::chrono::steady_clock::now() - s.started < std::chrono::seconds(1);
                s.child.reset();
            } else if (statusLocked(owners[i]) == ipc::ServiceStatus::enabled && !s.failedAtStart) {
                start(owners[i], s);
            } else {
                // Not allowed to run, or just failed: those waiting are turned away (after a
                // failure, the next client to come starts it again).
                s.failedAtStart = false;
                int c;
                while ((c = accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) close(c);
            }
        }
    }
}
