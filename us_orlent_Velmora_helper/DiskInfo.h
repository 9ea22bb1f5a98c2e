#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/BlockDevices.h"
#include "platform/MountTable.h"
#include "us_orlent_Velmora_helper/HelperConfig.h"

// The helper's read-only view of disks, from sysfs and the mount table: which disks it will write
// to, clone from or repair. Stateless; nothing is logged, callers word the refusals.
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

// The disk roots the helper judges by: the root-owned external-disks file and --external-disk.
blockdev::Roots diskRoots(const HelperConfig& config);

// A whole disk (no partition) that exists, by its kernel name.
bool isWholeDisk(const std::string& disk, const HelperConfig& config);
// A whole disk that is removable or USB-attached (or marked external), not virtual, and not the
// disk the running system starts from.
bool isExternalPhysicalWholeDisk(const std::string& disk, const HelperConfig& config);
// A whole disk that is not virtual (internal ones included).
bool isPhysicalWholeDisk(const std::string& disk, const HelperConfig& config);
// The root file system is mounted from exactly this device.
bool isStartupVolume(const std::string& device, const HelperConfig& config);

// Where a device (or any partition of a disk, and what is mapped on them) is mounted, as the mount table says.
struct DeviceMount {
    std::string device, mountPoint;
    MountEntry entry;
};
std::vector<DeviceMount> mountsOf(const std::string& device, bool withPartitions, const HelperConfig& config);
// Unmounts every mount of a disk, its partitions and what is mapped on them (deepest first, never
// forced, never lazy); the mount points that stayed mounted.
std::vector<std::string> unmountAll(const std::string& disk, const HelperConfig& config);

// One volume's mounts taken off for a while (a repair) and put back as they were.
struct TakenDown {
    std::vector<MountEntry> mounts;   // in mount order
    std::string busy;                 // the mount point that would not come off
    int error = 0;                    // its errno
    std::vector<std::string> notBack; // with `busy`: the mounts that came off and failed to go back
};
// Unmounts every mount of one device, deepest first (never forced, never lazy), each step passed
// to `onStep`. When one stays mounted, the ones that came off are mounted back.
TakenDown takeDownMounts(const std::string& device, const HelperConfig& config,
                         const std::function<void(const std::string&)>& onStep);
// Mounts the device back where each mount was, in the original order, with the same per-mount and
// file-system options (a folder of the file system bound where one was bound). The mount points
// are walked without following links. The failures, one text each.
std::vector<std::string> putBackMounts(const std::string& device, const std::vector<MountEntry>& mounts,
                                       const std::function<void(const std::string&)>& onStep);

// Runs a tool with stdout and stderr on one pipe, calling `onLine` with each trimmed, non-empty
// line in order (text after the last line feed is not passed on). (exit status, all output); −1
// and "Couldn’t run <name>: <reason>" when the tool can't be started.
struct StreamResult {
    int status = -1;
    std::string output;
};
StreamResult runStreaming(const std::string& path, const std::vector<std::string>& arguments,
                          const std::function<void(const std::string&)>& onLine);

} // namespace velmora::helper
