// Writes an image of MIB mebibytes (default 512) onto a loop device made for the run, ROUNDS times
// (default 3) each way, alternating: dd with 8 MiB blocks, direct output and a final fsync, then
// the helper's own write pass. Prints the best throughput of each and exits 1 when the helper's is
// below 95 % of dd's. Needs root (loop devices); everything lives in a temporary folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/Process.h"
#include "us_orlent_Velmora_helper/ImageWriting.h"

using namespace velmora;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib <= 0 || rounds <= 0 || getuid() != 0) {
        std::fprintf(stderr, "usage: %s [MIB] [ROUNDS] (as root)\n", argv[0]);
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-image-bench-XXXXXX";
    if (!mkdtemp(root.data())) return 2;
    std::string image = root + "/image.img", backing = root + "/drive";
    const int64_t size = int64_t(mib) << 20;
    {
        // Data without empty blocks, so trimming plays no part.
        int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string block(1 << 20, '\0');
        uint64_t x = 88172645463325252ull;
        for (long i = 0; i < mib; ++i) {
            for (size_t j = 0; j < block.size(); j += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(block.data() + j, &x, 8);
            }
            if (write(fd, block.data(), block.size()) != ssize_t(block.size())) return 2;
        }
        close(fd);
        fd = open(backing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (ftruncate(fd, size + (16 << 20)) != 0) return 2;
        close(fd);
    }
    auto attach = runProcess("/usr/sbin/losetup", {"--find", "--show", "--direct-io=on", backing});
    if (!attach.succeeded()) {
        std::fprintf(stderr, "losetup failed: %s\n", attach.err.c_str());
        return 2;
    }
    std::string device = attach.out.substr(0, attach.out.find('\n'));

    double bestDd = 1e9, bestOurs = 1e9;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        auto t = std::chrono::steady_clock::now();
        ProcessOptions o;
        o.timeout = std::chrono::minutes(10);
        auto dd = runProcess("/usr/bin/dd",
                             {"if=" + image, "of=" + device, "bs=8M", "oflag=direct", "conv=fsync", "status=none"}, o);
        bestDd = std::min(bestDd, seconds(t));
        ok &= dd.succeeded();

        t = std::chrono::steady_clock::now();
        int in = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        int out = open(device.c_str(), O_RDWR | O_EXCL | O_DIRECT | O_CLOEXEC);
        auto w = helper::writeImage(in, out, device, size, true, {});
        close(in);
        close(out);
        bestOurs = std::min(bestOurs, seconds(t));
        ok &= w.ok;
        if (!w.ok) std::fprintf(stderr, "write failed: %s\n", w.message.c_str());
    }
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
    }
    unlink(image.c_str());
    unlink(backing.c_str());
    rmdir(root.c_str());
    if (!ok) return 2;
    const double mb = double(size) / 1e6;
    const double ratio = bestDd / bestOurs;
    std::printf("dd bs=8M oflag=direct conv=fsync: %.1f MB/s\nvelmora image write: %.1f MB/s\nratio: %.1f %%\n",
                mb / bestDd, mb / bestOurs, ratio * 100);
    return ratio >= 0.95 ? 0 : 1;
}
