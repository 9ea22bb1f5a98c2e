/*
 * Reads facts about block devices from the sysfs folders given in Roots and from the mount table.
 * Every name from outside is checked with isKernelName before it is joined to a sysfs path.
 * wholeDiskOf maps a partition or a mapped device to the disk beneath it. diskFacts uses it, along
 * with busOf and the sysfs attribute files, to fill DiskFacts. startupDevice and startupDisk start
 * from the mount of "/" and use the same lookups.
 */
#include "platform/BlockDevices.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/MountTable.h"

namespace velmora::blockdev {

namespace fs = std::filesystem;

namespace {

// Only spaces, tabs and newlines are trimmed; text made only of these becomes empty.
std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

std::optional<std::string> readText(const fs::path& p) {
    auto t = fileops::readFile(p.string());
    if (!t) return std::nullopt;
    return trim(*t);
}

std::optional<int64_t> readNumber(const fs::path& p) {
    auto t = readText(p);
    if (!t || t->empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll reads leading digits, so "12abc" gives 12; the result is refused only when nothing
    // at all was parsed.
    long long v = std::strtoll(t->c_str(), &end, 10);
    if (end == t->c_str()) return std::nullopt;
    return int64_t(v);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The resolved sysfs path of a block device ("…/devices/pci…/block/sda").
std::string devicePath(const Roots& roots, const std::string& name) {
    std::error_code ec;
    // If the symlink cannot be resolved the path is empty, so none of busOf's path tests match and
    // the name-prefix tests decide.
    auto p = fs::canonical(fs::path(roots.sysClassBlock) / name, ec);
    return ec ? std::string() : p.string();
}

bool isVirtualName(const std::string& name) {
    return startsWith(name, "loop") || startsWith(name, "ram") || startsWith(name, "zram") || startsWith(name, "dm-") ||
           startsWith(name, "md") || startsWith(name, "nbd");
}

// Order matters here: a name starting with "nvme" whose device path runs through "/usb" is
// reported as usb, and an "sd" disk is sata under an "/ata" path and scsi otherwise.
std::string busOf(const Roots& roots, const std::string& name) {
    const std::string sys = devicePath(roots, name);
    if (startsWith(name, "loop")) return "loop";
    if (sys.find("/usb") != std::string::npos) return "usb";
    if (startsWith(name, "nvme")) return "nvme";
    if (startsWith(name, "vd")) return "virtio";
    if (startsWith(name, "mmcblk")) return "mmc";
    if (sys.find("/ata") != std::string::npos) return "sata";
    if (startsWith(name, "sd") || startsWith(name, "sr")) return "scsi";
    if (isVirtualName(name)) return "virtual";
    return "unknown";
}

} // namespace

std::vector<std::string> Roots::configuredExternalDisks() {
    std::vector<std::string> out;
    for (auto& line : fileops::readRootOwnedLines(VELMORA_EXTERNAL_DISKS_CONFIG))
        if (isKernelName(trim(line))) out.push_back(trim(line));
    return out;
}

bool isKernelName(std::string_view name) {
    // '/' is not among the allowed characters and a leading '.' is refused, so a name always joins
    // to a sysfs folder as a single component.
    if (name.empty() || name.size() > 64 || name[0] == '-' || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':';
    });
}

bool exists(const std::string& name, const Roots& roots) {
    std::error_code ec;
    return isKernelName(name) && fs::exists(fs::path(roots.sysClassBlock) / name / "dev", ec);
}

bool isPartition(const std::string& name, const Roots& roots) {
    std::error_code ec;
    return isKernelName(name) && fs::exists(fs::path(roots.sysClassBlock) / name / "partition", ec);
}

std::string wholeDiskOf(const std::string& name, const Roots& roots) {
    if (!isKernelName(name)) return name;
    const fs::path dir = fs::path(roots.sysClassBlock) / name;
    std::error_code ec;
    if (fs::exists(dir / "partition", ec)) {
        // A partition's sysfs folder lies inside its disk's.
        const std::string sys = devicePath(roots, name);
        // For ".../block/sda/sda1" the parent folder's name, "sda", is the disk.
        if (!sys.empty()) return fs::path(sys).parent_path().filename().string();
    }
    // A mapped device stands on the devices below it: follow the first.
    std::vector<std::string> slaves;
    // A missing slaves folder only sets ec, so the loop adds nothing. The sort makes the choice
    // the same on every call; for example dm-0 over sda2 recurses to sda2 and then reaches sda.
    for (const auto& e : fs::directory_iterator(dir / "slaves", ec)) slaves.push_back(e.path().filename().string());
    std::sort(slaves.begin(), slaves.end());
    if (!slaves.empty() && slaves.front() != name) return wholeDiskOf(slaves.front(), roots);
    return name;
}

std::vector<std::string> wholeDisks(const Roots& roots) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(roots.sysClassBlock, ec)) {
        const std::string name = e.path().filename().string();
        // This keeps every entry that has no partition file, loop, ram and other virtual devices
        // included.
        if (fs::exists(e.path() / "partition", ec)) continue;
        out.push_back(name);
    }
    return out;
}

