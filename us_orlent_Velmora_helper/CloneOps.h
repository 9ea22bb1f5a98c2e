#pragma once
#include <cstdint>
#include <string>

#include "us_orlent_Velmora_helper/CloneDisks.h"

// Copying one disk onto another: block for block, or file system by file system.
namespace velmora::helper {

inline constexpr int64_t kCloneChunk = 8 << 20;
inline constexpr int64_t kCloneProgressStep = 4000000;

// The whole clone: checks both disks, unmounts them, copies `source` onto `destination` (the
// source's size), compares them when asked and flushes the destination. The caller resets the
// cancel flag first.
OkMessage cloneDisk(const HelperConfig& config, const std::string& source, const std::string& destination, bool trim,
                    bool verify, const FlashControl& control);

// The two passes, on disks already checked; sizes are those checked (a disk swapped since is refused).
struct ClonePair {
    std::string source, destination;
    DiskIdentity sourceId, destinationId; // as checked
};
OkMessage copyDevice(const ClonePair& disks, int64_t cloneSize, bool trim, const std::string& phase,
                     const FlashControl& control);
OkMessage verifyDevice(const ClonePair& disks, int64_t cloneSize, bool trim, const FlashControl& control);

// The contents copy: each copyable file system of `source` made again on a new partition of
// `destination` and filled file by file.
OkMessage cloneDiskContents(const HelperConfig& config, const std::string& source, const std::string& destination,
                            bool verify, const FlashControl& control);

} // namespace velmora::helper
