#include "us_orlent_Velmora_helper/ProcessOps.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/Places.h"
#include "shared/HelperProtocol.h"
#include "shared/Identity.h"

namespace velmora::helper {

namespace {
struct PidFd {
    int fd = -1;
    explicit PidFd(pid_t pid) : fd(pid > 0 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1) {}
    ~PidFd() {
        if (fd >= 0) close(fd);
    }
    bool alive() const { return fd >= 0 && syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0; }
};

std::optional<std::string> readText(const std::string& path) {
    std::ifstream f(path);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
} // namespace

std::optional<std::string> processName(pid_t pid) {
    if (pid < 2 || pid == getpid()) return std::nullopt;
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    std::string path(buf, size_t(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    // The service manager: launchd there, the launcher that starts this helper here.
    static const std::string launcher =
        places::joinPath(identity::installedBinaryDirectory(), helperproto::launcherExecutableName);
    if (path == "/sbin/launchd" || path == launcher) return std::nullopt;
    return places::lastComponent(path);
}

OkMessage signalProcess(int32_t pid, int32_t sig) {
    if (getuid() != 0) return {false, kPrivilegeText};
    if (sig != SIGTERM && sig != SIGKILL) return {false, "That signal isn’t allowed."};
    PidFd handle(pid);
    auto name = handle.fd >= 0 ? processName(pid) : std::nullopt;
    if (!name) return {false, "That process can’t be quit."};
    if (syscall(SYS_pidfd_send_signal, handle.fd, sig, nullptr, 0) == 0)
        return {true, sig == SIGTERM ? "Asked " + *name + " to quit." : "Force quit " + *name + "."};
    if (errno == ESRCH) return {true, *name + " had already exited."};
    return {false, std::strerror(errno)};
}

OkMessage setProcessPriority(int32_t pid, int32_t nice) {
    if (getuid() != 0) return {false, kPrivilegeText};
    PidFd handle(pid);
    auto name = handle.fd >= 0 ? processName(pid) : std::nullopt;
    if (!name) return {false, "That process can’t be reprioritised."};
    // Linux nice values run from -20 to 19.
    int value = std::clamp(nice, -20, 19);
    // A nice value belongs to one thread here: set it on every thread of the process.
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    int error = tasks ? 0 : ESRCH;
    int changed = 0;
    while (tasks) {
        dirent* e = readdir(tasks);
        if (!e) break;
        char* end = nullptr;
        long tid = std::strtol(e->d_name, &end, 10);
        if (*e->d_name == '\0' || *end || tid <= 0) continue;
        errno = 0;
        if (setpriority(PRIO_PROCESS, id_t(tid), value) == 0) ++changed;
        else if (errno != ESRCH) error = errno;
    }
    if (tasks) closedir(tasks);
    if (!error && (changed == 0 || !handle.alive())) error = ESRCH;
    if (error) return {false, std::strerror(error)};
    return {true, "Priority of " + *name + " set to " + std::to_string(value) + "."};
}

nlohmann::json processMemory() {
    auto out = nlohmann::json::array();
    if (getuid() != 0) return out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    const long page = sysconf(_SC_PAGESIZE);
    const long ticks = sysconf(_SC_CLK_TCK);
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*e->d_name == '\0' || *end || pid <= 0) continue;
        std::string dir = "/proc/" + std::to_string(pid);
        auto statm = readText(dir + "/statm");
        auto stat = readText(dir + "/stat");
        if (!statm || !stat) continue;
        uint64_t size = 0, resident = 0;
        if (std::sscanf(statm->c_str(), "%lu %lu", &size, &resident) != 2) continue;
        auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat->substr(close + 2));
        std::string f;
        uint64_t utime = 0, stime = 0;
        bool ok = true;
        for (int i = 3; i <= 15 && ok; ++i) { // fields 3.. follow the command name
            ok = bool(fields >> f);
            if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
            if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
        }
        if (!ok) continue;
        uint64_t cpuNanos = (utime + stime) * (1000000000ull / uint64_t(ticks > 0 ? ticks : 100));
        out.push_back({{"pid", int32_t(pid)}, {"rss", resident * uint64_t(page)}, {"cpu", cpuNanos}});
    }
    closedir(proc);
    return out;
}

} // namespace velmora::helper
