#include "us_orlent_Velmora_helper/CloneDisks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Velmora/DiskModel/CloneVolumes.h"
#include "Velmora/DiskModel/DiskHardware.h"
#include "platform/FileOps.h"
#include "platform/MountTable.h"

namespace velmora::helper {

namespace fs = std::filesystem;

namespace {
const std::string kSysBlock = "/sys/class/block/";

bool wellFormed(const std::string& disk) {
    return !disk.empty() && disk[0] != '-' && disk[0] != '.' && disk.find('/') == std::string::npos &&
           disk.find('\0') == std::string::npos;
}

bool markedExternal(const std::string& disk, const HelperConfig& config) {
    return std::find(config.externalDisks.begin(), config.externalDisks.end(), disk) != config.externalDisks.end();
}

// The devices whose file systems belong to a disk: the disk, its partitions, what is mapped on them.
std::vector<dev_t> devicesOf(const std::string& disk) {
    std::vector<dev_t> out;
    std::vector<std::string> names{disk};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kSysBlock + disk, ec))
        if (fs::exists(e.path() / "partition", ec)) names.push_back(e.path().filename().string());
    for (size_t i = 0; i < names.size() && i < 256; ++i) {
        if (dev_t d = diskDeviceNumber(names[i])) out.push_back(d);
        for (const auto& h : fs::directory_iterator(kSysBlock + names[i] + "/holders", ec))
            names.push_back(h.path().filename().string());
    }
    return out;
}

std::vector<std::string> mountPointsOn(const std::vector<dev_t>& devices) {
    std::vector<std::string> points;
    for (const auto& m : readMountTable())
        if (std::find(devices.begin(), devices.end(), mountedDevice(m)) != devices.end())
            points.push_back(m.mountPoint);
    // Deepest first, so nested mounts come off before their parents.
    std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return points;
}
} // namespace

namespace {
std::mutex gClaimLock;
std::set<std::string> gClaimed;
} // namespace

DiskClaim::DiskClaim(std::vector<std::string> disks) : disks_(std::move(disks)) {
    std::lock_guard lock(gClaimLock);
    for (const auto& d : disks_)
        if (gClaimed.count(d)) return;
    gClaimed.insert(disks_.begin(), disks_.end());
    ok_ = true;
}

DiskClaim::~DiskClaim() {
    if (!ok_) return;
    std::lock_guard lock(gClaimLock);
    for (const auto& d : disks_) gClaimed.erase(d);
}

dev_t diskDeviceNumber(const std::string& device) {
    if (!wellFormed(device)) return 0;
    auto text = fileops::readFile(kSysBlock + device + "/dev");
    unsigned major = 0, minor = 0;
    if (!text || std::sscanf(text->c_str(), "%u:%u", &major, &minor) != 2) return 0;
    return makedev(major, minor);
}

bool isPhysicalWholeDisk(const std::string& disk, const HelperConfig& config) {
    if (!wellFormed(disk)) return false;
    std::error_code ec;
    if (!fs::exists(kSysBlock + disk, ec) || fs::exists(kSysBlock + disk + "/partition", ec)) return false;
    if (markedExternal(disk, config)) return true;
    auto h = DiskHardware::ofDevice(disk);
    return h && h->device == disk && !h->isVirtual;
}

bool isExternalPhysicalWholeDisk(const std::string& disk, const HelperConfig& config) {
    if (!isPhysicalWholeDisk(disk, config) || disk == startupDisk()) return false;
    if (markedExternal(disk, config)) return true;
    auto h = DiskHardware::ofDevice(disk);
    return h && !h->isInternal && (h->isRemovable || h->busProtocol == "usb");
}

std::optional<OkMessage> refuseClone(const HelperConfig& config, const std::string& source,
                                     const std::string& destination) {
    if (geteuid() != 0) return OkMessage{false, kDrivePrivilegeText};
    if (source == destination) return OkMessage{false, "Source and destination are the same disk."};
    if (!isPhysicalWholeDisk(source, config))
        return OkMessage{false, "Refused: /dev/" + source + " isn’t a physical whole disk."};
    if (!isExternalPhysicalWholeDisk(destination, config))
        return OkMessage{false, "Refused: /dev/" + destination + " is not an external disk."};
    return std::nullopt;
}

int64_t diskSize(const std::string& disk) {
    if (!wellFormed(disk)) return 0;
    auto text = fileops::readFile(kSysBlock + disk + "/size");
    if (!text) return 0;
    try {
        return std::stoll(*text) * 512;
    } catch (...) {
        return 0;
    }
}

OkMessage unmountDisk(const std::string& disk) {
    const auto devices = devicesOf(disk);
    for (const auto& point : mountPointsOn(devices)) umount2(point.c_str(), UMOUNT_NOFOLLOW);
    auto left = mountPointsOn(devices);
    if (!left.empty()) return {false, "Couldn’t unmount " + left.front() + " — is a program still using it?"};
    return {true, {}};
}

DiskIdentity diskIdentity(const std::string& disk) {
    DiskIdentity id;
    id.number = diskDeviceNumber(disk);
    id.size = diskSize(disk);
    if (auto text = fileops::readFile(kSysBlock + disk + "/diskseq"))
        id.sequence = std::strtoull(text->c_str(), nullptr, 10);
    return id;
}

int openDisk(const std::string& disk, int flags, const DiskIdentity& expected) {
    if (!expected.number || !wellFormed(disk)) {
        errno = ENODEV;
        return -1;
    }
    int fd = open(("/dev/" + disk).c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat st {};
    uint64_t bytes = 0, sequence = 0;
    bool same = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == expected.number &&
                ioctl(fd, BLKGETSIZE64, &bytes) == 0 && int64_t(bytes) == expected.size;
    if (same && expected.sequence && ioctl(fd, BLKGETDISKSEQ, &sequence) == 0) same = sequence == expected.sequence;
    if (!same) {
        close(fd);
        errno = ENODEV;
        return -1;
    }
    return fd;
}

} // namespace velmora::helper
