#include "Velmora/Duplicates/DuplicateEngine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>

namespace velmora {

void EngineStats::add(const EngineStats& o) {
    candidatesAfterPrehash += o.candidatesAfterPrehash;
    candidateBytesAfterPrehash += o.candidateBytesAfterPrehash;
    prehashBytesRead += o.prehashBytesRead;
    verifyBytesRead += o.verifyBytesRead;
    prunedByCache += o.prunedByCache;
    datalessAtRead += o.datalessAtRead;
    unreadable += o.unreadable;
    groupsConfirmed += o.groupsConfirmed;
}

namespace {

constexpr size_t kBlock = 1048576;
constexpr int64_t kSample = 4096;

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

// A known content of a size group: one file of it is read (the representative), the others were
// proven identical to it by an earlier run and follow its fate unread.
struct Rider {
    int representative = 0;
    ContentHash hash;
    std::vector<int> others;
};

// A candidate set for the verify stage. `trusted` sets were proven by the cache and are not read.
struct WorkItem {
    std::vector<int> members;
    std::optional<ContentHash> trusted;
    std::vector<Rider> riders;
};

class LockedQueue {
public:
    explicit LockedQueue(std::vector<WorkItem> items) : items_(std::move(items)) {}
    const WorkItem* next() {
        std::lock_guard guard(lock_);
        return cursor_ < items_.size() ? &items_[cursor_++] : nullptr;
    }

private:
    std::mutex lock_;
    std::vector<WorkItem> items_;
    size_t cursor_ = 0;
};

struct Shared {
    std::mutex lock;
    EngineStats stats;
    StageErrors errors;
    std::vector<VerifiedGroup> verified;
    std::vector<WorkItem> pending;
};

template <class Body>
void runWorkers(int count, Body body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body);
    for (auto& t : threads) t.join();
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

