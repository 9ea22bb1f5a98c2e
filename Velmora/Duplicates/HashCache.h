#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Velmora/Duplicates/ContentHash.h"

namespace velmora {

// The Caches sub-folder of the duplicate engines ($XDG_CACHE_HOME/Velmora/Duplicates), created
// when possible; the path is answered either way.
std::string duplicatesCacheDirectory();

// The UUID of the file system holding `path`, or nothing when it cannot be read or the file
// system has none.
std::optional<std::string> volumeUUID(const std::string& path);

// Content hashes of files of one volume, known from earlier scans, kept in
// "hashes-<volume UUID>.json" under duplicatesCacheDirectory(). Shared with worker threads.
class HashCache {
public:
    // What must be unchanged for a stored hash to stand. The change time cannot be set by users,
    // so content rewritten under a restored modification time still misses. Entries of files
    // written before the change and birth times were kept have both at 0, which no file has: they
    // are read again.
    struct Key {
        uint64_t fileID = 0;
        int64_t mtimeNsec = 0;
        int64_t size = 0;
        int64_t ctimeNsec = 0;
        int64_t btimeNsec = 0; // 0 when the file system has no birth time
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept {
            size_t h = std::hash<uint64_t>()(k.fileID);
            h = h * 1000003u ^ std::hash<int64_t>()(k.mtimeNsec);
            h = h * 1000003u ^ std::hash<int64_t>()(k.ctimeNsec);
            return h * 1000003u ^ std::hash<int64_t>()(k.size);
        }
    };
    using Map = std::unordered_map<Key, ContentHash, KeyHash>;
    static constexpr size_t kMaxSavedEntries = 400000;

    // `device` is the volume's device number: only files of that device belong in this cache.
    // Loads the volume's file.
    explicit HashCache(std::string volumeUUID, std::optional<uint64_t> device = std::nullopt);

    std::optional<ContentHash> lookup(const Key& key) const;
    void store(const ContentHash& hash, const Key& key);
    // Writes the file when something was stored since the last save; failures are silent.
    void save();

    // Whether files of this device may be looked up and stored here.
    bool serves(uint64_t device) const { return !device_ || *device_ == device; }
    const std::string& filePath() const { return filePath_; }
    const std::string& volume() const { return volumeUUID_; }
    size_t count() const;
    bool isDirty() const;

    // Limit of entries written by save(); tests lower it.
    size_t maxSavedEntries = kMaxSavedEntries;

private:
    void load();

    mutable std::mutex lock_;
    Map map_;
    bool dirty_ = false;
    std::string filePath_;
    std::string volumeUUID_;
    std::optional<uint64_t> device_;
};

} // namespace velmora
