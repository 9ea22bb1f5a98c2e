/*
 * Builds an inventory of the regular files under a set of roots with a parallel walk. The walk
 * makes one ListingVisitor per worker from a factory, and each visitor owns one Batch. For each
 * folder a visitor filters the entries, buffers the kept files in its Batch, and merges the
 * folders it found into Shared under the walk's lock, giving each a number in a table where every
 * folder points to its parent. Batches are handed to Shared under a separate files lock; there, a
 * hard-linked file reached a second time becomes an alias instead of a record. After the walk,
 * collect flushes the remaining batches, moves the folder names into the name arena and sorts the
 * aliases for otherNames.
 */
#include "Velmora/Duplicates/FileInventory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <linux/stat.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "platform/Places.h"
#include "platform/Walk.h"

namespace velmora {

// Computes floor(log2 size) from the count of leading zero bits: for 1000 the top set bit is bit
// 9, so the band is 9. Sizes below 1 return 0 before the builtin is called, because the builtin is
// undefined for 0. The cap of 31 keeps the result inside the 32-entry histograms.
int sizeBand(int64_t size) {
    if (size < 1) return 0;
    int band = 63 - __builtin_clzll(uint64_t(size));
    return std::min(band, 31);
}

namespace {

// The (device, flags) pairs of the records, named by a 16-bit number for the life of the process:
// a process meets few volumes, and most files have no flags. Entries are never changed once
// published, so readers take no lock.
class RecordKinds {
public:
    // One slot for every 16-bit kind. Slot 0 is kept for (0, 0), so at most 65535 other pairs can
    // be named.
    static constexpr size_t kMax = 65536;
    uint64_t device(uint16_t kind) const { return devices_[kind].load(std::memory_order_acquire); }
    uint32_t flags(uint16_t kind) const { return flags_[kind].load(std::memory_order_acquire); }
    // Gets the pair's kind in one of three ways: (0, 0) is always kind 0 and needs no lock, the
    // thread's last pair is reused from its cache, and any other pair is looked up or added under
    // the lock. Returns nothing once every slot is taken.
    std::optional<uint16_t> kind(uint64_t device, uint32_t flags) {
        if (device == 0 && flags == 0) return 0;
        // Most files of a walk share the pair of the file before them.
        thread_local struct {
            uint64_t device;
            uint32_t flags;
            // A cached kind of 0 means the cache is empty, since (0, 0) returns before the cache
            // is read or written.
            uint16_t kind = 0;
        } last;
        if (last.kind && last.device == device && last.flags == flags) return last.kind;
        std::lock_guard guard(lock_);
        // Inserts a placeholder 0 that is replaced below when the pair is new.
        auto [it, fresh] = index_.try_emplace({device, flags}, uint16_t(0));
        if (!fresh) {
            last = {device, flags, it->second};
            return it->second;
        }
        // count_ starts at 1, so reaching kMax means slots 1 to 65535 are all in use. The
        // placeholder is erased so the map never maps a pair to 0.
        if (count_ == kMax) {
            index_.erase(it);
            return std::nullopt;
        }
        // Both values are stored with release before the kind is returned. Any thread that later
        // reads the kind from a record therefore sees them through the acquire loads.
        devices_[count_].store(device, std::memory_order_release);
        flags_[count_].store(flags, std::memory_order_release);
        it->second = uint16_t(count_++);
        last = {device, flags, it->second};
        return it->second;
    }

private:
    std::array<std::atomic<uint64_t>, kMax> devices_{};
    std::array<std::atomic<uint32_t>, kMax> flags_{};
    std::mutex lock_;
    std::map<std::pair<uint64_t, uint32_t>, uint16_t> index_;
    // Starts at 1 so that slot 0 keeps the zero-initialised pair (0, 0).
    size_t count_ = 1;
};

RecordKinds& recordKinds() {
    static RecordKinds kinds;
    return kinds;
}

// Private sizes that are not a whole number of 512-byte blocks below 1 TiB (a test's own numbers,
// files of a terabyte and more), each kept once per record that holds it.
class WideSizes {
public:
    // The top bit of a record's blocks_ marks an index into this table; the other 31 bits hold the
    // index.
    static constexpr uint32_t kTag = 0x80000000u;
    uint32_t add(int64_t bytes) {
        std::lock_guard guard(lock_);
        // Once the table is full, the record gets the index of the last stored size, and at()
        // reads that size back for it.
        if (sizes_.size() >= kTag) return kTag | (kTag - 1); // full: the last one stands for all
        sizes_.push_back(bytes);
        return kTag | uint32_t(sizes_.size() - 1);
    }
    int64_t at(uint32_t index) const {
        std::lock_guard guard(lock_);
        // The index is clamped to the last entry. Indices only come from add(), so the table is
        // not empty here.
        return sizes_[std::min<size_t>(index, sizes_.size() - 1)];
    }

private:
    mutable std::mutex lock_;
    ChunkedArray<int64_t> sizes_;
};

WideSizes& wideSizes() {
    static WideSizes sizes;
    return sizes;
}

} // namespace

// The fields total 5×8 + 4 + 4 + 2 + 2 + 4 = 56 bytes. Adding or widening a field trips this
// check.
static_assert(sizeof(FileRecord) == 56, "a listed file takes 56 bytes");

uint64_t FileRecord::device() const { return recordKinds().device(kind_); }

uint32_t FileRecord::flags() const { return recordKinds().flags(kind_); }

// On failure kind_ is left as it was, so the record keeps its previous pair.
bool FileRecord::setDeviceAndFlags(uint64_t device, uint32_t flags) {
    auto kind = recordKinds().kind(device, flags);
    if (!kind) return false;
    kind_ = *kind;
    return true;
}

// With the top bit clear the value counts 512-byte units: blocks_ = 8 gives 4096 bytes.
int64_t FileRecord::privateSize() const {
    if (blocks_ & WideSizes::kTag) return wideSizes().at(blocks_ & ~WideSizes::kTag);
    return int64_t(blocks_) * 512;
}

// Only exact multiples of 512 whose count fits in 31 bits are stored inline. For example, 4096 is
// stored as 8. 1000 goes to the side table, and so does 1 TiB, because 2^40 / 512 = 2^31 equals
// kTag. Negative sizes also go to the side table.
void FileRecord::setPrivateSize(int64_t bytes) {
    if (bytes >= 0 && bytes % 512 == 0 && bytes / 512 < WideSizes::kTag)
        blocks_ = uint32_t(bytes / 512);
    else
        blocks_ = wideSizes().add(bytes);
}

// A birth time of 0 counts as none reported. Negative times are rounded toward minus infinity: -1
// ns and -1e9 ns both give -1 second, where plain division would give 0 and -1.
int64_t FileRecord::createdSec() const {
    int64_t t = btimeNsec != 0 ? btimeNsec : mtimeNsec;
    return t >= 0 ? t / 1'000'000'000 : -((-t + 999'999'999) / 1'000'000'000);
}