    bool cancelled() const { return token.isCancelled(); }
    const FileRecord& record(int i) const { return inventory.records[size_t(i)]; }
    std::string path(int i) const { return inventory.path(record(i)); }
    HashCache::Key key(int i) const {
        const auto& r = record(i);
        return {r.fileID, r.mtimeNsec, r.size, r.ctimeNsec, r.btimeNsec};
    }
    bool cacheServes(int i) const { return cache && cache->serves(record(i).device); }
};

// Files keyed by a digest, keeping first-seen order.
struct Buckets {
    std::unordered_map<ContentHash, size_t> index;
    std::vector<std::pair<ContentHash, std::vector<int>>> lists;
    void add(const ContentHash& key, int member) {
        auto [it, fresh] = index.try_emplace(key, lists.size());
        if (fresh) lists.emplace_back(key, std::vector<int>{});
        lists[it->second].second.push_back(member);
    }
};

void prehashGroup(const Context& ctx, const std::vector<int>& group, EngineStats& s, StageErrors& errors,
                  std::vector<WorkItem>& out) {
    const int64_t size = ctx.record(group.front()).size;
    auto keep = [&](WorkItem item) {
        size_t count = item.members.size();
        for (const auto& r : item.riders) count += r.others.size();
        s.candidatesAfterPrehash += int(count);
        s.candidateBytesAfterPrehash += size * int64_t(count);
        out.push_back(std::move(item));
    };

    // Cache hits, by content.
    Buckets known;
    std::vector<int> toRead;
    for (int i : group) {
        if (ctx.cacheServes(i))
            if (auto h = ctx.cache->lookup(ctx.key(i))) {
                known.add(*h, i);
                continue;
            }
        toRead.push_back(i);
    }
    // With nothing new, the hits alone decide.
    if (toRead.empty()) {
        for (auto& [hash, members] : known.lists) {
            s.prunedByCache += int(members.size());
            if (members.size() >= 2) keep(WorkItem{std::move(members), hash, {}});
        }
        return;
    }

    Buckets sampled;
    auto sample = [&](int i) {
        std::string path = ctx.path(i);
        int fd = openNoFollow(path);
        if (fd < 0) {
            ++s.unreadable;
            errors.add(std::move(path), errno);
            return false;
        }
        int64_t read = 0;
        auto h = DuplicateEngine::prehash(fd, size, &read);
        if (!h) countReadFailure(s, errors, path, errno);
        ::close(fd);
        s.prehashBytesRead += read;
        if (h) sampled.add(*h, i);
        return bool(h);
    };
    for (int i : toRead) {
        if (ctx.cancelled()) return;
        sample(i);
    }
    // One file of each known content is read so that a new copy can meet it; the others ride along.
    // A representative that cannot be read hands over to the next file of its content.
    std::unordered_map<int, Rider> riders;
    for (auto& [hash, members] : known.lists) {
        size_t rep = 0;
        if (ctx.cancelled()) return;
        while (rep < members.size() && !sample(members[rep])) ++rep;
        if (rep + 1 >= members.size()) continue;
        Rider r{members[rep], hash, std::vector<int>(members.begin() + long(rep) + 1, members.end())};
        s.prunedByCache += int(r.others.size());
        riders.emplace(r.representative, std::move(r));
    }

    for (auto& [key, members] : sampled.lists) {
        std::sort(members.begin(), members.end());
        std::vector<Rider> along;
        for (int m : members)
            if (auto r = riders.find(m); r != riders.end()) along.push_back(std::move(r->second));
        if (members.size() >= 2) {
            keep(WorkItem{std::move(members), std::nullopt, std::move(along)});
        } else if (!along.empty()) {
            // A known content that met no new file stands as the cache proved it.
            Rider& r = along.front();
            std::vector<int> all{r.representative};
            all.insert(all.end(), r.others.begin(), r.others.end());
            keep(WorkItem{std::move(all), r.hash, {}});
        }
    }
}

struct Member {
    int index;
    int fd;
    char* buffer;
};

struct BatchOutcome {
    std::vector<int> matches, leftovers;
    bool referenceFailed = false;
    bool cancelled = false; // nothing was proven or ruled out
    ContentHash digest;
};

class Comparer {
public:
    Comparer(const Context& ctx, size_t width) : ctx_(ctx), buffers_(width + 1) { digest_ = EVP_MD_CTX_new(); }
    ~Comparer() {
        EVP_MD_CTX_free(digest_);
        for (auto& b : buffers_)
            if (b.data) ::munmap(b.data, kBlock);
    }
    Comparer(const Comparer&) = delete;
    Comparer& operator=(const Comparer&) = delete;

