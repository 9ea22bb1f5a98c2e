/*
 * Turns a CloneLayout into a CloneContentsPlan. It copies each volume's name, used bytes and
 * flags, and orders them with the running system's file system first, then by name. It sums the
 * used bytes with saturation and derives the target's required room from that sum through
 * cloneBytesNeeded. The std::hash specializations fold every field of a plan, and of each volume,
 * into one value.
 */
#include "Velmora/DiskModel/CloneContentsPlan.h"

#include <algorithm>

namespace velmora {

CloneContentsPlan CloneContentsPlan::fromLayout(const CloneLayout& layout) {
    CloneContentsPlan plan;
    for (const CloneSource& s : layout.volumes)
        plan.volumes.push_back({s.name, s.bytesInUse, s.isSystemGroup, s.isEncrypted});
    // The sort is stable, so two volumes with the same system flag and the same name keep their
    // partition order from the layout.
    std::stable_sort(plan.volumes.begin(), plan.volumes.end(), [](const Volume& a, const Volume& b) {
        if (a.isSystemGroup != b.isSystemGroup) return a.isSystemGroup;
        return a.name < b.name;
    });
    // saturatingAdd keeps the total at the int64 maximum instead of wrapping negative when huge
    // volumes are added together.
    for (const Volume& v : plan.volumes) plan.bytesInUse = saturatingAdd(plan.bytesInUse, v.bytesInUse);
    plan.bytesNeeded = cloneBytesNeeded(plan.bytesInUse);
    plan.droppedPartitions = layout.droppedPartitions;
    return plan;
}

// Reads the drive through cloneLayout with the default probe roots, then plans from that layout.
CloneContentsPlan CloneContentsPlan::make(const std::string& diskId) { return fromLayout(cloneLayout(diskId)); }

bool CloneContentsPlan::includesSystemGroup() const {
    return std::any_of(volumes.begin(), volumes.end(), [](const Volume& v) { return v.isSystemGroup; });
}

bool CloneContentsPlan::includesEncrypted() const {
    return std::any_of(volumes.begin(), volumes.end(), [](const Volume& v) { return v.isEncrypted; });
}

} // namespace velmora

namespace {
// Folds value into seed with an addition, shifts and xor, so the same values mixed in a different
// order give a different result.
size_t mix(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }
} // namespace

size_t
std::hash<velmora::CloneContentsPlan::Volume>::operator()(const velmora::CloneContentsPlan::Volume& v) const noexcept {
    size_t h = std::hash<std::string>{}(v.name);
    h = mix(h, std::hash<int64_t>{}(v.bytesInUse));
    return mix(mix(h, v.isSystemGroup), v.isEncrypted);
}

// Volumes and dropped partitions are mixed in their stored order. Plans equal under operator==
// therefore hash alike, and a reordered volume list hashes differently.
size_t std::hash<velmora::CloneContentsPlan>::operator()(const velmora::CloneContentsPlan& p) const noexcept {
    size_t h = std::hash<int64_t>{}(p.bytesInUse);
    h = mix(h, std::hash<int64_t>{}(p.bytesNeeded));
    for (const auto& v : p.volumes) h = mix(h, std::hash<velmora::CloneContentsPlan::Volume>{}(v));
    for (const auto& d : p.droppedPartitions) h = mix(h, std::hash<std::string>{}(d));
    return h;
}
