/*
 * Reads a disk's partitions from sysfs, fills in each one's file system, label and partition type
 * with libblkid, and finds its mount point in the mount table. cloneLayout builds on
 * diskPartitions: it looks through an unlocked LUKS partition to the mapped device beneath, and
 * keeps only ext2/3/4 and btrfs file systems. Every other partition except an EFI one is recorded
 * as dropped. Used bytes come from statvfs on the mount point, or equal the whole partition size
 * when the file system is not mounted. The size helpers saturate instead of wrapping.
 */
#include "Velmora/DiskModel/CloneVolumes.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <cstdio>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "platform/MountTable.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Gives the first line of a file with its trailing whitespace, including any carriage return,
// removed; a missing or unreadable file gives "".
std::string readLine(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// A missing file or text that isn't a number makes stoll throw, and that yields 0.
int64_t readInt(const fs::path& p) {
    try {
        return std::stoll(readLine(p));
    } catch (...) {
        return 0;
    }
}

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// TYPE, LABEL, PART_ENTRY_TYPE and PART_ENTRY_NAME of a device, by libblkid's low-level probe.
void probeDevice(const std::string& device, DiskPartition& p) {
    // When /dev/<device> can't be opened, no probe is made and p is left unchanged.
    blkid_probe pr = blkid_new_probe_from_filename(("/dev/" + device).c_str());
    if (!pr) return;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    blkid_probe_enable_partitions(pr, 1);
    blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
    // Fields are filled only when the safe probe succeeds; an empty or ambiguous result leaves
    // them as they were.
    if (blkid_do_safeprobe(pr) == 0) {
        const char* v = nullptr;
        if (blkid_probe_lookup_value(pr, "TYPE", &v, nullptr) == 0 && v) p.fsType = v;
        if (blkid_probe_lookup_value(pr, "LABEL", &v, nullptr) == 0 && v) p.label = v;
        if (blkid_probe_lookup_value(pr, "PART_ENTRY_TYPE", &v, nullptr) == 0 && v) p.partType = lower(v);
        // The partition-table name is a fallback only, so a file-system label always wins over it.
        if (p.label.empty() && blkid_probe_lookup_value(pr, "PART_ENTRY_NAME", &v, nullptr) == 0 && v) p.label = v;
    }
    blkid_free_probe(pr);
}

// The sysfs "dev" file holds the device number as "major:minor", for example "8:18".
std::string devNumber(const std::string& device, const DriveProbeRoots& roots) {
    return readLine(fs::path(roots.sysClassBlock) / device / "dev");
}

std::string mountPointOfNumber(const std::string& majMin, const std::vector<MountEntry>& table) {
    unsigned major = 0, minor = 0;
    // "8:18" parses to major 8 and minor 18; a string without both numbers means "not mounted".
    if (std::sscanf(majMin.c_str(), "%u:%u", &major, &minor) != 2) return {};
    for (const auto& m : table)
        if (mountedDevice(m) == makedev(major, minor) && m.root == "/") return m.mountPoint;
    return {};
}

int partitionNumber(const fs::path& dir) { return int(readInt(dir / "partition")); }

} // namespace

