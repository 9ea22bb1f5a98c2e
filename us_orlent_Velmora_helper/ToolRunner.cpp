#include "us_orlent_Velmora_helper/ToolRunner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Process.h"
#include "platform/SystemLog.h"

extern char** environ;

namespace velmora::helper {

bool isExecutableFile(const std::string& path) {
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = uint8_t(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f;
        else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f;
        else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07;
        else return false;
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            auto cc = uint8_t(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        static constexpr uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

OkMessage runTool(const std::string& path, const std::vector<std::string>& arguments, std::chrono::seconds limit) {
    if (!isExecutableFile(path)) return {false, path + " is not available on this system."};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {false, std::strerror(errno)};
    std::vector<std::string> store{path};
    store.insert(store.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int execErr[2];
    if (pipe2(execErr, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return {false, std::strerror(errno)};
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve(path.c_str(), argv.data(), environ);
        int e = errno;
        ssize_t ignored = write(execErr[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    close(fds[1]);
    close(execErr[1]);
    if (pid < 0) {
        int e = errno;
        close(fds[0]);
        close(execErr[0]);
        return {false, std::strerror(e)};
    }
    int startError = 0;
    bool failedToStart = read(execErr[0], &startError, sizeof startError) == ssize_t(sizeof startError);
    close(execErr[0]);

    std::string output;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // 0: running; 1: SIGTERM sent; 2: SIGKILL sent; past the grace after that, stop reading (a
    // process that left the group may hold the pipe open).
    int stage = 0;
    bool termSent = false;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (stage == 2) break;
            kill(-pid, stage == 0 ? SIGTERM : SIGKILL);
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            termSent = true;
            ++stage;
            continue;
        }
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // every writer has closed the pipe
        output.append(buf, size_t(n));
    }
    close(fds[0]);
    // Wait without reaping, so that the group's id can't be handed to another process before
    // whatever the tool left behind in its group is killed; then reap.
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (failedToStart) return {false, std::strerror(startError)};
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    bool ok = WIFEXITED(status) && code == 0 && !termSent;
    std::string text = isValidUtf8(output) ? output : std::string();
    if (!text.empty()) return {ok, text};
    if (!ok) return {false, "Exited with code " + std::to_string(code) + "."};
    return {true, "Done."};
}

std::string runWithTimeout(const std::string& path, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit) {
    if (!isExecutableFile(path)) return {};
    ProcessOptions options;
    options.timeout = limit;
    options.maxCapture = 64u << 20;
    auto r = runProcess(path, arguments, options);
    if (!r.started) return {};
    if (r.timedOut || r.termSignal != 0 || r.exitCode != 0) {
        systemLog(LogComponent::helper, path + " failed or timed out");
        return {};
    }
    return isValidUtf8(r.out) ? r.out : std::string();
}

} // namespace velmora::helper
