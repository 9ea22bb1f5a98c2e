/*
 * Starts a program with fork and execve and follows it until it ends. ChildProcess::start builds
 * the pipes, argument list and environment before forking, then learns whether exec worked from a
 * close-on-exec pipe. The ChildProcess it returns owns the child's pid, its pidfd and the parent's
 * pipe ends. wait reaps the child once, caches its status in status_, and signal, running and the
 * destructor all rely on that status. runProcess wraps this in a poll loop that reads stdout and
 * stderr, feeds stdin, watches the pidfd, and sends SIGTERM then SIGKILL on time-out or
 * cancellation.
 */
#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora {

namespace {
// Uses the raw syscall; answers -1 on failure, and wait and runProcess then fall back on waitid
// with WNOHANG.
int pidfdOpen(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

// Resets to -1 so a second call, such as the destructor after closeStdin, does nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keyed by name, so an entry in o.environment replaces the parent's variable of the same name, and
// the result comes out sorted. For example, a parent PATH=/bin with {PATH, /x} gives "PATH=/x".
// Parent entries without '=' are dropped.
std::vector<std::string> buildEnvironment(const SpawnOptions& o) {
    std::map<std::string, std::string> env;
    if (!o.clearEnvironment)
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
    for (auto& [k, v] : o.environment) env[k] = v;
    std::vector<std::string> out;
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}
} // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& executable, const std::vector<std::string>& args,
                                                  const SpawnOptions& options, int* error) {
    auto setError = [&](int e) {
        if (error) *error = e;
    };
    // Every end starts at -1 so closeAll closes only the ones actually opened.
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {outPipe, errPipe, inPipe, execPipe})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0) ::close(p[i]);
    };
    // With inheritOutput neither pipe is made; with mergeStderr only the stdout pipe is made. All
    // pipes are close-on-exec, and only the ends that dup2 places on 0 to 2 survive exec, because
    // dup2 clears the flag.
    bool pipeOut = !options.inheritOutput, pipeErr = pipeOut && !options.mergeStderr;
    // The || chain stops at the first failing pipe2, and closeAll releases the ones made before
    // it.
    if ((pipeOut && pipe2(outPipe, O_CLOEXEC)) || (pipeErr && pipe2(errPipe, O_CLOEXEC)) ||
        pipe2(execPipe, O_CLOEXEC) || (options.pipeStdin && pipe2(inPipe, O_CLOEXEC))) {
        setError(errno);
        closeAll();
        return nullptr;
    }

    // The descriptor reporting a failed exec must not be one that a passed descriptor replaces.
    int highestTarget = 2;
    // Example: passFds {(5,7)} gives 7. A write end numbered 7 would be overwritten by dup2(5,7),
    // and a failed exec would then report into the wrong file.
    for (auto& passed : options.passFds) highestTarget = std::max(highestTarget, passed.second);
    if (execPipe[1] <= highestTarget) {
        // The copy stays close-on-exec, so a successful exec closes it and the parent's read sees
        // end of file.
        int moved = fcntl(execPipe[1], F_DUPFD_CLOEXEC, highestTarget + 1);
        if (moved < 0) {
            setError(errno);
            closeAll();
            return nullptr;
        }
        ::close(execPipe[1]);
        execPipe[1] = moved;
    }

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> argStore;
    argStore.push_back(executable);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envStore = buildEnvironment(options);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* cwd = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    // Opened before fork; the child only places it on descriptor 0.
    int devNull = options.pipeStdin ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Taken before fork so the child can compare getppid() after arming PR_SET_PDEATHSIG.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        setError(errno);
        closeAll();
        if (devNull >= 0) ::close(devNull);
        return nullptr;
    }
    if (pid == 0) {
        // Sends the child's errno through the pipe and exits with 127; the parent takes a full int
        // read as failure.
        auto die = [&](int e) {
            ssize_t ignored = ::write(execPipe[1], &e, sizeof e);
            (void)ignored;
            _exit(127);
        };
        // Either way the child leads its own group, so kill(-pid) in signal reaches it and its
        // descendants.
        if (options.newSession)
            setsid();
        else
            setpgid(0, 0);
        // exec keeps the signal mask and ignored dispositions, so both are reset here to what the
        // parent may have blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        int inFd = options.pipeStdin ? inPipe[0] : devNull;
        if (inFd < 0 || dup2(inFd, 0) < 0) die(errno);
        // The second dup2 sends stderr into the stdout pipe when merged.
        if (pipeOut && (dup2(outPipe[1], 1) < 0 || dup2(pipeErr ? errPipe[1] : outPipe[1], 2) < 0)) die(errno);
        for (auto [from, to] : options.passFds) {
            // The same number stays open across exec; any other is copied there (without close-on-exec).
            if (from == to ? fcntl(to, F_SETFD, 0) < 0 : dup2(from, to) < 0) die(errno);
        }
        if (cwd && chdir(cwd) != 0) die(errno);
        // Groups before the user: once setuid gives up root, setgroups and setgid would fail.
        if (options.gid && (setgroups(0, nullptr) != 0 || setgid(*options.gid) != 0)) die(errno);
        if (options.uid && setuid(*options.uid) != 0) die(errno);
        // After the credential change, which clears it; a parent already gone is caught by getppid.
        if (options.dieWithParent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(127);
        // A plain path with no PATH search, so executable must be a full path.
        execve(executable.c_str(), argv.data(), envp.data());
        die(errno);
    }

    // The parent drops the child's ends. Without this, reads on out_ and err_ never see end of
    // file, and the exec-pipe read below never returns 0.
    if (devNull >= 0) ::close(devNull);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(execPipe[1]);
    closeFd(inPipe[0]);
    // Also from the parent, so signals to the group never miss (a child making its own session
    // does it itself: setsid fails in a process that already leads a group).
    if (!options.newSession) setpgid(pid, pid);

    // Blocks until exec succeeds, which closes the write end and gives 0 bytes, or until die
    // writes its int. A full int means the child already ran _exit(127), so it is reaped here.
    int execErr = 0;
    ssize_t n;
    do n = ::read(execPipe[0], &execErr, sizeof execErr);
    while (n < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (n == sizeof execErr) {
        int st;
        waitpid(pid, &st, 0);
        closeFd(outPipe[0]);
        closeFd(errPipe[0]);
        closeFd(inPipe[1]);
        setError(execErr);
        return nullptr;
    }

    std::unique_ptr<ChildProcess> c(new ChildProcess);
    c->pid_ = pid;
    // May be -1; wait and runProcess then poll with waitid instead.
    c->pidfd_ = pidfdOpen(pid);
    c->out_ = outPipe[0];
    c->err_ = errPipe[0];
    c->in_ = options.pipeStdin ? inPipe[1] : -1;
    return c;
}

// A still-running child has its group killed and is reaped with a blocking wait.
ChildProcess::~ChildProcess() {
    if (!status_ && pid_ > 0) {
        signal(SIGKILL);
        wait();
    }
    closeFd(pidfd_);
    closeFd(out_);
    closeFd(err_);
    closeFd(in_);
}

void ChildProcess::closeStdin() { closeFd(in_); }

void ChildProcess::signal(int sig) {
    if (status_ || pid_ <= 0) return;
    // Targets the group first; if that fails, it targets the pid alone.
    if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

// Timeout 0 makes poll return at once. A negative timeout skips the poll and blocks in waitid.
// Without a pidfd, WNOHANG leaves info zeroed, so si_pid differs and the cached status (nullopt)
// is returned.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (timeout.count() >= 0 && pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        int r;
        do r = poll(&p, 1, int(timeout.count()));
        while (r < 0 && errno == EINTR);
        if (r == 0) return std::nullopt;
    }
    // Waited for without reaping: while the child is a zombie its id (and so its group's) can't be
    // handed to another process, so whatever it left behind in its group goes with it safely.
    siginfo_t info{};
    int r;
    do r = waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT | (timeout.count() >= 0 && pidfd_ < 0 ? WNOHANG : 0));
    while (r < 0 && errno == EINTR);
    if (r != 0 || info.si_pid != pid_) return status_;
    ::kill(-pid_, SIGKILL);
    int st = 0;
    pid_t reaped;
    do reaped = waitpid(pid_, &st, 0);
    while (reaped < 0 && errno == EINTR);
    // status_ is set only on a successful reap, and later calls return it unchanged.
    if (reaped == pid_) status_ = st;
    return status_;
}

