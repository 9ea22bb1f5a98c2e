#include "Velmora/DiskModel/FastWalk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <thread>
#include <unistd.h>

namespace velmora {

namespace {

constexpr size_t kBufferSize = 256 * 1024;

struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

std::function<void(const std::string&)> gReadHook;
std::atomic<bool> gHasReadHook{false};

// open() of a directory; paths longer than the kernel takes in one call are opened a stretch of
// components at a time.
int openDirectory(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENAMETOOLONG || path.empty() || path[0] != '/') return fd;
    int cur = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t pos = 1;
    while (cur >= 0 && pos < path.size()) {
        size_t end = pos;
        // Take whole components up to about half of PATH_MAX.
        while (end < path.size()) {
            size_t slash = path.find('/', end);
            size_t next = slash == std::string::npos ? path.size() : slash;
            if (next - pos > PATH_MAX / 2 && end > pos) break;
            end = next == path.size() ? next : next + 1;
        }
        std::string stretch = path.substr(pos, end - pos);
        while (stretch.size() > 1 && stretch.back() == '/') stretch.pop_back();
        bool last = end >= path.size();
        int next = openat(cur, stretch.c_str(), (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC);
        close(cur);
        cur = next;
        pos = end;
    }
    return cur;
}

// Calls f(name, d_type) for every item of an open directory but "." and "..".
template <class F> void forEachDirent(int fd, char* buf, F&& f) {
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, kBufferSize);
        if (n <= 0) return;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '\0' || (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
                continue;
            f(name, d->d_type);
        }
    }
}

bool statEntry(int dirfd, const char* name, unsigned mask, struct statx& stx) {
    return statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, mask, &stx) == 0;
}

uint64_t deviceOf(const struct statx& stx) { return makedev(stx.stx_dev_major, stx.stx_dev_minor); }

// Bytes allocated on disk; 0 when the file system does not report them.
int64_t allocatedBytes(const struct statx& stx) {
    return (stx.stx_mask & STATX_BLOCKS) ? int64_t(stx.stx_blocks) * 512 : 0;
}

struct FolderID {
    uint64_t device, inode;
    bool operator==(const FolderID&) const = default;
};
struct FolderIDHash {
    size_t operator()(const FolderID& f) const noexcept { return std::hash<uint64_t>()(f.inode * 31 + f.device); }
};

struct Job {
    FastWalk::DirNodePtr node;
    int branch;
};

// One walk's shared state; every field but the fixed ones is guarded by `lock`.
struct WalkState {
    std::mutex lock;
    std::condition_variable condition;
    std::vector<Job> queue;
    int busy = 0;
    std::unordered_set<FolderID, FolderIDHash> seen;
    std::vector<int> outstanding;
    std::vector<int> completed;
    bool cancelled = false;
    // Fixed before the workers start.
    uint64_t rootDevice = 0;
    std::unordered_set<std::string> skip;
};

// Walk threads run below normal priority and carry a name that shows in /proc.
void lowerThreadPriority() {
    pthread_setname_np(pthread_self(), "velmora-walk");
    errno = 0;
    int now = getpriority(PRIO_PROCESS, 0); // this thread, on Linux
    if (errno == 0) setpriority(PRIO_PROCESS, 0, std::min(19, now + 4));
}

// Reads one job's directory: sums its files and makes nodes for the subfolders to walk.
void readJob(const WalkState& s, FastWalk::DirNode& node, char* buf, std::vector<FastWalk::DirNodePtr>& found) {
    if (gHasReadHook.load(std::memory_order_acquire)) gReadHook(node.path);
    int fd = openDirectory(node.path);
    if (fd < 0) return;
    int64_t bytes = 0;
    int count = 0;
    forEachDirent(fd, buf, [&](const char* name, unsigned char type) {
        if (type == DT_LNK) return;
        struct statx stx;
        unsigned mask = STATX_TYPE | STATX_INO | (type == DT_DIR ? 0u : unsigned(STATX_BLOCKS));
        if (!statEntry(fd, name, mask, stx)) return;
        if (S_ISLNK(stx.stx_mode)) return;
        if (S_ISDIR(stx.stx_mode)) {
            if (deviceOf(stx) != s.rootDevice) return;
            std::string path = FastWalk::childPath(node.path, name);
            if (!s.skip.empty() && s.skip.count(path)) return;
            auto d = std::make_shared<FastWalk::DirNode>();
            d->name = name;
            d->path = std::move(path);
            d->isPackage = FastWalk::isPackageName(d->name);
            d->fileID = stx.stx_ino;
            found.push_back(std::move(d));
            return;
        }
        bytes += allocatedBytes(stx);
        ++count;
    });
    close(fd);
    node.directFileBytes = bytes;
    node.directFileCount = count;
}

