#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Clock.h"
#include "platform/Json.h"
#include "platform/Uuid.h"

namespace velmora {

// One copy held in the duplicates vault; an element of "duplicates-vault.json".
struct VaultEntry {
    Uuid id = Uuid::create();
    std::string originalPath;
    std::string vaultPath;
    std::string keeperPath;
    int64_t size = 0;
    int64_t reclaimable = 0;
    std::string contentHashHex;
    Uuid groupID;
    Uuid batchID;
    Date movedAt;
    uint64_t fileID = 0;
    int64_t mtimeNsec = 0;
    std::optional<std::string> volumeUUID;
    // The kept copy's size and modification time at the move (absent in older ledgers).
    std::optional<int64_t> keeperSize;
    std::optional<int64_t> keeperMtimeNsec;

    // A similar photo: held beside a kept photo that shares the picture but not the bytes (its
    // set has no content hash).
    bool isSimilarPhoto() const;

    bool operator==(const VaultEntry&) const = default;
    json::Json toJson() const;
    static VaultEntry fromJson(const json::Json& object); // throws json::DecodeError
};

// The outcome of checking a held copy against the copy that was kept.
struct VaultVerification {
    struct Unreadable {
        std::string reason;
        bool operator==(const Unreadable&) const = default;
    };
    enum class Kind { keeperIntact, keeperMissing, keeperChanged, vaultedFileMissing };
    using Result = std::variant<Unreadable, Kind>;

    Uuid id = Uuid::create();
    VaultEntry entry;
    Result result;

    // Compares the held copy with the kept copy as they are now. Never throws. A similar photo is
    // never byte-identical to its keeper: it is intact when the held photo keeps its size and the
    // kept photo is still the file it was at the move (same size and modification time).
    static Result check(const VaultEntry& entry);
    // The sentence shown beside the entry.
    static std::string message(const Result& result, const std::string& keeperPath);
    std::string message() const { return message(result, entry.keeperPath); }
};

struct VaultMoveResult {
    std::vector<VaultEntry> moved;
    std::vector<std::pair<std::string, std::string>> failed; // (path, reason)
    std::optional<std::string> abortedBecause;
    int64_t bytesHeld = 0;
};

struct VaultRestoreResult {
    std::vector<VaultEntry> restored;
    std::vector<std::pair<VaultEntry, std::string>> renamed; // (entry, where it landed)
    std::vector<std::pair<VaultEntry, std::string>> failed;  // (entry, reason)
};

// Byte-for-byte comparison of two files over `size` bytes: identical, different, or unreadable.
struct ContentComparison {
    enum Kind { identical, different, unreadable };
    Kind kind = identical;
    std::string reason; // unreadable only
};
ContentComparison compareContents(const std::string& first, const std::string& second, int64_t size);

// The path with a leading home folder shown as "~".
std::string shortenedPath(const std::string& path);

} // namespace velmora
