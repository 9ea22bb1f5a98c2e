/*
 * Builds disks for drive tests. An image file is attached to a loop device with partition
 * scanning, partitioned through sfdisk and given file systems by the mkfs tools; Mounted then
 * holds it mounted for a scope. populate writes a fixed mix of entries, and treeDigest reads them
 * back as sorted text, so a tree and its copy give equal digests. LoopDisk's destructor lazily
 * unmounts anything mounted from the device or its partitions, then detaches it, and deletes the
 * image only when the first constructor made it.
 */
#include "tests/helper/LoopDisk.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/loop.h>
#include <random>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "Velmora/DiskModel/CloneVolumes.h"
#include "platform/FileOps.h"
#include "platform/MountTable.h"
#include "platform/Process.h"

namespace velmora::test {

namespace fs = std::filesystem;

bool run(const std::string& tool, const std::vector<std::string>& args) {
    ProcessOptions options;
    options.timeout = std::chrono::minutes(5);
    return runProcess(tool, args, options).succeeded();
}

bool makeSparseFile(const std::string& path, long long size) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, size) == 0;
    close(fd);
    return ok;
}

// O_TRUNC drops any old content, so the image starts as holes only. If open or ftruncate fails,
// attach never runs and ok() stays false, but ownsImage_ is already set, so the destructor still
// unlinks the file.
LoopDisk::LoopDisk(const std::string& image, long long bytes) : image_(image), ownsImage_(true) {
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool sized = ftruncate(fd, bytes) == 0;
    close(fd);
    if (sized) attach();
}

LoopDisk::LoopDisk(const std::string& file) : image_(file) { attach(); }

void LoopDisk::attach() {
    ProcessOptions options;
    options.timeout = std::chrono::minutes(1);
    // Direct I/O on the backing file where its file system allows it: writes reach the file, not a
    // second page cache.
    auto r = runProcess("/usr/sbin/losetup", {"--find", "--show", "--partscan", "--direct-io=on", image_}, options);
    if (!r.succeeded()) r = runProcess("/usr/sbin/losetup", {"--find", "--show", "--partscan", image_}, options);
    // losetup prints the device path, such as "/dev/loop4\n"; only the file name of the first
    // line, "loop4", is kept.
    if (r.succeeded()) name_ = fs::path(r.out.substr(0, r.out.find('\n'))).filename().string();
}

LoopDisk::~LoopDisk() {
    if (!name_.empty()) {
        // Anything still mounted from it (a failed test) goes first.
        // Only this disk and its partitions ("loop1p2"), never another ("loop12").
        const std::string own = "/dev/" + name_;
        for (const auto& m : readMountTable()) {
            // rest is what follows the device path in the mount source, or "-" when the source
            // doesn't start with it. With own "/dev/loop1", "/dev/loop1" gives "" (unmounted) and
            // "/dev/loop1p2" gives "p2" (unmounted), while "/dev/loop12" gives "2" and stays.
            const std::string rest = m.source.rfind(own, 0) == 0 ? m.source.substr(own.size()) : "-";
            if (rest.empty() ||
                (rest.size() > 1 && rest[0] == 'p' && rest.find_first_not_of("0123456789", 1) == std::string::npos))
                umount2(m.mountPoint.c_str(), MNT_DETACH);
        }
        // Detaching comes only after the unmounts above, through an ioctl on the device itself;
        // the ioctl's result is not checked.
        int fd = open(dev().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
    }
    if (ownsImage_) unlink(image_.c_str());
}

bool LoopDisk::partition(const std::string& script, int count) {
    ProcessOptions o;
    o.input = script;
    if (!runProcess("/usr/sbin/sfdisk", {"--quiet", dev()}, o).succeeded()) return false;
    // partx asks the kernel to re-read the new table; its result is ignored because the polling
    // below decides success.
    run("/usr/bin/partx", {"--update", dev()});
    // Polls up to 100 times at 50 ms intervals, about five seconds in all, until /dev nodes exist
    // for partitions 1 through count.
    for (int i = 0; i < 100; ++i) {
        bool all = true;
        for (int n = 1; n <= count; ++n) all = all && fs::exists("/dev/" + part(n));
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool makeFileSystem(const std::string& device, const std::string& type, const std::string& label) {
    if (type == "btrfs") return run("/usr/sbin/mkfs.btrfs", {"-q", "-f", "-L", label, device});
    if (type == "swap") return run("/usr/sbin/mkswap", {"-L", label, device});
    // Any other type runs /usr/sbin/mkfs.<type> with -F; for example, "ext4" runs mkfs.ext4.
    return run("/usr/sbin/mkfs." + type, {"-q", "-F", "-L", label, device});
}

Mounted::Mounted(const std::string& device, const std::string& type, bool readOnly) {
    // dir_ is initialised before this body runs, so the folder already exists; ok_ records whether
    // the mount worked and gates the unmount.
    ok_ = ::mount(device.c_str(), dir_.path().c_str(), type.c_str(), readOnly ? MS_RDONLY : 0, nullptr) == 0;
}

Mounted::~Mounted() {
    if (ok_) umount2(dir_.path().c_str(), MNT_DETACH);
}

void populate(const std::string& root) {
    writeFile(root + "/notes.txt", "Velmora copies this.\n");
    writeFile(root + "/Folder/deeper/ünïcode name.txt", "ünïcode\n");
    std::mt19937 rng(42);
    // 20 << 20 is 20 MiB, filled from a fixed seed so every run writes the same bytes.
    std::string blob(20u << 20, '\0');
    for (auto& c : blob) c = char(rng());
    writeFile(root + "/Folder/blob.bin", blob);
    link((root + "/notes.txt").c_str(), (root + "/hardlink.txt").c_str());
    symlink("Folder/blob.bin", (root + "/link").c_str());
    mkdir((root + "/empty").c_str(), 0750);
    writeFile(root + "/private", "secret\n");
    chmod((root + "/private").c_str(), 0600);
    chown((root + "/private").c_str(), nobodyUid(), nobodyGid());
}

std::string treeDigest(const std::string& root) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        // lost+found is skipped with everything below it, so trees on file systems with and
        // without one can compare equal.
        if (rel == "lost+found") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        lstat(it->path().c_str(), &st);
        std::ostringstream line;
        line << rel << " mode=" << std::oct << st.st_mode << std::dec << " uid=" << st.st_uid
             << " links=" << st.st_nlink;
        if (S_ISREG(st.st_mode)) {
            auto content = fileops::readFile(it->path().string()).value_or("?");
            line << " size=" << content.size() << " hash=" << std::hash<std::string>{}(content);
        } else if (S_ISLNK(st.st_mode)) {
            line << " -> " << fs::read_symlink(it->path()).string();
        }
        lines.push_back(line.str());
    }
    // Sorted because directory iteration order differs between file systems.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
}

bool isMounted(const std::string& device) {
    auto text = fileops::readFile("/sys/class/block/" + device + "/dev");
    unsigned major = 0, minor = 0;
    // The sysfs dev file holds "major:minor"; a missing file or text that doesn't parse counts as
    // not mounted.
    if (!text || std::sscanf(text->c_str(), "%u:%u", &major, &minor) != 2) return false;
    for (const auto& m : readMountTable())
        if (mountedDevice(m) == makedev(major, minor)) return true;
    return false;
}

} // namespace velmora::test
