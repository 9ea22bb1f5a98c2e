/*
 * Measures allocated disk usage below a root folder. A detached driver thread lists the root's
 * top-level folders, making one branch per folder, and hands them to a parallel walker. In that
 * walker, SizeVisitor sums each folder's files and builds its subfolder nodes in one block. Each
 * branch keeps a count of folders not yet merged; when it reaches zero the branch is queued under
 * the state's lock, and the driver totals it and yields progress. Cancelling the ProgressStream
 * runs a handler that cancels the token, wakes the driver and stops the walk. The file also holds
 * the compact Name, block ownership of Subfolders with freeing that uses no recursion, paths
 * rebuilt from parent links, and the mount-table check that decides whether folders need a status
 * call and deduplication.
 */
#include "Velmora/DiskModel/FastWalk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <dirent.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <thread>
#include <unistd.h>

#include "platform/MountTable.h"
#include "platform/Walk.h"

namespace velmora {

namespace {

// A listing buffer: a folder of about 2,000 items fits in one read.
constexpr size_t kBufferSize = 64 * 1024;

// Test hooks: a caller checks the matching flag with acquire before calling, and the setters raise
// the flag with release only after storing a non-empty function.
std::function<void(const std::string&)> gReadHook;
std::atomic<bool> gHasReadHook{false};
std::function<void(const std::string&)> gListingHook;
std::atomic<bool> gHasListingHook{false};

// Joins major and minor into one dev_t, comparable with the st_dev that the driver stores as
// rootDevice.
uint64_t deviceOf(const struct statx& stx) { return makedev(stx.stx_dev_major, stx.stx_dev_minor); }

// Bytes allocated on disk; 0 when the file system does not report them.
int64_t allocatedBytes(const struct statx& stx) {
    // stx_blocks counts 512-byte units whatever the block size, so 8 blocks give 4096 bytes.
    return (stx.stx_mask & STATX_BLOCKS) ? int64_t(stx.stx_blocks) * 512 : 0;
}

// Identity of a folder in the seen set; merge always passes rootDevice, because folders on other
// devices are never entered.
struct FolderID {
    uint64_t device, inode;
    bool operator==(const FolderID&) const = default;
};
struct FolderIDHash {
    // A collision only costs lookup time, since equality compares both fields.
    size_t operator()(const FolderID& f) const noexcept { return std::hash<uint64_t>()(f.inode * 31 + f.device); }
};

// A folder to walk. The node belongs to the branch's tree, which the driver holds until the walk ends;
// a folder found by a listing has none until its parent is merged.
struct Job {
    // Null from enter until the parent's merge points it into the new block.
    FastWalk::DirNode* node;
    // The inode, used only for deduplication; it is 0 when the folder got no status, which happens
    // only when mounts.any is false, and then sameDevice is false too.
    uint64_t fileID;
    // Index into the driver's branches and into WalkState::outstanding.
    int branch;
};

// A walk's top-level folder: the one node that knows the folder the walk started in.
struct TopNode : FastWalk::DirNode {
    // One string shared by every top-level node of a walk.
    std::shared_ptr<const std::string> location;
};

struct WalkState;

// Sums a folder's files and makes nodes for the subfolders to walk.
struct SizeVisitor {
    using Folder = Job;
    // A subfolder the listing found, until its node is made.
    struct Found {
        FastWalk::Name name;
        bool isPackage;
    };
    WalkState& s;
    // Reset by begin for each folder, since one visitor serves many folders.
    int64_t bytes = 0;
    int count = 0;
    // merge relies on found[i] and jobs[i] naming the same folder.
    std::vector<Found> found;        // in the order of the walk's found folders
    // Grown by enter, doubling from a minimum of 8: 8, 16, 32, and so on.
    FastWalk::Subfolders::Room room; // for their nodes, made before merge takes the walk's lock
    std::string current;             // the path of a folder, built only when it is needed

