#pragma once
// The physical drives of this machine and the hardware behind a mounted volume, read from sysfs
// (/sys/class/block) and the mount table; SMART health from smartctl where it is installed. No Qt;
// every call blocks (smartctl runs with a time-out), so callers run it off the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/BlockDevices.h"

namespace velmora {

// Where the probe looks; tests point it at a fixture tree and their own tools.
struct DriveProbeRoots {
    std::string sysClassBlock = "/sys/class/block";
    std::string smartctl = "/usr/sbin/smartctl"; // absent: SMART status unknown
    int smartTimeoutMs = 5000;
    // Whole disks that count as external although they are virtual (loop devices named by a
    // root-owned configuration, or by a test).
    std::vector<std::string> externalDisks = blockdev::Roots::configuredExternalDisks();
    blockdev::Roots blockRoots() const {
        blockdev::Roots r;
        r.sysClassBlock = sysClassBlock;
        r.externalDisks = externalDisks;
        return r;
    }
};

// A whole disk, as the drive lists give it.
struct FlashDrive {
    std::string id; // kernel name of the whole disk (sdb, nvme0n1)
    std::string name;
    int64_t size = 0;
    bool isRemovable = false;
    std::string busProtocol; // "usb", "nvme", "sata", "virtio", "mmc", "scsi", "loop"
    bool isInternal = false;
    bool operator==(const FlashDrive&) const = default;
};

// The hardware facts of the disk that holds a volume: the disk's facts and its SMART health.
struct DiskHardware : blockdev::DiskFacts {
    std::optional<std::string> smartStatus; // "Verified", "Failing"; none when unknown
    bool operator==(const DiskHardware&) const = default;

    // The disk behind the volume holding `path`; none when its file system has no block device.
    static std::optional<DiskHardware> probe(const std::string& path, const DriveProbeRoots& roots = {});
    // The facts of a whole disk (or a partition's disk) by kernel name; none when it is unknown.
    static std::optional<DiskHardware> ofDevice(const std::string& kernelName, const DriveProbeRoots& roots = {});
};

// The whole disk of a partition ("sda2" → "sda", "nvme0n1p3" → "nvme0n1"); a mapped device (LUKS,
// LVM) is followed to the first device below it. Unknown names come back unchanged.
std::string wholeDiskIdentifier(const std::string& kernelName, const DriveProbeRoots& roots = {});

// Drives an image may be written to: removable or USB, not internal, not virtual, not the startup
// disk. Sorted by id.
std::vector<FlashDrive> listExternalDrives(const DriveProbeRoots& roots = {});
// Every whole disk that is not virtual (loop, ram, zram, mapped devices). Sorted by id.
std::vector<FlashDrive> listPhysicalDrives(const DriveProbeRoots& roots = {});

} // namespace velmora
