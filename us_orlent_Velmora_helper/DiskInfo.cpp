#include "us_orlent_Velmora_helper/DiskInfo.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/MountTable.h"
#include "platform/Process.h"
#include "platform/Utf8.h"
#include "us_orlent_Velmora_helper/ToolRunner.h"

namespace velmora::helper {

namespace fs = std::filesystem;

blockdev::Roots diskRoots(const HelperConfig& config) {
    blockdev::Roots roots;
    roots.externalDisks.insert(roots.externalDisks.end(), config.externalDisks.begin(), config.externalDisks.end());
    return roots;
}

bool isWholeDisk(const std::string& disk, const HelperConfig& config) {
    auto roots = diskRoots(config);
    return blockdev::exists(disk, roots) && !blockdev::isPartition(disk, roots) &&
           blockdev::wholeDiskOf(disk, roots) == disk;
}

bool isExternalPhysicalWholeDisk(const std::string& disk, const HelperConfig& config) {
    if (!isWholeDisk(disk, config)) return false;
    auto roots = diskRoots(config);
    auto facts = blockdev::diskFacts(disk, roots);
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
        if (m.source.starts_with("/dev/") && stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            number = st.st_rdev;
        for (auto& [name, n] : devices)
            if (n == number) out.push_back({name, m.mountPoint});
    }
    return out;
}

std::vector<std::string> unmountAll(const std::string& disk, const HelperConfig& config) {
    // Deepest first, so nested mounts come off before their parents.
    auto mounts = mountsOf(disk, true, config);
    std::stable_sort(mounts.begin(), mounts.end(),
                     [](const auto& a, const auto& b) { return a.mountPoint.size() > b.mountPoint.size(); });
    for (const auto& m : mounts) umount2(m.mountPoint.c_str(), UMOUNT_NOFOLLOW);
    std::vector<std::string> left;
    for (auto& m : mountsOf(disk, true, config)) left.push_back(m.mountPoint);
    return left;
}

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
    int status = r.termSignal != 0 ? 128 + r.termSignal : r.exitCode;
    return {status, isValidUtf8(r.out) ? r.out : std::string()};
}

} // namespace velmora::helper
