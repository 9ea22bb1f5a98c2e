#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "us_orlent_Velmora_helper/HelperConfig.h"
#include "us_orlent_Velmora_helper/TrashOps.h"

// The disks a clone reads and writes: which names are acceptable, and getting them unmounted.
namespace velmora::helper {

// What a long drive operation is given: the shared cancel flag and the client's progress
// receiver (empty when the client has none).
struct FlashControl {
    std::function<bool()> cancelled;
    std::function<void(const std::string& phase, int64_t done, int64_t total)> progress;
    void report(const std::string& phase, int64_t done, int64_t total) const {
        if (progress) progress(phase, done, total);
    }
    bool isCancelled() const { return cancelled && cancelled(); }
};

// A kernel name of a whole disk that exists under /sys/class/block (no path, no leading "-"),
// not virtual unless the configuration marks it external.
bool isPhysicalWholeDisk(const std::string& disk, const HelperConfig& config);
// Also removable or on USB (or marked external), and never the disk holding "/".
bool isExternalPhysicalWholeDisk(const std::string& disk, const HelperConfig& config);
inline constexpr const char* kDrivePrivilegeText = "The helper isn’t running with the required privileges.";
// Why a clone from `source` to `destination` may not start: the helper isn't root, the disks are
// one, the source isn't a physical whole disk, the destination isn't an external one.
std::optional<OkMessage> refuseClone(const HelperConfig& config, const std::string& source,
                                     const std::string& destination);
// Bytes of a disk (sysfs), 0 when unknown.
int64_t diskSize(const std::string& disk);
// The device number sysfs gives a disk (or partition), 0 when unknown.
dev_t diskDeviceNumber(const std::string& device);

// Unmounts every file system on the disk, its partitions and their mapped devices (the deepest
// mount points first). Fails naming the first one that stays mounted.
OkMessage unmountDisk(const std::string& disk);

// Opens /dev/<disk> and checks it is still that disk: a block device with the number and size
// sysfs gave when it was checked (a disk swapped meanwhile is refused). -1 with errno set.
int openDisk(const std::string& disk, int flags, int64_t expectedSize);

} // namespace velmora::helper