    // The read hook gets the full path, which is built only when a hook is set.
    void begin(Job& job) {
        if (gHasReadHook.load(std::memory_order_acquire)) gReadHook(path(job));
        bytes = 0;
        count = 0;
        found.clear();
    }
    // Folders are opened from their parent's descriptor: the path serves errors and the skip set.
    const char* name(const Job& job) const { return job.node->name.c_str(); }
    // Returns a reference into `current`, which the next call overwrites.
    const std::string& path(const Job& job) {
        current.clear();
        job.node->appendPath(current);
        return current;
    }
    // The statx mask for one listed item; 0 asks for no status call.
    unsigned attributes(const Job&, const char*, unsigned char type) const;
    // Only items with a status that are neither links nor folders count. Folders listed without a
    // status call have no stat and are skipped here as well.
    walker::Step visit(Job&, const walker::Entry& e) {
        if (!e.stat || S_ISLNK(e.stat->stx_mode) || S_ISDIR(e.stat->stx_mode)) return walker::Step::proceed;
        bytes += allocatedBytes(*e.stat);
        ++count;
        return walker::Step::proceed;
    }
    std::optional<Job> enter(Job& parent, const walker::Entry& e);
    // A folder that cannot be read does not stop the walk.
    walker::Step failed(Job&, const walker::Failure&) const { return walker::Step::proceed; }
    void merge(Job& job, std::vector<Job>& jobs, bool complete);
    void merged(Job&) const {}
};

// One walk's shared state.
struct WalkState {
    // Fixed before the workers start.
    uint64_t rootDevice = 0;
    // From the mount table: whether a folder can be on another device, or be reached twice.
    FastWalk::MountsBelow mounts;
    // Full paths to leave out, matched exactly against built paths.
    std::unordered_set<std::string> skip;
    bool skipBelowTop = false; // the skip set names folders below the top-level ones
    CancellationToken token;
    // Guarded by the walk's lock (SizeVisitor::merge).
    std::unordered_set<FolderID, FolderIDHash> seen;
    // Starts at 1 per branch for its top-level folder; each merge adds its kept subfolders minus
    // the merged folder itself.
    std::unique_ptr<std::atomic<int>[]> outstanding; // folders of each branch not yet merged
    // Completed branches, handed to the driver.
    std::mutex lock;
    std::condition_variable condition;
    std::vector<int> completed;
    bool cancelled = false;
    // Set once under `lock` by the driver; the termination handler reads it under the same lock.
    std::unique_ptr<walker::ParallelWalk<SizeVisitor>> walk;
};

// Folders get no status call when nothing is mounted below the root, because then the device check
// and the inode check have nothing to catch. Files get blocks for their size; folders need only
// type and inode.
unsigned SizeVisitor::attributes(const Job&, const char*, unsigned char type) const {
    if (type == DT_LNK) return 0;                  // links are neither counted nor followed
    if (type == DT_DIR && !s.mounts.any) return 0; // on the root's device and met once: the listing says all
    return STATX_TYPE | STATX_INO | (type == DT_DIR ? 0u : unsigned(STATX_BLOCKS));
}

std::optional<Job> SizeVisitor::enter(Job& parent, const walker::Entry& e) {
    // A folder on another device is a mount point and is not entered.
    if (e.stat && deviceOf(*e.stat) != s.rootDevice) return std::nullopt;
    // Built paths are compared only when the driver found a skip path deeper than the top-level
    // folders.
    if (s.skipBelowTop && s.skip.count(FastWalk::childPath(path(parent), e.name))) return std::nullopt;
    if (found.size() == room.capacity()) room.reserve(std::max<size_t>(8, 2 * room.capacity()));
    found.push_back({FastWalk::Name(e.name), FastWalk::isPackageName(e.name)});
    // The node stays null here; merge makes it once duplicates are dropped.
    return Job{nullptr, e.stat ? e.stat->stx_ino : 0, parent.branch};
}

// Runs under the walk's lock, which guards `seen`. It stores the folder's sums, drops subfolders
// already reached, makes their nodes and updates the branch count.
void SizeVisitor::merge(Job& job, std::vector<Job>& jobs, bool) {
    FastWalk::DirNode& node = *job.node;
    node.directFileBytes = bytes;
    node.directFileCount = count;
    // Compacts in place, e.g. jobs [a,b,c] with b already seen leave [a,c] and kept = 2, with
    // found moved the same way.
    size_t kept = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (s.mounts.sameDevice && !s.seen.insert({s.rootDevice, jobs[i].fileID}).second)
            continue; // reached a second time
        if (kept != i) {
            jobs[kept] = jobs[i];
            found[kept] = std::move(found[i]);
        }
        ++kept;
    }
    jobs.erase(jobs.begin() + ptrdiff_t(kept), jobs.end());
    // The subfolders in one block, made before their jobs are queued: whoever takes one finds it whole.
    FastWalk::DirNode* block = kept ? node.subdirectories.make(kept, room) : nullptr;
    for (size_t i = 0; i < kept; ++i) {
        block[i].name = std::move(found[i].name);
        block[i].parent = &node;
        block[i].isPackage = found[i].isPackage;
        jobs[i].node = &block[i];
    }
    // Example: a top-level folder merging with 3 kept subfolders moves the count from 1 to 3; each
    // of those that then merges with none subtracts 1, and 0 means every folder of the branch is
    // merged.
    int left = s.outstanding[size_t(job.branch)].fetch_add(int(kept) - 1, std::memory_order_relaxed) + int(kept) - 1;
    if (left == 0) {
        // The driver waits on `condition` for completed branches.
        std::lock_guard lk(s.lock);
        s.completed.push_back(job.branch);
        s.condition.notify_all();
    }
}

// Walk threads run below normal priority and carry a name that shows in /proc.
constexpr const char* kThreadName = "velmora-walk";
constexpr int kNiceIncrement = 4;

// Runs on its own detached thread and holds shares of the stream and the state until it ends.
void driver(std::shared_ptr<FastWalk::ProgressStream> stream, std::shared_ptr<WalkState> s, std::string root) {
    walker::prepareWorkerThread(kThreadName, kNiceIncrement);
    struct stat st;
    // If the root cannot be read, the stream ends with no progress value.
    if (stat(root.c_str(), &st) != 0) {
        stream->finish();
        return;
    }
    s->rootDevice = st.st_dev;
    s->mounts = FastWalk::mountsBelow(root, s->rootDevice, readMountTable());
    // The top-level folders are checked against the skip set here; the workers check deeper
    // folders only if a skipped path lies that deep.
    const std::string prefix = root == "/" ? root : root + "/";
    // Example: with root "/", a skip path "/var/lib" has a slash past the prefix and turns on the
    // deeper checks, while "/proc" is handled by the top-level check below.
    for (const auto& p : s->skip)
        if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
            p.find('/', prefix.size()) != std::string::npos)
            s->skipBelowTop = true;

