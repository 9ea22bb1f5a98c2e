/*
 * Registers the per-user mount agent with the user's launcher and keeps one cached connection to
 * the agent. When the agent appears in the launcher's registry or is about to be registered, a
 * launcher whose control socket stays silent is started detached from the application. Each
 * registration step ends by reading the launcher's status into state_, and ready_ mirrors that
 * state for other threads. ensureCurrent probes the running agent over the cached connection and
 * re-registers it when it is unreachable, reports another version or runs a replaced executable. A
 * shared alive flag stops queued handlers and resumed coroutines from touching a destroyed
 * registrar.
 */
#include "Velmora/Services/MountAgentRegistrar.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Velmora/Shell/SetIfChanged.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/SystemLog.h"
#include "shared/AgentProtocol.h"
#include "shared/HelperProtocol.h"
#include "shared/Identity.h"

namespace velmora {

using ipc::Ending;
using ipc::Json;

namespace {
void log(const std::string& line) { systemLog(LogComponent::mountAgent, line); }

const std::string kPlist(identity::agentPlistName);

// Clamps negative time-outs to zero before converting, e.g. 8 gives 8e9 ns and -1 gives 0.
std::chrono::nanoseconds seconds(double s) { return std::chrono::nanoseconds(int64_t(std::max(s, 0.0) * 1e9)); }

// Treats a successful connect as proof that something listens on the Unix socket; the socket is
// closed again at once.
bool socketAnswers(const std::string& path) {
    sockaddr_un addr{};
    // addr is zero-initialised, so rejecting paths that fill sun_path keeps a terminating NUL in
    // place.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return live;
}

// Starts `executable` in a session of its own, not as our child (it outlives the application):
// the intermediate child forks the program and leaves at once.
bool startDetached(const std::string& executable, const std::vector<std::string>& args) {
    // argv is built before fork, so the children only make system calls and never allocate.
    std::vector<std::string> words = {executable};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Clears any signal mask inherited from the application so the program starts with no
        // blocked signals.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setsid() < 0) _exit(127);
        pid_t grandchild = fork();
        // The intermediate child exits 0 once the grandchild exists and 127 if the fork failed;
        // the orphaned grandchild is then no child of ours.
        if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
        // Standard input is tied to /dev/null; close_range then closes every descriptor from 3 up,
        // including the one opened here.
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, STDIN_FILENO);
        close_range(3, ~0U, 0);
        execv(executable.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    // Retries on EINTR and reaps the short-lived intermediate child so it leaves no zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Success means only that the grandchild was forked; a failing execv is not seen here.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

// Both peer requirements accept the bundled executables plus any configured trusted ones, and only
// when they run under the current user's uid.
MountAgentRegistrar::Options MountAgentRegistrar::installedOptions() {
    Options o;
    auto dir = identity::installedBinaryDirectory();
    o.launcherExecutable = places::joinPath(dir, helperproto::launcherExecutableName);
    o.launcherArgs = {"--user"};
    o.launcherRegistry = agentproto::userLauncherRegistryPath();
    std::vector<std::string> launchers = {o.launcherExecutable};
    for (auto& e : ipc::configuredTrustedExecutables()) launchers.push_back(e);
    o.serviceManager = std::make_shared<ipc::ServiceManager>(agentproto::userLauncherSocketPath(),
                                                             ipc::PeerRequirement{launchers, getuid()});
    o.agentSocket = agentproto::agentSocketPath();
    auto servers = agentproto::agentServerExecutables();
    for (auto& e : ipc::configuredTrustedExecutables()) servers.push_back(e);
    o.agentRequirement = ipc::PeerRequirement{servers, getuid()};
    return o;
}

MountAgentRegistrar::MountAgentRegistrar(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    if (!options_.sleeper) options_.sleeper = ipc::realTimeSleeper();
}

// Clears alive_ before dropping the connection, so drop handlers already queued and coroutines
// awaiting a probe do nothing once they run.
MountAgentRegistrar::~MountAgentRegistrar() {
    *alive_ = false;
    dropConnection();
}

void MountAgentRegistrar::setState(State s) {
    // ready_ is written before state_ so threads polling isAgentReady never need the main-thread
    // state.
    ready_ = s.kind == State::ready;
    setIfChanged(state_, std::move(s), this, &MountAgentRegistrar::stateChanged);
}

void MountAgentRegistrar::setRefreshing(bool r) {
    setIfChanged(isRefreshing_, r, this, &MountAgentRegistrar::isRefreshingChanged);
}

bool MountAgentRegistrar::hasConnection() const {
    std::lock_guard lock(connectionLock_);
    return bool(connection_);
}

// MARK: registration

bool MountAgentRegistrar::registeredEarlier() const {
    // Parses without exceptions, so unreadable JSON yields a discarded value that fails is_object;
    // the agent counts as registered only when its entry is an object whose "registered" is true.
    if (options_.launcherRegistry.empty()) return false;
    auto text = fileops::readFile(options_.launcherRegistry);
    if (!text) return false;
    auto j = Json::parse(*text, nullptr, false);
    return j.is_object() && j.contains(kPlist) && j[kPlist].is_object() && j[kPlist].value("registered", false);
}

void MountAgentRegistrar::refreshStatus() {
    if (registeredEarlier()) ensureLauncherRunning();
    setState(State::fromStatus(options_.serviceManager->status(kPlist)));
}

void MountAgentRegistrar::ensureLauncherRunning() {
    const std::string& control = options_.serviceManager->controlSocket();
    // Nothing to do when no launcher is configured or its control socket already answers.
    if (options_.launcherExecutable.empty() || socketAnswers(control)) return;
    if (access(options_.launcherExecutable.c_str(), X_OK) != 0) return; // not installed: register() says so
    if (!startDetached(options_.launcherExecutable, options_.launcherArgs)) {
        log("cannot start " + options_.launcherExecutable);
        return;
    }
    // It binds its sockets before anything else; a launcher that fails leaves register() to say so.
    for (int i = 0; i < 100 && !socketAnswers(control); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void MountAgentRegistrar::registerAgent() {
    ensureLauncherRunning();
    auto error = options_.serviceManager->registerService(kPlist);
    // A registration that succeeds while the status still reads notInstalled is shown as
    // needsApproval.
    if (!error) {
        refreshStatus();
        if (state_.kind == State::notInstalled) setState({State::needsApproval, {}});
        return;
    }
    log("register() failed " + State::describe(*error));
    setState(State::afterRegisterError(*error));
}

QCoro::Task<void> MountAgentRegistrar::stop() {
    // Drops the cached connection first so nothing goes on using an agent that is being stopped.
    dropConnection();
    if (auto error = options_.serviceManager->unregisterService(kPlist))
        log("unregister() failed " + State::describe(*error));
    else
        log("stopped until next launch");
    refreshStatus();
    co_return;
}

// unregister and register are synchronous, so isRefreshing stays true for the whole swap and no
// caller sees a half-done refresh.
QCoro::Task<void> MountAgentRegistrar::refreshRegistration() {
    setRefreshing(true);
    dropConnection();
    options_.serviceManager->unregisterService(kPlist); // an error here changes nothing
    if (auto error = options_.serviceManager->registerService(kPlist))
        log("refresh register() failed " + State::describe(*error));
    refreshStatus();
    setRefreshing(false);
    co_return;
}

QCoro::Task<void> MountAgentRegistrar::confirmRefresh() {
    std::string v = co_await installedAgentVersion(8);
    // Only logs: a mismatch leaves the state as it is and triggers no further refresh.
    if (v == identity::versionString())
        log("refreshed to " + v);
    else
        log("refresh did not converge (bundled " + identity::versionString() + ")");
}

QCoro::Task<void> MountAgentRegistrar::ensureCurrent() {
    // Without a ready registration there is nothing to probe; an empty version then means no reply
    // within 8 seconds.
    if (state_.kind != State::ready) co_return;
    std::string v = co_await installedAgentVersion(8);
    if (v.empty()) {
        log("approved but unreachable — re-registering to respawn it");
        co_await refreshRegistration();
        co_return;
    }
    if (v != identity::versionString()) {
        log("installed " + v + " ≠ bundled " + identity::versionString() + " — refreshing");
    } else {
        // Same version: only a changed executable on disk leads to a refresh; an unanswered query
        // counts as current.
        if (co_await agentExecutableIsCurrent(8)) co_return;
        log("running a replaced binary — refreshing");
    }
    co_await refreshRegistration();
    co_await confirmRefresh();
}

// MARK: connection

std::shared_ptr<ipc::Connection> MountAgentRegistrar::openConnection() {
    std::lock_guard lock(connectionLock_);
    // One that has ended, and whose drop is still on its way, is not reused.
    if (connection_ && connection_->isValid()) return connection_;
    auto c = ipc::Connection::client(options_.agentSocket, std::string(identity::agentServiceName),
                                     options_.agentRequirement);
    std::weak_ptr<ipc::Connection> weak = c;
    // Interruption and invalidation may arrive off the main thread, so the reset is posted to the
    // application's thread and is skipped if the registrar is gone or a newer connection has
    // already replaced this one.
    auto dropped = [this, alive = alive_, weak] {
        auto* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [this, alive, weak] {
                if (!*alive) return;
                std::lock_guard lock(connectionLock_);
                if (connection_ && connection_ == weak.lock()) connection_.reset();
            },
            Qt::QueuedConnection);
    };
    c->setInvalidationHandler(dropped);
    c->setInterruptionHandler(dropped);
    // Resumed before it is cached, so other threads never receive a connection that is not yet
    // started.
    c->resume();
    connection_ = c;
    return c;
}

void MountAgentRegistrar::dropConnection() {
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(connectionLock_);
        // Moves the connection out under the lock and invalidates it only after the lock is
        // released.
        c = std::move(connection_);
    }
    if (c) c->invalidate();
}

QCoro::Task<ipc::AsyncResult> MountAgentRegistrar::probe(std::string_view selector, double timeoutSeconds) {
    auto c = openConnection();
    // alive is copied before suspending, because after a resumption `this` may already be
    // destroyed; in that case the coroutine is abandoned.
    auto alive = alive_;
    auto r =
        co_await ipc::callAsync(c, std::string(selector), Json::array(), seconds(timeoutSeconds), options_.sleeper);
    if (!*alive) co_await ipc::abandon();
    co_return r;
}

QCoro::Task<std::string> MountAgentRegistrar::installedAgentVersion(double timeoutSeconds) {
    if (state_.kind != State::ready) co_return std::string();
    auto r = co_await probe(agentproto::op::agentVersion, timeoutSeconds);
    // Any ending other than a reply, or a reply not led by a string, reads as "" so callers treat
    // the agent as unreachable.
    if (r.ending != Ending::reply || !r.reply.is_array() || r.reply.empty() || !r.reply[0].is_string())
        co_return std::string();
    co_return r.reply[0].get<std::string>();
}

QCoro::Task<bool> MountAgentRegistrar::agentExecutableIsCurrent(double timeoutSeconds) {
    // Answers true whenever the agent cannot be asked, so ensureCurrent refreshes only on a
    // definite false.
    if (state_.kind != State::ready) co_return true;
    auto r = co_await probe(agentproto::op::agentExecutableIsCurrent, timeoutSeconds);
    if (r.ending != Ending::reply || !r.reply.is_array() || r.reply.empty() || !r.reply[0].is_boolean()) co_return true;
    co_return r.reply[0].get<bool>();
}

} // namespace velmora