    BatchOutcome compare(int reference, const std::vector<int>& batch, int64_t size, EngineStats& s,
                         StageErrors& errors, std::unordered_set<int>& failed) {
        BatchOutcome out;
        auto failReference = [&] {
            out.matches.clear();
            out.leftovers = batch;
            out.referenceFailed = true;
            failed.insert(reference);
        };
        int refFd = openNoFollow(ctx_.path(reference));
        if (refFd < 0) {
            ++s.unreadable;
            errors.add(ctx_.path(reference), errno);
            failReference();
            return out;
        }
        std::vector<Member> in;
        for (size_t k = 0; k < batch.size(); ++k) {
            int fd = openNoFollow(ctx_.path(batch[k]));
            if (fd < 0) {
                ++s.unreadable;
                errors.add(ctx_.path(batch[k]), errno);
                failed.insert(batch[k]);
                continue;
            }
            in.push_back(Member{batch[k], fd, buffer(k + 1, size)});
        }
        char* refBuf = buffer(0, size);
        EVP_DigestInit_ex2(digest_, sha256(), nullptr);
        bool referenceOk = true;
        for (int64_t offset = 0; offset < size && !in.empty(); offset += int64_t(kBlock)) {
            if (ctx_.cancelled()) {
                out.cancelled = true;
                break;
            }
            size_t length = size_t(std::min<int64_t>(size - offset, int64_t(kBlock)));
            ssize_t got = readFully(refFd, refBuf, length, offset);
            if (got != ssize_t(length)) {
                countReadFailure(s, errors, ctx_.path(reference), got < 0 ? errno : EIO);
                referenceOk = false;
                break;
            }
            EVP_DigestUpdate(digest_, refBuf, length);
            s.verifyBytesRead += int64_t(length);
            int64_t blockBytes = int64_t(length);
            for (size_t k = 0; k < in.size();) {
                Member& m = in[k];
                ssize_t n = readFully(m.fd, m.buffer, length, offset);
                bool ok = n == ssize_t(length);
                if (!ok) {
                    countReadFailure(s, errors, ctx_.path(m.index), n < 0 ? errno : EIO);
                    failed.insert(m.index);
                } else {
                    s.verifyBytesRead += int64_t(length);
                    blockBytes += int64_t(length);
                }
                if (!ok || std::memcmp(m.buffer, refBuf, length) != 0) {
                    ::close(m.fd);
                    out.leftovers.push_back(m.index);
                    in.erase(in.begin() + long(k));
                } else
                    ++k;
            }
            meter(blockBytes);
        }
        for (auto& m : in) ::close(m.fd);
        ::close(refFd);
        if (out.cancelled) {
            for (auto& m : in) out.leftovers.push_back(m.index);
            return out;
        }
        if (!referenceOk) {
            failReference();
            return out;
        }
        for (auto& m : in) out.matches.push_back(m.index);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(digest_, md, &len);
        out.digest = ContentHash::fromDigest(md);
        std::sort(out.leftovers.begin(), out.leftovers.end());
        return out;
    }

    // Gives back the memory of the buffers beyond the first few that held large blocks, so that
    // a rare large set does not leave its memory with the worker. (Giving back every buffer would
    // make the next file fault its pages in again.)
    void release() {
        for (size_t k = kKeptSlots; k < buffers_.size(); ++k)
            if (buffers_[k].used > kKeptBuffer) {
                ::madvise(buffers_[k].data, kBlock, MADV_DONTNEED);
                buffers_[k].used = 0;
            }
    }

private:
    // Counts bytes compared; reports progress every VerifyMeter::kReportEvery this worker reads.
    void meter(int64_t bytes) {
        ctx_.meter.bytes.fetch_add(bytes, std::memory_order_relaxed);
        sinceReport_ += bytes;
        if (sinceReport_ < VerifyMeter::kReportEvery) return;
        sinceReport_ = 0;
        if (ctx_.meter.report) ctx_.meter.report();
    }

