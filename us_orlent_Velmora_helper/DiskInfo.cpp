/*
 * Answers questions about block devices and their mounts, and takes those mounts down and puts
 * them back. Each query builds blockdev roots from the config. mountsOf matches the mount table
 * against the device numbers of a device, optionally its partitions and everything stacked on
 * them. unmountAll and takeDownMounts both unmount deepest first. takeDownMounts keeps the entries
 * it removed so putBackMounts can mount them again in their original order, and it does so itself
 * when it stops at a busy mount. runStreaming runs a tool and hands each trimmed output line to a
 * callback.
 */
#include "us_orlent_Velmora_helper/DiskInfo.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/FileOps.h"
#include "platform/MountTable.h"
#include "platform/Process.h"
#include "platform/Utf8.h"
#include "us_orlent_Velmora_helper/ToolRunner.h"

namespace velmora::helper {

namespace fs = std::filesystem;

blockdev::Roots diskRoots(const HelperConfig& config) {
    blockdev::Roots roots;
    // The roots start as blockdev's defaults, with the configured external disks added.
    roots.externalDisks.insert(roots.externalDisks.end(), config.externalDisks.begin(), config.externalDisks.end());
    return roots;
}

bool isWholeDisk(const std::string& disk, const HelperConfig& config) {
    auto roots = diskRoots(config);
    // A whole disk exists, is not a partition, and is its own whole disk.
    return blockdev::exists(disk, roots) && !blockdev::isPartition(disk, roots) &&
           blockdev::wholeDiskOf(disk, roots) == disk;
}

bool isExternalPhysicalWholeDisk(const std::string& disk, const HelperConfig& config) {
    if (!isWholeDisk(disk, config)) return false;
    auto roots = diskRoots(config);
    auto facts = blockdev::diskFacts(disk, roots);
    // Missing facts count as a refusal, and so do virtual, internal or non-removable disks; the
    // startup disk is refused even when it is removable.
    if (!facts || facts->isVirtual || facts->isInternal || !facts->isRemovable) return false;
    return blockdev::startupDisk(roots) != disk;
}

bool isPhysicalWholeDisk(const std::string& disk, const HelperConfig& config) {
    if (!isWholeDisk(disk, config)) return false;
    auto facts = blockdev::diskFacts(disk, diskRoots(config));
    return facts && !facts->isVirtual;
}

bool isStartupVolume(const std::string& device, const HelperConfig& config) {
    return blockdev::startupDevice(diskRoots(config)) == device;
}

std::vector<DeviceMount> mountsOf(const std::string& device, bool withPartitions, const HelperConfig& config) {
    auto roots = diskRoots(config);
    std::vector<std::pair<std::string, dev_t>> devices;
    auto add = [&](const std::string& name) {
        if (auto n = blockdev::deviceNumber(name, roots)) devices.emplace_back(name, *n);
    };
    add(device);
    if (withPartitions) {
        for (auto& p : blockdev::partitionsOf(device, roots)) add(p);
        // What is mapped on them (LUKS, LVM) holds them too.
        for (size_t i = 0; i < devices.size() && i < 256; ++i) {
            std::error_code ec;
            for (const auto& h :
                 fs::directory_iterator(fs::path(roots.sysClassBlock) / devices[i].first / "holders", ec))
                add(h.path().filename().string());
        }
    }
    std::vector<DeviceMount> out;
    for (auto& m : readMountTable()) {
        dev_t number = makedev(m.major, m.minor);
        // btrfs mounts carry an anonymous number: their source names the device.
        struct stat st {};
        // Where the source is a block device under /dev, its real device number replaces the mount
        // table's major:minor.
        if (m.source.starts_with("/dev/") && stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            number = st.st_rdev;
        // A mount matching a device is returned with that device's name, so callers learn which
        // layer of the stack is mounted.
        for (auto& [name, n] : devices)
            if (n == number) out.push_back({name, m.mountPoint, m});
    }
    return out;
}

std::vector<std::string> unmountAll(const std::string& disk, const HelperConfig& config) {
    // Deepest first, so nested mounts come off before their parents.
    auto mounts = mountsOf(disk, true, config);
    // Path length stands in for depth: /mnt/a/b (8 characters) comes off before /mnt/a (6).
    std::stable_sort(mounts.begin(), mounts.end(),
                     [](const auto& a, const auto& b) { return a.mountPoint.size() > b.mountPoint.size(); });
    // Results are ignored here; the mount table is re-read below, and whatever is still mounted is
    // returned.
    for (const auto& m : mounts) umount2(m.mountPoint.c_str(), UMOUNT_NOFOLLOW);
    std::vector<std::string> left;
    for (auto& m : mountsOf(disk, true, config)) left.push_back(m.mountPoint);
    return left;
}

namespace {

std::vector<std::string> splitOptions(const std::string& options) {
    std::vector<std::string> out;
    std::stringstream in(options);
    // Empty pieces are skipped: "ro,,noatime" gives ro and noatime.
    for (std::string o; std::getline(in, o, ',');)
        if (!o.empty()) out.push_back(o);
    return out;
}

// mount(2) flags of a mount-table entry, and the file system's own options left for its data.
unsigned long mountFlags(const MountEntry& m, std::string* data) {
    // The per-mount options only set flags. Superblock options that are neither flags nor rw nor
    // seclabel become data. Example: "rw,nosuid,relatime" and "rw,compress=zstd,subvol=/home" give
    // MS_NOSUID|MS_RELATIME and the data "compress=zstd,subvol=/home".
    static const std::pair<const char*, unsigned long> kFlags[] = {
        {"ro", MS_RDONLY},         {"nosuid", MS_NOSUID},           {"nodev", MS_NODEV},
        {"noexec", MS_NOEXEC},     {"noatime", MS_NOATIME},         {"nodiratime", MS_NODIRATIME},
        {"relatime", MS_RELATIME}, {"strictatime", MS_STRICTATIME}, {"sync", MS_SYNCHRONOUS},
        {"dirsync", MS_DIRSYNC},   {"lazytime", MS_LAZYTIME},       {"mand", MS_MANDLOCK}};
    unsigned long flags = 0;
    auto apply = [&](const std::string& o) {
        for (auto& [name, flag] : kFlags)
            if (o == name) {
                flags |= flag;
                return true;
            }
        return o == "rw";
    };
    for (auto& o : splitOptions(m.options)) apply(o);
    std::string rest;
    for (auto& o : splitOptions(m.superOptions))
        if (!apply(o) && o != "seclabel") rest += (rest.empty() ? "" : ",") + o;
    if (data) *data = rest;
    return flags;
}

std::string errorText(int error) { return std::strerror(error); }

} // namespace

TakenDown takeDownMounts(const std::string& device, const HelperConfig& config,
                         const std::function<void(const std::string&)>& onStep) {
    TakenDown out;
    auto mounts = mountsOf(device, false, config);
    auto deepestFirst = mounts;
    std::stable_sort(deepestFirst.begin(), deepestFirst.end(),
                     [](const auto& a, const auto& b) { return a.mountPoint.size() > b.mountPoint.size(); });
    std::vector<MountEntry> off;
    // It stops at the first mount that won't come off and records that mount point and its errno;
    // the ones already removed are put back below.
    for (const auto& m : deepestFirst) {
        if (onStep) onStep("Unmounting /dev/" + device + " from " + m.mountPoint + "…");
        if (umount2(m.mountPoint.c_str(), UMOUNT_NOFOLLOW) != 0) {
            out.busy = m.mountPoint;
            out.error = errno;
            break;
        }
        off.push_back(m.entry);
    }
    // Back in the order they were mounted.
    std::vector<MountEntry> inOrder;
    for (const auto& m : mounts)
        for (const auto& e : off)
            if (e.mountPoint == m.mountPoint && e.root == m.entry.root) {
                inOrder.push_back(e);
                break;
            }
    if (!out.busy.empty()) {
        out.notBack = putBackMounts(device, inOrder, onStep);
        return out;
    }
    out.mounts = std::move(inOrder);
    return out;
}

std::vector<std::string> putBackMounts(const std::string& device, const std::vector<MountEntry>& mounts,
                                       const std::function<void(const std::string&)>& onStep) {
    std::vector<std::string> failures;
    const std::string source = "/dev/" + device;
    auto inFolder = [](const std::string& path, const std::string& folder) {
        return folder == "/" || path == folder || path.rfind(folder + "/", 0) == 0;
    };
    for (const auto& m : mounts) {
        if (onStep) onStep("Mounting " + source + " at " + m.mountPoint + " again…");
        // The target is opened without following links and mounted through its /proc/self/fd path,
        // so the mount lands on the very folder that was opened.
        int target = fileops::openNoLinks(AT_FDCWD, m.mountPoint, O_PATH | O_DIRECTORY);
        if (target < 0) {
            failures.push_back(m.mountPoint + ": " + errorText(errno));
            continue;
        }
        const std::string at = "/proc/self/fd/" + std::to_string(target);
        std::string data;
        const unsigned long flags = mountFlags(m, &data);
        // The whole file system (or a btrfs subvolume, named by its own option) is mounted from the
        // device; any other folder of it is bound from where the file system is mounted now.
        auto subvol = data.find("subvol=");
        // Example: with data "compress=zstd,subvol=/home" and root "/home", the subvolume is named
        // directly. When no comma follows, substr takes the rest of the string.
        bool direct = m.root == "/" || (subvol != std::string::npos &&
                                        data.substr(subvol + 7, data.find(',', subvol) - subvol - 7) == m.root);
        int rc = -1, error = ENOENT;
        if (direct) {
            rc = mount(source.c_str(), at.c_str(), m.fsType.c_str(), flags, data.empty() ? nullptr : data.c_str());
            error = errno;
        } else {
            const MountEntry* from = nullptr;
            auto table = readMountTable();
            // It picks the current mount of the same source and type whose root contains m.root,
            // preferring the longest such root. Example: root /data mounted at /srv and m.root
            // /data/x gives /srv/x; root / at /mnt gives /mnt/data/x.
            for (const auto& e : table)
                if (e.source == m.source && e.fsType == m.fsType && inFolder(m.root, e.root) &&
                    (!from || e.root.size() > from->root.size()))
                    from = &e;
            int folder =
                from ? fileops::openNoLinks(AT_FDCWD,
                                            from->mountPoint + m.root.substr(from->root == "/" ? 0 : from->root.size()),
                                            O_PATH | O_DIRECTORY)
                     : -1;
            if (folder >= 0) {
                rc = mount(("/proc/self/fd/" + std::to_string(folder)).c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
                error = errno;
                // A bind mount ignores the other flags at creation, so any flag besides relatime
                // needs a second, remounting bind to take effect.
                if (rc == 0 && (flags & ~MS_RELATIME) != 0) {
                    // The flags go on the new mount, which the old descriptor lies under.
                    int bound = fileops::openNoLinks(AT_FDCWD, m.mountPoint, O_PATH | O_DIRECTORY);
                    rc = bound < 0 ? -1
                                   : mount(nullptr, ("/proc/self/fd/" + std::to_string(bound)).c_str(), nullptr,
                                           MS_REMOUNT | MS_BIND | flags, nullptr);
                    error = errno;
                    if (bound >= 0) close(bound);
                }
                close(folder);
            }
        }
        close(target);
        if (rc != 0) failures.push_back(m.mountPoint + ": " + errorText(error));
    }
    return failures;
}

// Lines that are not valid UTF-8 or are blank are dropped, and the others are passed on trimmed of
// spaces, tabs and carriage returns.
StreamResult runStreaming(const std::string& path, const std::vector<std::string>& arguments,
                          const std::function<void(const std::string&)>& onLine) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (!isExecutableFile(path)) return {-1, "Couldn’t run " + name + ": it isn’t installed."};
    ProcessOptions options;
    options.mergeStderr = true;
    options.timeout = std::chrono::hours(2); // every child ends; a check of a large disk takes long
    options.grace = std::chrono::seconds(5);
    options.onStdoutLine = [&](std::string_view raw) {
        std::string line(raw);
        if (!isValidUtf8(line)) return;
        auto b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos) return;
        auto e = line.find_last_not_of(" \t\r");
        if (onLine) onLine(line.substr(b, e - b + 1));
    };
    auto r = runProcess(path, arguments, options);
    if (!r.started) return {-1, "Couldn’t run " + name + ": " + std::strerror(r.startError)};
    // A child killed by a signal reports 128 plus the signal number, as a shell does; output that
    // is not valid UTF-8 is returned empty.
    int status = r.termSignal != 0 ? 128 + r.termSignal : r.exitCode;
    return {status, isValidUtf8(r.out) ? r.out : std::string()};
}

} // namespace velmora::helper
