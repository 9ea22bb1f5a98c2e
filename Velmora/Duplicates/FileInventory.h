#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Cancellation.h"
#include "platform/ChunkedArray.h"
#include "platform/Walk.h"

namespace velmora {

// File flags the duplicate rules look at, in their BSD values. On Linux the inventory sets
// SF_IMMUTABLE for an immutable file and SF_APPEND for an append-only one; the others stay 0.
namespace fileflags {
inline constexpr uint32_t UF_IMMUTABLE = 0x2;
inline constexpr uint32_t UF_DATAVAULT = 0x80;
inline constexpr uint32_t SF_IMMUTABLE = 0x20000;
inline constexpr uint32_t SF_APPEND = 0x40000;
inline constexpr uint32_t SF_RESTRICTED = 0x80000;
inline constexpr uint32_t SF_DATALESS = 0x40000000;
// A file that cannot be renamed or unlinked.
inline constexpr uint32_t kLocked = UF_IMMUTABLE | SF_IMMUTABLE | SF_APPEND;
} // namespace fileflags

// Identity of a file: its device and its inode, never the inode alone.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Size band of a file: floor(log2 size) capped at 31; 0 for sizes below 1.
int sizeBand(int64_t size);

// One listed file, kept small: a scan holds one per file (56 bytes). Its name is in the
// inventory's name arena and its folder in the inventory's folder table; its device and flags
// are one entry of the process's table of the (device, flags) pairs met so far.
struct FileRecord {
    int64_t size = 0;
    uint64_t fileID = 0; // inode number
    int64_t mtimeNsec = 0;
    int64_t ctimeNsec = 0; // status change: set by the system on every change, never by users
    int64_t btimeNsec = 0; // birth; 0 when the file system does not report one
    uint32_t name = 0;     // offset in Inventory::names
    int32_t directory = 0; // index into Inventory::folders
    uint16_t linkCount = 1;

    // st_dev of the file's volume.
    uint64_t device() const;
    uint32_t flags() const;
    // False when the process has met too many different pairs to name one more.
    bool setDeviceAndFlags(uint64_t device, uint32_t flags);
    // Bytes freed by deleting this file alone (its allocated blocks).
    int64_t privateSize() const;
    void setPrivateSize(int64_t bytes);

    FileIdentity identity() const { return {device(), fileID}; }
    // Seconds of the birth time; the modification time stands in where there is none.
    int64_t createdSec() const;

private:
    uint16_t kind_ = 0; // the (device, flags) pair in the process's table; 0 is (0, 0)
    // The private size in 512-byte units; with the top bit set, the index of the exact size in
    // the process's table of sizes that are no such number below 1 TiB.
    uint32_t blocks_ = 0;
};

// One listed folder: its parent's index and its name; a root has parent -1 and its full path as name.
struct FolderRecord {
    int32_t parent = -1;
    uint32_t name = 0;
};

struct InventoryStats {
    int filesIndexed = 0;
    int64_t bytesIndexed = 0;
    int directoriesRead = 0;
    int directoriesDiscovered = 0;
    int datalessSkipped = 0;
    int packagesHalted = 0;
    int unreadableDirectories = 0;
    int belowFloorSkipped = 0;
    int aliasesCollapsed = 0;
    std::string scanning;
    std::array<int32_t, 32> sizeHistogram{};
};

} // namespace velmora

template <>
struct std::hash<velmora::FileIdentity> {
    size_t operator()(const velmora::FileIdentity& id) const noexcept {
        return size_t(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
    }
};

namespace velmora {

// Chunks of one huge page each.
using FileRecords = ChunkedArray<FileRecord, kHugePage / sizeof(FileRecord)>;

// A further name of a file reached more than once: the file, and the folder and name it was
// reached by.
struct HardlinkAlias {
    FileIdentity file;
    int32_t directory = 0;
    uint32_t name = 0;
};

struct Inventory {
    FileRecords records;
    std::vector<FolderRecord> folders;
    NameArena names;
    InventoryStats stats;
    // Further names of files reached more than once (the first arrival is the record), ordered by
    // file, each file's in the order they were reached.
    std::vector<HardlinkAlias> hardlinkAliases;
    // Folders that could not be opened or read to the end, items whose attributes could not be read.
    StageErrors errors;

    std::string_view name(const FileRecord& record) const { return names.view(record.name); }
    std::string path(const FileRecord& record) const;
    // The full path of a folder of the table.
    std::string directory(int32_t index) const;
    // The further names of a file, as full paths.
    std::vector<std::string> otherNames(const FileIdentity& file) const;
};

struct FileInventory {
    FileInventory() = delete;

    struct Options {
        std::vector<std::string> roots;
        int64_t minimumSize = 0;
        std::string home;         // everything in home + "/Library" is left out
        bool singleVolume = true; // do not cross into volumes mounted below a root
        // Further folders left out with everything below them (the user's caches, Trash, the app's data).
        std::vector<std::string> excludedFolders;
    };

    // The user's own folders that a scan never lists: the caches folder, the Trash and the app's data.
    static std::vector<std::string> userDataExclusions();

    struct RawEntry {
        std::string name;
        bool isDirectory = false;
        bool isSymlink = false;
        bool isRegular = false;
        FileRecord record; // its name is not set
    };

    using Progress = std::function<void(const InventoryStats&)>;

    // Lists every regular file at or above the floor under the roots. Blocks until the walk is done
    // or `token` is cancelled; `progress` is called on worker threads every 64 directories a worker
    // merges.
    // The listing's workers: one per processor, at least 2 and at most 8.
    static int workerCount();
    static Inventory collect(const Options& options, const Progress& progress = {},
                             const CancellationToken& token = {});

    static bool isExcluded(const std::string& path, const std::string& home,
                           const std::vector<std::string>& excludedFolders = {});
    static bool isPackage(const std::string& path);
    // The directory's entries with their attributes; nothing when it cannot be opened or read.
    static std::optional<std::vector<RawEntry>> readDirectory(const std::string& path);

    static const std::unordered_set<std::string>& packageExtensions();
    static const std::unordered_set<std::string>& skippedDirectoryNames();
    // Whether the last extension of `name`, lower-cased, is a package extension.
    static bool hasPackageExtension(const std::string& name);
};

} // namespace velmora
