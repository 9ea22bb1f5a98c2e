#pragma once
// Block devices as sysfs describes them: whole disks and their partitions, what bus they hang
// on, whether they are removable, and a stable identity to check a drive again just before it is
// written. No Qt; every call reads sysfs afresh.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace velmora::blockdev {

struct Roots {
    std::string sysClassBlock = "/sys/class/block";
    std::string sysDevBlock = "/sys/dev/block";
    // Whole disks that count as external although sysfs calls them virtual (loop devices a
    // root-owned test configuration names).
    std::vector<std::string> externalDisks = configuredExternalDisks();

    // One name per line in the root-owned file VELMORA_EXTERNAL_DISKS_CONFIG (ignored unless it is a
    // regular file owned by root and writable only by root).
    static std::vector<std::string> configuredExternalDisks();
};

// A kernel block-device name as it may cross the wire: letters, digits, "_", "-", ".", ":", no
// leading "-" or ".", at most 64 bytes. Says nothing about whether the device exists.
bool isKernelName(std::string_view name);
bool exists(const std::string& name, const Roots& roots = {});
bool isPartition(const std::string& name, const Roots& roots = {});

// The whole disk of a partition ("sda2" → "sda"); a mapped device (LUKS, LVM) is followed to the
// first device below it. Unknown names come back unchanged.
std::string wholeDiskOf(const std::string& name, const Roots& roots = {});
// Every whole disk (no partitions), in directory order.
std::vector<std::string> wholeDisks(const Roots& roots = {});
// A disk's partitions, by name.
std::vector<std::string> partitionsOf(const std::string& disk, const Roots& roots = {});
// The kernel name of the device with this number, if any.
std::optional<std::string> nameOfDevice(dev_t device, const Roots& roots = {});
std::optional<dev_t> deviceNumber(const std::string& name, const Roots& roots = {});

struct DiskFacts {
    std::string device; // kernel name of the whole disk
    std::string model;  // the drive's model, a loop device's image name, else the kernel name
    std::string busProtocol;
    int64_t capacity = 0;
    std::optional<bool> isSolidState;
    bool isRemovable = false;
    bool isVirtual = false;
    bool isInternal = false;
    dev_t number = 0;
    // What stays the same while the same medium is attached: the kernel's disk sequence number,
    // the drive's WWN or serial (or a loop device's image), and the size.
    std::string identity;
    bool operator==(const DiskFacts&) const = default;
};
// The facts of a whole disk (or of a partition's disk); none when the device is unknown.
std::optional<DiskFacts> diskFacts(const std::string& name, const Roots& roots = {});

// The whole disk that holds the root file system, when "/" is on a block device.
std::optional<std::string> startupDisk(const Roots& roots = {});
// The device "/" is mounted from (partition or whole disk), when it is a block device.
std::optional<std::string> startupDevice(const Roots& roots = {});

} // namespace velmora::blockdev
