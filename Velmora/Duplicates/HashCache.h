#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "Velmora/Duplicates/ContentHash.h"
#include "platform/LargeMemory.h"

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
        static uint64_t mix(uint64_t x) noexcept {
            x ^= x >> 30;
            x *= 0xBF58476D1CE4E5B9ull;
            x ^= x >> 27;
            x *= 0x94D049BB133111EBull;
            return x ^ (x >> 31);
        }
        size_t operator()(const Key& k) const noexcept {
            uint64_t h = mix(k.fileID);
            h = mix(h ^ uint64_t(k.mtimeNsec));
            h = mix(h ^ uint64_t(k.ctimeNsec));
            return size_t(mix(h ^ uint64_t(k.size)));
        }
    };
    // What is known of one file: the digest of its whole content once a comparison read it all,
    // the digest of its sampled ends once it was sampled, and the run that last confirmed them.
    struct Row {
        Key key;
        ContentHash content;
        ContentHash sample;
        uint32_t seen = 0; // run number; higher is more recent
        bool hasContent = false;
        bool hasSample = false;
    };
    // The rows of a cache: one flat array and an open-addressing index into it, about 90 bytes a
    // row (a node map takes half as much again, in one allocation per row).
    class Table {
    public:
        void reserve(size_t rows);
        size_t size() const { return rows_.size(); }
        Row* find(const Key& key);
        // The rows of many keys (index + 1; 0 when unknown). Each key's memory is fetched ahead, so
        // the look-ups' reads overlap.
        void find(std::span<const Key> keys, uint32_t* rows);
        // The row of the key, added empty when there is none.
        Row& insert(const Key& key);
        // Adds a row without looking for its key; index() must follow before any look-up.
        void append(const Row& row) { rows_.push_back(row); }
        // Builds the index of appended rows in one pass; false when two rows have one key.
        bool index();
        // resize() leaves rows unwritten, for a reader that fills them itself.
        using Rows = LargeVector<Row, Unfilled>;
        Rows& rows() { return rows_; }
        const Rows& rows() const { return rows_; }

    private:
        // The slot of the key's row (row + 1), or 0, probing from slot `from` on.
        uint32_t probe(const Key& key, size_t from) const;
        void rehash(size_t slots);
        Rows rows_;
        LargeVector<uint32_t> slots_; // a row's index + 1; 0 is free
    };
    // A digest found in this run for a file the caller knows by number (the engine's record
    // index), in 20 bytes.
    struct Found {
        uint32_t item = 0;
        uint32_t words[4] = {};
        Found() = default;
        Found(uint32_t i, const ContentHash& h)
            : item(i), words{uint32_t(h.low), uint32_t(h.low >> 32), uint32_t(h.high), uint32_t(h.high >> 32)} {}
        ContentHash digest() const {
            return {words[0] | uint64_t(words[1]) << 32, words[2] | uint64_t(words[3]) << 32};
        }
    };
    // The key of a file the caller knows by number.
    using KeyOf = std::function<Key(uint32_t)>;
    static constexpr size_t kMaxSavedEntries = 400000;
    static constexpr size_t kMaxSavedSamples = 2000000;

    // `device` is the volume's device number: only files of that device belong in this cache.
    // Loads the volume's file.
    explicit HashCache(std::string volumeUUID, std::optional<uint64_t> device = std::nullopt);
    ~HashCache();

    // The content digest known for the key. Look-ups count as a confirmation of the entry.
    std::optional<ContentHash> lookup(const Key& key) const;
    // Both digests known for the key (either may be missing), in one look-up.
    struct Digests {
        std::optional<ContentHash> content, sample;
    };
    Digests digests(const Key& key) const;
    // Look-ups of one thread under one hold of the shared lock, from its making to its end, in
    // place of a hold per look-up: for a stretch of look-ups among which no store is made.
    class Reader {
    public:
        explicit Reader(const HashCache& cache);
        // The rows of many keys, each confirmed: a row number for at(), 0 for an unknown key.
        void find(std::span<const Key> keys, uint32_t* rows) const;
        Digests at(uint32_t row) const;
        // The content digest of a row from find(); null when the row has none.
        const ContentHash* content(uint32_t row) const {
            const Row& r = cache_.table_.rows()[row - 1];
            return r.hasContent ? &r.content : nullptr;
        }
        // The digest of a row's sampled ends; null when the row has none.
        const ContentHash* sample(uint32_t row) const {
            const Row& r = cache_.table_.rows()[row - 1];
            return r.hasSample ? &r.sample : nullptr;
        }

    private:
        const HashCache& cache_;
        std::shared_lock<std::shared_mutex> hold_;
    };
    void store(const ContentHash& hash, const Key& key);
    // Remembers the digest of a file's sampled ends; storing what is already known changes nothing.
    void storeSample(const ContentHash& sample, const Key& key);
    // Digests found for files known by number, kept until the save asks for their keys: appended
    // to an unlinked temporary file (in memory only when none can be made), so they take no room
    // in the process. Any thread may note while others look up.
    void reserveFound(size_t samples, size_t contents);
    void noteSamples(std::span<const Found> found);
    void noteContents(std::span<const Found> found);
    // Writes the file when something was stored since the last save, streaming it; failures are
    // silent. When more entries are known than a file keeps, the least recently confirmed go.
    // Digests noted by number are written with the keys `keyOf` gives; of those, only the files the
    // cache knew stay in memory: the others are read back from the file when next asked for.
    void save(const KeyOf& keyOf = {});

    // Whether files of this device may be looked up and stored here.
    bool serves(uint64_t device) const { return !device_ || *device_ == device; }
    const std::string& filePath() const { return filePath_; }
    const std::string& volume() const { return volumeUUID_; }
    // Entries with a content digest.
    size_t count() const;
    // Entries with a sample digest only.
    size_t sampleCount() const;
    bool isDirty() const;

    // Limits of what save() writes: entries with a content digest, and entries with a sample
    // digest only. Tests lower them.
    size_t maxSavedEntries = kMaxSavedEntries;
    size_t maxSavedSamples = kMaxSavedSamples;

    class NoteLog;
    struct Pending;

private:
    void load() const;
    // Reads the file again when the rows in memory lack what the last save wrote; the caller
    // holds the lock exclusively.
    void settle() const;
    // The look-up itself; the caller holds the lock.
    Digests confirm(const Key& key) const;
    static Digests digestsOf(const Row& row);
    // Folds the noted digests into the rows of files the cache knows; tells which notes are left.
    Pending foldFound(const KeyOf& keyOf);
    bool writeTo(int fd, const KeyOf& keyOf, const Pending& pending) const;
    void dropNotes();

    // Look-ups share the lock; stores, saves and reloads take it alone.
    mutable std::shared_mutex lock_;
    mutable Table table_;
    // Digests noted by number, under their own lock.
    std::mutex notesLock_;
    std::unique_ptr<NoteLog> sampleNotes_, contentNotes_;
    mutable std::atomic<bool> reloadPending_ = false;
    mutable uint32_t run_ = 1; // this run's number: one above the newest in the file
    bool dirty_ = false;
    std::string filePath_;
    std::string volumeUUID_;
    std::optional<uint64_t> device_;
};

} // namespace velmora
