/*
 * Lists the mounted volumes other than the boot or root volume. Each is keyed by its file-system
 * UUID, read through libblkid, or by "name:" plus its name when no UUID can be read. The list is
 * sorted in natural name order. find looks an id up in a fresh listing on every call.
 */
#include <blkid/blkid.h>
#include <cstdlib>

#include "Velmora/DiskModel/DiskEnumerator.h"
#include "VelmoraSync/SyncModel.h"

namespace velmora::sync {

namespace {

// The file-system UUID of a block device (kernel name, "loop3").
std::optional<std::string> uuidOfDevice(const std::string& kernelName) {
    if (kernelName.empty()) return std::nullopt;
    std::string device = "/dev/" + kernelName;
    // With no cache, libblkid returns text allocated with malloc or null; the text is freed below
    // once it has been copied.
    char* value = blkid_get_tag_value(nullptr, "UUID", device.c_str());
    if (!value) return std::nullopt;
    std::string out = value;
    free(value);
    if (out.empty()) return std::nullopt;
    return out;
}

} // namespace

std::vector<AttachedVolume> AttachedVolume::all() {
    std::vector<AttachedVolume> out;
    for (auto& v : listMountedVolumes()) {
        if (v.isBoot || v.mountPoint == "/") continue;
        // A volume with no name takes the last component of its mount point; one with neither is
        // left out.
        std::string name = v.name.empty() ? lastPathComponent(v.mountPoint) : v.name;
        if (name.empty()) continue;
        auto uuid = uuidOfDevice(v.id);
        out.push_back({uuid ? *uuid : "name:" + name, name, v.mountPoint});
    }
    // The stable sort keeps the enumerator's order among volumes whose names compare equal.
    std::stable_sort(out.begin(), out.end(),
                     [](const AttachedVolume& a, const AttachedVolume& b) { return naturalNameLess(a.name, b.name); });
    return out;
}

std::optional<AttachedVolume> AttachedVolume::find(const std::string& id) {
    for (auto& v : all())
        if (v.id == id) return v;
    return std::nullopt;
}

} // namespace velmora::sync
