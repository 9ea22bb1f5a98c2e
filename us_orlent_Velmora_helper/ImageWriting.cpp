/*
 * Copies an image file onto a whole block device and can read it back to compare. flashImage is
 * the entry point. It checks the target, opens the image through openImageAsPeer with the caller's
 * rights, unmounts the disk, reopens and re-identifies it, then runs writeImage and verifyImage in
 * that order. Both passes walk the image in kFlashChunk pieces and pad each piece to whole
 * kFlashBlock blocks in an aligned buffer. Each pass advances the device offset by the padded
 * length, so verification reads back exactly the ranges that were written. Cancellation and
 * progress come from the FlashControl hooks between chunks.
 */
#include "us_orlent_Velmora_helper/ImageWriting.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <memory>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/BlockDevices.h"
#include "us_orlent_Velmora_helper/DiskInfo.h"

namespace velmora::helper {

namespace {

// Owns a descriptor and closes it when destroyed; copying is deleted so no two owners close the
// same number.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A zero-filled buffer aligned to kFlashBlock, as O_DIRECT device access needs; data stays null
// when allocation fails, and every caller checks that before use.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t n) {
        if (posix_memalign(&data, kFlashBlock, n) != 0)
            data = nullptr;
        else
            std::memset(data, 0, n);
    }
    ~AlignedBuffer() { std::free(data); }
    char* bytes() { return static_cast<char*>(data); }
    void* data = nullptr;
};

// Rounds up to whole blocks: 5000 bytes gives (5000 + 4095) / 4096 = 2 blocks, so 8192 bytes.
size_t padded(size_t n) { return (n + kFlashBlock - 1) / kFlashBlock * kFlashBlock; }

