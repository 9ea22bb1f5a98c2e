#include "Velmora/Duplicates/DuplicateEngine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <optional>
#include <span>
#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <openssl/evp.h>

#include "platform/LargeMemory.h"

namespace velmora {

void EngineStats::add(const EngineStats& o) {
    candidatesAfterPrehash += o.candidatesAfterPrehash;
    candidateBytesAfterPrehash += o.candidateBytesAfterPrehash;
    bytesToCompare += o.bytesToCompare;
    prehashBytesRead += o.prehashBytesRead;
    verifyBytesRead += o.verifyBytesRead;
    prunedByCache += o.prunedByCache;
    datalessAtRead += o.datalessAtRead;
    unreadable += o.unreadable;
    groupsConfirmed += o.groupsConfirmed;
    reclaimableBytes += o.reclaimableBytes;
}

namespace {

constexpr int64_t kSample = 4096;

// Size groups of files up to this size, none of them known to the cache, skip the sampling: the
// comparison reads each file whole, once, and derives the digest of its ends from the same bytes.
// Sampling them first would read most of each file twice.
constexpr int64_t kWholeReadMax = 16 * 1024;

// The digest of a file's sampled ends (with its size appended): a key that sorts files into groups
// to compare, never proof that two files are the same, so it needs no cryptographic strength. Four
// lanes of 64x64→128-bit multiply-folds, several times faster than SHA-256. Fed in pieces of any
// length; the total is told first.
class EndsKey {
public:
    explicit EndsKey(size_t total) : acc_{kK[0] ^ total, kK[1], kK[2] + total, kK[3]} {}
    void add(const char* data, size_t n) {
        if (held_ > 0) {
            const size_t take = std::min(n, sizeof pending_ - held_);
            std::memcpy(pending_ + held_, data, take);
            held_ += take;
            data += take;
            n -= take;
            if (held_ < sizeof pending_) return;
            round(pending_);
            held_ = 0;
        }
        for (; n >= 32; data += 32, n -= 32) round(data);
        std::memcpy(pending_, data, n);
        held_ = n;
    }
    ContentHash finish() {
        if (held_ > 0) {
            char last[32] = {};
            std::memcpy(last, pending_, held_);
            last[31] = char(held_);
            round(last);
        }
        return ContentHash{mix(acc_[0] + rotl(acc_[1], 17) + rotl(acc_[2], 31) + rotl(acc_[3], 47)),
                           mix(acc_[3] ^ rotl(acc_[2], 13) ^ rotl(acc_[1], 37) ^ (acc_[0] * kK[1]))};
    }

private:
    static constexpr uint64_t kK[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                                       0xD6E8FEB86659FD93ull};
    static uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
    static uint64_t mix(uint64_t h) { // the murmur3 finaliser
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    }
    void round(const char* p) {
        for (int i = 0; i < 4; ++i) {
            uint64_t v;
            std::memcpy(&v, p + 8 * i, 8);
            const unsigned __int128 m = (unsigned __int128)(acc_[i] ^ v) * kK[i];
            acc_[i] = (uint64_t(m) ^ uint64_t(m >> 64)) + rotl(acc_[i], 29);
        }
    }
    uint64_t acc_[4];
    char pending_[32] = {};
    size_t held_ = 0;
};

// How many bytes an ends key takes in for a file of `size`: the ends, then the size.
size_t endsLength(int64_t size) { return size_t(std::min<int64_t>(size, 2 * kSample)) + 8; }

// Appends the size, as 8 little-endian bytes, and answers the key.
ContentHash finishEnds(EndsKey& key, int64_t size) {
    char sized[8];
    for (int i = 0; i < 8; ++i) sized[i] = char(uint64_t(size) >> (8 * i));
    key.add(sized, sizeof sized);
    return key.finish();
}

// The key of the ends of a content held whole in memory.
ContentHash endsOf(const char* content, int64_t size) {
    EndsKey key(endsLength(size));
    if (size <= 2 * kSample) {
        key.add(content, size_t(size));
    } else {
        key.add(content, size_t(kSample));
        key.add(content + size - kSample, size_t(kSample));
    }
    return finishEnds(key, size);
}

const EVP_MD* sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

int workerCount(int reserve, int minimum, int maximum) {
    int n = int(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(std::max(n - reserve, minimum), maximum);
}

// Reads `count` bytes at `offset`, retrying EINTR; answers the bytes read (short at end of file)
// or -1 with errno set.
ssize_t readFully(int fd, char* buf, size_t count, int64_t offset) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd, buf + got, count - got, off_t(offset + int64_t(got)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

// A file that could not be read: a dataless one (not downloaded) is counted apart; the others
// are unreadable and kept with their path.
void countReadFailure(EngineStats& s, StageErrors& errors, const std::string& path, int error) {
    if (error == EDEADLK) {
        ++s.datalessAtRead;
        return;
    }
    ++s.unreadable;
    errors.add(path, error);
}

int openNoFollow(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

// Sets up to this size that the cache shows to differ are settled without bucketing.
constexpr size_t kQuickSet = 16;

// How many sets a worker settles before it hands over what it found (when nothing had to be read).
constexpr int kHandOverEvery = 64;

// How many sets a sampling worker takes at once: what the cache knows of their files is looked up together.
constexpr size_t kLookUpSets = 32;

// How many files one comparison reads at once.
constexpr size_t kMaxOpenAtOnce = 64;

// Descriptors the engine may hold beyond those it opens for a moment: folder handles and files
// kept open from sampling to comparison. The soft open-file limit is raised to the hard one once;
// room is left for every comparison worker's files and for the rest of the process.
class DescriptorBudget {
public:
    // Shared by every run in the process.
    static DescriptorBudget& instance() {
        static DescriptorBudget budget;
        return budget;
    }
    bool take() { return left_.fetch_sub(1, std::memory_order_relaxed) > 0 || (give(), false); }
    void give(int64_t count = 1) { left_.fetch_add(count, std::memory_order_relaxed); }
    // Takes up to `count` at once; answers how many were taken.
    int64_t reserve(int64_t count) {
        int64_t left = left_.load(std::memory_order_relaxed);
        int64_t taken;
        do {
            taken = std::clamp<int64_t>(left, 0, count);
        } while (!left_.compare_exchange_weak(left, left - taken, std::memory_order_relaxed));
        return taken;
    }

private:
    DescriptorBudget() {
        const rlim_t limit = [] {
            struct rlimit r {};
            if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return rlim_t(1024);
            if (r.rlim_cur < r.rlim_max) {
                struct rlimit raised = r;
                raised.rlim_cur = r.rlim_max;
                if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
            }
            return r.rlim_cur == RLIM_INFINITY ? rlim_t(1) << 20 : r.rlim_cur;
        }();
        const int64_t transient = int64_t(std::max(1u, std::thread::hardware_concurrency())) * (kMaxOpenAtOnce + 2);
        left_ = std::max<int64_t>(0, int64_t(std::min<rlim_t>(limit, rlim_t(1) << 20)) - 2048 - transient);
    }
    std::atomic<int64_t> left_{0};
};

// A handle (O_PATH) on each folder of the inventory that holds a file the engine opens, so files
// are opened by name relative to their folder: no path is built or walked again, and no folder on
// the way may have been replaced by a link. Opened on first use by any worker.
class FolderHandles {
public:
    // What get() answers for a folder with no handle because there was no room: its files are
    // opened by path.
    static constexpr int kNoRoom = -1;
    // The error of a folder that could not be opened (gone, replaced by a link), from what get() answered.
    static int error(int answer) { return -answer - kErrorBase; }

    // Room for every folder's handle is set aside first: files are kept open only with what is left.
    explicit FolderHandles(const Inventory& inventory)
        : inventory_(inventory), budget_(DescriptorBudget::instance()), fds_(inventory.folders.size()) {
        for (auto& fd : fds_) fd.store(kUnopened, std::memory_order_relaxed);
        room_ = budget_.reserve(int64_t(fds_.size()));
        reserved_ = room_.load();
    }
    ~FolderHandles() {
        for (auto& fd : fds_)
            if (int v = fd.load(std::memory_order_relaxed); v >= 0) ::close(v);
        budget_.give(reserved_);
    }
    FolderHandles(const FolderHandles&) = delete;
    FolderHandles& operator=(const FolderHandles&) = delete;

    int get(int32_t folder) {
        int fd = fds_[size_t(folder)].load(std::memory_order_acquire);
        if (fd != kUnopened) return fd;
        // The folders up to the nearest one already opened, then opened downwards.
        std::vector<int32_t> chain;
        for (int32_t f = folder; f >= 0 && fds_[size_t(f)].load(std::memory_order_acquire) == kUnopened;
             f = inventory_.folders[size_t(f)].parent)
            chain.push_back(f);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const FolderRecord& record = inventory_.folders[size_t(*it)];
            const char* name = inventory_.names.c_str(record.name);
            int opened;
            if (record.parent < 0)
                opened = openAt(AT_FDCWD, name, 0);
            else if (int parent = fds_[size_t(record.parent)].load(std::memory_order_acquire); parent >= 0)
                opened = openAt(parent, name, O_NOFOLLOW);
            else
                opened = parent; // what the parent answered: no room, or its error
            int expected = kUnopened;
            if (!fds_[size_t(*it)].compare_exchange_strong(expected, opened, std::memory_order_acq_rel) &&
                opened >= 0) {
                ::close(opened);
                room_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return fds_[size_t(folder)].load(std::memory_order_acquire);
    }

private:
    static constexpr int kUnopened = -2;
    static constexpr int kErrorBase = 16;
    int openAt(int dirfd, const char* name, int flags) {
        if (room_.fetch_sub(1, std::memory_order_relaxed) <= 0) {
            room_.fetch_add(1, std::memory_order_relaxed);
            return kNoRoom;
        }
        int fd = ::openat(dirfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
        if (fd >= 0) return fd;
        int answer = -kErrorBase - errno;
        room_.fetch_add(1, std::memory_order_relaxed);
        return answer;
    }
    const Inventory& inventory_;
    DescriptorBudget& budget_;
    std::vector<std::atomic<int>> fds_;
    int64_t reserved_ = 0;         // taken from the budget, given back at the end
    std::atomic<int64_t> room_{0}; // of that, not yet used by a handle
};

// A known content of a size group: one file of it is read (the representative), the others were
// proven identical to it by an earlier run and follow its fate unread.
struct Rider {
    int representative = 0;
    ContentHash hash;
    std::vector<int> others;
};

// A candidate set for the verify stage.
// Files left open by the sampling for the comparison, by position in a set's members (-1: none).
// Closed with the set unless the comparison takes them.
class KeptFiles {
public:
    KeptFiles() = default;
    explicit KeptFiles(std::vector<int> fds) : fds_(std::move(fds)) {}
    KeptFiles(KeptFiles&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}
    KeptFiles& operator=(KeptFiles&& other) noexcept {
        if (this != &other) {
            closeAll();
            fds_ = std::exchange(other.fds_, {});
        }
        return *this;
    }
    KeptFiles(const KeptFiles&) = delete;
    KeptFiles& operator=(const KeptFiles&) = delete;
    ~KeptFiles() { closeAll(); }
    bool empty() const { return fds_.empty(); }
    // The descriptor of member `k`, now the caller's; -1 when none was kept.
    int take(size_t k) {
        if (k >= fds_.size() || fds_[k] < 0) return -1;
        DescriptorBudget::instance().give();
        return std::exchange(fds_[k], -1);
    }

private:
    void closeAll() {
        for (int fd : fds_)
            if (fd >= 0) {
                ::close(fd);
                DescriptorBudget::instance().give();
            }
        fds_.clear();
    }
    std::vector<int> fds_;
};

struct WorkItem {
    std::vector<int> members;
    std::vector<Rider> riders;
    KeptFiles kept;
    bool unsampled = false; // a size group that went straight to the comparison
};

// Sets of files waiting for a stage, in one flat array of record indices: a set is a run of it, so
// a plain set costs 16 bytes and 4 a file. Sets that carry
// more (riders, open files) are kept whole beside it. Shared by the workers: they take sets in order.
class SetQueue {
public:
    // Room for `files` files in at most `sets` sets, made once: it never grows, and what is never
    // filled takes no memory. Adding more is a fault of the caller.
    void reserve(size_t files, size_t sets) {
        members_.resize(files);
        sets_.resize(sets);
    }
    // Plain sets, one after another in `members`, `counts[k]` files in set k. Adders claim their
    // places and fill them side by side, with no lock: memory touched for the first time is slow
    // to fault in, and under a lock it would hold up every adder.
    void add(std::span<const int> members, std::span<const uint32_t> counts) {
        if (counts.empty()) return;
        uint32_t begin = claim(memberCount_, members.size(), members_.size());
        Set* set = sets_.data() + claim(setCount_, counts.size(), sets_.size());
        std::copy(members.begin(), members.end(), members_.begin() + begin);
        for (uint32_t c : counts) {
            *set++ = Set{begin, c, -1, false};
            begin += c;
        }
    }
    void add(WorkItem item) {
        if (!item.riders.empty() || !item.kept.empty()) {
            std::lock_guard guard(lock_);
            sets_[claim(setCount_, 1, sets_.size())] = Set{0, 0, int32_t(rich_.size()), false};
            rich_.push_back(std::move(item));
            return;
        }
        const uint32_t begin = claim(memberCount_, item.members.size(), members_.size());
        std::copy(item.members.begin(), item.members.end(), members_.begin() + begin);
        sets_[claim(setCount_, 1, sets_.size())] = Set{begin, uint32_t(item.members.size()), -1, item.unsampled};
    }
    size_t size() const { return setCount_.load(); }
    void clear() {
        members_ = {};
        sets_ = {};
        std::vector<WorkItem>().swap(rich_);
        memberCount_.store(0);
        setCount_.store(0);
        cursor_.store(0);
    }
    // Orders the plain sets; `before` compares two sets' members.
    template <class Before>
    void sort(Before before) {
        std::sort(sets_.begin(), sets_.begin() + long(size()),
                  [&](const Set& a, const Set& b) { return before(span(a), span(b)); });
    }
    // Up to `count` sets, in order: [first, last), empty when all were taken. Only for a queue of
    // plain sets.
    std::pair<size_t, size_t> take(size_t count) {
        const size_t at = std::min(cursor_.fetch_add(count, std::memory_order_relaxed), size());
        return {at, std::min(at + count, size())};
    }
    // The files of plain set `k`.
    std::span<const int> members(size_t k) const { return span(sets_[k]); }
    // The next set, rebuilt whole; nothing when all were taken. Sets are taken only once all were
    // added, so taking needs no lock.
    std::optional<WorkItem> next() {
        const size_t at = cursor_.fetch_add(1, std::memory_order_relaxed);
        if (at >= size()) return std::nullopt;
        const Set& set = sets_[at];
        if (set.rich >= 0) return std::move(rich_[size_t(set.rich)]);
        auto members = span(set);
        return WorkItem{std::vector<int>(members.begin(), members.end()), {}, {}, set.unsampled};
    }

private:
    struct Set {
        uint32_t begin;
        uint32_t count;
        int32_t rich; // index into rich_, or -1
        bool unsampled;
    };
    // The first of `n` places of a reserved array with room for `room`.
    static uint32_t claim(std::atomic<size_t>& used, size_t n, size_t room) {
        const size_t at = used.fetch_add(n, std::memory_order_relaxed);
        if (at + n > room) throw std::length_error("SetQueue: more than the room reserved");
        return uint32_t(at);
    }
    std::span<const int> span(const Set& set) const { return {members_.data() + set.begin, set.count}; }
    std::mutex lock_; // for rich_
    LargeVector<int, Unfilled> members_;
    LargeVector<Set, Unfilled> sets_;
    std::atomic<size_t> memberCount_{0}, setCount_{0};
    std::vector<WorkItem> rich_;
    std::atomic<size_t> cursor_{0};
};

struct Shared {
    std::mutex lock;
    EngineStats stats;
    StageErrors errors;
    std::vector<VerifiedGroup> verified;
};

// What one worker gathered since it last handed over to the stage's Shared.
struct WorkerTally {
    std::vector<HashCache::Found> found;   // digests for the cache
    std::vector<HashCache::Found> samples; // digests of ends found by the comparison
    EngineStats stats;
    StageErrors errors;
    int sets = 0;
    // Under the stage's lock.
    void mergeInto(Shared& shared) const {
        shared.stats.add(stats);
        if (!errors.empty()) shared.errors.merge(errors);
    }
    void clear() {
        found.clear();
        samples.clear();
        stats = {};
        errors = {};
        sets = 0;
    }
};

// Hands the memory freed by the stage just done back to the system: each worker thread allocates
// from a pool of its own, and what one stage's threads freed would otherwise stay with them while
// the next stage's threads take more.
void giveBackFreeMemory() { ::malloc_trim(0); }

// The records ordered by size, and by index within one size. Each is one 64-bit word, its size
// above its index, sorted by a stable radix sort of 11 bits of the sizes at a time (two passes for
// files under 4 MiB). Sizes too large to share a word with the indices are sorted as pairs.
class SizeOrder {
public:
    explicit SizeOrder(const FileRecords& records) {
        const size_t n = records.size();
        uint64_t all = 0;
        for (size_t i = 0; i < n; ++i) all |= uint64_t(records[i].size);
        while ((size_t(1) << indexBits_) < n) ++indexBits_;
        if (indexBits_ + std::bit_width(all) > 64) {
            wide_.reserve(n);
            for (size_t i = 0; i < n; ++i) wide_.emplace_back(records[i].size, int(i));
            std::sort(wide_.begin(), wide_.end());
            return;
        }
        words_.reserve(n);
        for (size_t i = 0; i < n; ++i) words_.push_back(uint64_t(records[i].size) << indexBits_ | i);
        constexpr int kBits = 11;
        constexpr size_t kBins = size_t(1) << kBits;
        LargeVector<uint64_t, Unfilled> spare(n); // every place is written by each pass
        std::vector<size_t> count(kBins);
        for (int shift = indexBits_; shift < 64 && (all >> (shift - indexBits_)) != 0; shift += kBits) {
            std::fill(count.begin(), count.end(), 0);
            for (uint64_t w : words_) ++count[(w >> shift) & (kBins - 1)];
            size_t at = 0;
            for (auto& c : count) at += std::exchange(c, at);
            for (uint64_t w : words_) spare[count[(w >> shift) & (kBins - 1)]++] = w;
            words_.swap(spare);
        }
    }
    size_t count() const { return wide_.empty() ? words_.size() : wide_.size(); }
    int64_t size(size_t k) const { return wide_.empty() ? int64_t(words_[k] >> indexBits_) : wide_[k].first; }
    int index(size_t k) const {
        return wide_.empty() ? int(words_[k] & ((uint64_t(1) << indexBits_) - 1)) : wide_[k].second;
    }

private:
    int indexBits_ = 0;
    LargeVector<uint64_t, Unfilled> words_;
    LargeVector<std::pair<int64_t, int>> wide_;
};

template <class Body>
void runWorkers(int count, Body body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body);
    for (auto& t : threads) t.join();
}

// Files of one size are candidates; a file that gained a name while the folders were listed can
// be listed twice: it is still one file, kept at its first index. The runs of one size are found by
// every worker, each over its own stretches of the size order.
void sizeGroups(const FileRecords& records, SetQueue& candidates, EngineStats& stats) {
    const SizeOrder bySize(records);
    const size_t total = bySize.count();
    // Stretches end where a size does.
    constexpr size_t kStretch = 16384;
    std::vector<size_t> bounds{0};
    for (size_t at = kStretch; at < total; at += kStretch) {
        at = std::max(at, bounds.back() + 1);
        while (at < total && bySize.size(at) == bySize.size(at - 1)) ++at;
        if (at < total) bounds.push_back(at);
    }
    bounds.push_back(total);
    std::atomic<size_t> nextStretch{0};
    std::mutex lock;
    const int workers = int(std::min<size_t>(bounds.size() - 1, size_t(workerCount(0, 1, 64))));
    runWorkers(workers, [&] {
        constexpr size_t kFetchAhead = 16, kFlushAt = 4096;
        std::vector<std::tuple<uint64_t, uint64_t, int>> ids; // (device, inode, index), reused
        std::vector<int> list, members;
        std::vector<uint32_t> counts;
        int files = 0;
        int64_t bytes = 0;
        for (size_t s; (s = nextStretch.fetch_add(1, std::memory_order_relaxed)) + 1 < bounds.size();) {
            // The records are met in size order, out of place: they are fetched ahead.
            size_t fetched = bounds[s];
            for (size_t a = bounds[s], end = bounds[s + 1]; a < end;) {
                for (; fetched < std::min(end, a + kFetchAhead); ++fetched)
                    __builtin_prefetch(&records[size_t(bySize.index(fetched))]);
                size_t b = a + 1;
                while (b < end && bySize.size(b) == bySize.size(a)) ++b;
                if (b - a >= 2) {
                    ids.clear();
                    list.clear();
                    if (b - a == 2) { // the most common case
                        int first = bySize.index(a), second = bySize.index(a + 1);
                        list.push_back(first);
                        if (!(records[size_t(first)].identity() == records[size_t(second)].identity()))
                            list.push_back(second);
                    } else {
                        for (size_t k = a; k < b; ++k) {
                            const auto& r = records[size_t(bySize.index(k))];
                            ids.emplace_back(r.device(), r.fileID, bySize.index(k));
                        }
                        std::sort(ids.begin(), ids.end());
                        for (size_t k = 0; k < ids.size(); ++k)
                            if (k == 0 || std::get<0>(ids[k]) != std::get<0>(ids[k - 1]) ||
                                std::get<1>(ids[k]) != std::get<1>(ids[k - 1]))
                                list.push_back(std::get<2>(ids[k]));
                        std::sort(list.begin(), list.end());
                    }
                    if (list.size() >= 2) {
                        files += int(list.size());
                        bytes += bySize.size(a) * int64_t(list.size());
                        members.insert(members.end(), list.begin(), list.end());
                        counts.push_back(uint32_t(list.size()));
                        if (members.size() >= kFlushAt) {
                            candidates.add(members, counts);
                            members.clear();
                            counts.clear();
                        }
                    }
                }
                a = b;
            }
        }
        candidates.add(members, counts);
        std::lock_guard guard(lock);
        stats.candidatesAfterSize += files;
        stats.candidateBytesAfterSize += bytes;
    });
}

// Bytes compared so far by all workers, and the progress report they feed.
struct VerifyMeter {
    static constexpr int64_t kReportEvery = 64 * 1048576;
    std::atomic<int64_t> bytes{0};
    std::function<void()> report; // set while comparing
};

struct Context {
    const Inventory& inventory;
    HashCache* cache;
    const CancellationToken& token;
    VerifyMeter& meter;
    FolderHandles& folders;
    size_t maxOpen; // files one comparison reads at once

    bool cancelled() const { return token.isCancelled(); }
    const FileRecord& record(int i) const { return inventory.records[size_t(i)]; }
    std::string path(int i) const { return inventory.path(record(i)); }
    HashCache::Key key(int i) const {
        const auto& r = record(i);
        return {r.fileID, r.mtimeNsec, r.size, r.ctimeNsec, r.btimeNsec};
    }
    bool cacheServes(int i) const { return cache && cache->serves(record(i).device()); }
    // Whether a file kept open since sampling still has the names it was listed with: one that lost
    // a name (removed, replaced) is opened again by its name, as if it had not been kept.
    bool stillListed(int i, int fd) const {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && std::min<nlink_t>(st.st_nlink, 0xFFFF) == record(i).linkCount;
    }
    // Opens a file to read, relative to its folder's handle when there is one; -1 with errno set.
    int open(int i) const {
        const auto& r = record(i);
        int folder = folders.get(r.directory);
        if (folder >= 0) return ::openat(folder, inventory.names.c_str(r.name), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (folder == FolderHandles::kNoRoom) return openNoFollow(path(i));
        errno = FolderHandles::error(folder);
        return -1;
    }
};

// Files keyed by a digest, keeping first-seen order.
// Few keys (most size groups hold two or three files) are looked for in the list itself.
struct Buckets {
    static constexpr size_t kIndexFrom = 16;
    std::unordered_map<ContentHash, size_t> index; // once there are kIndexFrom keys
    std::vector<std::pair<ContentHash, std::vector<int>>> lists;
    void add(const ContentHash& key, int member) {
        size_t at = lists.size();
        if (index.empty()) {
            for (size_t k = 0; k < lists.size(); ++k)
                if (lists[k].first == key) {
                    at = k;
                    break;
                }
        } else if (auto it = index.find(key); it != index.end()) {
            at = it->second;
        }
        if (at == lists.size()) {
            lists.emplace_back(key, std::vector<int>{});
            if (!index.empty())
                index.emplace(key, at);
            else if (lists.size() == kIndexFrom)
                for (size_t k = 0; k < lists.size(); ++k) index.emplace(lists[k].first, k);
        }
        lists[at].second.push_back(member);
    }
};

// What the cache knew of the files of one size group, by record index, in ascending order.
class KnownDigests {
public:
    bool empty() const { return rows_.empty(); }
    void reserve(size_t n) { rows_.reserve(n); }
    void add(int i, const HashCache::Digests& d) { rows_.emplace_back(i, d); }
    const HashCache::Digests* find(int i) const {
        auto it = std::lower_bound(rows_.begin(), rows_.end(), i, [](const auto& row, int x) { return row.first < x; });
        return it != rows_.end() && it->first == i ? &it->second : nullptr;
    }
    bool hasContent(int i) const {
        auto d = find(i);
        return d && d->content;
    }
    // Whether its ends' digest came from the cache, not a read.
    bool hasSample(int i) const {
        auto d = find(i);
        return d && d->sample;
    }

private:
    std::vector<std::pair<int, HashCache::Digests>> rows_;
};

// Sets to compare go to `out`; sets the cache proves, where no new file meets them, to `proven`.
// Sample digests found go to `found`, for the cache.
// `cache` reads the context's cache, when there is one.
// `rows` are the members' cache rows (HashCache::Reader::find), when the cache was read.
void prehashGroup(const Context& ctx, const HashCache::Reader* cache, const uint32_t* rows, std::span<const int> group,
                  EngineStats& s, StageErrors& errors, std::vector<WorkItem>& out, std::vector<VerifiedGroup>& proven,
                  std::vector<HashCache::Found>& found) {
    const int64_t size = ctx.record(group.front()).size;
    auto count = [&](size_t files) {
        s.candidatesAfterPrehash += int(files);
        s.candidateBytesAfterPrehash += size * int64_t(files);
        s.bytesToCompare += size * int64_t(files);
    };
    auto keep = [&](WorkItem item) {
        size_t files = item.members.size();
        for (const auto& r : item.riders) files += r.others.size();
        count(files);
        out.push_back(std::move(item));
    };
    auto prove = [&](std::vector<int> members, const ContentHash& hash) {
        count(members.size());
        VerifiedGroup g{std::move(members), hash, size};
        s.reclaimableBytes += DuplicateEngine::reclaimableEstimate(g, ctx.inventory.records);
        ++s.groupsConfirmed;
        proven.push_back(std::move(g));
    };

    // Two files whose contents the cache knows (the most common set of an unchanged tree).
    if (rows && group.size() == 2 && rows[0] && rows[1]) {
        const ContentHash *a = cache->content(rows[0]), *b = cache->content(rows[1]);
        if (a && b) {
            s.prunedByCache += 2;
            if (*a == *b) prove({group.begin(), group.end()}, *a);
            return;
        }
    }
    // Files the cache knows by their ends alone, each end different from the others (same-size
    // files of different contents): the set falls apart unread.
    if (rows && group.size() <= kQuickSet) {
        std::array<const ContentHash*, kQuickSet> ends{};
        bool apart = true;
        for (size_t k = 0; k < group.size() && apart; ++k) {
            apart = rows[k] && !cache->content(rows[k]) && (ends[k] = cache->sample(rows[k]));
            for (size_t j = 0; j < k && apart; ++j) apart = !(*ends[j] == *ends[k]);
        }
        if (apart) {
            s.prunedByCache += int(group.size());
            return;
        }
    }

    // What the cache knows; known contents bucketed.
    KnownDigests known; // the group's files are in ascending order
    known.reserve(group.size());
    Buckets byContent;
    std::vector<int> toRead;
    toRead.reserve(group.size());
    for (size_t k = 0; k < group.size(); ++k) {
        const int i = group[k];
        HashCache::Digests d;
        if (rows && rows[k]) d = cache->at(rows[k]);
        if (d.content)
            byContent.add(*d.content, i);
        else
            toRead.push_back(i);
        if (d.content || d.sample) known.add(i, d);
    }
    // Small files the cache knows nothing of are read whole by the comparison, once.
    if (known.empty() && size <= kWholeReadMax && group.size() <= ctx.maxOpen) {
        s.bytesToCompare += size * int64_t(group.size());
        out.push_back(WorkItem{{group.begin(), group.end()}, {}, {}, true});
        return;
    }
    // With nothing new, the known contents alone decide.
    if (toRead.empty()) {
        for (auto& [hash, members] : byContent.lists) {
            s.prunedByCache += int(members.size());
            if (members.size() >= 2) prove(std::move(members), hash);
        }
        return;
    }

    // Every file is keyed by the digest of its ends, from the cache when it knows it. The files read
    // stay open, as far as there is room, for the comparison of those that meet another.
    Buckets sampled;
    sampled.lists.reserve(group.size());
    std::unordered_map<int, int> open;
    struct CloseLeft {
        std::unordered_map<int, int>& open;
        ~CloseLeft() {
            for (auto [i, fd] : open) {
                ::close(fd);
                DescriptorBudget::instance().give();
            }
        }
    } closeLeft{open};
    auto sample = [&](int i) {
        if (auto k = known.find(i); k && k->sample) {
            sampled.add(*k->sample, i);
            return true;
        }
        int fd = ctx.open(i);
        if (fd < 0) {
            int error = errno;
            ++s.unreadable;
            errors.add(ctx.path(i), error);
            return false;
        }
        int64_t read = 0;
        auto h = DuplicateEngine::prehash(fd, size, &read);
        if (!h) {
            int error = errno;
            countReadFailure(s, errors, ctx.path(i), error);
        }
        s.prehashBytesRead += read;
        if (h && DescriptorBudget::instance().take())
            open.emplace(i, fd);
        else
            ::close(fd);
        if (!h) return false;
        sampled.add(*h, i);
        if (ctx.cacheServes(i)) found.emplace_back(uint32_t(i), *h);
        return true;
    };
    for (int i : toRead) {
        if (ctx.cancelled()) return;
        sample(i);
    }
    // One file of each known content stands for it so that a new copy can meet it; the others
    // ride along. A representative that cannot be sampled hands over to the next file of its content.
    std::unordered_map<int, Rider> riders;
    for (auto& [hash, members] : byContent.lists) {
        size_t rep = 0;
        if (ctx.cancelled()) return;
        while (rep < members.size() && !sample(members[rep])) ++rep;
        if (rep + 1 >= members.size()) continue;
        Rider r{members[rep], hash, std::vector<int>(members.begin() + long(rep) + 1, members.end())};
        s.prunedByCache += int(r.others.size());
        riders.emplace(r.representative, std::move(r));
    }

    auto isKnown = [&](int m) { return known.hasContent(m); };
    for (auto& [key, members] : sampled.lists) {
        std::sort(members.begin(), members.end());
        std::vector<Rider> along;
        for (int m : members)
            if (auto r = riders.find(m); r != riders.end()) along.push_back(std::move(r->second));
        if (members.size() >= 2 && !std::all_of(members.begin(), members.end(), isKnown)) {
            std::vector<int> fds(members.size(), -1);
            bool any = false;
            for (size_t k = 0; k < members.size(); ++k)
                if (auto o = open.find(members[k]); o != open.end()) {
                    fds[k] = o->second;
                    open.erase(o);
                    any = true;
                }
            keep(WorkItem{std::move(members), std::move(along), any ? KeptFiles(std::move(fds)) : KeptFiles()});
            continue;
        }
        // No new file meets these: they are not read, and known contents stand as the cache proved them.
        s.prunedByCache +=
            int(std::count_if(members.begin(), members.end(), [&](int m) { return known.hasSample(m); }));
        for (Rider& r : along) {
            std::vector<int> all{r.representative};
            all.insert(all.end(), r.others.begin(), r.others.end());
            prove(std::move(all), r.hash);
        }
    }
}

struct Slot {
    int index;
    int fd;
    char* buffer = nullptr;
};

// Files proven to hold one content, and its digest.
struct ContentClass {
    std::vector<int> members; // ascending
    ContentHash digest;
    std::optional<ContentHash> ends; // the digest of its sampled ends, when asked for
    bool digested = true;            // false: `digest` was not taken (a lone file of its ends)
};

class Comparer {
public:
    explicit Comparer(const Context& ctx) : ctx_(ctx) {}
    ~Comparer() {
        if (region_) ::munmap(region_, kRegion);
        for (auto* md : digests_) EVP_MD_CTX_free(md);
    }
    Comparer(const Comparer&) = delete;
    Comparer& operator=(const Comparer&) = delete;

    // Opens a file to compare; -1 (counted and kept) when it cannot be opened.
    int open(int index, EngineStats& s, StageErrors& errors) {
        int fd = ctx_.open(index);
        if (fd < 0) {
            int error = errno;
            ++s.unreadable;
            errors.add(ctx_.path(index), error);
        }
        return fd;
    }

    // Reads the open files once, all in step, and splits them by content: files stay together as
    // long as every block they read is byte for byte the same. Each resulting class carries the
    // digest of its whole content; a file that cannot be read to `size` drops out (in `failed`).
    // Closes every descriptor. Answers nothing when cancelled. With `ends`, each class also carries
    // the digest of its sampled ends, the same as DuplicateEngine::prehash answers for its files.
    std::optional<std::vector<ContentClass>> partition(std::vector<Slot>& slots, int64_t size, EngineStats& s,
                                                       StageErrors& errors, std::unordered_set<int>& failed,
                                                       bool ends = false) {
        const size_t n = slots.size();
        const size_t block = std::clamp<size_t>((kRegion / std::max<size_t>(n, 1)) & ~size_t(4095), kMinBlock, kBlock);
        char* region = buffers();
        for (size_t k = 0; k < n; ++k) slots[k].buffer = region + k * block;
        struct Class {
            EVP_MD_CTX* md;
            std::vector<size_t> live;       // positions in slots, ascending
            std::optional<EndsKey> endsKey; // of the sampled ends read so far, when wanted
        };
        // The part of a block that belongs to the sampled ends.
        auto feedEnds = [&](EndsKey& into, const char* buffer, int64_t offset, size_t length) {
            if (size <= 2 * kSample) {
                into.add(buffer, length);
                return;
            }
            for (auto [from, to] : {std::pair{int64_t(0), kSample}, std::pair{size - kSample, size}}) {
                const int64_t a = std::max(from, offset), b = std::min(to, offset + int64_t(length));
                if (a < b) into.add(buffer + (a - offset), size_t(b - a));
            }
        };
        std::vector<Class> classes;
        classes.push_back(Class{digest(nullptr), {}, std::nullopt});
        if (ends) classes.back().endsKey.emplace(endsLength(size));
        for (size_t k = 0; k < n; ++k) classes.back().live.push_back(k);
        bool cancelled = false;
        std::vector<size_t> ok;
        std::vector<std::vector<size_t>> kinds;
        for (int64_t offset = 0; offset < size; offset += int64_t(block)) {
            if (ctx_.cancelled()) {
                cancelled = true;
                break;
            }
            const size_t length = size_t(std::min<int64_t>(size - offset, int64_t(block)));
            int64_t blockBytes = 0;
            bool anyLive = false;
            const size_t count = classes.size();
            for (size_t c = 0; c < count; ++c) {
                ok.clear();
                for (size_t k : classes[c].live) {
                    Slot& slot = slots[k];
                    ssize_t got = readFully(slot.fd, slot.buffer, length, offset);
                    if (got != ssize_t(length)) {
                        int error = got < 0 ? errno : EIO;
                        countReadFailure(s, errors, ctx_.path(slot.index), error);
                        failed.insert(slot.index);
                        ::close(slot.fd);
                        slot.fd = -1;
                        continue;
                    }
                    blockBytes += int64_t(length);
                    ok.push_back(k);
                }
                kinds.clear();
                for (size_t k : ok) {
                    auto same = std::find_if(kinds.begin(), kinds.end(), [&](const std::vector<size_t>& kind) {
                        return std::memcmp(slots[kind.front()].buffer, slots[k].buffer, length) == 0;
                    });
                    if (same == kinds.end())
                        kinds.push_back({k});
                    else
                        same->push_back(k);
                }
                // The first kind stays in the class; the others split off with the digest so far.
                for (size_t j = 1; j < kinds.size(); ++j) {
                    const char* bytes = slots[kinds[j].front()].buffer;
                    EVP_MD_CTX* md = digest(classes[c].md);
                    EVP_DigestUpdate(md, bytes, length);
                    std::optional<EndsKey> endsKey = classes[c].endsKey;
                    if (endsKey) feedEnds(*endsKey, bytes, offset, length);
                    classes.push_back(Class{md, std::move(kinds[j]), endsKey});
                }
                if (kinds.empty()) {
                    classes[c].live.clear();
                } else {
                    if (classes[c].endsKey)
                        feedEnds(*classes[c].endsKey, slots[kinds[0].front()].buffer, offset, length);
                    EVP_DigestUpdate(classes[c].md, slots[kinds[0].front()].buffer, length);
                    classes[c].live = std::move(kinds[0]);
                    anyLive = true;
                }
            }
            s.verifyBytesRead += blockBytes;
            meter(blockBytes);
            if (!anyLive) break;
        }
        for (auto& slot : slots)
            if (slot.fd >= 0) ::close(slot.fd);
        std::optional<std::vector<ContentClass>> out;
        if (!cancelled) out.emplace();
        for (auto& c : classes) {
            if (out && !c.live.empty()) {
                unsigned char md[EVP_MAX_MD_SIZE];
                unsigned len = 0;
                EVP_DigestFinal_ex(c.md, md, &len);
                ContentClass cls{{}, ContentHash::fromDigest(md), std::nullopt};
                if (c.endsKey) cls.ends = finishEnds(*c.endsKey, size);
                for (size_t k : c.live) cls.members.push_back(slots[k].index);
                out->push_back(std::move(cls));
            }
            digests_.push_back(c.md);
        }
        return out;
    }

    // Splits files small enough to be read whole side by side: each is read with one call and
    // closed. Each class carries the digest of its ends; the digest of its content is taken where
    // the cache needs it: for a class of several files, and for one whose ends meet another's (a
    // later run would compare those). Otherwise as partition() with `ends`.
    std::optional<std::vector<ContentClass>> splitWhole(std::vector<Slot>& slots, int64_t size, EngineStats& s,
                                                        StageErrors& errors) {
        const size_t stride = (size_t(size) + 4095) & ~size_t(4095);
        if (slots.size() * stride > kRegion) {
            std::unordered_set<int> failed;
            return partition(slots, size, s, errors, failed, true);
        }
        if (ctx_.cancelled()) {
            for (auto& slot : slots) ::close(slot.fd);
            return std::nullopt;
        }
        char* region = buffers();
        std::vector<std::vector<size_t>> kinds;
        int64_t bytes = 0;
        for (size_t k = 0; k < slots.size(); ++k) {
            Slot& slot = slots[k];
            slot.buffer = region + k * stride;
            ssize_t got = readFully(slot.fd, slot.buffer, size_t(size), 0);
            ::close(slot.fd);
            slot.fd = -1;
            if (got != ssize_t(size)) {
                countReadFailure(s, errors, ctx_.path(slot.index), got < 0 ? errno : EIO);
                continue;
            }
            bytes += size;
            auto same = std::find_if(kinds.begin(), kinds.end(), [&](const std::vector<size_t>& kind) {
                return std::memcmp(slots[kind.front()].buffer, slot.buffer, size_t(size)) == 0;
            });
            if (same == kinds.end())
                kinds.push_back({k});
            else
                same->push_back(k);
        }
        s.verifyBytesRead += bytes;
        meter(bytes);
        std::vector<ContentClass> out;
        out.reserve(kinds.size());
        for (const auto& kind : kinds) {
            ContentClass cls{{}, {}, endsOf(slots[kind.front()].buffer, size), false};
            for (size_t k : kind) cls.members.push_back(slots[k].index);
            out.push_back(std::move(cls));
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        for (size_t c = 0; c < out.size(); ++c) {
            ContentClass& cls = out[c];
            const bool met = std::any_of(out.begin(), out.end(),
                                         [&](const ContentClass& o) { return &o != &cls && o.ends == cls.ends; });
            if (cls.members.size() < 2 && !met) continue;
            EVP_MD_CTX* content = digest(nullptr); // from the pool: no allocation per class
            EVP_DigestUpdate(content, slots[kinds[c].front()].buffer, size_t(size));
            EVP_DigestFinal_ex(content, md, &len);
            digests_.push_back(content);
            cls.digest = ContentHash::fromDigest(md);
            cls.digested = true;
        }
        return out;
    }

    // How many files one partition reads at once.
    static constexpr size_t kMaxOpen = kMaxOpenAtOnce;

private:
    // The read buffers of one worker, one region that the files read at once share, a block each:
    // its memory stays small whatever the number of workers.
    static constexpr size_t kRegion = 512 * 1024;
    static constexpr size_t kMinBlock = kRegion / kMaxOpen;
    static constexpr size_t kBlock = 128 * 1024;

    // Counts bytes compared; reports progress every VerifyMeter::kReportEvery this worker reads.
    void meter(int64_t bytes) {
        ctx_.meter.bytes.fetch_add(bytes, std::memory_order_relaxed);
        sinceReport_ += bytes;
        if (sinceReport_ < VerifyMeter::kReportEvery) return;
        sinceReport_ = 0;
        if (ctx_.meter.report) ctx_.meter.report();
    }

    // A digest state, fresh or a copy of `from`, from the worker's pool.
    EVP_MD_CTX* digest(const EVP_MD_CTX* from) {
        EVP_MD_CTX* md;
        if (digests_.empty()) {
            md = EVP_MD_CTX_new();
        } else {
            md = digests_.back();
            digests_.pop_back();
        }
        if (from)
            EVP_MD_CTX_copy_ex(md, from);
        else
            EVP_DigestInit_ex2(md, sha256(), nullptr);
        return md;
    }

    // Mapped, not allocated: only the pages that reads fill take memory.
    char* buffers() {
        if (!region_) {
            void* p = ::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            region_ = static_cast<char*>(p);
        }
        return region_;
    }
    const Context& ctx_;
    char* region_ = nullptr;
    std::vector<EVP_MD_CTX*> digests_;
    int64_t sinceReport_ = 0;
};

// Proves the identical sets among one candidate set: its files are read once, in step, and split
// by content (in runs of at most `maxOpen` files; classes of equal digest from different
// runs are then compared by their first files). Every file read to its end has its content digest
// stored, so an unchanged tree is not read again. A cancellation answers nothing.
std::vector<VerifiedGroup> verifyItem(const Context& ctx, Comparer& comparer, WorkItem& item, size_t maxOpen,
                                      EngineStats& s, StageErrors& errors, std::vector<HashCache::Found>& found) {
    const int64_t size = ctx.record(item.members.front()).size;
    std::vector<VerifiedGroup> groups;
    std::vector<Rider> riders = item.riders;
    std::unordered_set<int> failed; // files that could not be read this run
    std::vector<ContentClass> classes;
    std::vector<Slot> slots;
    for (size_t next = 0; next < item.members.size();) {
        slots.clear();
        for (; next < item.members.size() && slots.size() < maxOpen; ++next) {
            int index = item.members[next];
            int fd = item.kept.take(next);
            if (fd >= 0 && !ctx.stillListed(index, fd)) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0) fd = comparer.open(index, s, errors);
            // A representative of a known content that is gone hands over to the next file of it.
            auto r =
                std::find_if(riders.begin(), riders.end(), [&](const Rider& x) { return x.representative == index; });
            while (fd < 0 && r != riders.end() && !r->others.empty()) {
                failed.insert(index);
                index = r->representative = r->others.front();
                r->others.erase(r->others.begin());
                --s.prunedByCache;
                fd = comparer.open(index, s, errors);
            }
            if (fd < 0) {
                failed.insert(index);
                continue;
            }
            slots.push_back(Slot{index, fd});
        }
        auto found = comparer.partition(slots, size, s, errors, failed);
        if (!found) return {};
        for (auto& c : *found) {
            // A class of an earlier run with the same digest is compared with this one by their first files.
            auto same = std::find_if(classes.begin(), classes.end(), [&](const ContentClass& x) {
                if (x.digest != c.digest) return false;
                std::vector<Slot> pair;
                for (int index : {x.members.front(), c.members.front()}) {
                    int fd = comparer.open(index, s, errors);
                    if (fd >= 0) pair.push_back(Slot{index, fd});
                }
                std::unordered_set<int> ignored;
                auto both = pair.size() == 2 ? comparer.partition(pair, size, s, errors, ignored) : std::nullopt;
                return both && both->size() == 1 && both->front().members.size() == 2;
            });
            if (same == classes.end()) {
                classes.push_back(std::move(c));
            } else {
                same->members.insert(same->members.end(), c.members.begin(), c.members.end());
                std::sort(same->members.begin(), same->members.end());
            }
        }
    }
    std::unordered_set<int> grouped;  // representatives that joined a proven set
    std::unordered_set<int> attached; // representatives whose riders joined it too
    for (auto& c : classes) {
        for (int m : c.members)
            if (ctx.cacheServes(m)) found.emplace_back(uint32_t(m), c.digest);
        VerifiedGroup group{c.members, c.digest, size};
        for (const auto& r : riders) {
            if (!std::binary_search(c.members.begin(), c.members.end(), r.representative)) continue;
            grouped.insert(r.representative);
            if (r.hash != c.digest) continue; // it no longer holds what the cache knew
            group.members.insert(group.members.end(), r.others.begin(), r.others.end());
            attached.insert(r.representative);
        }
        if (group.members.size() >= 2) {
            groups.push_back(std::move(group));
            ++s.groupsConfirmed;
        }
    }
    // Known contents that met no new copy stand as the cache proved them; a representative that
    // failed, or was proven to hold other content, is left out.
    for (const auto& r : riders) {
        if (attached.count(r.representative)) continue;
        std::vector<int> members;
        if (!failed.count(r.representative) && !grouped.count(r.representative)) members.push_back(r.representative);
        members.insert(members.end(), r.others.begin(), r.others.end());
        if (members.size() >= 2) {
            groups.push_back(VerifiedGroup{std::move(members), r.hash, size});
            ++s.groupsConfirmed;
        }
    }
    return groups;
}

// A size group that skipped the sampling: every file is read whole, once, and split by content.
// The digests of the files' ends come from the same bytes: files whose ends meet another's count
// as the sampling would have counted them. The cache learns the digest of every file's ends, and
// of its content wherever a later run would otherwise read it again.
std::vector<VerifiedGroup> compareWhole(const Context& ctx, Comparer& comparer, const WorkItem& item, EngineStats& s,
                                        StageErrors& errors, std::vector<HashCache::Found>& contents,
                                        std::vector<HashCache::Found>& samples) {
    const int64_t size = ctx.record(item.members.front()).size;
    std::vector<Slot> slots;
    for (int index : item.members)
        if (int fd = comparer.open(index, s, errors); fd >= 0) slots.push_back(Slot{index, fd});
    auto classes = comparer.splitWhole(slots, size, s, errors);
    if (!classes) return {};
    Buckets byEnds;
    for (const auto& c : *classes)
        for (int m : c.members) byEnds.add(*c.ends, m);
    for (const auto& [key, members] : byEnds.lists)
        if (members.size() >= 2) {
            s.candidatesAfterPrehash += int(members.size());
            s.candidateBytesAfterPrehash += size * int64_t(members.size());
        }
    std::vector<VerifiedGroup> groups;
    for (auto& c : *classes) {
        for (int m : c.members)
            if (ctx.cacheServes(m)) {
                if (c.digested) contents.emplace_back(uint32_t(m), c.digest);
                samples.emplace_back(uint32_t(m), *c.ends);
            }
        if (c.members.size() >= 2) {
            groups.push_back(VerifiedGroup{std::move(c.members), c.digest, size});
            ++s.groupsConfirmed;
        }
    }
    return groups;
}

} // namespace

std::optional<ContentHash> DuplicateEngine::prehash(int fd, int64_t size, int64_t* bytesRead) {
    char buf[2 * kSample];
    size_t used = 0;
    int64_t total = 0;
    auto take = [&](int64_t offset, size_t count) {
        ssize_t n = readFully(fd, buf + used, count, offset);
        if (n < 0) return false;
        used += size_t(n);
        total += n;
        return true;
    };
    bool ok = size > 2 * kSample ? take(0, kSample) && take(size - kSample, kSample)
                                 : take(0, size_t(std::max<int64_t>(size, 0)));
    if (bytesRead) *bytesRead = total;
    if (!ok) return std::nullopt;
    // An early end only shortens what the key takes in.
    EndsKey key(used + 8);
    key.add(buf, used);
    return finishEnds(key, size);
}

int64_t DuplicateEngine::reclaimableEstimate(const VerifiedGroup& group, const FileRecords& records) {
    int64_t sum = 0, largest = 0;
    for (int i : group.members) {
        const auto& r = records[size_t(i)];
        int64_t v = r.linkCount == 1 ? r.privateSize() : 0;
        sum += v;
        largest = std::max(largest, v);
    }
    return sum - largest;
}

int DuplicateEngine::batchWidth(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return 1;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:     // NFS
    case 0x517B:     // SMB
    case 0xFE534D42: // SMB2
    case 0xFF534D42: // CIFS
    case 0x65735546: // FUSE (rclone and other network mounts)
    case 0x01021997: // 9P
    case 0x00C36400: // Ceph
    case 0x5346414F: // AFS
        return 1;
    default: return 16;
    }
}

DuplicateEngine::Result DuplicateEngine::run(const Inventory& inventory, HashCache* cache, const Progress& progress,
                                             const OnConfirmed& onConfirmed, const CancellationToken& token) {
    Result result;
    EngineStats& stats = result.stats;
    const auto& records = inventory.records;

    // 1. Size groups.
    SetQueue candidates;
    candidates.reserve(records.size(), records.size() / 2);
    sizeGroups(records, candidates, stats);
    stats.sizeBuckets = int(candidates.size());
    candidates.sort([](std::span<const int> a, std::span<const int> b) {
        return a.size() != b.size() ? a.size() > b.size() : a.front() > b.front();
    });
    stats.phase = EnginePhase::bucketing;
    if (progress) progress(stats);
    if (candidates.size() == 0) return result;
    if (cache) cache->reserveFound(size_t(stats.candidatesAfterSize), 0);
    giveBackFreeMemory();

    VerifyMeter meter;
    FolderHandles folders(inventory);
    // A network volume is read two files at a time.
    const size_t maxOpen = batchWidth(inventory.path(records.front())) > 1 ? Comparer::kMaxOpen : 2;
    const Context ctx{inventory, cache, token, meter, folders, maxOpen};

    const bool cacheKnows = cache && cache->count() + cache->sampleCount() > 0;

    // 2. Sampling both ends.
    SetQueue pending; // the sets left for the comparison
    Shared pre;
    pre.stats = stats;
    pre.stats.phase = EnginePhase::prehashing;
    {
        // Every set kept has two files at least: room for the most there can be is reserved once
        // (only what is filled takes memory).
        pending.reserve(size_t(stats.candidatesAfterSize), size_t(stats.candidatesAfterSize) / 2);
        // Sets the cache proves are many on a rescan: their list is filled a huge page at a time.
        if (cacheKnows) {
            pre.verified.reserve(size_t(stats.candidatesAfterSize) / 2);
            adviseHugePages(pre.verified.data(), pre.verified.capacity() * sizeof(VerifiedGroup));
        }
        runWorkers(workerCount(0, 2, 64), [&] {
            // What a worker found is handed over every few sets, not after each.
            WorkerTally t;
            std::vector<WorkItem> kept;
            std::vector<VerifiedGroup> proven;
            // Nothing is stored in the cache while sampling: a worker holds its lock throughout.
            std::optional<HashCache::Reader> reader;
            if (cache) reader.emplace(*cache);
            auto handOver = [&] {
                if (!t.found.empty()) cache->noteSamples(t.found);
                if (onConfirmed)
                    for (auto& g : proven) onConfirmed(g);
                EngineStats snapshot;
                {
                    std::lock_guard guard(pre.lock);
                    for (auto& k : kept) pending.add(std::move(k));
                    for (auto& g : proven) pre.verified.push_back(std::move(g));
                    t.mergeInto(pre);
                    snapshot = pre.stats;
                }
                kept.clear();
                proven.clear();
                t.clear();
                if (progress) progress(snapshot);
            };
            // Sets are taken a few at a time, and what the cache knows of their files is looked up
            // for all of them at once, side by side.
            std::vector<int> files;
            std::vector<HashCache::Key> keys;
            std::vector<uint32_t> rows;
            for (;;) {
                auto [from, to] = candidates.take(kLookUpSets);
                if (from == to || ctx.cancelled()) break;
                if (cacheKnows) {
                    files.clear();
                    for (size_t k = from; k < to; ++k)
                        for (int i : candidates.members(k)) {
                            __builtin_prefetch(&ctx.record(i));
                            files.push_back(i);
                        }
                    keys.clear();
                    for (int i : files) keys.push_back(ctx.key(i));
                    rows.resize(keys.size());
                    reader->find(keys, rows.data());
                    for (size_t k = 0; k < files.size(); ++k)
                        if (rows[k] && !ctx.cacheServes(files[k])) rows[k] = 0;
                }
                for (size_t k = from, at = 0; k < to; ++k) {
                    if (ctx.cancelled()) break;
                    const auto group = candidates.members(k);
                    prehashGroup(ctx, reader ? &*reader : nullptr, cacheKnows ? &rows[at] : nullptr, group, t.stats,
                                 t.errors, kept, proven, t.found);
                    at += group.size();
                    if (++t.sets >= kHandOverEvery || kept.size() >= size_t(kHandOverEvery)) handOver();
                }
            }
            if (t.sets > 0) handOver();
        });
    }
    candidates.clear();
    stats.candidatesAfterPrehash = pre.stats.candidatesAfterPrehash;
    stats.candidateBytesAfterPrehash = pre.stats.candidateBytesAfterPrehash;
    stats.bytesToCompare = pre.stats.bytesToCompare;
    stats.prehashBytesRead = pre.stats.prehashBytesRead;
    stats.prunedByCache = pre.stats.prunedByCache;
    stats.datalessAtRead = pre.stats.datalessAtRead;
    stats.unreadable = pre.stats.unreadable;
    stats.groupsConfirmed = pre.stats.groupsConfirmed;
    stats.reclaimableBytes = pre.stats.reclaimableBytes;
    stats.phase = EnginePhase::verifying;
    result.samplingErrors = std::move(pre.errors);
    result.samplingErrors.stage = "sampling";
    result.comparisonErrors.stage = "comparison";
    if (progress) progress(stats);
    if (ctx.cancelled()) return result;

    // 3. Byte for byte.
    Shared ver;
    ver.stats = stats;
    // Progress counts the bytes compared as they are read, not only when a set is done.
    auto snapshot = [&] {
        std::lock_guard guard(ver.lock);
        EngineStats out = ver.stats;
        out.verifyBytesRead = meter.bytes.load(std::memory_order_relaxed);
        return out;
    };
    if (progress) meter.report = [&] { progress(snapshot()); };
    if (cache) cache->reserveFound(0, size_t(stats.candidatesAfterPrehash));
    // Room for the sets the comparison can prove beside those the cache proved.
    ver.verified = std::move(pre.verified);
    size_t left = size_t(stats.candidatesAfterPrehash);
    for (const auto& g : ver.verified) left -= g.members.size();
    ver.verified.reserve(ver.verified.size() + left / 2);
    giveBackFreeMemory();
    SetQueue& queue = pending;
    runWorkers(workerCount(0, 1, 64), [&] {
        Comparer comparer(ctx);
        // Sets proven without reading (a known content no new copy met) are handed over a few at a
        // time; a set that was read is handed over at once.
        WorkerTally t;
        std::vector<VerifiedGroup> groups;
        auto handOver = [&] {
            if (!t.found.empty()) cache->noteContents(t.found);
            if (!t.samples.empty()) cache->noteSamples(t.samples);
            for (auto& g : groups) t.stats.reclaimableBytes += reclaimableEstimate(g, records);
            {
                std::lock_guard guard(ver.lock);
                t.mergeInto(ver);
            }
            if (onConfirmed)
                for (auto& g : groups) onConfirmed(g);
            {
                std::lock_guard guard(ver.lock);
                for (auto& g : groups) ver.verified.push_back(std::move(g));
            }
            groups.clear();
            t.clear();
            if (progress) progress(snapshot());
        };
        while (auto item = queue.next()) {
            if (ctx.cancelled()) break;
            const int64_t readBefore = t.stats.verifyBytesRead;
            auto proven = item->unsampled ? compareWhole(ctx, comparer, *item, t.stats, t.errors, t.found, t.samples)
                                          : verifyItem(ctx, comparer, *item, maxOpen, t.stats, t.errors, t.found);
            for (auto& g : proven) groups.push_back(std::move(g));
            if (++t.sets >= kHandOverEvery || t.stats.verifyBytesRead != readBefore || !t.errors.empty()) handOver();
        }
        if (t.sets > 0) handOver();
    });
    result.stats = ver.stats;
    result.comparisonErrors.merge(ver.errors);
    result.verified = std::move(ver.verified);
    if (cache) cache->save([&](uint32_t i) { return ctx.key(int(i)); });
    return result;
}

} // namespace velmora