    std::vector<FastWalk::Entry> top;
    for (auto& e : FastWalk::readEntries(root))
        if (e.isDirectory && !e.isSymlink && e.device == s->rootDevice) top.push_back(std::move(e));
    // Visible names come before hidden ones, then byte order, e.g. "usr" before ".cache".
    std::stable_sort(top.begin(), top.end(), [](const FastWalk::Entry& a, const FastWalk::Entry& b) {
        bool ha = a.name[0] == '.', hb = b.name[0] == '.';
        if (ha != hb) return !ha;
        return a.name < b.name;
    });
    std::vector<FastWalk::DirNodePtr> branches;
    std::vector<uint64_t> branchIDs;
    auto location = std::make_shared<const std::string>(root);
    for (auto& e : top) {
        if (s->skip.count(FastWalk::childPath(root, e.name))) continue;
        auto d = std::make_shared<TopNode>();
        d->name = e.name;
        d->location = location;
        d->hasLocation = true;
        d->isPackage = FastWalk::isPackageName(d->name);
        branches.push_back(std::move(d));
        branchIDs.push_back(e.fileID);
    }
    // Nothing to walk: one finished value with a zero total, then the end.
    if (branches.empty()) {
        stream->yield(FastWalk::Progress{"", {}, 0, true, {}});
        stream->finish();
        return;
    }
    std::vector<Job> roots;
    for (size_t i = 0; i < branches.size(); ++i) {
        roots.push_back({branches[i].get(), branchIDs[i], int(i)});
        // Seeding the top-level inodes lets merge drop a second path to one of them found deeper
        // down.
        if (s->mounts.sameDevice) s->seen.insert({s->rootDevice, branchIDs[i]});
    }
    s->outstanding = std::make_unique<std::atomic<int>[]>(branches.size());
    // Each branch counts its top-level folder as not yet merged.
    for (size_t i = 0; i < branches.size(); ++i) s->outstanding[i].store(1);

