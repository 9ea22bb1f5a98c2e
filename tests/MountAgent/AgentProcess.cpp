/*
 * Starts the mount agent executable as a child process on a given socket, naming this test
 * executable as its trusted client and optionally a trusted helper. A background thread copies the
 * child's stderr to the test's stderr, and the constructor returns only once the socket file
 * exists. The destructor kills and reaps the child before joining that thread. connectionSource
 * returns a closure whose copies share one cached connection behind one mutex.
 */
#include "tests/MountAgent/AgentProcess.h"

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "platform/FileOps.h"
#include "tests/MountAgent/Servers.h"
#include "tests/support/ThisProcess.h"

namespace velmora::test {

AgentProcess::AgentProcess(std::string executable, std::string socket, std::string helperSocket,
                           std::string trustHelper, std::vector<std::pair<std::string, std::string>> environment)
    : executable_(std::move(executable)), socket_(std::move(socket)) {
    unlink(socket_.c_str()); // an earlier run's socket is no sign of this one listening
    std::vector<std::string> args = {"--socket",       socket_,           "--trust-client",
                                     selfExecutable(), "--helper-socket", std::move(helperSocket)};
    // An empty trustHelper, the default, passes no --trust-helper at all.
    if (!trustHelper.empty()) args.insert(args.end(), {"--trust-helper", std::move(trustHelper)});
    SpawnOptions o;
    o.environment = std::move(environment);
    // Appended after the caller's variables so the agent's log reaches the pipe the drain thread
    // reads.
    o.environment.emplace_back("VELMORA_LOG_STDERR", "1");
    child_ = ChildProcess::start(executable_, args, o);
    if (!child_) throw std::runtime_error("agent did not start");
    // A full pipe would stop the agent at its next log line.
    drain_ = std::thread([fd = child_->stderrFd()] {
        char buf[4096];
        ssize_t n;
        // The loop ends when read returns 0 at end of file or fails; a failed write to our own
        // stderr is ignored.
        while ((n = read(fd, buf, sizeof buf)) > 0)
            if (write(STDERR_FILENO, buf, size_t(n)) < 0) {}
    });
    // The socket was unlinked above, so its existence means this child made it. An exited child
    // also ends the wait early, and the second running() check turns that into the same error.
    if (!eventually([&] { return fileops::existsNoFollow(socket_) || !child_->running(); }, 20) || !child_->running())
        throw std::runtime_error("agent did not listen");
}

AgentProcess::AgentProcess(std::string executable, const TempDir& dir)
    : AgentProcess(std::move(executable), dir / "run/velmora/mount-agent.sock", dir / "no-helper.sock") {}

AgentProcess::~AgentProcess() {
    child_->signal(SIGKILL);
    child_->signal(SIGCONT); // a test may have stopped it
    // Reaped before the join, so the pipe's write end is closed and the drain thread's read can
    // end.
    child_->wait();
    if (drain_.joinable()) drain_.join();
}

std::function<std::shared_ptr<ipc::Connection>()> AgentProcess::connectionSource() const {
    // Both are held through shared_ptr so every copy of the returned function shares the same
    // cache and lock.
    auto cached = std::make_shared<std::shared_ptr<ipc::Connection>>();
    auto lock = std::make_shared<std::mutex>();
    return [cached, lock, socket = socket_, executable = executable_] {
        std::lock_guard l(*lock);
        // A connection is made on first use or once the previous one is no longer valid; the peer
        // must be the agent executable running under our uid.
        if (!*cached || !(*cached)->isValid()) {
            *cached = ipc::Connection::client(socket, "us.orlent.Velmora.mount-agent",
                                              ipc::PeerRequirement{{executable}, getuid()});
            (*cached)->resume();
        }
        return *cached;
    };
}

} // namespace velmora::test