std::vector<std::string> partitionsOf(const std::string& disk, const Roots& roots) {
    std::vector<std::string> out;
    if (!isKernelName(disk)) return out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(roots.sysClassBlock) / disk, ec)) {
        std::error_code ec2;
        if (fs::exists(e.path() / "partition", ec2)) out.push_back(e.path().filename().string());
    }
    // The sort is by string, so "sda10" comes before "sda2".
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<dev_t> deviceNumber(const std::string& name, const Roots& roots) {
    if (!isKernelName(name)) return std::nullopt;
    auto t = readText(fs::path(roots.sysClassBlock) / name / "dev");
    if (!t) return std::nullopt;
    unsigned ma = 0, mi = 0;
    // The dev file holds "major:minor", e.g. "8:0" gives makedev(8, 0).
    if (std::sscanf(t->c_str(), "%u:%u", &ma, &mi) != 2) return std::nullopt;
    return makedev(ma, mi);
}

std::optional<std::string> nameOfDevice(dev_t device, const Roots& roots) {
    std::error_code ec;
    // Each entry is named "major:minor" and is a link into the device tree; the resolved path ends
    // in the kernel name.
    auto p = fs::canonical(
        fs::path(roots.sysDevBlock) / (std::to_string(major(device)) + ":" + std::to_string(minor(device))), ec);
    if (ec) return std::nullopt;
    return p.filename().string();
}

std::optional<DiskFacts> diskFacts(const std::string& name, const Roots& roots) {
    if (!isKernelName(name)) return std::nullopt;
    // A partition's or mapped device's name gives the facts of the whole disk beneath it.
    const std::string whole = wholeDiskOf(name, roots);
    const fs::path dir = fs::path(roots.sysClassBlock) / whole;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return std::nullopt;
    DiskFacts h;
    h.device = whole;
    const std::string bus = busOf(roots, whole);
    h.busProtocol = bus;
    const std::string sys = devicePath(roots, whole);
    // A disk listed in externalDisks is never treated as virtual and is always treated as
    // removable.
    const bool marked =
        std::find(roots.externalDisks.begin(), roots.externalDisks.end(), whole) != roots.externalDisks.end();
    h.isVirtual = !marked && (isVirtualName(whole) || (sys.find("/devices/virtual/") != std::string::npos));
    std::string model = trim(readText(dir / "device" / "model").value_or(""));
    std::string backing = trim(readText(dir / "loop" / "backing_file").value_or(""));
    // A loop device shows the image it reads.
    if (model.empty() && !backing.empty()) model = fs::path(backing).filename().string();
    h.model = model.empty() ? whole : model;
    // sysfs gives the size in 512-byte sectors, e.g. 1953525168 sectors make 1000204886016 bytes;
    // a missing size makes 0.
    h.capacity = readNumber(dir / "size").value_or(0) * 512;
    // Without a rotational file, isSolidState keeps its default.
    if (auto rot = readNumber(dir / "queue" / "rotational")) h.isSolidState = *rot == 0;
    h.isRemovable = marked || readNumber(dir / "removable").value_or(0) == 1 || bus == "usb";
    h.isInternal = !h.isRemovable && !h.isVirtual && bus != "usb";
    h.number = deviceNumber(whole, roots).value_or(0);
    std::string serial;
    for (const char* f : {"wwid", "device/wwid", "device/serial"})
        if (auto s = readText(dir / f); s && !s->empty()) {
            serial = *s;
            break;
        }
    if (serial.empty()) serial = backing;
    // The key joins diskseq, serial and capacity with '|'; if a part is missing it is left empty
    // and the separators stay.
    h.identity = readText(dir / "diskseq").value_or("") + "|" + serial + "|" + std::to_string(h.capacity);
    return h;
}

std::optional<std::string> startupDevice(const Roots& roots) {
    std::optional<MountEntry> root;
    for (auto& m : readMountTable())
        if (m.mountPoint == "/") root = m; // the last one is the one on top
    if (!root) return std::nullopt;
    // btrfs reports an anonymous device number; its source names the real device.
    if (startsWith(root->source, "/dev/")) {
        struct stat st {};
        if (stat(root->source.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            if (auto n = nameOfDevice(st.st_rdev, roots)) return n;
    }
    // A zero major number has no sysfs entry to look up, so no device is reported.
    if (root->major == 0) return std::nullopt;
    return nameOfDevice(makedev(root->major, root->minor), roots);
}

std::optional<std::string> startupDisk(const Roots& roots) {
    auto d = startupDevice(roots);
    if (!d) return std::nullopt;
    return wholeDiskOf(*d, roots);
}

} // namespace velmora::blockdev
