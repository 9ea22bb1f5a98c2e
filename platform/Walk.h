#pragma once
#include <algorithm>
#include <atomic>
#include <compare>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/Cancellation.h"

namespace velmora {

// A path and the errno that went with it.
struct PathError {
    std::string path;
    int error = 0;
    auto operator<=>(const PathError&) const = default;
};

// The errors of one stage of work: every one counted, the first kCap kept with their path.
struct StageErrors {
    static constexpr size_t kCap = 200;
    std::string stage;
    int64_t count = 0;
    std::vector<PathError> kept;

    void add(std::string path, int error);
    void merge(const StageErrors& other);
    bool empty() const { return count == 0; }
    bool operator==(const StageErrors&) const = default;
};

// A parallel folder walker: a fixed pool of workers taking folders from one LIFO stack, each
// folder listed with getdents64 into the worker's own buffer and its items read with statx
// relative to the open folder (links never followed, automounts never triggered).
//
// The caller's Visitor (one per worker, made on the worker's thread) decides everything else:
//
//   using Folder = …;                 // a queued folder; moved around, so keep it small
//   void begin(Folder&);              // the folder is about to be listed
//   std::string path(const Folder&);  // where it is (may answer a const reference)
//   unsigned attributes(const Folder&, const char* name, unsigned char type);
//                                     // the statx mask to read for an item; 0 reads nothing
//   walker::Step visit(Folder&, const walker::Entry&);
//                                     // each item; skip on a folder leaves it out
//   std::optional<Folder> enter(Folder& parent, const walker::Entry&);
//                                     // the filter: the folder to walk for a folder item, or nothing
//   walker::Step failed(Folder&, const walker::Failure&);
//                                     // each error; skip gives up the rest of the folder
//   void merge(Folder&, std::vector<Folder>& found, bool complete);
//                                     // under the walk's lock, once per folder, failed ones too:
//                                     // what is left in `found` is queued (the last one first)
//   void merged(Folder&);             // after merge, outside the lock
//
// Optionally:
//   const char* name(const Folder&);  // the folder's name in its parent. With it a folder is opened
//                                     // relative to its parent's descriptor, which stays open while
//                                     // the parent has folders in the stack (up to a cap of kept
//                                     // descriptors; past it, and for the roots, by path), and path()
//                                     // is only asked for to report an error.
//
// Every error is also kept by the walk itself (the Summary's errors), with the item's path. An
// item that vanished between the listing and its statx is passed over, not an error.
namespace walker {

enum class Step {
    proceed,
    skip, // a folder item: not entered; an error: the rest of the folder is left
    stop, // the folder's listing ends there and no further folder is started
};

// One item of a folder.
struct Entry {
    const char* name;
    unsigned char type;       // d_type; DT_UNKNOWN on some file systems
    const struct statx* stat; // what attributes() asked for; null when it asked for nothing
    bool isDirectory() const { return stat ? S_ISDIR(stat->stx_mode) : type == DT_DIR; }
};

struct Failure {
    enum Kind { open, list, stat } kind;
    const char* name; // the item, for stat; null otherwise
    int error;
};

// Workers for a listing walk on a number of active processors: one per processor, at least 2 and at
// most 8. A listing is bound by its status calls, which scale with the processors given to them.
inline int listingWorkers(int activeProcessors) { return std::clamp(activeProcessors, 2, 8); }

struct Options {
    int workers = 2;
    size_t bufferSize = 256 * 1024;
    std::string stage = "walk"; // names the errors
    const char* threadName = nullptr;
    int niceIncrement = 0;    // the workers run this many nice levels below the process
    CancellationToken token;  // checked before each folder and after each listing batch
    int keptDescriptors = -1; // open parents kept for relative opens; -1: a share of the open-file limit
    // A listing call whose last item's offset is kEndOffset reached the end of the folder, and no
    // further call is made. Only for file systems that mark the end so and use that offset for
    // nothing else (ext4: see FastWalk).
    bool endOffsetEndsListing = false;
};

constexpr int64_t kEndOffset = INT64_MAX;

struct Summary {
    StageErrors errors;
    int64_t foldersListed = 0;
    bool stopped = false; // by a visitor or stop()
    bool cancelled = false;
};

// parent + "/" + name, with a single slash below "/".
std::string childPath(std::string_view parent, std::string_view name);
// open() of a folder for listing; paths longer than the kernel takes in one call are opened a
// stretch of components at a time.
int openDirectory(const std::string& path);
// One getdents64 call: bytes filled, 0 at the end, -1 with errno set.
long readDirents(int fd, char* buffer, size_t size);
int statItem(int dirfd, const char* name, unsigned mask, struct statx* out);
// Names the calling thread and lowers its priority.
void prepareWorkerThread(const char* name, int niceIncrement);
// The open parents a walk keeps by default: a quarter of the soft open-file limit, at most 1,024.
int defaultKeptDescriptors();

namespace detail {

struct Dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

inline bool isDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

template <class V>
concept NamesFolders = requires(V& v, const typename V::Folder& f) {
    { v.name(f) } -> std::convertible_to<const char*>;
};

// An open folder kept for opening the folders it queued; closed when the last of them is opened
// or dropped.
struct OpenParent {
    int fd;
    std::atomic<int> pending;
};

// Hands out open parents within a cap.
class KeptDescriptors {
public:
    explicit KeptDescriptors(int cap) : cap_(cap < 0 ? defaultKeptDescriptors() : cap) {}
    // Keeps `fd` for `children` folders; null (and `fd` still the caller's) past the cap.
    OpenParent* keep(int fd, size_t children) {
        if (children == 0 || kept_.fetch_add(1, std::memory_order_relaxed) >= cap_) {
            if (children != 0) kept_.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
        return new OpenParent{fd, int(children)};
    }
    // One of the parent's folders was opened or dropped.
    void release(OpenParent* p) {
        if (!p || p->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        ::close(p->fd);
        delete p;
        kept_.fetch_sub(1, std::memory_order_relaxed);
    }
    int held() const { return kept_.load(std::memory_order_relaxed); }

private:
    const int cap_;
    std::atomic<int> kept_{0};
};

// A folder in the stack and the open parent to open it from.
template <class Folder>
struct Queued {
    Folder folder;
    OpenParent* parent = nullptr;
};

// Opens a queued folder, relative to its parent where the visitor names folders and the parent
// is still open, else by path.
template <class V>
int openFolder(V& v, Queued<typename V::Folder>& q, KeptDescriptors& kept) {
    if constexpr (NamesFolders<V>) {
        if (OpenParent* parent = std::exchange(q.parent, nullptr)) {
            int fd = ::openat(parent->fd, v.name(q.folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int saved = errno;
            kept.release(parent);
            errno = saved;
            return fd;
        }
    }
    return openDirectory(v.path(q.folder));
}

// Lists one folder through the visitor; answers whether the listing went to its end. The folder's
// descriptor is left in `fd` (-1 when it could not be opened) for the caller to keep or close.
template <class V>
bool listFolder(V& v, Queued<typename V::Folder>& q, KeptDescriptors& kept, std::vector<char>& buffer,
                const Options& options, std::vector<typename V::Folder>& found, StageErrors& errors, bool& stop,
                int& fd) {
    typename V::Folder& folder = q.folder;
    char* const data = buffer.data();
    v.begin(folder);
    auto fail = [&](Failure f) {
        decltype(auto) path = v.path(folder);
        errors.add(f.name ? childPath(path, f.name) : std::string(path), f.error);
        Step s = v.failed(folder, f);
        if (s == Step::stop) stop = true;
        return s == Step::proceed;
    };
    fd = openFolder(v, q, kept);
    if (fd < 0) {
        fail({Failure::open, nullptr, errno});
        return false;
    }
    bool complete = true;
    for (;;) {
        long n = readDirents(fd, data, buffer.size());
        if (n == 0) break;
        if (n < 0) {
            complete = false;
            fail({Failure::list, nullptr, errno});
            break;
        }
        int64_t next = 0; // where the next listing call would start
        for (long off = 0; off < n && complete;) {
            auto* d = reinterpret_cast<Dirent64*>(data + off);
            off += d->d_reclen;
            next = d->d_off;
            const char* name = d->d_name;
            if (name[0] == '\0' || isDotOrDotDot(name)) continue;
            struct statx stx;
            const struct statx* attributes = nullptr;
            if (unsigned mask = v.attributes(folder, name, d->d_type)) {
                if (statItem(fd, name, mask, &stx) != 0) {
                    if (errno == ENOENT) continue;
                    if (!fail({Failure::stat, name, errno})) complete = false;
                    continue;
                }
                attributes = &stx;
            }
            Entry e{name, d->d_type, attributes};
            Step s = v.visit(folder, e);
            if (s == Step::stop) {
                stop = true;
                complete = false;
            } else if (s == Step::proceed && e.isDirectory()) {
                if (auto child = v.enter(folder, e)) found.push_back(std::move(*child));
            }
        }
        if (!complete) break;
        if (options.token.isCancelled()) {
            complete = false;
            break;
        }
        if (options.endOffsetEndsListing && next == kEndOffset) break; // the empty call would say so
    }
    return complete;
}

// Queues what a listed folder found, keeping its descriptor for them where the visitor names
// folders and the cap allows; answers the descriptor if it is still the caller's to close.
template <class V>
int queueFound(std::vector<Queued<typename V::Folder>>& stack, std::vector<typename V::Folder>& found, int fd,
               KeptDescriptors& kept) {
    OpenParent* parent = nullptr;
    if constexpr (NamesFolders<V>)
        if (fd >= 0) parent = kept.keep(fd, found.size());
    for (auto& f : found) stack.push_back({std::move(f), parent});
    return parent ? -1 : fd;
}

} // namespace detail

// The walk on a pool of threads. start() returns at once; join() waits for the end.
template <class V>
class ParallelWalk {
public:
    using Folder = typename V::Folder;

    explicit ParallelWalk(Options options) : options_(std::move(options)), kept_(options_.keptDescriptors) {}
    ~ParallelWalk() {
        stop();
        join();
    }
    ParallelWalk(const ParallelWalk&) = delete;
    ParallelWalk& operator=(const ParallelWalk&) = delete;

    // `makeVisitor()` is called once on each worker's thread.
    template <class Make>
    void start(std::vector<Folder> roots, Make makeVisitor) {
        stack_.reserve(roots.size());
        for (auto& r : roots) stack_.push_back({std::move(r), nullptr});
        int n = std::max(1, options_.workers);
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this, makeVisitor] {
                prepareWorkerThread(options_.threadName, options_.niceIncrement);
                V visitor = makeVisitor();
                work(visitor);
            });
    }

    Summary join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
        std::lock_guard lock(mutex_);
        // Folders left by a stop or a cancel give back their parents' descriptors.
        for (auto& q : stack_) kept_.release(q.parent);
        stack_.clear();
        summary_.errors.stage = options_.stage;
        summary_.cancelled = options_.token.isCancelled();
        return summary_;
    }