// A zero-timeout wait, so calling it also reaps a child that has exited.
bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    using Clock = std::chrono::steady_clock;
    ProcessResult result;
    // Copies only the SpawnOptions part; pipeStdin follows the presence of input whatever the
    // caller set.
    SpawnOptions spawn = options;
    spawn.pipeStdin = options.input.has_value();
    int error = 0;
    auto child = ChildProcess::start(executable, args, spawn, &error);
    if (!child) {
        result.startError = error;
        return result;
    }
    result.started = true;

    int outFd = child->stdoutFd(), errFd = child->stderrFd();
    int inFd = child->stdinFd();
    bool outOpen = outFd >= 0, errOpen = errFd >= 0;
    // Non-blocking so drain can read until EAGAIN without stalling the loop.
    for (int fd : {outFd, errFd, inFd})
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string_view pendingInput = options.input ? std::string_view(*options.input) : std::string_view();
    // An empty input closes stdin at once, so the child sees end of file.
    if (inFd >= 0 && pendingInput.empty()) {
        child->closeStdin();
        inFd = -1;
    }

    std::string outLine, errLine;
    // The capture is capped but line splitting is not. Example: maxCapture 10, capture 8, len 5
    // appends 2 bytes. buffer keeps the unfinished last line until its newline comes, and lines
    // are passed without the '\n'.
    auto deliver = [&](std::string& buffer, std::string& capture, const char* data, size_t len,
                       const std::function<void(std::string_view)>& onLine) {
        if (capture.size() < options.maxCapture)
            capture.append(data, std::min(len, options.maxCapture - capture.size()));
        if (!onLine) return;
        buffer.append(data, len);
        size_t start = 0, nl;
        while ((nl = buffer.find('\n', start)) != std::string::npos) {
            onLine(std::string_view(buffer).substr(start, nl - start));
            start = nl + 1;
        }
        buffer.erase(0, start);
    };

    const auto began = Clock::now();
    std::optional<Clock::time_point> termSentAt;
    std::optional<Clock::time_point> exitedAt;
    char buf[65536];

    // Runs while either pipe is open or the child has not been seen to exit.
    while (outOpen || errOpen || !exitedAt) {
        auto now = Clock::now();
        // The first round that is late or cancelled sends SIGTERM once; timedOut stays false when
        // both hold. After grace, SIGKILL is resent every round until exit. A timeout of 0 is
        // never late.
        if (!termSentAt) {
            bool late = options.timeout.count() > 0 && now - began >= options.timeout;
            bool cancelled = options.cancel.isCancelled();
            if ((late || cancelled) && !exitedAt) {
                result.timedOut = late && !cancelled;
                result.cancelled = cancelled;
                child->signal(SIGTERM);
                termSentAt = now;
            }
        } else if (!exitedAt && now - *termSentAt >= options.grace) {
            child->signal(SIGKILL);
        }
        // A child that exited but left its pipes open (a grandchild holding them) is not waited for long.
        if (exitedAt && now - *exitedAt > std::chrono::milliseconds(500)) break;

        pollfd fds[4];
        int nfds = 0, iOut = -1, iErr = -1, iIn = -1, iPid = -1;
        if (outOpen) {
            iOut = nfds;
            fds[nfds++] = {outFd, POLLIN, 0};
        }
        if (errOpen) {
            iErr = nfds;
            fds[nfds++] = {errFd, POLLIN, 0};
        }
        if (inFd >= 0) {
            iIn = nfds;
            fds[nfds++] = {inFd, POLLOUT, 0};
        }
        if (!exitedAt && child->pidfd() >= 0) {
            iPid = nfds;
            fds[nfds++] = {child->pidfd(), POLLIN, 0};
        }
        // A 50 ms tick, so time-out, cancellation and grace are checked even when nothing happens.
        // EINTR just starts the next round.
        int r = poll(fds, nfds_t(nfds), 50);
        if (r < 0 && errno != EINTR) break;

        // Reads until EAGAIN. A read of 0 or a hard error closes the stream, and EINTR is retried
        // on the next round. POLLHUP is included so end of file is noticed after the writer
        // closes.
        auto drain = [&](int idx, int fd, bool& open, std::string& line, std::string& capture,
                         const std::function<void(std::string_view)>& onLine) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    deliver(line, capture, buf, size_t(n), onLine);
                    continue;
                }
                if (n == 0)
                    open = false;
                else if (errno != EAGAIN && errno != EINTR)
                    open = false;
                break;
            }
        };
        drain(iOut, outFd, outOpen, outLine, result.out, options.onStdoutLine);
        drain(iErr, errFd, errOpen, errLine, result.err, options.onStderrLine);
        // Writes what the pipe takes and advances the view. Stdin is closed on a hard error such
        // as EPIPE, or once everything has been written.
        if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(inFd, pendingInput.data(), pendingInput.size());
            if (n > 0) pendingInput.remove_prefix(size_t(n));
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || pendingInput.empty()) {
                child->closeStdin();
                inFd = -1;
            }
        }
        // A readable pidfd means the child exited; without a pidfd, every round checks.
        if (!exitedAt && ((iPid >= 0 && (fds[iPid].revents & POLLIN)) || child->pidfd() < 0)) {
            if (child->wait(std::chrono::milliseconds(0))) exitedAt = Clock::now();
        }
    }
    // Reached after a poll error; blocks until the child ends.
    if (!exitedAt) child->wait();
    // Hands over a last line that had no closing newline.
    if (options.onStdoutLine && !outLine.empty()) options.onStdoutLine(outLine);
    if (options.onStderrLine && !errLine.empty()) options.onStderrLine(errLine);

    int st = *child->status();
    // A signalled child keeps exitCode -1.
    if (WIFEXITED(st))
        result.exitCode = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        result.termSignal = WTERMSIG(st);
    return result;
}

} // namespace velmora
