#include "Velmora/System/ProcessMonitor.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora {

int32_t niceValue(PriorityBand band) { return int32_t(band) * 10 - 10; }

std::string_view rawValue(PriorityBand band) {
    switch (band) {
    case PriorityBand::high: return "high";
    case PriorityBand::normal: return "normal";
    case PriorityBand::low: return "low";
    }
    return "normal";
}

std::optional<PriorityBand> priorityBand(std::string_view raw) {
    for (auto band : kPriorityBands)
        if (rawValue(band) == raw) return band;
    return std::nullopt;
}

std::string_view label(PriorityBand band) {
    switch (band) {
    case PriorityBand::high: return "High";
    case PriorityBand::normal: return "Normal";
    case PriorityBand::low: return "Low";
    }
    return "Normal";
}

namespace ProcessMonitor {

namespace {

constexpr unsigned long kKernelThread = 0x00200000; // PF_KTHREAD in the flags of /proc/<pid>/stat

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads a small file below `dir` into `buf` with one read (a /proc file comes whole when the
// buffer holds it); its length, or -1.
ssize_t readAt(int dir, const char* name, char* buf, size_t size) {
    Fd fd(openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    ssize_t n;
    do n = read(fd.get(), buf, size - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    buf[n] = '\0';
    return n;
}

// The fields of /proc/<pid>/stat the list needs; `comm` points into the text read.
struct StatFields {
    std::string_view comm;
    unsigned long flags = 0;
    uint64_t utime = 0, stime = 0, startTicks = 0, startCode = 0, endCode = 0;
    int64_t rssPages = 0;
    int32_t nice = 0;
};

std::optional<StatFields> parseStat(const char* text) {
    const char* open = std::strchr(text, '(');
    const char* close = std::strrchr(text, ')');
    if (!open || !close || close < open || close[1] != ' ') return std::nullopt;
    StatFields f;
    f.comm = std::string_view(open + 1, size_t(close - open - 1));
    const char* p = close + 2;
    // Fields 3 (state) onwards, separated by single blanks; the code addresses (26, 27) read 0
    // for processes this one may not inspect.
    for (int field = 3; field <= 27; ++field) {
        while (*p == ' ') ++p;
        if (!*p) return field > 24 ? std::optional(f) : std::nullopt;
        char* end = nullptr;
        switch (field) {
        case 9: f.flags = std::strtoul(p, &end, 10); break;
        case 14: f.utime = std::strtoull(p, &end, 10); break;
        case 15: f.stime = std::strtoull(p, &end, 10); break;
        case 19: f.nice = int32_t(std::strtol(p, &end, 10)); break;
        case 22: f.startTicks = std::strtoull(p, &end, 10); break;
        case 24: f.rssPages = std::strtoll(p, &end, 10); break;
        case 26: f.startCode = std::strtoull(p, &end, 10); break;
        case 27: f.endCode = std::strtoull(p, &end, 10); break;
        default: break;
        }
        while (*p && *p != ' ') ++p;
    }
    return f;
}

// "Name:" and the effective user of /proc/<pid>/status.
struct StatusFields {
    std::string name;
    std::optional<uint32_t> effectiveUid;
};

StatusFields parseStatus(const char* text) {
    StatusFields s;
    for (const char* line = text; line && *line;) {
        const char* end = std::strchr(line, '\n');
        if (std::strncmp(line, "Name:", 5) == 0) {
            const char* v = line + 5;
            while (*v == '\t' || *v == ' ') ++v;
            s.name.assign(v, end ? end : v + std::strlen(v));
        } else if (std::strncmp(line, "Uid:", 4) == 0) {
            char* next = nullptr;
            std::strtoul(line + 4, &next, 10); // real
            unsigned long effective = std::strtoul(next, &next, 10);
            s.effectiveUid = uint32_t(effective);
            break; // Uid follows Name
        }
        line = end ? end + 1 : nullptr;
    }
    return s;
}

long clockTicks() {
    static const long ticks = [] {
        long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return ticks;
}

long pageSize() {
    static const long page = sysconf(_SC_PAGESIZE);
    return page;
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<uint64_t> startTicksOf(pid_t pid) {
    char name[64], buf[1024];
    std::snprintf(name, sizeof name, "/proc/%d/stat", int(pid));
    if (readAt(AT_FDCWD, name, buf, sizeof buf) <= 0) return std::nullopt;
    auto f = parseStat(buf);
    if (!f) return std::nullopt;
    return f->startTicks;
}

// The process pinned by a pidfd, when it is still the one that was listed.
struct Pinned {
    Fd fd;
    bool gone = false;
    explicit Pinned(const RunningProcess& p) : fd(int(syscall(SYS_pidfd_open, p.id, 0))) {
        if (fd.get() < 0) {
            gone = true; // ESRCH: it has exited
            return;
        }
        if (p.startTicks != 0) {
            // Read after the pidfd was taken: a pid that passed to a newer process starts later.
            auto now = startTicksOf(p.id);
            gone = !now || *now != p.startTicks;
        }
    }
};

} // namespace

namespace {

struct Inspected {
    std::optional<RunningProcess> process;
    std::optional<ProcessCPUSample> sample;
};

// One process of the table, or nothing when it is a kernel thread or exited meanwhile.
Inspected inspect(int proc, int32_t pid, const Samples& previous, double now, const HelperFigures& helper,
                  const Applications& applications) {
    Inspected out;
    char path[96];
    char buf[4096];
    std::snprintf(path, sizeof path, "%d/stat", pid);
    std::optional<StatFields> fields;
    if (readAt(proc, path, buf, sizeof buf) > 0) fields = parseStat(buf);
    if (fields && (fields->flags & kKernelThread)) return out; // the kernel's own threads
    // The folder belongs to the effective user; the kernel hands the files inside to root for a
    // process that can't be dumped, never the folder. Without the stat file (another user's
    // process under hidepid) the status file tells.
    std::optional<uint32_t> uid;
    std::string statusName;
    struct stat folder;
    std::snprintf(path, sizeof path, "%d", pid);
    if (fields && fstatat(proc, path, &folder, 0) == 0) {
        uid = uint32_t(folder.st_uid);
    } else {
        std::snprintf(path, sizeof path, "%d/status", pid);
        char status[4096];
        if (readAt(proc, path, status, sizeof status) > 0) {
            StatusFields st = parseStatus(status);
            uid = st.effectiveUid;
            statusName = std::move(st.name);
        }
    }
    if (!uid) return out; // exited meanwhile

    RunningProcess p;
    p.id = pid;
    p.uid = *uid;
    // The executable is read again only when the process may have run another program since the
    // previous sample.
    ProcessCPUSample::ExecMark mark;
    if (fields) mark = {fields->startTicks, fields->startCode, fields->endCode, std::string(fields->comm)};
    auto last = previous.find(pid);
    if (fields && last != previous.end() && last->second.mark == mark) {
        p.path = last->second.path;
    } else {
        std::snprintf(path, sizeof path, "%d/exe", pid);
        char target[4096];
        ssize_t n = readlinkat(proc, path, target, sizeof target - 1);
        if (n > 0) {
            p.path.assign(target, size_t(n));
            constexpr std::string_view deleted = " (deleted)";
            if (p.path.size() > deleted.size() && p.path.ends_with(deleted))
                p.path.resize(p.path.size() - deleted.size());
        }
    }

    std::optional<double> cpuSeconds;
    if (fields) {
        p.nice = fields->nice;
        p.startTicks = fields->startTicks;
        p.memory = fields->rssPages * pageSize();
        cpuSeconds = double(fields->utime + fields->stime) / double(clockTicks());
    } else if (auto h = helper.find(pid); h != helper.end()) {
        p.memory = h->second.rss;
        cpuSeconds = double(h->second.cpuNanos) / 1e9;
    }
    if (cpuSeconds) {
        out.sample = ProcessCPUSample{*cpuSeconds, now, std::move(mark), p.path};
        if (last != previous.end()) {
            double elapsed = now - last->second.at;
            if (elapsed > 0.1) {
                double cpu = (*cpuSeconds - last->second.cpuSeconds) / elapsed * 100;
                p.cpu = (std::isnan(cpu) || cpu < 0) ? 0.0 : cpu;
            }
        } else {
            p.cpu = 0.0;
        }
    }

    auto app = applications.find(pid);
    if (app != applications.end() && app->second.localizedName && !app->second.localizedName->empty())
        p.name = *app->second.localizedName;
    else if (!p.path.empty())
        p.name = lastComponent(p.path);
    else
        p.name = fields ? std::string(fields->comm) : statusName;
    if (app != applications.end()) {
        p.bundleID = app->second.bundleID;
        p.isApp = true;
        p.isRegularApp = app->second.regular && app->second.finishedLaunching;
    }
    out.process = std::move(p);
    return out;
}

} // namespace

Snapshot snapshot(const Samples& previous, double now, const HelperFigures& helper, const Applications& applications,
                  const std::string& procRoot) {
    Snapshot out;
    Fd proc(open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) return out;
    DIR* dir = fdopendir(dup(proc.get()));
    if (!dir) return out;
    std::vector<int32_t> pids;
    pids.reserve(1024);
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long number = std::strtol(e->d_name, &end, 10);
        if (*e->d_name < '1' || *e->d_name > '9' || *end || number < 1 || number > INT32_MAX) continue;
        pids.push_back(int32_t(number));
    }
    closedir(dir);

    // One thread: the files are composed by the kernel as they are read, and threads reading
    // them side by side measured slower here.
    out.processes.reserve(pids.size());
    out.samples.reserve(pids.size());
    for (int32_t pid : pids) {
        Inspected f = inspect(proc.get(), pid, previous, now, helper, applications);
        if (!f.process) continue;
        if (f.sample) out.samples[pid] = *f.sample;
        out.processes.push_back(std::move(*f.process));
    }
    return out;
}

ActionResult signal(const RunningProcess& process, int signalNumber) {
    if (process.id < 2) return {ActionResult::failed, "That process can't be signalled."};
    Pinned target(process);
    if (target.gone) return {ActionResult::done, {}};
    if (syscall(SYS_pidfd_send_signal, target.fd.get(), signalNumber, nullptr, 0) == 0) return {ActionResult::done, {}};
    if (errno == EPERM) return {ActionResult::needsHelper, {}};
    if (errno == ESRCH) return {ActionResult::done, {}};
    return {ActionResult::failed, std::strerror(errno)};
}

ActionResult quit(const RunningProcess& process) { return signal(process, SIGTERM); }

ActionResult setPriority(const RunningProcess& process, PriorityBand band) {
    if (process.id < 2) return {ActionResult::failed, "That process can't be reprioritised."};
    Pinned target(process);
    if (target.gone) return {ActionResult::done, {}};
    char tasks[64];
    std::snprintf(tasks, sizeof tasks, "/proc/%d/task", int(process.id));
    DIR* dir = opendir(tasks);
    if (!dir) return {ActionResult::done, {}};
    // A nice value belongs to one thread here: every thread gets it.
    int error = 0;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long tid = std::strtol(e->d_name, &end, 10);
        if (*e->d_name == '.' || *end || tid < 1) continue;
        errno = 0;
        if (setpriority(PRIO_PROCESS, id_t(tid), niceValue(band)) != 0 && errno != ESRCH) {
            error = errno;
            break;
        }
    }
    closedir(dir);
    if (error == EPERM || error == EACCES) return {ActionResult::needsHelper, {}};
    if (error) return {ActionResult::failed, std::strerror(error)};
    return {ActionResult::done, {}};
}

} // namespace ProcessMonitor

} // namespace velmora
