#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Velmora/Duplicates/ContentHash.h"
#include "Velmora/Duplicates/FileInventory.h"
#include "Velmora/Duplicates/HashCache.h"
#include "platform/Cancellation.h"
#include "platform/Walk.h"

namespace velmora {

enum class EnginePhase { bucketing = 0, prehashing = 1, verifying = 2, finished = 3 };

struct EngineStats {
    EnginePhase phase = EnginePhase::bucketing;
    int sizeBuckets = 0;
    int candidatesAfterSize = 0;
    int64_t candidateBytesAfterSize = 0;
    int candidatesAfterPrehash = 0;
    int64_t candidateBytesAfterPrehash = 0;
    int64_t bytesToCompare = 0; // of the files handed to the comparison, read or proven by the cache
    int64_t prehashBytesRead = 0;
    int64_t verifyBytesRead = 0;
    int prunedByCache = 0;
    int datalessAtRead = 0;
    int unreadable = 0;
    int groupsConfirmed = 0;
    int64_t reclaimableBytes = 0;

    // Sums the counters from candidatesAfterPrehash through reclaimableBytes.
    void add(const EngineStats& other);
};

// One proven set of identical files: indices into the inventory's records.
struct VerifiedGroup {
    std::vector<int> members;
    ContentHash hash; // SHA-256 of the whole content
    int64_t size = 0;
};

struct DuplicateEngine {
    DuplicateEngine() = delete;

    struct Result {
        std::vector<VerifiedGroup> verified;
        EngineStats stats;
        // Files that could not be opened or read, per stage ("sampling", "comparison").
        StageErrors samplingErrors;
        StageErrors comparisonErrors;
    };

    using Progress = std::function<void(const EngineStats&)>;
    using OnConfirmed = std::function<void(const VerifiedGroup&)>;

    // Proves which files of the inventory are identical: groups by size, splits by a digest of both
    // ends, then compares byte for byte. Files unchanged since an earlier run are taken from the
    // cache (only files of the cache's own volume) and are not read again. Blocks until done or
    // `token` is cancelled (checked between files and after every MiB compared); the callbacks run on
    // worker threads, never under the engine's locks. While comparing, progress comes at least every
    // 64 MiB a worker reads.
    static Result run(const Inventory& inventory, HashCache* cache, const Progress& progress = {},
                      const OnConfirmed& onConfirmed = {}, const CancellationToken& token = {});

    // The sampling digest: a fast non-cryptographic 128-bit key over the first and last 4 KiB (the
    // whole file up to 8 KiB), followed by the size as 8 little-endian bytes. It only sorts files
    // into groups to compare. Answers nothing when a read fails (errno set).
    static std::optional<ContentHash> prehash(int fd, int64_t size, int64_t* bytesRead);

    // What removing every copy but the largest would free.
    static int64_t reclaimableEstimate(const VerifiedGroup& group, const FileRecords& records);

    // How many members one reference is compared with at once: 16 on a local file system, else 1.
    static int batchWidth(const std::string& path);
};
} // namespace velmora
