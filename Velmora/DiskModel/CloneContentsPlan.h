#pragma once
// What a file-by-file copy of a drive would take, worked out before anything is written: the
// volumes it carries, the bytes they hold, the room the target needs and what it leaves out.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Velmora/DiskModel/CloneVolumes.h"

namespace velmora {

struct CloneContentsPlan {
    struct Volume {
        std::string name;
        int64_t bytesInUse = 0;
        bool isSystemGroup = false; // the file system the running system stands on
        bool isEncrypted = false;
        bool operator==(const Volume&) const = default;
    };

    std::vector<Volume> volumes; // the system first, then by name (plain code-point order)
    int64_t bytesInUse = 0;
    int64_t bytesNeeded = 0; // never less than the truth: sums saturate
    std::vector<std::string> droppedPartitions;
    bool operator==(const CloneContentsPlan&) const = default;

    // Reads the drive (blocks: run it off the main thread). Never fails: an unreadable drive
    // gives a plan without volumes.
    static CloneContentsPlan make(const std::string& diskId);
    static CloneContentsPlan fromLayout(const CloneLayout& layout);
    bool includesSystemGroup() const;
    bool includesEncrypted() const;
};

} // namespace velmora

template <>
struct std::hash<velmora::CloneContentsPlan::Volume> {
    size_t operator()(const velmora::CloneContentsPlan::Volume& v) const noexcept;
};
template <>
struct std::hash<velmora::CloneContentsPlan> {
    size_t operator()(const velmora::CloneContentsPlan& p) const noexcept;
};