// Follows parent links until the root's parent of -1. The root's name is its full path. The loop
// goes through `folders`, so the index must be valid.
std::string Inventory::directory(int32_t index) const {
    // The names from the folder up to its root, then joined root first.
    std::vector<std::string_view> parts;
    // Reserves the name sizes plus one separator each.
    size_t length = 0;
    for (int32_t i = index; i >= 0; i = folders[size_t(i)].parent) {
        parts.push_back(names.view(folders[size_t(i)].name));
        length += parts.back().size() + 1;
    }
    std::string out;
    out.reserve(length);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        // No separator is added right after a root of "/". So "/" then "tmp" gives "/tmp", and
        // "/home/a" then "docs" gives "/home/a/docs".
        if (it != parts.rbegin() && out != "/") out += '/';
        out += *it;
    }
    return out;
}

std::string Inventory::path(const FileRecord& record) const {
    return walker::childPath(directory(record.directory), name(record));
}

namespace {
// Orders by device, then inode. collect sorts hardlinkAliases with this ordering, and otherNames
// searches it with the same ordering.
bool byFile(const HardlinkAlias& a, const HardlinkAlias& b) {
    return a.file.device != b.file.device ? a.file.device < b.file.device : a.file.inode < b.file.inode;
}
} // namespace

// Binary-searches the sorted aliases. A file with no further names gets an empty vector.
std::vector<std::string> Inventory::otherNames(const FileIdentity& file) const {
    auto [from, to] = std::equal_range(hardlinkAliases.begin(), hardlinkAliases.end(), HardlinkAlias{file}, byFile);
    std::vector<std::string> out;
    for (auto it = from; it != to; ++it)
        out.push_back(walker::childPath(directory(it->directory), names.view(it->name)));
    return out;
}