    walker::Options options;
    options.workers = FastWalk::workerCount(get_nprocs());
    options.bufferSize = kBufferSize;
    options.stage = "usage";
    options.threadName = kThreadName;
    options.niceIncrement = kNiceIncrement;
    options.token = s->token;
    // ext4 marks the end of a folder in the offset of its last item: most folders take one call.
    struct statfs fs;
    options.endOffsetEndsListing = ::statfs(root.c_str(), &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
    {
        // The check and the store share the lock: a handler that ran earlier found no walk to
        // stop, so the driver must see `cancelled` here.
        std::lock_guard lk(s->lock);
        if (s->cancelled) {
            stream->finish();
            return;
        }
        s->walk = std::make_unique<walker::ParallelWalk<SizeVisitor>>(options);
    }
    // Each worker gets its own visitor bound to this walk's state.
    s->walk->start(std::move(roots), [st = s.get()] { return SizeVisitor{*st}; });

    std::vector<FastWalk::DirNodePtr> measured;
    int64_t sum = 0;
    while (measured.size() < branches.size()) {
        std::vector<int> batch;
        {
            std::unique_lock lk(s->lock);
            while (s->completed.empty() && !s->cancelled) s->condition.wait(lk);
            // On cancel the loop ends early; join below still waits for the workers.
            if (s->cancelled) break;
            batch.swap(s->completed);
        }
        // The first branch in sorted order whose folders are not all merged.
        std::string scanning;
        for (size_t i = 0; i < branches.size(); ++i)
            if (s->outstanding[i].load(std::memory_order_relaxed) > 0) {
                scanning = branches[i]->name;
                break;
            }
        for (int b : batch) {
            // Totalling waits until the branch is complete, when no worker writes its nodes any
            // more.
            FastWalk::finishTotals(*branches[size_t(b)]);
            measured.push_back(branches[size_t(b)]);
            sum += branches[size_t(b)]->total;
        }
        // Intermediate values only; the finished one follows join.
        if (measured.size() < branches.size()) stream->yield(FastWalk::Progress{scanning, measured, sum, false, {}});
    }
    walker::Summary summary = s->walk->join();
    bool cancelled;
    {
        std::lock_guard lk(s->lock);
        cancelled = s->cancelled;
    }
    // A cancelled walk yields no final value, but finish still ends the stream.
    if (!cancelled) {
        // Largest first; the stable sort keeps the earlier name order for equal totals.
        std::stable_sort(
            measured.begin(), measured.end(),
            [](const FastWalk::DirNodePtr& a, const FastWalk::DirNodePtr& b) { return a->total > b->total; });
        stream->yield(FastWalk::Progress{"", std::move(measured), sum, true, std::move(summary.errors)});
    }
    stream->finish();
}

} // namespace

static_assert(sizeof(FastWalk::DirNode) <= 64);

FastWalk::Name& FastWalk::Name::operator=(std::string_view s) {
    return *this = Name(s); // `s` may lie in this name
}

