#include "Velmora/Duplicates/DuplicateEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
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

namespace DuplicateEngine {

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

void countReadFailure(EngineStats& s, int error) {
    if (error == EDEADLK) ++s.datalessAtRead;
    else ++s.unreadable;
}

int openNoFollow(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

// A candidate set for the verify stage. `trusted` sets were proven by the cache and are not read;
// `riders` are cache hits of one content that follow their representative's fate.
struct WorkItem {
    std::vector<int> members;
    std::optional<ContentHash> trusted;
    std::vector<std::pair<int, std::vector<int>>> riders; // representative -> the other hits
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
    std::vector<VerifiedGroup> verified;
    std::vector<WorkItem> pending;
};

template <class Body>
void runWorkers(int count, Body body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body);
    for (auto& t : threads) t.join();
}

struct Context {
    const Inventory& inventory;
    HashCache* cache;
    const Progress& progress;
    const OnConfirmed& onConfirmed;
    const CancelQuery& isCancelled;
    std::vector<std::optional<ContentHash>> cached; // per record, filled in the prehash stage

    bool cancelled() const { return isCancelled && isCancelled(); }
    const FileRecord& record(int i) const { return inventory.records[size_t(i)]; }
    std::string path(int i) const { return inventory.path(record(i)); }
    HashCache::Key key(int i) const {
        const auto& r = record(i);
        return {r.fileID, r.mtimeNsec, r.size};
    }
    bool cacheServes(int i) const { return cache && cache->serves(record(i).device); }
};

// Keys files under their digest, keeping first-seen order.
struct Buckets {
    std::unordered_map<ContentHash, size_t> index;
    std::vector<std::vector<int>> lists;
    void add(const ContentHash& key, int member) {
        auto [it, fresh] = index.try_emplace(key, lists.size());
        if (fresh) lists.emplace_back();
        lists[it->second].push_back(member);
    }
};

void prehashGroup(Context& ctx, const std::vector<int>& group, EngineStats& s, std::vector<WorkItem>& out) {
    const int64_t size = ctx.record(group.front()).size;
    auto keep = [&](WorkItem item) {
        size_t count = item.members.size();
        for (auto& r : item.riders) count += r.second.size();
        s.candidatesAfterPrehash += int(count);
        s.candidateBytesAfterPrehash += size * int64_t(count);
        out.push_back(std::move(item));
    };

    // Cache hits, by content.
    Buckets hits;
    std::vector<int> toRead;
    for (int i : group) {
        if (ctx.cacheServes(i)) {
            if (auto h = ctx.cache->lookup(ctx.key(i))) {
                ctx.cached[size_t(i)] = h;
                hits.add(*h, i);
                continue;
            }
        }
        toRead.push_back(i);
    }
    // With nothing new, the hits alone decide. Otherwise one file of each known content is read so
    // that a new copy can meet it; the other hits ride along without being read.
    std::unordered_map<int, std::vector<int>> ridersOf;
    if (toRead.empty()) {
        for (auto& members : hits.lists) {
            s.prunedByCache += int(members.size());
            if (members.size() >= 2) keep(WorkItem{members, ctx.cached[size_t(members[0])], {}});
        }
        return;
    }
    for (auto& members : hits.lists) {
        toRead.push_back(members[0]);
        if (members.size() > 1) {
            ridersOf[members[0]].assign(members.begin() + 1, members.end());
            s.prunedByCache += int(members.size() - 1);
        }
    }
    std::sort(toRead.begin(), toRead.end());

    Buckets sampled;
    for (int i : toRead) {
        int fd = openNoFollow(ctx.path(i));
        std::optional<ContentHash> h;
        int64_t read = 0;
        if (fd < 0) ++s.unreadable;
        else {
            h = prehash(fd, size, &read);
            if (!h) countReadFailure(s, errno);
            ::close(fd);
        }
        s.prehashBytesRead += read;
        if (h) sampled.add(*h, i);
        else if (auto r = ridersOf.find(i); r != ridersOf.end() && r->second.size() >= 2)
            keep(WorkItem{r->second, ctx.cached[size_t(i)], {}}); // the others still stand proven
    }
    for (auto& members : sampled.lists) {
        if (members.size() >= 2) {
            WorkItem item{members, std::nullopt, {}};
            for (int m : members)
                if (auto r = ridersOf.find(m); r != ridersOf.end()) item.riders.emplace_back(m, r->second);
            keep(std::move(item));
        } else if (auto r = ridersOf.find(members[0]); r != ridersOf.end()) {
            std::vector<int> all{members[0]};
            all.insert(all.end(), r->second.begin(), r->second.end());
            keep(WorkItem{all, ctx.cached[size_t(members[0])], {}});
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
    ContentHash digest;
};

class Comparer {
public:
    Comparer(Context& ctx, size_t width) : ctx_(ctx), buffers_(width + 1, std::vector<char>()) {
        digest_ = EVP_MD_CTX_new();
    }
    ~Comparer() { EVP_MD_CTX_free(digest_); }

    BatchOutcome compare(int reference, const std::vector<int>& batch, int64_t size, EngineStats& s,
                         std::unordered_set<int>& failed) {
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
            failReference();
            return out;
        }
        std::vector<Member> in;
        for (size_t k = 0; k < batch.size(); ++k) {
            int fd = openNoFollow(ctx_.path(batch[k]));
            if (fd < 0) {
                ++s.unreadable;
                failed.insert(batch[k]);
                continue;
            }
            in.push_back(Member{batch[k], fd, buffer(k + 1, size)});
        }
        char* refBuf = buffer(0, size);
        EVP_DigestInit_ex2(digest_, sha256(), nullptr);
        bool referenceOk = true;
        for (int64_t offset = 0; offset < size && !in.empty(); offset += int64_t(kBlock)) {
            size_t length = size_t(std::min<int64_t>(size - offset, int64_t(kBlock)));
            ssize_t got = readFully(refFd, refBuf, length, offset);
            if (got != ssize_t(length)) {
                countReadFailure(s, got < 0 ? errno : EIO);
                referenceOk = false;
                break;
            }
            EVP_DigestUpdate(digest_, refBuf, length);
            s.verifyBytesRead += int64_t(length);
            for (size_t k = 0; k < in.size();) {
                Member& m = in[k];
                ssize_t n = readFully(m.fd, m.buffer, length, offset);
                bool ok = n == ssize_t(length);
                if (!ok) {
                    countReadFailure(s, n < 0 ? errno : EIO);
                    failed.insert(m.index);
                } else s.verifyBytesRead += int64_t(length);
                if (!ok || std::memcmp(m.buffer, refBuf, length) != 0) {
                    ::close(m.fd);
                    out.leftovers.push_back(m.index);
                    in.erase(in.begin() + long(k));
                } else ++k;
            }
        }
        for (auto& m : in) ::close(m.fd);
        ::close(refFd);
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

private:
    char* buffer(size_t slot, int64_t size) {
        auto& b = buffers_[slot];
        size_t want = size_t(std::min<int64_t>(std::max<int64_t>(size, 1), int64_t(kBlock)));
        if (b.size() < want) b.resize(want);
        return b.data();
    }
    Context& ctx_;
    std::vector<std::vector<char>> buffers_;
    EVP_MD_CTX* digest_;
};

// Proves the identical sets among one candidate set, every member against one reference at a
// time; members that differ are compared again among themselves.
std::vector<VerifiedGroup> verifyItem(Context& ctx, Comparer& comparer, const WorkItem& item, size_t width,
                                      EngineStats& s) {
    const int64_t size = ctx.record(item.members.front()).size;
    std::vector<VerifiedGroup> groups;
    if (item.trusted) {
        groups.push_back(VerifiedGroup{item.members, *item.trusted, size});
        ++s.groupsConfirmed;
        return groups;
    }
    std::unordered_set<int> failed;
    std::unordered_set<int> attached;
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
            auto outcome = comparer.compare(reference, batch, size, s, failed);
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
            for (auto& [rep, riders] : item.riders)
                if (std::find(survivors.begin(), survivors.end(), rep) != survivors.end() &&
                    ctx.cached[size_t(rep)] == digest) {
                    group.members.insert(group.members.end(), riders.begin(), riders.end());
                    attached.insert(rep);
                }
            groups.push_back(std::move(group));
            ++s.groupsConfirmed;
        }
        remaining = std::move(leftovers);
    }
    // Known contents that met no new copy stand as the cache proved them.
    for (auto& [rep, riders] : item.riders) {
        if (attached.count(rep)) continue;
        std::vector<int> members;
        if (!failed.count(rep)) members.push_back(rep);
        members.insert(members.end(), riders.begin(), riders.end());
        if (members.size() >= 2) {
            groups.push_back(VerifiedGroup{members, *ctx.cached[size_t(rep)], size});
            ++s.groupsConfirmed;
        }
    }
    return groups;
}

} // namespace