    static constexpr size_t kKeptSlots = 4;
    static constexpr size_t kKeptBuffer = 65536;
    // Mapped, not allocated: only the pages that reads fill take memory, and they can be given back.
    struct Buffer {
        char* data = nullptr;
        size_t used = 0;
    };
    char* buffer(size_t slot, int64_t size) {
        auto& b = buffers_[slot];
        if (!b.data) {
            void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            b.data = static_cast<char*>(p);
        }
        b.used = std::max(b.used, size_t(std::min<int64_t>(size, int64_t(kBlock))));
        return b.data;
    }
    const Context& ctx_;
    std::vector<Buffer> buffers_;
    EVP_MD_CTX* digest_;
    int64_t sinceReport_ = 0;
};

// Proves the identical sets among one candidate set, every member against one reference at a
// time; members that differ are compared again among themselves. A cancellation answers the
// sets proven until then.
std::vector<VerifiedGroup> verifyItem(const Context& ctx, Comparer& comparer, const WorkItem& item, size_t width,
                                      EngineStats& s, StageErrors& errors) {
    const int64_t size = ctx.record(item.members.front()).size;
    std::vector<VerifiedGroup> groups;
    if (item.trusted) {
        groups.push_back(VerifiedGroup{item.members, *item.trusted, size});
        ++s.groupsConfirmed;
        return groups;
    }
    std::unordered_set<int> failed;   // files that could not be read this run
    std::unordered_set<int> grouped;  // representatives that joined a proven set
    std::unordered_set<int> attached; // representatives whose riders joined it too
    std::vector<int> remaining = item.members;
    while (remaining.size() >= 2) {
        int reference = remaining.front();
        std::vector<int> survivors{reference};
        std::vector<int> others(remaining.begin() + 1, remaining.end());
        std::vector<int> leftovers;
        std::optional<ContentHash> digest;
        bool referenceFailed = false;
        size_t pos = 0;
        while (pos < others.size()) {
            size_t end = std::min(others.size(), pos + width);
            std::vector<int> batch(others.begin() + long(pos), others.begin() + long(end));
            auto outcome = comparer.compare(reference, batch, size, s, errors, failed);
            if (outcome.cancelled) return groups;
            pos = end;
            if (outcome.referenceFailed) {
                referenceFailed = true;
                leftovers.insert(leftovers.end(), outcome.leftovers.begin(), outcome.leftovers.end());
                leftovers.insert(leftovers.end(), others.begin() + long(pos), others.end());
                break;
            }
            survivors.insert(survivors.end(), outcome.matches.begin(), outcome.matches.end());
            leftovers.insert(leftovers.end(), outcome.leftovers.begin(), outcome.leftovers.end());
            if (!digest && !outcome.matches.empty()) digest = outcome.digest;
        }
        if (referenceFailed) {
            // What matched an unreadable reference is compared again under the next one.
            leftovers.insert(leftovers.end(), survivors.begin() + 1, survivors.end());
            std::sort(leftovers.begin(), leftovers.end());
        } else if (survivors.size() >= 2 && digest) {
            if (ctx.cache)
                for (int m : survivors)
                    if (ctx.cacheServes(m)) ctx.cache->store(*digest, ctx.key(m));
            VerifiedGroup group{survivors, *digest, size};
            for (const auto& r : item.riders) {
                if (std::find(survivors.begin(), survivors.end(), r.representative) == survivors.end()) continue;
                grouped.insert(r.representative);
                if (r.hash != *digest) continue; // it no longer holds what the cache knew
                group.members.insert(group.members.end(), r.others.begin(), r.others.end());
                attached.insert(r.representative);
            }
            groups.push_back(std::move(group));
            ++s.groupsConfirmed;
        }
        remaining = std::move(leftovers);
    }
    // Known contents that met no new copy stand as the cache proved them; a representative that
    // failed, or was proven to hold other content, is left out.
    for (const auto& r : item.riders) {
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

} // namespace

std::optional<ContentHash> DuplicateEngine::prehash(int fd, int64_t size, int64_t* bytesRead) {
    char buf[2 * kSample + 8];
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
    for (int i = 0; i < 8; ++i) buf[used++] = char(uint64_t(size) >> (8 * i));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(buf, used, md, &len, sha256(), nullptr);
    return ContentHash::fromDigest(md);
}

int64_t DuplicateEngine::reclaimableEstimate(const VerifiedGroup& group, const std::vector<FileRecord>& records) {
    int64_t sum = 0, largest = 0;
    for (int i : group.members) {
        const auto& r = records[size_t(i)];
        int64_t v = r.linkCount == 1 ? r.privateSize : 0;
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

    // 1. Size groups: the indices sorted by size, then runs of one size (in record order).
    std::vector<std::pair<int64_t, int>> bySize;
    bySize.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) bySize.emplace_back(records[i].size, int(i));
    std::sort(bySize.begin(), bySize.end());
    std::vector<std::vector<int>> candidates;
    for (size_t a = 0; a < bySize.size();) {
        size_t b = a + 1;
        while (b < bySize.size() && bySize[b].first == bySize[a].first) ++b;
        if (b - a >= 2) {
            // A file that gained a name while the folders were listed can be listed twice: it
            // is still one file.
            std::vector<int> list;
            std::unordered_set<FileIdentity> seen;
            list.reserve(b - a);
            for (size_t k = a; k < b; ++k)
                if (seen.insert(records[size_t(bySize[k].second)].identity()).second) list.push_back(bySize[k].second);
            if (list.size() >= 2) {
                stats.candidatesAfterSize += int(list.size());
                stats.candidateBytesAfterSize += bySize[a].first * int64_t(list.size());
                candidates.push_back(std::move(list));
            }
        }
        a = b;
    }
    bySize = {};
    stats.sizeBuckets = int(candidates.size());
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.size() != b.size() ? a.size() > b.size() : a.front() > b.front();
    });
    stats.phase = EnginePhase::bucketing;
    if (progress) progress(stats);
    if (candidates.empty()) return result;

