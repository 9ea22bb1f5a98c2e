/*
 * Clones one whole disk onto another and can verify the result, reading the raw block devices in
 * kCloneChunk steps. cloneDisk checks the request, claims both disks, compares sizes from
 * diskIdentity and unmounts both. It then runs copyDevice and, if asked and not cancelled,
 * verifyDevice; the first failed OkMessage ends the chain. With trim, full chunks of zeros are
 * skipped on the destination, and verification skips them too.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

#include "us_orlent_Velmora_helper/CloneOps.h"

namespace velmora::helper {

namespace {
const std::string kCancelled = "Cloning cancelled.";

// Closes on scope exit, so every early return in the loops releases the disk.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

std::string errnoPart(int e) { return "(errno " + std::to_string(e) + ")"; }

// Compares the buffer with itself shifted by one byte: a match means every byte equals the first,
// which is zero. An empty buffer answers false.
bool allZero(const char* p, size_t n) { return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0; }

// Reads exactly `n` bytes unless the device ends or fails; answers what was read, or -1.
ssize_t readFull(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        // A failure after some bytes answers the partial count instead of -1.
        if (r < 0) return got ? ssize_t(got) : -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

bool writeFull(int fd, const char* buf, size_t n) {
    size_t put = 0;
    while (put < n) {
        ssize_t w = write(fd, buf + put, n - put);
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, so the loop can't spin.
        if (w <= 0) return false;
        put += size_t(w);
    }
    return true;
}

struct Throttle {
    int64_t last = 0;
    void step(const FlashControl& c, const std::string& phase, int64_t done, int64_t total) {
        // Reports only after at least kCloneProgressStep more bytes; each caller makes its own
        // final full report.
        if (done - last >= kCloneProgressStep) {
            last = done;
            c.report(phase, done, total);
        }
    }
};
} // namespace

OkMessage copyDevice(const ClonePair& disks, int64_t cloneSize, bool trim, const std::string& phase,
                     const FlashControl& control) {
    const std::string src = "/dev/" + disks.source, dst = "/dev/" + disks.destination;
    Fd in{openDisk(disks.source, O_RDONLY, disks.sourceId)};
    if (in.fd < 0) return {false, "Couldn’t open " + src + " for reading " + errnoPart(errno) + "."};
    // Exclusive: the kernel refuses while anything has it mounted.
    Fd out{openDisk(disks.destination, O_WRONLY | O_EXCL, disks.destinationId)};
    if (out.fd < 0)
        return {false, "Couldn’t open " + dst + " for writing " + errnoPart(errno) + ". Is the disk locked?"};
    posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<char[]> buf(new char[kCloneChunk]());
    int64_t done = 0;
    Throttle throttle;
    while (done < cloneSize) {
        if (control.isCancelled()) return {false, kCancelled};
        const size_t want = size_t(std::min<int64_t>(cloneSize - done, kCloneChunk));
        // Cleared, so a read that only ends early reports errno 0, not a stale value.
        errno = 0;
        ssize_t n = readFull(in.fd, buf.get(), want);
        // n < 1 covers a read error and a source that ends before cloneSize.
        if (n < 1) return {false, "Read error at " + std::to_string(done) + " bytes " + errnoPart(errno) + "."};
        // Only full chunks are skipped: a shorter last chunk of zeros is still written. A skipped
        // chunk keeps whatever the destination held there.
        if (trim && n == kCloneChunk && allZero(buf.get(), size_t(n))) {
            if (lseek(out.fd, kCloneChunk, SEEK_CUR) < 0)
                return {false, "Write error at " + std::to_string(done) + " bytes " + errnoPart(errno) + "."};
        } else if (!writeFull(out.fd, buf.get(), size_t(n))) {
            return {false, "Write error at " + std::to_string(done) + " bytes " + errnoPart(errno) + "."};
        }
        done += n;
        throttle.step(control, phase, done, cloneSize);
    }
    // fsync pushes the data to the disk before success is reported and surfaces write errors the
    // cache held back.
    if (fsync(out.fd) != 0)
        return {false, "Write error at " + std::to_string(done) + " bytes " + errnoPart(errno) + "."};
    control.report(phase, cloneSize, cloneSize);
    return {true, {}};
}

OkMessage verifyDevice(const ClonePair& disks, int64_t cloneSize, bool trim, const FlashControl& control) {
    Fd a{openDisk(disks.source, O_RDONLY, disks.sourceId)};
    if (a.fd < 0) return {false, "Verify: couldn’t read the source."};
    Fd b{openDisk(disks.destination, O_RDONLY, disks.destinationId)};
    if (b.fd < 0) return {false, "Verify: couldn’t read the destination."};
    // What was just written must be read from the disk, not from the cache.
    ioctl(b.fd, BLKFLSBUF, 0);
    posix_fadvise(b.fd, 0, 0, POSIX_FADV_DONTNEED);
    std::unique_ptr<char[]> x(new char[kCloneChunk]()), y(new char[kCloneChunk]());
    int64_t done = 0;
    Throttle throttle;
    while (done < cloneSize) {
        if (control.isCancelled()) return {false, kCancelled};
        const size_t want = size_t(std::min<int64_t>(cloneSize - done, kCloneChunk));
        ssize_t n = readFull(a.fd, x.get(), want);
        if (n < 1) return {false, "Verify: short read from the source."};
        if (trim && n == kCloneChunk && allZero(x.get(), size_t(n))) {
            if (lseek(b.fd, kCloneChunk, SEEK_CUR) < 0) return {false, "Verify: short read from the destination."};
            // Equal to n here, since only full chunks are skipped.
            done += kCloneChunk;
            continue;
        }
        if (readFull(b.fd, y.get(), size_t(n)) != n) return {false, "Verify: short read from the destination."};
        if (std::memcmp(x.get(), y.get(), size_t(n)) != 0)
            return {false, "Verification failed — the clone doesn’t match the source."};
        done += n;
        throttle.step(control, "verifying", done, cloneSize);
    }
    control.report("verifying", cloneSize, cloneSize);
    return {true, {}};
}

OkMessage cloneDisk(const HelperConfig& config, const std::string& source, const std::string& destination, bool trim,
                    bool verify, const FlashControl& control) {
    if (auto refusal = refuseClone(config, source, destination)) return *refusal;
    DiskClaim claim({source, destination});
    // A failed claim answers the busy text before any disk is touched.
    if (!claim.ok()) return {false, kDiskBusyText};
    ClonePair disks{source, destination, diskIdentity(source), diskIdentity(destination)};
    const int64_t size = disks.sourceId.size;
    // Exactly the source's size is copied, so a larger destination keeps its old bytes past that
    // point.
    if (size < 1) return {false, "Couldn’t determine the source size."};
    if (disks.destinationId.size < size)
        return {false, "The destination is too small — it must be at least as large as the source."};
    // Both must be off line: a mounted source changes under the copy, a mounted target under both.
    for (const auto& disk : {source, destination})
        if (auto r = unmountDisk(disk, config); !r.ok) return r;
    auto copied = copyDevice(disks, size, trim, "cloning", control);
    if (!copied.ok) return copied;
    // A cancel during the copy skips verification; the check below then reports it.
    if (verify && !control.isCancelled()) {
        auto checked = verifyDevice(disks, size, trim, control);
        if (!checked.ok) return checked;
    }
    if (control.isCancelled()) return {false, kCancelled};
    return {true, "Cloned successfully."};
}

} // namespace velmora::helper