void workerLoop(WalkState& s) {
    lowerThreadPriority();
    std::vector<char> buffer(kBufferSize);
    std::vector<FastWalk::DirNodePtr> found;
    std::unique_lock lk(s.lock);
    for (;;) {
        while (s.queue.empty() && s.busy > 0 && !s.cancelled) s.condition.wait(lk);
        if (s.cancelled || s.queue.empty()) break;
        Job job = std::move(s.queue.back());
        s.queue.pop_back();
        ++s.busy;
        lk.unlock();

        found.clear();
        readJob(s, *job.node, buffer.data(), found);

        lk.lock();
        std::vector<FastWalk::DirNodePtr> kept;
        kept.reserve(found.size());
        for (auto& d : found) {
            if (!s.seen.insert({s.rootDevice, d->fileID}).second) continue; // reached a second time
            s.queue.push_back({d, job.branch});
            kept.push_back(std::move(d));
        }
        s.outstanding[job.branch] += int(kept.size()) - 1;
        if (s.outstanding[job.branch] == 0) s.completed.push_back(job.branch);
        job.node->subdirectories = std::move(kept);
        --s.busy;
        s.condition.notify_all();
    }
    s.condition.notify_all();
}

void driver(std::shared_ptr<FastWalk::ProgressStream> stream, std::shared_ptr<WalkState> s, std::string root) {
    lowerThreadPriority();
    struct stat st;
    if (stat(root.c_str(), &st) != 0) {
        stream->finish();
        return;
    }
    s->rootDevice = st.st_dev;

    std::vector<FastWalk::Entry> top;
    for (auto& e : FastWalk::readEntries(root))
        if (e.isDirectory && !e.isSymlink && e.device == s->rootDevice) top.push_back(std::move(e));
    std::stable_sort(top.begin(), top.end(), [](const FastWalk::Entry& a, const FastWalk::Entry& b) {
        bool ha = a.name[0] == '.', hb = b.name[0] == '.';
        if (ha != hb) return !ha;
        return a.name < b.name;
    });
    std::vector<FastWalk::DirNodePtr> branches;
    for (auto& e : top) {
        std::string path = FastWalk::childPath(root, e.name);
        if (s->skip.count(path)) continue;
        auto d = std::make_shared<FastWalk::DirNode>();
        d->name = e.name;
        d->path = std::move(path);
        d->isPackage = FastWalk::isPackageName(d->name);
        d->fileID = e.fileID;
        branches.push_back(std::move(d));
    }
    if (branches.empty()) {
        stream->yield(FastWalk::Progress{"", {}, 0, true});
        stream->finish();
        return;
    }
    {
        std::lock_guard lk(s->lock);
        for (size_t i = 0; i < branches.size(); ++i) {
            s->queue.push_back({branches[i], int(i)});
            s->seen.insert({s->rootDevice, branches[i]->fileID});
        }
        s->outstanding.assign(branches.size(), 1);
    }

    std::vector<std::thread> workers;
    int n = FastWalk::workerCount(get_nprocs());
    for (int i = 0; i < n; ++i) workers.emplace_back([s] { workerLoop(*s); });

    std::vector<FastWalk::DirNodePtr> measured;
    int64_t sum = 0;
    while (measured.size() < branches.size()) {
        std::vector<int> batch;
        std::string scanning;
        {
            std::unique_lock lk(s->lock);
            while (s->completed.empty() && !s->cancelled) s->condition.wait(lk);
            if (s->cancelled) break;
            batch.swap(s->completed);
            for (size_t i = 0; i < branches.size(); ++i)
                if (s->outstanding[i] > 0) {
                    scanning = branches[i]->name;
                    break;
                }
        }
        for (int b : batch) {
            FastWalk::finishTotals(*branches[size_t(b)]);
            measured.push_back(branches[size_t(b)]);
            sum += branches[size_t(b)]->total;
        }
        if (measured.size() < branches.size()) stream->yield(FastWalk::Progress{scanning, measured, sum, false});
    }
    for (auto& w : workers) w.join();
    bool cancelled;
    {
        std::lock_guard lk(s->lock);
        cancelled = s->cancelled;
    }
    if (!cancelled) {
        std::stable_sort(measured.begin(), measured.end(),
                         [](const FastWalk::DirNodePtr& a, const FastWalk::DirNodePtr& b) { return a->total > b->total; });
        stream->yield(FastWalk::Progress{"", std::move(measured), sum, true});
    }
    stream->finish();
}

} // namespace