std::optional<ContentHash> prehash(int fd, int64_t size, int64_t* bytesRead) {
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

int64_t reclaimableEstimate(const VerifiedGroup& group, const std::vector<FileRecord>& records) {
    int64_t sum = 0, largest = 0;
    for (int i : group.members) {
        const auto& r = records[size_t(i)];
        int64_t v = r.linkCount == 1 ? r.privateSize : 0;
        sum += v;
        largest = std::max(largest, v);
    }
    return sum - largest;
}

int batchWidth(const std::string& path) {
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
    default:
        return 16;
    }
}

Result run(const Inventory& inventory, HashCache* cache, const Progress& progress, const OnConfirmed& onConfirmed,
           const CancelQuery& isCancelled) {
    Result result;
    EngineStats& stats = result.stats;
    const auto& records = inventory.records;

    // 1. Size groups.
    std::unordered_map<int64_t, std::vector<int>> bySize;
    for (size_t i = 0; i < records.size(); ++i) bySize[records[i].size].push_back(int(i));
    std::vector<std::vector<int>> candidates;
    for (auto& [size, list] : bySize)
        if (list.size() >= 2) {
            stats.candidatesAfterSize += int(list.size());
            stats.candidateBytesAfterSize += size * int64_t(list.size());
            candidates.push_back(std::move(list));
        }
    bySize.clear();
    stats.sizeBuckets = int(candidates.size());
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.size() != b.size() ? a.size() > b.size() : a.front() > b.front();
    });
    stats.phase = EnginePhase::bucketing;
    if (progress) progress(stats);
    if (candidates.empty()) return result;

    Context ctx{inventory, cache, progress, onConfirmed, isCancelled, {}};
    ctx.cached.resize(records.size());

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
                std::vector<WorkItem> kept;
                prehashGroup(ctx, group->members, local, kept);
                EngineStats snapshot;
                {
                    std::lock_guard guard(pre.lock);
                    for (auto& k : kept) pre.pending.push_back(std::move(k));
                    pre.stats.add(local);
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
    if (progress) progress(stats);
    if (ctx.cancelled()) return result;

    // 3. Byte for byte.
    const size_t width = size_t(batchWidth(inventory.path(records.front())));
    Shared ver;
    ver.stats = stats;
    LockedQueue queue(std::move(pre.pending));
    runWorkers(workerCount(2, 1, 3), [&] {
        Comparer comparer(ctx, width);
        while (const WorkItem* item = queue.next()) {
            if (ctx.cancelled()) break;
            EngineStats local;
            auto groups = verifyItem(ctx, comparer, *item, width, local);
            EngineStats snapshot;
            {
                std::lock_guard guard(ver.lock);
                ver.stats.add(local);
                for (auto& g : groups) {
                    ver.stats.reclaimableBytes += reclaimableEstimate(g, records);
                    ver.verified.push_back(g);
                }
                snapshot = ver.stats;
            }
            if (onConfirmed)
                for (auto& g : groups) onConfirmed(g);
            if (progress) progress(snapshot);
        }
    });
    result.stats = ver.stats;
    result.verified = std::move(ver.verified);
    if (cache) cache->save();
    return result;
}

} // namespace DuplicateEngine
} // namespace velmora