// Inline: "home" leaves 15 − 4 = 11 in the last byte, and size() reads it back as 15 − 11 = 4; a
// 15-byte name stores 0, which is also its terminator. Longer names store a heap pointer, their
// size and the kHeap mark.
void FastWalk::Name::set(std::string_view s) {
    if (s.size() <= kInline) {
        std::memcpy(bytes_, s.data(), s.size());
        bytes_[s.size()] = '\0';
        bytes_[kInline] = char(kInline - s.size());
        return;
    }
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    uint32_t n = uint32_t(s.size());
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + sizeof p, &n, sizeof n);
    bytes_[kInline] = kHeap;
}

FastWalk::Subfolders& FastWalk::Subfolders::operator=(Subfolders&& o) noexcept {
    if (this != &o) {
        // The tree this object held is freed before it takes the other one's.
        clear();
        data_ = o.data_;
        size_ = o.size_;
        adopted_ = o.adopted_;
        o.forget();
    }
    return *this;
}

void FastWalk::Subfolders::adopt(std::vector<DirNodePtr> adopted) {
    // An empty vector leaves the subfolders empty, with no vector allocated.
    if (adopted.empty()) return;
    size_ = uint32_t(adopted.size());
    data_ = new std::vector<DirNodePtr>(std::move(adopted));
    adopted_ = true;
}

void FastWalk::Subfolders::Room::reserve(size_t capacity) {
    // The old memory is freed, not kept; the new memory is zeroed so its pages are touched now and
    // not later during make.
    std::free(std::exchange(memory_, nullptr));
    capacity_ = 0;
    if (capacity == 0) return;
    memory_ = std::malloc(capacity * sizeof(DirNode));
    if (!memory_) throw std::bad_alloc();
    std::memset(memory_, 0, capacity * sizeof(DirNode));
    capacity_ = capacity;
}

FastWalk::DirNode* FastWalk::Subfolders::make(size_t count) {
    Room room;
    room.reserve(count);
    return make(count, room);
}

// Any old subfolders are freed first. The room's memory is taken and trimmed: with capacity 16 and
// count 3 it is reallocated to 3 nodes, and if realloc fails the larger block is kept.
FastWalk::DirNode* FastWalk::Subfolders::make(size_t count, Room& room) {
    clear();
    if (count == 0) return nullptr;
    if (count > room.capacity_) room.reserve(count);
    void* memory = std::exchange(room.memory_, nullptr);
    if (count < std::exchange(room.capacity_, 0))
        if (void* fitted = std::realloc(memory, count * sizeof(DirNode))) memory = fitted; // in place
    auto* nodes = static_cast<DirNode*>(memory);
    std::uninitialized_default_construct_n(nodes, count);
    data_ = nodes;
    size_ = uint32_t(count);
    return nodes;
}

void FastWalk::Subfolders::clear() {
    if (!data_) return;
    std::vector<Subfolders> pending;
    // Moving out empties *this at once; each block's subtrees are queued before its nodes are
    // destroyed, so the depth of the tree never becomes recursion depth.
    Subfolders level = std::move(*this);
    for (;;) {
        level.releaseLevel(pending);
        if (pending.empty()) break;
        level = std::move(pending.back());
        pending.pop_back();
    }
}

void FastWalk::Subfolders::releaseLevel(std::vector<Subfolders>& pending) {
    if (adopted_) {
        auto* adopted = static_cast<std::vector<DirNodePtr>*>(data_);
        for (auto& n : *adopted)
            if (n.use_count() == 1 && !n->subdirectories.empty()) pending.push_back(std::move(n->subdirectories));
        delete adopted;
    } else {
        auto* nodes = static_cast<DirNode*>(data_);
        for (size_t i = 0; i < size_; ++i)
            if (!nodes[i].subdirectories.empty()) pending.push_back(std::move(nodes[i].subdirectories));
        // The subtrees have already been moved out, so each node's destructor has nothing left to
        // free.
        std::destroy_n(nodes, size_);
        std::free(nodes);
    }
    forget();
}