FastWalk::DirNode::~DirNode() {
    std::vector<DirNodePtr> pending = std::move(subdirectories);
    while (!pending.empty()) {
        DirNodePtr n = std::move(pending.back());
        pending.pop_back();
        if (n && n.use_count() == 1) {
            for (auto& c : n->subdirectories) pending.push_back(std::move(c));
            n->subdirectories.clear();
        }
    }
}

FastWalk::ProgressStream::ProgressStream(Sink sink) : sink_(std::move(sink)) {}

void FastWalk::ProgressStream::yield(Progress value) {
    std::lock_guard lk(lock_);
    if (!terminated_) sink_(std::move(value));
}

void FastWalk::ProgressStream::finish() {
    {
        std::lock_guard lk(lock_);
        if (finished_) return;
        finished_ = true;
        sink_(std::nullopt);
    }
    terminate();
}

void FastWalk::ProgressStream::cancel() { terminate(); }

void FastWalk::ProgressStream::terminate() {
    std::function<void()> handler;
    {
        std::lock_guard lk(lock_);
        if (terminated_) return;
        terminated_ = true;
        handler = std::move(onTermination_);
    }
    if (handler) handler();
}

void FastWalk::ProgressStream::setTerminationHandler(std::function<void()> handler) {
    {
        std::lock_guard lk(lock_);
        if (!terminated_) {
            onTermination_ = std::move(handler);
            return;
        }
    }
    handler();
}

void FastWalk::run(std::shared_ptr<ProgressStream> stream, const std::string& root, std::unordered_set<std::string> skip) {
    auto state = std::make_shared<WalkState>();
    state->skip = std::move(skip);
    stream->setTerminationHandler([state] {
        std::lock_guard lk(state->lock);
        state->cancelled = true;
        state->condition.notify_all();
    });
    std::thread(driver, std::move(stream), std::move(state), root).detach();
}

std::vector<FastWalk::Entry> FastWalk::readEntries(const std::string& path) {
    std::vector<Entry> entries;
    int fd = openDirectory(path);
    if (fd < 0) return entries;
    std::vector<char> buffer(kBufferSize);
    forEachDirent(fd, buffer.data(), [&](const char* name, unsigned char) {
        struct statx stx;
        if (!statEntry(fd, name, STATX_TYPE | STATX_INO | STATX_BLOCKS, stx)) return;
        Entry e;
        e.name = name;
        e.isDirectory = S_ISDIR(stx.stx_mode);
        e.isSymlink = S_ISLNK(stx.stx_mode);
        e.allocatedSize = e.isDirectory ? 0 : allocatedBytes(stx);
        e.device = deviceOf(stx);
        e.fileID = stx.stx_ino;
        entries.push_back(std::move(e));
    });
    close(fd);
    return entries;
}

void FastWalk::finishTotals(DirNode& node) {
    std::vector<DirNode*> order{&node};
    for (size_t i = 0; i < order.size(); ++i)
        for (auto& c : order[i]->subdirectories) order.push_back(c.get());
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        DirNode& n = **it;
        if (n.folded) continue; // its subfolders are gone; the total measured with them stays
        int64_t t = n.directFileBytes;
        for (auto& c : n.subdirectories) t += c->total;
        n.total = t;
        if (n.isPackage) {
            n.subdirectories.clear();
            n.folded = true;
        }
    }
}

const std::unordered_set<std::string>& FastWalk::skippedRootPaths() {
    static const std::unordered_set<std::string> paths = {"/proc", "/sys", "/dev", "/run", "/media", "/mnt", "/net"};
    return paths;
}

bool FastWalk::isPackageName(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    static const char* const kinds[] = {"app", "bundle", "framework", "plugin", "kext",
                                        "xpc", "photoslibrary", "aplibrary", "mailbundle"};
    for (auto* k : kinds)
        if (ext == k) return true;
    return false;
}

int FastWalk::workerCount(int activeProcessors) { return std::clamp(activeProcessors - 2, 2, 8); }

std::string FastWalk::childPath(const std::string& parent, std::string_view name) {
    std::string p;
    p.reserve(parent.size() + 1 + name.size());
    p = parent == "/" ? "" : parent;
    p += '/';
    p += name;
    return p;
}

void FastWalk::setReadHookForTesting(std::function<void(const std::string&)> hook) {
    gHasReadHook.store(false, std::memory_order_release);
    gReadHook = std::move(hook);
    if (gReadHook) gHasReadHook.store(true, std::memory_order_release);
}

} // namespace velmora
