/*
 * Creates Linux mounts and loop-backed file systems for tests and undoes them in destructors. Each
 * ScopedMount factory attempts a single mount(2) call and stores whether it succeeded. unmount
 * detaches only after a successful mount and then clears the flag, so the destructor's later call
 * does nothing. LoopVolume sizes an image file, formats it, attaches it with losetup and mounts
 * it, stopping at the first step that fails. Its destructor unmounts, releases the loop device and
 * deletes the image.
 */
#include "tests/DiskModel/Mounts.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/Process.h"

namespace velmora::test {

ScopedMount ScopedMount::tmpfs(const std::string& target, const std::string& options) {
    bool ok = ::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) == 0;
    return ScopedMount(target, ok);
}

ScopedMount ScopedMount::bind(const std::string& source, const std::string& target) {
    bool ok = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return ScopedMount(target, ok);
}

ScopedMount ScopedMount::device(const std::string& source, const std::string& target, const std::string& type,
                                const std::string& options) {
    bool ok =
        ::mount(source.c_str(), target.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) == 0;
    return ScopedMount(target, ok);
}

void ScopedMount::unmount() {
    // MNT_DETACH detaches lazily, so unmounting succeeds even while files on the mount are still
    // open.
    if (ok_) umount2(target_.c_str(), MNT_DETACH);
    ok_ = false;
}

ScopedMount::~ScopedMount() { unmount(); }

static bool run(const std::string& tool, const std::vector<std::string>& args) {
    return runProcess(tool, args).succeeded();
}

LoopVolume::LoopVolume(const std::string& imageFile, const std::string& mountPoint, const std::string& label,
                       const std::string& type)
    : image_(imageFile), mountPoint_(mountPoint) {
    int fd = open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // On failure device_ stays empty and mounted_ false, so the destructor only unlinks the path.
    if (fd < 0) return;
    // Sparse; btrfs wants more room than ext4.
    bool sized = ftruncate(fd, type == "btrfs" ? 128 << 20 : 16 << 20) == 0;
    close(fd);
    bool made = type == "btrfs" ? run("/usr/sbin/mkfs.btrfs", {"-q", "-f", "-L", label, image_})
                                : run("/usr/sbin/mkfs.ext4", {"-q", "-F", "-L", label, image_});
    // Both results are checked only after close, so the descriptor is closed on every path.
    if (!sized || !made) return;
    auto attach = runProcess("/usr/sbin/losetup", {"--find", "--show", image_});
    if (!attach.succeeded()) return;
    // losetup --show prints the device path followed by a newline; only the first line is kept.
    device_ = attach.out.substr(0, attach.out.find('\n'));
    mounted_ = ::mount(device_.c_str(), mountPoint_.c_str(), type.c_str(), 0, nullptr) == 0;
}

void LoopVolume::unmount() {
    if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
    mounted_ = false;
}

LoopVolume::~LoopVolume() {
    unmount();
    if (!device_.empty()) {
        int fd = open(device_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            // LOOP_CLR_FD frees the loop device so the image can be deleted and the device reused.
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
    }
    unlink(image_.c_str());
}

} // namespace velmora::test