FastWalk::DirNodePtr FastWalk::Subfolders::share(size_t i, const DirNodePtr& holder) const {
    if (adopted_) return (*static_cast<const std::vector<DirNodePtr>*>(data_))[i];
    // Aliasing constructor: the pointer shows node i but keeps `holder`'s whole tree alive.
    return DirNodePtr(holder, static_cast<DirNode*>(data_) + i);
}

// Gathers up to 64 ancestors per pass. Example: "a" under top-level "home" with location "/" gives
// "/home/a"; with location "/data" it gives "/data/home/a". A deeper chain continues the path from
// the 64th ancestor by recursion.
void FastWalk::DirNode::appendPath(std::string& out) const {
    const DirNode* chain[64];
    size_t depth = 0;
    const DirNode* top = this;
    for (; top->parent && depth < std::size(chain); top = top->parent) chain[depth++] = top;
    if (top->parent) {
        top->appendPath(out); // deeper than the chain holds
    } else {
        if (top->hasLocation) {
            // Only the driver sets hasLocation, and only on nodes it makes as TopNode, which makes
            // this cast valid.
            const std::string& location = *static_cast<const TopNode*>(top)->location;
            out += location;
            if (location != "/") out += '/';
        }
        out += top->name;
    }
    while (depth > 0) {
        out += '/';
        out += chain[--depth]->name;
    }
}

std::string FastWalk::DirNode::path() const {
    std::string p;
    appendPath(p);
    return p;
}

FastWalk::ProgressStream::ProgressStream(Sink sink) : sink_(std::move(sink)) {}

void FastWalk::ProgressStream::yield(Progress value) {
    std::lock_guard lk(lock_);
    // Values after cancel or finish are dropped.
    if (!terminated_) sink_(std::move(value));
}

void FastWalk::ProgressStream::finish() {
    {
        std::lock_guard lk(lock_);
        if (finished_) return;
        finished_ = true;
        // The end reaches the sink at most once, and before the termination handler runs.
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
    // The handler runs outside the lock, since it takes other locks and stops the workers.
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
    // Already terminated: the handler runs at once on the caller's thread.
    handler();
}

void FastWalk::run(std::shared_ptr<ProgressStream> stream, const std::string& root,
                   std::unordered_set<std::string> skip) {
    auto state = std::make_shared<WalkState>();
    state->skip = std::move(skip);
    // The handler holds a share of the state, so the state outlives whichever of driver and
    // handler ends last.
    stream->setTerminationHandler([state] {
        state->token.cancel();
        walker::ParallelWalk<SizeVisitor>* walk;
        {
            std::lock_guard lk(state->lock);
            state->cancelled = true;
            state->condition.notify_all();
            walk = state->walk.get(); // set once, owned by the state this handler holds
        }
        // Outside the state's lock: workers take the walk's lock first and the state's lock inside it.
        if (walk) walk->stop();
    });
    // Returns at once; the driver now owns the stream's share and the state's.
    std::thread(driver, std::move(stream), std::move(state), root).detach();
}

std::vector<FastWalk::Entry> FastWalk::readEntries(const std::string& path) {
    if (gHasListingHook.load(std::memory_order_acquire)) gListingHook(path);
    std::vector<Entry> entries;
    int fd = walker::openDirectory(path);
    if (fd < 0) return entries;
    std::vector<char> buffer(kBufferSize);
    for (;;) {
        long n = walker::readDirents(fd, buffer.data(), buffer.size());
        // End of the listing or a read error both stop the loop; items read so far are kept.
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<walker::detail::Dirent64*>(buffer.data() + off);
            off += d->d_reclen;
            if (d->d_name[0] == '\0' || walker::detail::isDotOrDotDot(d->d_name)) continue;
            struct statx stx;
            // Items whose status call fails are left out.
            if (walker::statItem(fd, d->d_name, STATX_TYPE | STATX_INO | STATX_BLOCKS, &stx) != 0) continue;
            Entry e;
            e.name = d->d_name;
            e.isDirectory = S_ISDIR(stx.stx_mode);
            e.isSymlink = S_ISLNK(stx.stx_mode);
            e.allocatedSize = e.isDirectory ? 0 : allocatedBytes(stx);
            e.device = deviceOf(stx);
            e.fileID = stx.stx_ino;
            entries.push_back(std::move(e));
        }
    }
    close(fd);
    return entries;
}