    VerifyMeter meter;
    const Context ctx{inventory, cache, token, meter};

    // 2. Sampling both ends.
    Shared pre;
    pre.stats = stats;
    pre.stats.phase = EnginePhase::prehashing;
    {
        std::vector<WorkItem> groups;
        groups.reserve(candidates.size());
        for (auto& c : candidates) groups.push_back(WorkItem{std::move(c), std::nullopt, {}});
        LockedQueue queue(std::move(groups));
        runWorkers(workerCount(2, 2, 6), [&] {
            while (const WorkItem* group = queue.next()) {
                if (ctx.cancelled()) break;
                EngineStats local;
                StageErrors errors;
                std::vector<WorkItem> kept;
                prehashGroup(ctx, group->members, local, errors, kept);
                EngineStats snapshot;
                {
                    std::lock_guard guard(pre.lock);
                    for (auto& k : kept) pre.pending.push_back(std::move(k));
                    pre.stats.add(local);
                    if (!errors.empty()) pre.errors.merge(errors);
                    snapshot = pre.stats;
                }
                if (progress) progress(snapshot);
            }
        });
    }
    stats.candidatesAfterPrehash = pre.stats.candidatesAfterPrehash;
    stats.candidateBytesAfterPrehash = pre.stats.candidateBytesAfterPrehash;
    stats.prehashBytesRead = pre.stats.prehashBytesRead;
    stats.prunedByCache = pre.stats.prunedByCache;
    stats.datalessAtRead = pre.stats.datalessAtRead;
    stats.unreadable = pre.stats.unreadable;
    stats.phase = EnginePhase::verifying;
    result.samplingErrors = std::move(pre.errors);
    result.samplingErrors.stage = "sampling";
    result.comparisonErrors.stage = "comparison";
    if (progress) progress(stats);
    if (ctx.cancelled()) return result;

    // 3. Byte for byte.
    const size_t width = size_t(batchWidth(inventory.path(records.front())));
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
    LockedQueue queue(std::move(pre.pending));
    runWorkers(workerCount(2, 1, 3), [&] {
        Comparer comparer(ctx, width);
        while (const WorkItem* item = queue.next()) {
            if (ctx.cancelled()) break;
            EngineStats local;
            StageErrors errors;
            auto groups = verifyItem(ctx, comparer, *item, width, local, errors);
            comparer.release();
            {
                std::lock_guard guard(ver.lock);
                ver.stats.add(local);
                if (!errors.empty()) ver.errors.merge(errors);
                for (auto& g : groups) {
                    ver.stats.reclaimableBytes += reclaimableEstimate(g, records);
                    ver.verified.push_back(g);
                }
            }
            if (onConfirmed)
                for (auto& g : groups) onConfirmed(g);
            if (progress) progress(snapshot());
        }
    });
    result.stats = ver.stats;
    result.comparisonErrors.merge(ver.errors);
    result.verified = std::move(ver.verified);
    if (cache) cache->save();
    return result;
}

} // namespace velmora