    template <class Make>
    Summary run(std::vector<Folder> roots, Make makeVisitor) {
        start(std::move(roots), std::move(makeVisitor));
        return join();
    }

    // Ends the walk from any thread: listings under way finish, no folder is started.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            summary_.stopped = true;
            finished_ = true;
        }
        wake_.notify_all();
    }

private:
    using Item = detail::Queued<Folder>;

    void work(V& v) {
        std::vector<char> buffer(options_.bufferSize);
        std::vector<Folder> found;
        StageErrors errors;
        int64_t listed = 0;
        std::optional<Item> job;
        std::optional<Folder> done; // merged, its merged() call still owed
        int unkept = -1;            // the last folder's descriptor, closed outside the lock
        auto settle = [&] {
            if (unkept >= 0) ::close(std::exchange(unkept, -1));
            if (done) {
                v.merged(*done);
                done.reset();
            }
        };
        std::unique_lock lock(mutex_);
        for (;;) {
            if ((done || unkept >= 0) && stack_.empty() && !finished_) {
                // About to wait: report the last folder first.
                lock.unlock();
                settle();
                lock.lock();
                continue;
            }
            while (!finished_ && stack_.empty()) {
                if (busy_ == 0) {
                    finished_ = true;
                    wake_.notify_all();
                    break;
                }
                ++sleepers_;
                wake_.wait(lock);
                --sleepers_;
                if (pendingWakeups_ > 0) --pendingWakeups_;
            }
            if (finished_ || options_.token.isCancelled()) break;
            job.emplace(std::move(stack_.back()));
            stack_.pop_back();
            ++busy_;
            lock.unlock();
            settle();

            found.clear();
            bool stop = false;
            int fd = -1;
            bool complete = detail::listFolder(v, *job, kept_, buffer, options_, found, errors, stop, fd);
            ++listed;
            if (fd >= 0 && (found.empty() || !detail::NamesFolders<V>)) ::close(std::exchange(fd, -1));

            lock.lock();
            v.merge(job->folder, found, complete);
            unkept = detail::queueFound<V>(stack_, found, fd, kept_);
            --busy_;
            if (stop) {
                summary_.stopped = true;
                finished_ = true;
                wake_.notify_all();
            }
            // One wake-up per folder nobody has claimed yet; this worker takes one itself.
            size_t unclaimed = stack_.empty() ? 0 : stack_.size() - 1;
            while (unclaimed > 0 && sleepers_ > pendingWakeups_) {
                ++pendingWakeups_;
                --unclaimed;
                wake_.notify_one();
            }
            done.emplace(std::move(job->folder));
            job.reset();
        }
        finished_ = true;
        wake_.notify_all();
        summary_.errors.merge(errors);
        summary_.foldersListed += listed;
        lock.unlock();
        settle();
    }