namespace {

// System areas: Linux's own and the macOS ones (harmless here). Never /home.
const std::vector<std::string> kExcludedPrefixes = {"/proc",
                                                    "/sys",
                                                    "/dev",
                                                    "/run",
                                                    "/boot",
                                                    "/bin",
                                                    "/sbin",
                                                    "/lib",
                                                    "/lib32",
                                                    "/lib64",
                                                    "/libx32",
                                                    "/usr",
                                                    "/etc",
                                                    "/var/lib",
                                                    "/var/cache",
                                                    "/var/log",
                                                    "/var/spool",
                                                    "/snap",
                                                    "/lost+found",
                                                    "/System",
                                                    "/Library/Apple",
                                                    "/private/var/db",
                                                    "/cores",
                                                    "/net",
                                                    "/.vol",
                                                    "/.nofollow",
                                                    "/.file",
                                                    "/private/var/vm",
                                                    "/Volumes/.timemachine"};

// Matched at the end of a path, at any depth. Each suffix starts with '/', so it must begin at a
// component boundary.
const std::vector<std::string> kExcludedSuffixes = {
    "/Library/Caches", "/Library/Containers",   "/Library/Group Containers",
    "/Library/Mail",   "/Library/Messages",     "/Library/Keychains",
    "/Library/Safari", "/Library/CloudStorage", "/Library/Application Support/MobileSync"};

// Matches whole path components only: "/usr" matches "/usr" and "/usr/bin" but not "/usrlocal". A
// prefix of "/" matches every path that starts with '/', and an empty prefix never matches.
bool equalsOrUnder(const std::string& path, const std::string& prefix) {
    if (prefix.empty()) return false;
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix == "/";
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Returns the text after the last dot, in ASCII lower case: "a.B.APP" gives "app", while "noext"
// and "file." give "". The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lowerExtension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Every statx field that fillRecord reads for a file.
constexpr unsigned kFileMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_BLOCKS |
                               STATX_MTIME | STATX_CTIME | STATX_BTIME;

// The entry is never followed if it is a symbolic link, and a mount point is never triggered.
// AT_STATX_DONT_SYNC lets network file systems answer from cached attributes.
int callStatx(int dirfd, const char* name, unsigned mask, struct statx* out) {
    return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, mask, out);
}

// False when the record cannot name the file's device and flags.
bool fillRecord(const struct statx& sx, FileRecord& r) {
    // Copies the statx fields into the record; the record's name and directory are left for the
    // caller.
    r.size = int64_t(sx.stx_size);
    r.fileID = sx.stx_ino;
    // Link counts above 65535 are clamped to fit in 16 bits. They stay above 1, which is what the
    // hard-link test in Batch::flush needs.
    r.linkCount = uint16_t(std::min<uint32_t>(sx.stx_nlink, 0xFFFF));
    // statx reports blocks in 512-byte units. Without STATX_BLOCKS the private size is 0.
    r.setPrivateSize((sx.stx_mask & STATX_BLOCKS) ? int64_t(sx.stx_blocks) * 512 : 0);
    uint32_t flags = 0;
    // An attribute counts only when the file system both supports it (attributes_mask) and sets
    // it.
    if (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_IMMUTABLE) flags |= fileflags::SF_IMMUTABLE;
    if (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_APPEND) flags |= fileflags::SF_APPEND;
    r.mtimeNsec = int64_t(sx.stx_mtime.tv_sec) * 1'000'000'000 + sx.stx_mtime.tv_nsec;
    r.ctimeNsec = int64_t(sx.stx_ctime.tv_sec) * 1'000'000'000 + sx.stx_ctime.tv_nsec;
    // Without a reported birth time this stays 0, and createdSec falls back to the modification
    // time.
    r.btimeNsec = (sx.stx_mask & STATX_BTIME) ? int64_t(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec : 0;
    // This is the only way for the function to fail: the table of (device, flags) kinds is full.
    return r.setDeviceAndFlags(makedev(sx.stx_dev_major, sx.stx_dev_minor), flags);
}

// The buffer size for each directory read, used both by readDirectory and by the walk.
constexpr size_t kListingBuffer = 262144;

// A folder waiting to be listed. directoryID stays -1 until merge gives it a slot. device is
// always the root's device, so singleVolume compares against the root. identity is the folder's
// own device and inode.
struct Job {
    std::string path;
    int32_t directoryID;
    uint64_t device;
    FileIdentity identity;
};

// What a batch of files adds to the inventory's statistics.
struct FileCounts {
    int indexed = 0;
    int64_t bytes = 0;
    int aliases = 0;
    std::array<int32_t, 32> histogram{};

    // Adds a batch's counts to a stats snapshot or to the final stats.
    void addTo(InventoryStats& s) const {
        s.filesIndexed += indexed;
        s.bytesIndexed += bytes;
        s.aliasesCollapsed += aliases;
        for (size_t k = 0; k < histogram.size(); ++k) s.sizeHistogram[k] += histogram[k];
    }
};

// What the workers gather. Folders are merged under the walk's lock, once per folder; files under
// a lock of their own, a batch at a time, so that handing files over never holds up the walk.
struct Shared {
    // Folder names, until the walk is over: with room kept for them in `names`.
    static constexpr size_t kFolderNameBytes = 64 * NameArena::kBlock;
    // The blocks kept free in `names` for the folder names, with 16 to spare. During the walk the
    // files' names are capped below that.
    static constexpr size_t kFolderNameBlocks = kFolderNameBytes / NameArena::kBlock + 16;

    // Under the walk's lock.
    std::unordered_set<FileIdentity> seenDirectories;
    // During the walk a folder's name field holds an offset into folderNames; joinNames turns each
    // offset into an arena id.
    std::vector<FolderRecord> folders; // names: offsets in folderNames until the end
    std::string folderNames;
    InventoryStats stats; // but the files' counts
    StageErrors overflow; // files whose device and flags could not be named

    // Under filesLock.
    std::mutex filesLock;
    std::unordered_set<FileIdentity> seenFiles;
    NameArena names{NameArena::kMaxBlocks - kFolderNameBlocks};
    FileRecords records;
    std::vector<HardlinkAlias> aliases;
    FileCounts files;
    // A worker is making the next chunk of records or block of names outside the lock.
    bool makingRecords = false, makingNames = false;

    // A folder's name until the end; nothing when no more can be kept.
    std::optional<uint32_t> addFolderName(std::string_view name) {
        // Rejects a name that is too long or over the byte budget. It also rejects any name
        // containing a NUL byte, since joinNames reads each name up to its NUL.
        if (name.size() > NameArena::kMaxName || name.find('\0') != std::string_view::npos ||
            folderNames.size() + name.size() + 1 > kFolderNameBytes)
            return std::nullopt;
        const auto offset = uint32_t(folderNames.size());
        folderNames.append(name);
        folderNames += '\0';
        return offset;
    }
    // After the walk: the folders' names join the files' in `names`.
    void joinNames() {
        // Lifts the cap on the arena, then adds each folder name by reading from its offset to the
        // terminating NUL. A name that does not fit gets id 0.
        names.setBlockLimit(NameArena::kMaxBlocks);
        for (auto& f : folders) f.name = names.add(folderNames.c_str() + f.name).value_or(0);
        // Swapping with an empty string frees the buffer, which clear() would keep.
        std::string().swap(folderNames);
    }
};

// Files a worker has listed and not yet handed over: they go into Shared a thousand or so at a time.
struct Batch {
    // Each file's name field is its offset into `names` until the flush.
    std::vector<FileRecord> files; // names: offsets in `names`
    std::string names;

    // The batch is handed over once it holds this many files; merged checks this after each
    // folder.
    static constexpr size_t kFiles = 1024;

    // Hands the files over; the caller holds the files' lock (or the walk is over).
    void flush(Shared& shared) {
        auto& counts = shared.files;
        for (auto& f : files) {
            const char* name = names.data() + f.name;
            // Only a file with several names can be reached twice.
            auto id = f.identity();
            // Only files with more than one link go into seenFiles, which keeps the set small. The
            // first arrival becomes the record. Each later arrival is counted as an alias and
            // keeps its folder and name, if the arena has room for the name.
            if (f.linkCount > 1 && !shared.seenFiles.insert(id).second) {
                counts.aliases += 1;
                if (auto stored = shared.names.add(name))
                    shared.aliases.push_back(HardlinkAlias{id, f.directory, *stored});
                continue;
            }
            auto stored = shared.names.add(name);
            // When the arena has no room, the file is dropped without being counted.
            if (!stored) continue;
            f.name = *stored;
            counts.indexed += 1;
            counts.bytes += f.size;
            counts.histogram[size_t(sizeBand(f.size))] += 1;
            shared.records.push_back(f);
        }
        // Clearing keeps the buffers' capacity for the next batch.
        files.clear();
        names.clear();
    }
};

// One worker's listing of a folder: the folders it enters are merged into Shared once per folder,
// the files it keeps once per batch.
struct ListingVisitor {
    using Folder = Job;
    Shared& shared;
    const FileInventory::Options& options;
    const FileInventory::Progress& progress;
    Batch& batch;
    // Counts for the folder being listed. begin resets them, and merge adds them to the stats only
    // if the folder was opened.
    int dataless = 0, packages = 0, belowFloor = 0;
    StageErrors overflow{};
    bool opened = true;
    int mergedSinceReport = 0;
    // A snapshot of the stats taken in merge under the walk's lock. merged adds the file counts to
    // it and delivers it outside that lock.
    std::optional<InventoryStats> report{};

    void begin(Job&) {
        dataless = packages = belowFloor = 0;
        opened = true;
    }
    const std::string& path(const Job& job) const { return job.path; }
    // Folders only need their type and inode to be named and deduplicated. Regular files, and
    // entries of unknown type, get the full file mask.
    unsigned attributes(const Job&, const char*, unsigned char type) const {
        if (type == DT_DIR) return STATX_TYPE | STATX_INO;
        if (type == DT_REG || type == DT_UNKNOWN) return kFileMask;
        return 0; // links and special files
    }
    walker::Step visit(Job& job, const walker::Entry& e) {
        // Keeps only entries that have attributes and are regular files.
        if (!e.stat || !S_ISREG(e.stat->stx_mode)) return walker::Step::proceed;
        FileRecord r;
        // A file whose device and flags cannot be named is reported as EOVERFLOW and left out of
        // the listing.
        if (!fillRecord(*e.stat, r)) {
            overflow.add(walker::childPath(job.path, e.name), EOVERFLOW);
            return walker::Step::proceed;
        }
        if (r.flags() & fileflags::SF_DATALESS)
            ++dataless;
        else if (r.flags() & fileflags::UF_DATAVAULT)
            return walker::Step::proceed;
        else if (r.size >= options.minimumSize) {
            r.directory = job.directoryID;
            // Records the name's offset in the batch; flush replaces it with an arena id.
            r.name = uint32_t(batch.names.size());
            batch.names.append(e.name);
            batch.names += '\0';
            batch.files.push_back(r);
        } else
            ++belowFloor;
        return walker::Step::proceed;
    }
    // Filters a found folder in this order: by name, by the ".Trash-" prefix (as in
    // ".Trash-1000"), by volume, by excluded path, then as a package. A kept folder goes back with
    // directoryID -1 and is numbered in merge.
    std::optional<Job> enter(Job& job, const walker::Entry& e) {
        std::string name = e.name;
        if (FileInventory::skippedDirectoryNames().count(name)) return std::nullopt;
        if (name.rfind(".Trash-", 0) == 0) return std::nullopt;
        // attributes() asks for STATX_TYPE and STATX_INO for folders, so the folder's device and
        // inode are read from its stat.
        uint64_t device = makedev(e.stat->stx_dev_major, e.stat->stx_dev_minor);
        if (options.singleVolume && device != job.device) return std::nullopt;
        std::string path = walker::childPath(job.path, name);
        if (FileInventory::isExcluded(path, options.home, options.excludedFolders)) return std::nullopt;
        if (FileInventory::hasPackageExtension(name) || FileInventory::isPackage(path)) {
            ++packages;
            return std::nullopt;
        }
        return Job{std::move(path), -1, job.device, FileIdentity{device, e.stat->stx_ino}};
    }
    // Only a failure to open marks the folder as unreadable; the walk goes on either way.
    walker::Step failed(Job&, const walker::Failure& f) {
        if (f.kind == walker::Failure::open) opened = false;
        return walker::Step::proceed;
    }
    // Runs under the walk's lock. Overflow errors are passed on even when the folder could not be
    // opened; that folder's other counts are dropped.
    void merge(Job& job, std::vector<Job>& found, bool) {
        auto& s = shared.stats;
        if (!overflow.empty()) {
            shared.overflow.merge(overflow);
            overflow = {};
        }
        if (!opened) {
            s.unreadableDirectories += 1;
            return;
        }
        s.directoriesRead += 1;
        s.datalessSkipped += dataless;
        s.packagesHalted += packages;
        s.belowFloorSkipped += belowFloor;
        // Drops a found folder already reached by another path, counting it as an alias, or one
        // that cannot be numbered or named. Each kept folder gets the next slot, with this folder
        // as its parent.
        std::erase_if(found, [&](Job& d) {
            if (!shared.seenDirectories.insert(d.identity).second) {
                s.aliasesCollapsed += 1;
                return true;
            }
            if (shared.folders.size() >= size_t(INT32_MAX)) return true;
            // Takes the last path component, because the parent link already holds the rest of the
            // path.
            auto name = shared.addFolderName(std::string_view(d.path).substr(d.path.rfind('/') + 1));
            if (!name) return true;
            shared.folders.push_back(FolderRecord{job.directoryID, *name});
            d.directoryID = int32_t(shared.folders.size() - 1);
            return false;
        });
        s.scanning = job.path;
        s.directoriesDiscovered = int(shared.seenDirectories.size());
        // Takes a snapshot every 64th folder this visitor merges, and only when a progress
        // callback is set.
        if (++mergedSinceReport >= 64 && progress) {
            mergedSinceReport = 0;
            report = s;
        }
    }
    // Hands the batch over. When the chunk of records or the block of names being filled runs low,
    // this worker makes the next outside the lock: a fresh huge page takes milliseconds to fault
    // in, which under the lock would stall every worker handing files over.
    void handOver() {
        // The making flags let only one worker at a time make a new chunk of records or block of
        // names. Each store is only restocked while it has no spare stock and less than half a
        // chunk or block of room left.
        bool makeRecords = false, makeNames = false;
        {
            std::lock_guard guard(shared.filesLock);
            batch.flush(shared);
            if (!shared.makingRecords && !shared.records.stocked() &&
                shared.records.room() < FileRecords::kChunkItems / 2)
                shared.makingRecords = makeRecords = true;
            if (!shared.makingNames && !shared.names.stocked() && shared.names.room() < NameArena::kBlock / 2)
                shared.makingNames = makeNames = true;
        }
        auto restock = [&](auto& store, bool& making, auto made) {
            std::lock_guard guard(shared.filesLock);
            store.stock(std::move(made));
            making = false;
        };
        // The chunk or block is made as the lambda's argument, before the lambda takes the lock.
        if (makeRecords) restock(shared.records, shared.makingRecords, FileRecords::makeChunk());
        if (makeNames) restock(shared.names, shared.makingNames, NameArena::makeBlock());
    }
    // Outside the walk's lock.
    void merged(Job&) {
        if (batch.files.size() >= Batch::kFiles) handOver();
        if (!report) return;
        {
            std::lock_guard guard(shared.filesLock);
            shared.files.addTo(*report);
        }
        progress(*report);
        report.reset();
    }
};

} // namespace

int FileInventory::workerCount() { return walker::listingWorkers(int(std::thread::hardware_concurrency())); }

const std::unordered_set<std::string>& FileInventory::packageExtensions() {
    static const std::unordered_set<std::string> set = {"app",           "framework",    "bundle",
                                                        "plugin",        "kext",         "xpc",
                                                        "appex",         "qlgenerator",  "mdimporter",
                                                        "prefpane",      "saver",        "mailbundle",
                                                        "photoslibrary", "aplibrary",    "migratedaperturelibrary",
                                                        "pplibrary",     "fcpbundle",    "fcpproject",
                                                        "imovielibrary", "theater",      "logicx",
                                                        "band",          "lrcat",        "lrdata",
                                                        "rtfd",          "scptd",        "workflow",
                                                        "download",      "sparsebundle", "sparseimage",
                                                        "xcodeproj",     "xcworkspace",  "playground",
                                                        "xcassets",      "docset",       "tmbundle",
                                                        "pages",         "numbers",      "key"};
    return set;
}

const std::unordered_set<std::string>& FileInventory::skippedDirectoryNames() {
    static const std::unordered_set<std::string> set = {
        ".git", ".hg", ".svn", ".Spotlight-V100", ".fseventsd", ".DocumentRevisions-V100", ".TemporaryItems",
        ".Trashes", ".DS_Store", "Backups.backupdb", ".MobileBackups",
        // Linux: per-volume Trash folders and the vault's own per-volume folder.
        ".Trash", ".Velmora"};
    return set;
}

// The extension is lower-cased first, so "Photos.APP" counts as a package.
bool FileInventory::hasPackageExtension(const std::string& name) {
    auto ext = lowerExtension(name);
    return !ext.empty() && packageExtensions().count(ext) > 0;
}

std::vector<std::string> FileInventory::userDataExclusions() {
    return {places::parentPath(places::cachesDirectory()), places::joinPath(places::dataHome(), "Trash"),
            places::applicationSupportDirectory()};
}

// The path is checked against the system prefixes, then home's Library folder (only when home is
// set), then the suffixes, then the caller's folders. The first match returns true.
bool FileInventory::isExcluded(const std::string& path, const std::string& home,
                               const std::vector<std::string>& excludedFolders) {
    for (const auto& prefix : kExcludedPrefixes)
        if (equalsOrUnder(path, prefix)) return true;
    if (!home.empty() && equalsOrUnder(path, home + "/Library")) return true;
    for (const auto& suffix : kExcludedSuffixes)
        if (endsWith(path, suffix)) return true;
    for (const auto& folder : excludedFolders)
        if (equalsOrUnder(path, folder)) return true;
    return false;
}

// Returns false for a path ending in '/' or without a dot. It also returns false when the text
// after the last dot is over 16 bytes or contains '/', as in "/a.b/c", where the dot belongs to a
// parent folder. Otherwise the last component's extension decides.
bool FileInventory::isPackage(const std::string& path) {
    if (path.empty() || path.back() == '/') return false;
    auto dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    if (ext.size() > 16 || ext.find('/') != std::string::npos) return false;
    // No package registry here: the known package extensions are the only packages.
    return hasPackageExtension(path.substr(path.rfind('/') + 1));
}

// Lists one folder by itself, outside the walk. On any read error the descriptor is closed and
// nothing is returned. The buffer is thread_local, so each thread reuses its own across calls.
std::optional<std::vector<FileInventory::RawEntry>> FileInventory::readDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    thread_local std::vector<char> buffer(kListingBuffer);
    std::vector<RawEntry> entries;
    for (;;) {
        long n = walker::readDirents(fd, buffer.data(), buffer.size());
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<walker::detail::Dirent64*>(buffer.data() + off);
            // The offset moves to the next record before any `continue` below.
            off += d->d_reclen;
            const char* name = d->d_name;
            // Skips empty names, "." and "..".
            if (!*name || (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))) continue;
            RawEntry e;
            e.name = name;
            unsigned char type = d->d_type;
            // Symbolic links and special files are returned with their type flags only, without a
            // stat.
            if (type == DT_LNK) {
                e.isSymlink = true;
                entries.push_back(std::move(e));
                continue;
            }
            if (type != DT_REG && type != DT_DIR && type != DT_UNKNOWN) {
                entries.push_back(std::move(e));
                continue;
            }
            struct statx sx {};
            // Folders are asked only for their type and inode.
            unsigned mask = type == DT_DIR ? unsigned(STATX_TYPE | STATX_INO) : kFileMask;
            // An entry whose stat fails is dropped.
            if (callStatx(fd, name, mask, &sx) != 0) continue; // vanished meanwhile
            // The kind comes from statx, because the listing's type may be DT_UNKNOWN.
            if (S_ISLNK(sx.stx_mode))
                e.isSymlink = true;
            else if (S_ISDIR(sx.stx_mode))
                e.isDirectory = true;
            else if (S_ISREG(sx.stx_mode))
                e.isRegular = true;
            // An entry whose device and flags cannot be named is dropped.
            if (!fillRecord(sx, e.record)) continue;
            entries.push_back(std::move(e));
        }
    }
    ::close(fd);
    return entries;
}

