/*
 * Attaches a file to a free loop device through losetup and detaches it with the LOOP_CLR_FD ioctl
 * when the object is destroyed. A failed attach leaves the path empty, which ok() reports and the
 * destructor skips. The two free functions run a program with a five-minute limit and size a file
 * with ftruncate.
 */
#include "tests/helper/LoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/Process.h"

namespace velmora::test {

bool runTool(const std::string& program, const std::vector<std::string>& args) {
    ProcessOptions options;
    options.timeout = std::chrono::minutes(5);
    return runProcess(program, args, options).succeeded();
}

bool makeSparseFile(const std::string& path, long long size) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, size) == 0;
    close(fd);
    return ok;
}

LoopDevice::LoopDevice(const std::string& file) {
    ProcessOptions options;
    options.timeout = std::chrono::minutes(1);
    auto r = runProcess("/usr/sbin/losetup", {"--find", "--show", "--direct-io=on", file}, options);
    // Any failure with direct I/O is retried once without that option.
    if (!r.succeeded()) r = runProcess("/usr/sbin/losetup", {"--find", "--show", file}, options);
    if (r.succeeded()) path_ = r.out.substr(0, r.out.find('\n'));
}

LoopDevice::~LoopDevice() {
    if (path_.empty()) return;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
    }
}

std::string LoopDevice::name() const { return path_.substr(path_.find_last_of('/') + 1); }

} // namespace velmora::test
