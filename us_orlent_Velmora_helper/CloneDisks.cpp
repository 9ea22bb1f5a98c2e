/*
 * Gates and identifies the disks a clone uses. refuseClone decides whether a source and
 * destination pair may be cloned at all. DiskClaim stops two operations in this process from using
 * one disk at once, through a set of names guarded by a mutex. diskIdentity records a disk's
 * device number, size and sequence number from sysfs, and openDisk rechecks all three on the
 * opened descriptor.
 */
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
#include "platform/BlockDevices.h"
#include "platform/FileOps.h"
#include "platform/MountTable.h"

namespace velmora::helper {

namespace fs = std::filesystem;

namespace {
const std::string kSysBlock = "/sys/class/block/";
std::mutex gClaimLock;
// Shared by every DiskClaim in the process and only touched while gClaimLock is held.
std::set<std::string> gClaimed;
} // namespace

// All or nothing: if any disk is already claimed, nothing is inserted and ok_ stays false. Because
// of that, the destructor releases names only for a claim that succeeded.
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
    if (!blockdev::isKernelName(device)) return 0;
    return blockdev::deviceNumber(device).value_or(0);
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
    if (!blockdev::isKernelName(disk)) return 0;
    auto text = fileops::readFile(kSysBlock + disk + "/size");
    if (!text) return 0;
    try {
        // The sysfs size counts 512-byte sectors whatever the disk's logical sector size, so
        // 1953525168 becomes 1,000,204,886,016 bytes. Text that is not a number makes stoll throw
        // and yields 0.
        return std::stoll(*text) * 512;
    } catch (...) {
        return 0;
    }
}

OkMessage unmountDisk(const std::string& disk, const HelperConfig& config) {
    auto left = unmountAll(disk, config);
    if (!left.empty()) return {false, "Couldn’t unmount " + left.front() + " — is a program still using it?"};
    return {true, {}};
}

DiskIdentity diskIdentity(const std::string& disk) {
    DiskIdentity id;
    id.number = diskDeviceNumber(disk);
    id.size = diskSize(disk);
    // Without a diskseq file the sequence stays 0, and openDisk then skips the sequence
    // comparison.
    if (auto text = fileops::readFile(kSysBlock + disk + "/diskseq"))
        id.sequence = std::strtoull(text->c_str(), nullptr, 10);
    return id;
}

int openDisk(const std::string& disk, int flags, const DiskIdentity& expected) {
    // A zero device number means the identity was never read, so no disk is opened for it.
    if (!expected.number || !blockdev::isKernelName(disk)) {
        errno = ENODEV;
        return -1;
    }
    // O_NOFOLLOW refuses a symlink at the /dev path, and O_CLOEXEC keeps the descriptor out of
    // child processes.
    int fd = open(("/dev/" + disk).c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat st {};
    uint64_t bytes = 0, sequence = 0;
    bool same = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == expected.number &&
                ioctl(fd, BLKGETSIZE64, &bytes) == 0 && int64_t(bytes) == expected.size;
    // The sequence is compared only when one was recorded and the ioctl succeeds; if the ioctl
    // fails, the number and size checks alone decide.
    if (same && expected.sequence && ioctl(fd, BLKGETDISKSEQ, &sequence) == 0) same = sequence == expected.sequence;
    if (!same) {
        close(fd);
        errno = ENODEV;
        return -1;
    }
    return fd;
}

} // namespace velmora::helper
