// velmora-launcher: the service manager stand-in. Runs as root, keeps the registry of Velmora's
// system services, holds each service's socket and starts the service's executable as root (with
// the socket as --listen-fd 3) when a client connects while the service is registered and
// approved. Clients talk to it on its control socket; approval is for root alone. SIGTERM or
// SIGINT stop it together with the services it started.
//
//   velmora-launcher [--control PATH] [--registry PATH] [--service NAME=SOCKET=EXECUTABLE]…
//                    [--service-arg NAME=ARG]… [--trust-client EXE]…
//   velmora-launcher approve|deny NAME [--control PATH]
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"
#include "platform/SystemLog.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/ServiceManager.h"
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
    pid_t child = -1;
    int pidfd = -1;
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
    return e.approval == "approved" ? ipc::ServiceStatus::enabled : ipc::ServiceStatus::requiresApproval;
}

Json error(int64_t code, const std::string& text) {
    return Json::array({{{"domain", ipc::kServiceManagerErrorDomain}, {"code", code}, {"description", text}}});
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
            return error(ipc::kErrorLaunchDeniedByUser, "The operation couldn’t be completed: the service was turned off by an administrator.");
        e.registered = true;
    } else if (op == "unregister") {
        e.registered = false; // a running instance is left to finish and leave by itself
    } else if (op == "approve") {
        auto peer = c.peer();
        if (!peer || peer->uid != 0) return error(4, "Only an administrator can approve a service.");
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
    std::vector<std::string> store{s.executable};
    store.insert(store.end(), s.args.begin(), s.args.end());
    store.insert(store.end(), {"--listen-fd", "3"});
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (s.fd == 3) fcntl(3, F_SETFD, 0);
        else if (dup2(s.fd, 3) < 0) _exit(127);
        signal(SIGPIPE, SIG_DFL);
        execv(s.executable.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) return;
    s.child = pid;
    s.pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    s.started = std::chrono::steady_clock::now();
    log("started " + name + " (pid " + std::to_string(pid) + ")");
}

int adminCommand(int argc, char** argv, const std::string& control) {
    if (argc < 3) return 64;
    std::string verb = argv[1];
    auto executables = helperproto::helperServerExecutables();
    ipc::ServiceManager sm(control, ipc::PeerRequirement{executables, uid_t(0)});
    auto err = sm.setApproval(argv[2], verb == "approve");
    if (err) {
        std::fprintf(stderr, "%s\n", err->description.c_str());
        return 1;
    }
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    places::disableEnvironmentOverrides();
    signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT end the launcher and the services it started; they arrive through a
    // signalfd (blocked here, before any thread starts, so that every thread leaves them to it).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    std::string controlPath = places::joinPath(places::parentPath(identity::helperSocketPath()), "launcher.sock");
    gRegistryPath = "/var/lib/velmora/services.json";
    std::vector<std::string> trusted = helperproto::helperClientExecutables();
    for (auto& e : ipc::configuredTrustedExecutables()) trusted.push_back(e);
    for (auto& e : helperproto::helperServerExecutables()) trusted.push_back(e);

    int first = 1;
    if (argc > 1 && (std::string(argv[1]) == "approve" || std::string(argv[1]) == "deny")) first = 3;
    for (int i = first; i + 1 < argc; i += 2) {
        std::string opt = argv[i], value = argv[i + 1];
        auto split = [&](char sep) {
            auto p = value.find(sep);
            return p == std::string::npos ? std::pair<std::string, std::string>{value, ""}
                                          : std::pair<std::string, std::string>{value.substr(0, p), value.substr(p + 1)};
        };
        if (opt == "--control") controlPath = value;
        else if (opt == "--registry") gRegistryPath = value;
        else if (opt == "--trust-client") trusted.push_back(value);
        else if (opt == "--service") {
            auto [name, rest] = split('=');
            auto eq = rest.find('=');
            if (eq == std::string::npos) return 64;
            gServices[name].socket = rest.substr(0, eq);
            gServices[name].executable = rest.substr(eq + 1);
        } else if (opt == "--service-arg") {
            auto [name, arg] = split('=');
            gServices[name].args.push_back(arg);
        } else {
            return 64;
        }
    }
    if (first == 3) {
        sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
        return adminCommand(argc, argv, controlPath);
    }
    int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (gServices.empty()) {
        auto& helper = gServices[std::string(identity::helperPlistName)];
        helper.socket = identity::helperSocketPath();
        helper.executable = places::joinPath(identity::installedBinaryDirectory(), identity::helperExecutableName);
    }
    loadRegistry();

    for (auto& [name, s] : gServices) {
        std::string err;
        s.fd = ipc::Listener::bindSocket(s.socket, 0666, &err);
        if (s.fd < 0) {
            log("cannot listen on " + s.socket + ": " + err);
            return 1;
        }
        fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    }
    std::string err;
    auto controlListener = ipc::Listener::bind(controlPath, 0666, &err);
    if (!controlListener) {
        log("cannot listen on " + controlPath + ": " + err);
        return 1;
    }
    controlListener->start(
        ipc::PeerRequirement{trusted, std::nullopt}, "service manager",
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
        {
            std::lock_guard lock(gMutex);
            for (auto& [name, s] : gServices) {
                fds.push_back({s.child > 0 ? s.pidfd : s.fd, POLLIN, 0});
                owners.push_back(name);
            }
        }
        fds.push_back({stopFd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 1;
        std::lock_guard lock(gMutex);
        if (fds.back().revents & POLLIN) {
            // Stopping: the running services go too (through their pidfds, so never a reused pid).
            for (auto& [name, s] : gServices) {
                if (s.child <= 0) continue;
                syscall(SYS_pidfd_send_signal, s.pidfd, SIGTERM, nullptr, 0);
                waitpid(s.child, nullptr, 0);
                log("stopped " + name + " (pid " + std::to_string(s.child) + ")");
            }
            log("stopping");
            return 0;
        }
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            auto& s = gServices[owners[i]];
            if (s.child > 0) {
                int st = 0;
                waitpid(s.child, &st, 0);
                close(s.pidfd);
                log(owners[i] + " (pid " + std::to_string(s.child) + ") ended with status " +
                    std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)));
                bool clean = WIFEXITED(st) && WEXITSTATUS(st) == 0;
                s.failedAtStart = !clean && std::chrono::steady_clock::now() - s.started < std::chrono::seconds(1);
                s.child = -1;
                s.pidfd = -1;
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