// Example: 100 direct bytes and two subfolders with totals 50 and 30 give a total of 180.
void FastWalk::finishTotals(DirNode& node) {
    // Depth first, each folder after its subfolders: the stack holds one path down the tree.
    struct Frame {
        DirNode* node;
        size_t next; // the subfolder to total next
    };
    std::vector<Frame> stack{{&node, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        DirNode& n = *f.node;
        // A folded package keeps the total it got before its subfolders were cleared.
        if (n.folded) { // its subfolders are gone; the total measured with them stays
            stack.pop_back();
            continue;
        }
        if (f.next < n.subdirectories.size()) {
            DirNode* sub = &n.subdirectories[f.next++];
            stack.push_back({sub, 0}); // `f` is not used past this
            continue;
        }
        int64_t t = n.directFileBytes;
        for (const auto& c : n.subdirectories) t += c.total;
        n.total = t;
        if (n.isPackage) {
            // A package's total is kept, but its subfolder nodes are freed.
            n.subdirectories.clear();
            n.folded = true;
        }
        stack.pop_back();
    }
}

const std::unordered_set<std::string>& FastWalk::skippedRootPaths() {
    static const std::unordered_set<std::string> paths = {"/proc", "/sys", "/dev", "/run", "/media", "/mnt", "/net"};
    return paths;
}

bool FastWalk::isPackageName(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    // The text after the last dot, lowercased: "Foo.APP" matches "app"; "app" without a dot and
    // "x." do not.
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    static const char* const kinds[] = {"app", "bundle",        "framework", "plugin",    "kext",
                                        "xpc", "photoslibrary", "aplibrary", "mailbundle"};
    for (auto* k : kinds)
        if (ext == k) return true;
    return false;
}

int FastWalk::workerCount(int activeProcessors) { return walker::listingWorkers(activeProcessors); }

std::string FastWalk::childPath(const std::string& parent, std::string_view name) {
    return walker::childPath(parent, name);
}

FastWalk::MountsBelow FastWalk::mountsBelow(const std::string& root, uint64_t device,
                                            const std::vector<MountEntry>& mounts) {
    char* resolved = ::realpath(root.c_str(), nullptr);
    if (!resolved || mounts.empty()) { // nothing proves there is no mount inside
        std::free(resolved);
        return {};
    }
    std::string base(resolved);
    std::free(resolved);
    // The trailing slash keeps "/home2" from matching a root of "/home"; a mount point must be
    // strictly longer than this base.
    if (base != "/") base += '/';
    MountsBelow below{false, false};
    for (const auto& m : mounts)
        if (m.mountPoint.size() > base.size() && m.mountPoint.compare(0, base.size(), base) == 0) {
            below.any = true;
            // A mount of the root's own device inside it can reach a folder twice.
            if (makedev(m.major, m.minor) == device) below.sameDevice = true;
        }
    return below;
}

void FastWalk::setReadHookForTesting(std::function<void(const std::string&)> hook) {
    // The flag drops before the function is replaced and is raised again only for a non-empty
    // hook.
    gHasReadHook.store(false, std::memory_order_release);
    gReadHook = std::move(hook);
    if (gReadHook) gHasReadHook.store(true, std::memory_order_release);
}

void FastWalk::setListingHookForTesting(std::function<void(const std::string&)> hook) {
    gHasListingHook.store(false, std::memory_order_release);
    gListingHook = std::move(hook);
    if (gListingHook) gHasListingHook.store(true, std::memory_order_release);
}

} // namespace velmora