dev_t mountedDevice(const MountEntry& entry) {
    struct stat st {};
    // A /dev source that stat shows to be a block device gives its real device number; otherwise
    // the numbers in the table are used.
    if (entry.source.rfind("/dev/", 0) == 0 && stat(entry.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
        return st.st_rdev;
    return makedev(entry.major, entry.minor);
}

bool isCopyableFileSystem(const std::string& fsType) {
    return fsType == "ext4" || fsType == "ext3" || fsType == "ext2" || fsType == "btrfs";
}

bool isEfiPartition(const DiskPartition& p) {
    return p.partType == "c12a7328-f81f-11d2-ba4b-00a0c93ec93b" || p.partType == "0xef";
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t r;
    // On overflow, a positive b means the sum ran past the top and gives the maximum; a negative b
    // means it ran below the bottom and gives 0.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : 0;
    return r;
}

int64_t cloneBytesNeeded(int64_t bytesInUse) {
    constexpr int64_t fortyGiB = 40LL << 30;
    // Examples: 10 GiB in use needs 12 GiB, and 100 GiB needs 105 GiB. At exactly 40 GiB both
    // rules give a 2 GiB margin, so the figure has no jump at the boundary.
    const int64_t margin = bytesInUse < fortyGiB ? (2LL << 30) : bytesInUse / 20;
    return saturatingAdd(bytesInUse, margin);
}

std::optional<int64_t> usedBytesAt(const std::string& mountPoint) {
    struct statvfs st {};
    if (mountPoint.empty() || statvfs(mountPoint.c_str(), &st) != 0) return std::nullopt;
    // Blocks times fragment size is computed in 128 bits so it cannot overflow, then clamped to
    // the int64 maximum.
    const auto used = static_cast<unsigned __int128>(st.f_blocks - st.f_bfree) * st.f_frsize;
    return used > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : int64_t(used);
}

std::string mountPointOf(const std::string& device) {
    return mountPointOfNumber(devNumber(device, {}), readMountTable());
}

std::string startupDisk(const DriveProbeRoots& roots) { return blockdev::startupDisk(roots.blockRoots()).value_or(""); }

std::vector<DiskPartition> diskPartitions(const std::string& disk, const DriveProbeRoots& roots) {
    const fs::path dir = fs::path(roots.sysClassBlock) / disk;
    std::vector<std::pair<int, std::string>> names;
    std::error_code ec;
    // The error_code overload makes a missing disk directory yield no entries instead of throwing.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // A partition is an entry that starts with the disk's name and has a "partition" file,
        // such as sdb2 under sdb.
        if (name.rfind(disk, 0) == 0 && fs::exists(e.path() / "partition", ec))
            names.emplace_back(partitionNumber(e.path()), name);
    }
    // Sorting by partition number puts 2 before 10, which plain string order would not.
    std::sort(names.begin(), names.end());
    // A disk without partitions is tried as a whole, under number 0, so a file system written
    // straight onto the disk is still found.
    if (names.empty() && fs::exists(dir, ec)) names.emplace_back(0, disk);

    const auto table = readMountTable();
    std::vector<DiskPartition> out;
    for (const auto& [number, name] : names) {
        DiskPartition p;
        p.device = name;
        // The sysfs size counts 512-byte sectors, whatever the device's logical sector size.
        p.size = readInt(fs::path(roots.sysClassBlock) / name / "size") * 512;
        probeDevice(name, p);
        if (number == 0 && p.fsType.empty()) continue; // a bare disk with nothing on it
        p.mountPoint = mountPointOfNumber(devNumber(name, roots), table);
        if (p.fsType == "crypto_LUKS") {
            // Only the first holder is taken, for example dm-0 beneath an unlocked LUKS partition.
            for (const auto& h : fs::directory_iterator(fs::path(roots.sysClassBlock) / name / "holders", ec)) {
                p.mapped = h.path().filename().string();
                break;
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

CloneLayout cloneLayout(const std::string& disk, const DriveProbeRoots& roots) {
    CloneLayout layout;
    // The mount table is read once here and reused for the mapped devices below.
    const auto table = readMountTable();
    for (const DiskPartition& p : diskPartitions(disk, roots)) {
        CloneSource v;
        v.device = p.device;
        v.fsType = p.fsType;
        v.size = p.size;
        v.mountPoint = p.mountPoint;
        std::string label = p.label;
        // A locked LUKS partition has no mapped device, so its type stays crypto_LUKS and it is
        // dropped below.
        if (p.fsType == "crypto_LUKS" && !p.mapped.empty()) {
            // An unlocked encrypted partition: the file system inside is what is copied.
            DiskPartition inner;
            probeDevice(p.mapped, inner);
            v.device = p.mapped;
            v.fsType = inner.fsType;
            v.mountPoint = mountPointOfNumber(devNumber(p.mapped, roots), table);
            v.isEncrypted = true;
            if (!inner.label.empty()) label = inner.label;
        }
        if (!isCopyableFileSystem(v.fsType)) {
            // EFI partitions are skipped without a record; every other dropped partition is named
            // by its label, or by its device when it has none.
            if (!isEfiPartition(p)) layout.droppedPartitions.push_back(label.empty() ? p.device : label);
            continue;
        }
        v.name = label.empty() ? v.device : label;
        // For an encrypted volume this checks the mapped device's mount point, not the
        // partition's.
        v.isSystemGroup = v.mountPoint == "/";
        // Unmounted, the whole partition counts, so the figure never falls short.
        v.bytesInUse = usedBytesAt(v.mountPoint).value_or(v.size);
        layout.volumes.push_back(std::move(v));
    }
    return layout;
}

} // namespace velmora