    Options options_;
    detail::KeptDescriptors kept_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Item> stack_;
    int busy_ = 0;
    int sleepers_ = 0;
    int pendingWakeups_ = 0;
    bool finished_ = false;
    Summary summary_;
};

// The same walk on the calling thread, one folder after another in the same order rules.
template <class V>
Summary walkSerially(std::vector<typename V::Folder> roots, V& v, const Options& options) {
    Summary summary;
    std::vector<char> buffer(options.bufferSize);
    detail::KeptDescriptors kept(options.keptDescriptors);
    std::vector<detail::Queued<typename V::Folder>> stack;
    std::vector<typename V::Folder> found;
    for (auto& r : roots) stack.push_back({std::move(r), nullptr});
    while (!stack.empty() && !options.token.isCancelled()) {
        auto job = std::move(stack.back());
        stack.pop_back();
        found.clear();
        bool stop = false;
        int fd = -1;
        bool complete = detail::listFolder(v, job, kept, buffer, options, found, summary.errors, stop, fd);
        ++summary.foldersListed;
        v.merge(job.folder, found, complete);
        if (int unkept = detail::queueFound<V>(stack, found, fd, kept); unkept >= 0) ::close(unkept);
        v.merged(job.folder);
        if (stop) {
            summary.stopped = true;
            break;
        }
    }
    for (auto& q : stack) kept.release(q.parent);
    summary.errors.stage = options.stage;
    summary.cancelled = options.token.isCancelled();
    return summary;
}

} // namespace walker
} // namespace velmora