// The overlapping memcmp compares each byte with the next one, so together with a zero first byte
// it proves every byte is zero.
bool allZero(const char* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// Fills `buf` with up to `want` bytes; −errno on a read error.
ssize_t readChunk(int fd, char* buf, size_t want) {
    size_t got = 0;
    // Interrupted and partial reads are retried until the buffer is full, so fewer than `want`
    // bytes come back only at end of file.
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

// Throttles progress calls to one per kFlashReportStep bytes. A full 8 MiB chunk (8,388,608 bytes)
// exceeds the 4,000,000 step, so each full chunk reports. Reported values are clamped to total,
// and finish reports total of total.
struct Reporter {
    const FlashControl& hooks;
    std::string phase;
    int64_t total;
    int64_t last = 0;
    void check(int64_t done) {
        if (done - last < kFlashReportStep) return;
        last = done;
        if (hooks.progress) hooks.progress(phase, std::min(done, total), total);
    }
    void finish() {
        if (hooks.progress) hooks.progress(phase, total, total);
    }
};

std::string readFailure(int64_t at, int err) {
    return "Couldn’t read the image at " + std::to_string(at) + " bytes (errno " + std::to_string(err) + ").";
}

// The image must still be the size it had when the write began, and the pass must have read all of it.
std::optional<std::string> sizeChanged(int imageFd, int64_t done, int64_t size) {
    struct stat st {};
    // A file that grew or shrank mid-pass fails either way: through a new st_size, or through a
    // read count that differs from the starting size.
    if (fstat(imageFd, &st) != 0 || st.st_size != size || done != size)
        return "The image file changed while it was being written (" + std::to_string(done) + " of " +
               std::to_string(size) + " bytes read).";
    return std::nullopt;
}

} // namespace

OkMessage writeImage(int imageFd, int deviceFd, const std::string& devicePath, int64_t size, bool trim,
                     const FlashControl& hooks) {
    AlignedBuffer buffer(kFlashChunk);
    if (!buffer.data) return {false, "Out of memory."};
    int64_t done = 0;
    uint64_t offset = 0;
    Reporter report{hooks, "writing", size};
    for (;;) {
        if (hooks.isCancelled()) return {false, "Flashing cancelled."};
        // A short read means end of file, so only the last chunk can be shorter than kFlashChunk.
        ssize_t got = readChunk(imageFd, buffer.bytes(), kFlashChunk);
        if (got < 0) return {false, readFailure(done, int(-got))};
        if (got == 0) break;
        size_t length = padded(size_t(got));
        // Zeroes the padding past the image end, so the tail of the last block is written as
        // zeros; the verify pass pads the same way and compares equal.
        std::memset(buffer.bytes() + got, 0, length - size_t(got));
        bool zeroed = false;
        // Only chunks of a full kFlashChunk qualify for trimming; if BLKZEROOUT fails, the chunk
        // falls back to a normal write.
        if (trim && length == kFlashChunk && allZero(buffer.bytes(), length)) {
            uint64_t range[2] = {offset, length};
            zeroed = ioctl(deviceFd, BLKZEROOUT, range) == 0;
        }
        if (!zeroed) {
            ssize_t w = pwrite(deviceFd, buffer.bytes(), length, off_t(offset));
            // A short write that sets no errno is reported as ENOSPC; the position named is image
            // bytes done, not the device offset.
            if (w != ssize_t(length))
                return {false, "Write error at " + std::to_string(done) + " bytes (errno " +
                                   std::to_string(w < 0 ? errno : ENOSPC) + ")."};
        }
        // offset moves by the padded length for the device, while done counts real image bytes for
        // progress and the size check.
        offset += length;
        done += got;
        report.check(done);
    }
    // The size check needs the final count, and fsync comes before finish so that the last full
    // report follows the flush.
    if (auto changed = sizeChanged(imageFd, done, size)) return {false, *changed};
    if (fsync(deviceFd) != 0)
        return {false, "Couldn’t flush " + devicePath + " (errno " + std::to_string(errno) + ")."};
    report.finish();
    return {true, ""};
}

OkMessage verifyImage(int imageFd, int deviceFd, int64_t size, const FlashControl& hooks) {
    AlignedBuffer chunk(kFlashChunk), readBack(kFlashChunk + kFlashBlock);
    if (!chunk.data || !readBack.data) return {false, "Out of memory."};
    // writeImage left the image at end of file, so verification rewinds it to read from byte 0.
    if (lseek(imageFd, 0, SEEK_SET) != 0) return {false, "Verify: couldn’t open the image."};
    int64_t done = 0;
    uint64_t offset = 0;
    Reporter report{hooks, "verifying", size};
    for (;;) {
        if (hooks.isCancelled()) return {false, "Flashing cancelled."};
        ssize_t got = readChunk(imageFd, chunk.bytes(), kFlashChunk);
        if (got < 0) return {false, "Verify: " + readFailure(done, int(-got))};
        if (got == 0) break;
        size_t length = padded(size_t(got));
        std::memset(chunk.bytes() + got, 0, length - size_t(got));
        // Zeroed chunks are compared too: the whole written range is read back.
        ssize_t r = pread(deviceFd, readBack.bytes(), length, off_t(offset));
        // The read-back covers the whole padded length, matching what writeImage wrote at that
        // offset.
        if (r != ssize_t(length)) return {false, "Verify: short read from the drive."};
        if (std::memcmp(readBack.bytes(), chunk.bytes(), length) != 0)
            return {false, "Verification failed — the drive doesn’t match the image."};
        offset += length;
        done += got;
        report.check(done);
    }
    if (auto changed = sizeChanged(imageFd, done, size)) return {false, *changed};
    report.finish();
    return {true, ""};
}

int openImageAsPeer(const Peer& peer, const std::string& path) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    // A root caller needs no privilege drop, so the image is opened in this process.
    if (peer.uid == 0) {
        fd = open(path.c_str(), flags);
        if (fd < 0) return -errno;
    } else {
        // The group database's groups of the caller, read before the fork.
        std::vector<gid_t> groups(64);
        {
            // Account and group lookups may allocate or take locks, which the child of a
            // multithreaded process must not do, so they run here in the parent.
            std::vector<char> buf(16384);
            passwd pw{};
            passwd* result = nullptr;
            int n = int(groups.size());
            if (getpwuid_r(peer.uid, &pw, buf.data(), buf.size(), &result) == 0 && result) {
                // getgrouplist returns -1 when 64 slots are too few and sets n to the count
                // needed; the vector is grown and the call repeated.
                if (getgrouplist(result->pw_name, peer.gid, groups.data(), &n) < 0) {
                    groups.resize(size_t(n));
                    getgrouplist(result->pw_name, peer.gid, groups.data(), &n);
                }
                groups.resize(size_t(n));
            } else {
                // A uid with no account entry still gets its primary gid as its only supplementary
                // group.
                groups = {peer.gid};
            }
        }
        // The pair carries the child's errno back and, on success, the opened descriptor too.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
        pid_t pid = fork();
        if (pid < 0) {
            int e = errno;
            close(sv[0]);
            close(sv[1]);
            return -e;
        }
        if (pid == 0) {
            // Only system calls from here on: the parent has other threads.
            int answer = 0, opened = -1;
            // setgroups and setresgid need root, so they must run before setresuid gives it up;
            // any failure is answered as EPERM without trying the open.
            if (setgroups(groups.size(), groups.data()) != 0 || setresgid(peer.gid, peer.gid, peer.gid) != 0 ||
                setresuid(peer.uid, peer.uid, peer.uid) != 0)
                answer = EPERM;
            else if ((opened = open(path.c_str(), flags)) < 0)
                answer = errno;
            char control[CMSG_SPACE(sizeof(int))] = {};
            iovec iov{&answer, sizeof answer};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            // The descriptor is attached as SCM_RIGHTS ancillary data only when the open
            // succeeded; otherwise only the errno travels.
            if (opened >= 0) {
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                cmsghdr* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(c), &opened, sizeof(int));
            }
            // The parent ignores the exit status; only the message counts.
            _exit(sendmsg(sv[1], &msg, MSG_NOSIGNAL) == ssize_t(sizeof answer) ? 0 : 1);
        }
        close(sv[1]);
        // Starts as EIO so that a child sending nothing still yields an error.
        int answer = EIO;
        char control[CMSG_SPACE(sizeof(int))] = {};
        iovec iov{&answer, sizeof answer};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n;
        // MSG_CMSG_CLOEXEC marks any received descriptor close-on-exec as it arrives.
        do n = recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC);
        while (n < 0 && errno == EINTR);
        close(sv[0]);
        // Reaps the child so it does not linger as a zombie.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
        if (n != ssize_t(sizeof answer)) answer = EIO;
        // Without a descriptor, the child's errno is returned negated, with EIO when the child
        // reported 0.
        if (fd < 0) return -(answer ? answer : EIO);
    }
    struct stat st {};
    // Both paths end here: anything but a regular file, such as a device or FIFO, is closed and
    // refused with EINVAL.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -EINVAL;
    }
    // O_NONBLOCK only kept the open of a FIFO from hanging; clearing it makes later reads block
    // normally.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

