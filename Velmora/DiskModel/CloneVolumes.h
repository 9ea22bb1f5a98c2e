#pragma once
// What a contents copy of a disk would carry: the file systems on its partitions, read from
// sysfs, libblkid and the mount table. No Qt: the privileged helper and the app share it.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Velmora/DiskModel/DiskHardware.h"
#include "platform/MountTable.h"

namespace velmora {

// One partition of a disk (or the disk itself when it holds a file system without a table).
struct DiskPartition {
    std::string device;     // kernel name (sdb2, loop3p1, loop4)
    std::string fsType;     // libblkid TYPE ("ext4", "btrfs", "swap", "crypto_LUKS"); "" when none
    std::string label;      // file-system label, else the partition name
    std::string partType;   // GPT type GUID or MBR type ("0xef"), lower case
    int64_t size = 0;       // bytes
    std::string mountPoint; // "" when not mounted
    std::string mapped;     // an unlocked LUKS partition: the mapped device holding the file system
};

// A file system a contents copy carries.
struct CloneSource {
    std::string device;         // where the file system lies (a partition, or a LUKS mapping)
    std::string name;           // label, else the device
    std::string fsType;         // ext2/3/4 or btrfs
    std::string mountPoint;     // "" when not mounted now
    int64_t size = 0;           // bytes of the partition
    int64_t bytesInUse = 0;     // of the mounted file system; the whole partition when unmounted
    bool isSystemGroup = false; // mounted at "/"
    bool isEncrypted = false;   // on a LUKS partition
    bool operator==(const CloneSource&) const = default;
};

struct CloneLayout {
    std::vector<CloneSource> volumes;           // in partition order
    std::vector<std::string> droppedPartitions; // labels of partitions the copy leaves out
};

// Partitions of a whole disk, in table order; the disk itself when it has none.
std::vector<DiskPartition> diskPartitions(const std::string& disk, const DriveProbeRoots& roots = {});
CloneLayout cloneLayout(const std::string& disk, const DriveProbeRoots& roots = {});
// File systems a contents copy can make again on the target.
bool isCopyableFileSystem(const std::string& fsType);
// The EFI system partition's type (skipped: a copy makes no boot loader).
bool isEfiPartition(const DiskPartition& p);

// Bytes a copy of `bytesInUse` needs on the target: 2 GiB more below 40 GiB, else 5 % more.
// Sums saturate at the largest value, so they never wrap to a small figure.
int64_t saturatingAdd(int64_t a, int64_t b);
int64_t cloneBytesNeeded(int64_t bytesInUse);

// Used bytes of the file system mounted at `mountPoint` (statvfs); none when it can't be read.
std::optional<int64_t> usedBytesAt(const std::string& mountPoint);
// The block device a mount-table entry comes from: its source when that is a block device (btrfs
// shows an anonymous device number in the table), else the table's number.
dev_t mountedDevice(const MountEntry& entry);
// The mount point of a device (kernel name), "" when it is not mounted.
std::string mountPointOf(const std::string& device);
// The whole disk holding the file system mounted at "/", "" when it can't be told.
std::string startupDisk(const DriveProbeRoots& roots = {});

} // namespace velmora
