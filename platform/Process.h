#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/Cancellation.h"

namespace velmora {

struct SpawnOptions {
    std::vector<std::pair<std::string, std::string>> environment; // added to (or replacing) the parent's
    bool clearEnvironment = false;                                // start from an empty environment
    std::string workingDirectory;                                 // empty: the parent's
    std::optional<uid_t> uid;                                     // run as this user (needs root)
    std::optional<gid_t> gid;
    bool pipeStdin = false;     // else stdin is /dev/null
    bool mergeStderr = false;   // stderr goes into the stdout pipe, interleaved as written
    bool inheritOutput = false; // stdout and stderr stay the parent's (no pipes)
    bool newSession = false;    // a session of its own (setsid) rather than only a process group
    // Killed when the thread that started it ends (its process dies or aborts): for servers a
    // test starts, which must not outlive it.
    bool dieWithParent = false;
    // Descriptors the child keeps: (descriptor in the parent, its number in the child, 3 or more).
    std::vector<std::pair<int, int>> passFds;
};

// A running child in its own process group, with stdout and stderr on pipes (unless inherited or
// merged). The destructor kills the group and reaps the child if it is still running. Once the child
// has exited, whatever it left behind in its group is killed before the child is reaped, so the
// group's id can't have passed to another process.
class ChildProcess {
public:
    // Starts `executable` (an absolute path) with `args` (without argv[0]). On failure answers
    // nullptr and sets `error` to the errno of the failed exec or fork.
    static std::unique_ptr<ChildProcess> start(const std::string& executable, const std::vector<std::string>& args,
                                               const SpawnOptions& options = {}, int* error = nullptr);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    int stdoutFd() const { return out_; } // -1 when inherited
    int stderrFd() const { return err_; } // -1 when merged or inherited
    int stdinFd() const { return in_; }
    void closeStdin();

    // Signals the whole process group.
    void signal(int sig);
    // Waits up to `timeout` (negative: forever) for the child to exit; answers its wait status.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
    std::optional<int> status() const { return status_; }
    bool running();

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int pidfd_ = -1, out_ = -1, err_ = -1, in_ = -1;
    std::optional<int> status_;
};

struct ProcessOptions : SpawnOptions {
    std::chrono::milliseconds timeout{0};  // 0: wait until it exits
    std::chrono::milliseconds grace{2000}; // between SIGTERM and SIGKILL once the time is up
    std::optional<std::string> input;      // written to stdin, which is then closed
    CancellationToken cancel = CancellationToken::current();
    std::function<void(std::string_view line)> onStdoutLine; // called per line as it arrives
    std::function<void(std::string_view line)> onStderrLine;
    size_t maxCapture = 64u << 20; // bytes kept of each stream
};

struct ProcessResult {
    bool started = false;
    int startError = 0; // errno when the program could not be started
    int exitCode = -1;  // -1 when ended by a signal
    int termSignal = 0; // the signal that ended it, or 0
    bool timedOut = false;
    bool cancelled = false;
    std::string out, err;
    bool succeeded() const { return started && !timedOut && !cancelled && termSignal == 0 && exitCode == 0; }
};

// Runs a program with an argument list (no shell), drains both pipes, and ends it with SIGTERM then
// SIGKILL when the time-out passes or the token is cancelled.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

} // namespace velmora