OkMessage flashImage(const Peer& peer, const HelperConfig& config, const std::string& image, const std::string& disk,
                     bool trim, bool verify, const FlashControl& hooks) {
    // Compares the real uid, so the helper must be running as root.
    if (getuid() != 0) return {false, "The helper isn’t running with the required privileges."};
    if (!isExternalPhysicalWholeDisk(disk, config))
        return {false, "Refused: /dev/" + disk + " is not an external disk."};
    // The disk's facts are taken before anything is opened, so they can be compared again after
    // the device is opened.
    const auto roots = diskRoots(config);
    const auto before = blockdev::diskFacts(disk, roots);
    if (!before) return {false, "Refused: /dev/" + disk + " is not an external disk."};

    Fd imageFd(openImageAsPeer(peer, image));
    struct stat st {};
    // An empty image is refused the same way as an unreadable one.
    if (imageFd.fd < 0 || fstat(imageFd.fd, &st) != 0 || st.st_size <= 0)
        return {false, "Couldn’t read the image file."};
    const int64_t size = st.st_size;
    posix_fadvise(imageFd.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // unmountAll answers the mount points still mounted; only the first is named in the message.
    auto stillMounted = unmountAll(disk, config);
    if (!stillMounted.empty())
        return {false,
                "Couldn’t unmount " + stillMounted.front() + " — quit anything using files on it and try again."};

    const std::string path = "/dev/" + disk;
    // O_EXCL on a block device makes the open fail while the device is in use. O_DIRECT bypasses
    // the page cache, which is why both passes use aligned, whole-block buffers.
    Fd device(open(path.c_str(), O_RDWR | O_EXCL | O_DIRECT | O_CLOEXEC));
    if (device.fd < 0)
        return {false,
                "Couldn’t open " + path + " for writing (errno " + std::to_string(errno) + "). Is the disk locked?"};
    // The drive must be the one that was checked: same device number, same medium and size.
    struct stat dst {};
    const auto after = blockdev::diskFacts(disk, roots);
    // Requiring the same device number, identity and external status as at the first check keeps a
    // swapped or re-enumerated drive from being written.
    if (fstat(device.fd, &dst) != 0 || !S_ISBLK(dst.st_mode) || dst.st_rdev != before->number || !after ||
        after->identity != before->identity || !isExternalPhysicalWholeDisk(disk, config))
        return {false, "The drive changed before it could be written; nothing was written to it."};

    auto written = writeImage(imageFd.fd, device.fd, path, size, trim, hooks);
    if (!written.ok) return written;
    // Verification is skipped when cancellation arrives after writing; the check below then
    // reports the cancellation.
    if (verify && !hooks.isCancelled()) {
        auto verified = verifyImage(imageFd.fd, device.fd, size, hooks);
        if (!verified.ok) return verified;
    }
    // The kernel reads the new partition table (Linux has no eject step to take here).
    ioctl(device.fd, BLKRRPART);
    // A cancellation arriving after the write still answers failure, although the data is already
    // on the drive.
    if (hooks.isCancelled()) return {false, "Flashing cancelled."};
    return {true, "Flashed successfully."};
}

} // namespace velmora::helper
