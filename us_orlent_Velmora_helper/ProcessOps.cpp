/*
 * Carries out process actions for a caller through the root helper: sending SIGTERM or SIGKILL,
 * setting a nice value on every thread, and listing memory and CPU figures from /proc. For a
 * single target, Target first opens a pidfd, then reads the process facts, confirms the pidfd's
 * process is still alive, and only then asks authorizeProcess for a verdict. The signal later goes
 * through that same handle. processMemory instead walks /proc and authorises each process for
 * reading figures. Each call fails, or answers an empty array, unless the helper runs as root.
 */
#include "us_orlent_Velmora_helper/ProcessOps.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/PidFd.h"
#include "platform/Places.h"
#include "shared/HelperProtocol.h"
#include "shared/Identity.h"
#include "us_orlent_Velmora_helper/Authorization.h"

namespace velmora::helper {

namespace {
// The stream may be null when opendir fails; callers check dir before reading.
struct Dir {
    DIR* dir;
    explicit Dir(const std::string& path) : dir(opendir(path.c_str())) {}
    ~Dir() {
        if (dir) closedir(dir);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
};

std::optional<std::string> readText(const std::string& path) {
    std::ifstream f(path);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::optional<long> numericName(const dirent* e) {
    char* end = nullptr;
    long n = std::strtol(e->d_name, &end, 10);
    // The whole name must be a positive decimal, so "self", "12a" and "0" are rejected.
    if (*e->d_name == '\0' || *end || n <= 0) return std::nullopt;
    return n;
}

// The pinned process and what the caller may do to it: its display name when allowed.
struct Target {
    PidFd handle;
    std::optional<ProcessFacts> facts;
    // Left as critical whenever pinning, reading facts or the liveness check fails, so those cases
    // are refused.
    Verdict verdict = Verdict::critical;
    bool administrator = false;
    Target(const Peer& caller, pid_t pid, ProcessAction action) : handle(pid) {
        if (!handle.valid()) return;
        facts = processFacts(pid);
        // Read while the pidfd's process was alive: the facts are its own, not a successor's.
        if (!facts || !handle.alive()) return;
        administrator = isAdministrator(caller);
        verdict = authorizeProcess(caller, administrator, action, *facts);
    }
    // facts is set whenever the verdict is no longer the default, so this is only called after the
    // refusals below.
    std::string name() const { return places::lastComponent(facts->executable); }
};
} // namespace

std::optional<std::string> processName(pid_t pid) {
    auto facts = processFacts(pid);
    // Criticality is judged for a root peer, so the answer doesn't depend on who asks.
    if (!facts || isSystemCritical(Peer{0, 0, 0}, *facts)) return std::nullopt;
    return places::lastComponent(facts->executable);
}

OkMessage signalProcess(const Peer& caller, int32_t pid, int32_t sig) {
    if (getuid() != 0) return {false, kPrivilegeText};
    if (sig != SIGTERM && sig != SIGKILL) return {false, "That signal isn’t allowed."};
    Target target(caller, pid, ProcessAction::signal);
    if (target.verdict == Verdict::critical) return {false, "That process can’t be quit."};
    if (target.verdict == Verdict::notPermitted)
        return {false, "Only an administrator can quit another user’s process."};
    std::string name = target.name();
    if (target.handle.signal(sig))
        return {true, sig == SIGTERM ? "Asked " + name + " to quit." : "Force quit " + name + "."};
    // The pidfd still pins the original process, so ESRCH here means it exited, not that a new
    // process took the pid.
    if (errno == ESRCH) return {true, name + " had already exited."};
    return {false, std::strerror(errno)};
}

OkMessage setProcessPriority(const Peer& caller, int32_t pid, int32_t nice) {
    if (getuid() != 0) return {false, kPrivilegeText};
    // Linux nice values run from -20 to 19.
    int value = std::clamp(nice, -20, 19);
    Target target(caller, pid, ProcessAction::renice);
    if (target.verdict == Verdict::critical) return {false, "That process can’t be reprioritised."};
    if (target.verdict == Verdict::notPermitted)
        return {false, "Only an administrator can change the priority of another user’s process."};
    // A negative value needs a second, separate authorisation on top of the renice one.
    if (value < 0 &&
        authorizeProcess(caller, target.administrator, ProcessAction::raisePriority, *target.facts) != Verdict::allowed)
        return {false, "Only an administrator can set a priority below 0."};
    std::string name = target.name();
    // A nice value belongs to one thread here: set it on every thread of the process.
    Dir tasks("/proc/" + std::to_string(pid) + "/task");
    // A missing task folder means the process is gone, reported as ESRCH.
    int error = tasks.dir ? 0 : ESRCH;
    int changed = 0;
    while (dirent* e = tasks.dir ? readdir(tasks.dir) : nullptr) {
        auto tid = numericName(e);
        if (!tid) continue;
        // errno is cleared so only this call's failure is judged. Threads that exit mid-walk
        // (ESRCH) are ignored; any other error is remembered.
        errno = 0;
        if (setpriority(PRIO_PROCESS, id_t(*tid), value) == 0)
            ++changed;
        else if (errno != ESRCH)
            error = errno;
    }
    // If no thread changed, or the pinned process died during the walk, the pid may now belong to
    // another process, so success isn't claimed.
    if (!error && (changed == 0 || !target.handle.alive())) error = ESRCH;
    if (error) return {false, std::strerror(error)};
    return {true, "Priority of " + name + " set to " + std::to_string(value) + "."};
}

nlohmann::json processMemory(const Peer& caller) {
    auto out = nlohmann::json::array();
    if (getuid() != 0) return out;
    Dir proc("/proc");
    if (!proc.dir) return out;
    const bool administrator = isAdministrator(caller);
    const long page = sysconf(_SC_PAGESIZE);
    const long ticks = sysconf(_SC_CLK_TCK);
    while (dirent* e = readdir(proc.dir)) {
        auto number = numericName(e);
        if (!number) continue;
        pid_t pid = pid_t(*number);
        auto facts = processFacts(pid);
        if (!facts || authorizeProcess(caller, administrator, ProcessAction::readFigures, *facts) != Verdict::allowed)
            continue;
        std::string dir = "/proc/" + std::to_string(pid);
        auto statm = readText(dir + "/statm");
        auto stat = readText(dir + "/stat");
        if (!statm || !stat) continue;
        uint64_t size = 0, resident = 0;
        if (std::sscanf(statm->c_str(), "%lu %lu", &size, &resident) != 2) continue;
        // The command name may contain spaces or ')', so the last ')' marks its end, and +2 skips
        // ") ".
        auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat->substr(close + 2));
        std::string f;
        uint64_t utime = 0, stime = 0;
        bool ok = true;
        // Field 3 is the state; utime (14) and stime (15) are in clock ticks.
        for (int i = 3; i <= 15 && ok; ++i) { // fields 3.. follow the command name
            ok = bool(fields >> f);
            if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
            if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
        }
        if (!ok) continue;
        // With 100 ticks per second, each tick is 10,000,000 ns, so 250 ticks give 2,500,000,000
        // ns. If sysconf fails, 100 is assumed.
        uint64_t cpuNanos = (utime + stime) * (1000000000ull / uint64_t(ticks > 0 ? ticks : 100));
        // statm's resident count is in pages, so 1,000 pages of 4,096 bytes give rss 4,096,000.
        out.push_back({{"pid", int32_t(pid)}, {"rss", resident * uint64_t(page)}, {"cpu", cpuNanos}});
    }
    return out;
}

} // namespace velmora::helper