// stat follows a root that is a symbolic link. A root is skipped if it is not a folder, is
// excluded, or is a folder already seen under another root path.
Inventory FileInventory::collect(const Options& options, const Progress& progress, const CancellationToken& token) {
    Shared shared;
    std::vector<Job> roots;
    for (const auto& rawRoot : options.roots) {
        std::string root = places::standardizePath(rawRoot);
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (isExcluded(root, options.home, options.excludedFolders)) continue;
        FileIdentity id{uint64_t(st.st_dev), uint64_t(st.st_ino)};
        if (!shared.seenDirectories.insert(id).second) continue;
        auto name = shared.addFolderName(root);
        if (!name) continue;
        // A root has parent -1, and its name is its full path, as directory() expects.
        shared.folders.push_back(FolderRecord{-1, *name});
        roots.push_back(Job{root, int32_t(shared.folders.size() - 1), uint64_t(st.st_dev), id});
    }
    Inventory out;
    if (!roots.empty()) {
        walker::Options walk;
        walk.workers = workerCount();
        // There is one batch per worker, and nextBatch gives each visitor made by the factory its
        // own. This needs the factory to be called no more than walk.workers times.
        std::vector<Batch> batches(size_t(walk.workers));
        std::atomic<size_t> nextBatch{0};
        walk.bufferSize = kListingBuffer;
        walk.stage = "inventory";
        walk.token = token;
        out.errors =
            walker::ParallelWalk<ListingVisitor>(walk)
                .run(std::move(roots),
                     [&] {
                         return ListingVisitor{
                             .shared = shared, .options = options, .progress = progress, .batch = batches[nextBatch++]};
                     })
                .errors;
        // Flushes the batches without a lock, since by this point the walk is over.
        for (auto& b : batches) b.flush(shared);
    }
    shared.records.unstock();
    shared.names.unstock();
    // Run after the walk, when no more file names are added.
    shared.joinNames();
    // Adds the files' counts, which merge leaves out of the stats.
    shared.files.addTo(shared.stats);
    out.records = std::move(shared.records);
    out.folders = std::move(shared.folders);
    out.names = std::move(shared.names);
    out.stats = std::move(shared.stats);
    // A stable sort keeps each file's aliases in the order they were handed over, which is the
    // order otherNames returns them in.
    std::stable_sort(shared.aliases.begin(), shared.aliases.end(), byFile);
    out.hardlinkAliases = std::move(shared.aliases);
    if (!shared.overflow.empty()) out.errors.merge(shared.overflow);
    return out;
}

} // namespace velmora
