#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "us_orlent_Velmora_helper/DiskInfo.h"
#include "us_orlent_Velmora_helper/HelperConfig.h"
#include "us_orlent_Velmora_helper/TrashOps.h"

// The disks a clone reads and writes: which names are acceptable, and getting them unmounted.
namespace velmora::helper {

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
OkMessage unmountDisk(const std::string& disk, const HelperConfig& config);

// Disks a drive operation of this helper is using: a second operation on any of them is
// refused while the first runs. Released at destruction.
class DiskClaim {
public:
    explicit DiskClaim(std::vector<std::string> disks);
    ~DiskClaim();
    DiskClaim(const DiskClaim&) = delete;
    DiskClaim& operator=(const DiskClaim&) = delete;
    bool ok() const { return ok_; }

private:
    std::vector<std::string> disks_;
    bool ok_ = false;
};
inline constexpr const char* kDiskBusyText =
    "Another drive operation is using one of these disks. Try again when it has finished.";

// What tells one attached disk from any other: its device number, the kernel's disk sequence
// number (new at every attach, so a disk unplugged and another plugged in under the same name
// differs) and its size.
struct DiskIdentity {
    dev_t number = 0;
    uint64_t sequence = 0; // 0 where the kernel has none
    int64_t size = 0;
    bool operator==(const DiskIdentity&) const = default;
};
DiskIdentity diskIdentity(const std::string& disk);

// Opens /dev/<disk> and checks it is still the disk identified at the check (a disk swapped
// meanwhile is refused). -1 with errno set.
int openDisk(const std::string& disk, int flags, const DiskIdentity& expected);

} // namespace velmora::helper
