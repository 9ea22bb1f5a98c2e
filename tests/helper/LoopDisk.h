#pragma once
// Disks for drive tests (run as root): sparse image files on loop devices, file systems made on
// them, and a digest of a mounted tree to compare copies by.
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace velmora::test {

class LoopDisk {
public:
    // Makes `image` a sparse file of `bytes` and attaches it; the file goes with the disk.
    LoopDisk(const std::string& image, long long bytes);
    // Attaches an existing file, which stays.
    explicit LoopDisk(const std::string& file);
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;
    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; } // "loop4"
    std::string dev() const { return "/dev/" + name_; }
    // The n-th partition's kernel name ("loop4p1").
    std::string part(int n) const { return name_ + "p" + std::to_string(n); }
    // Writes a partition table (sfdisk script) and waits for the partitions to show.
    bool partition(const std::string& script, int count);

private:
    void attach();
    std::string image_, name_;
    bool ownsImage_ = false;
};

// Runs a program (argument list, no shell) and answers whether it exited with status 0.
bool run(const std::string& tool, const std::vector<std::string>& args);
// A sparse file of `size` bytes (made or resized).
bool makeSparseFile(const std::string& path, long long size);
bool makeFileSystem(const std::string& device, const std::string& type, const std::string& label);

// Mounts a device on a fresh folder while alive.
class Mounted {
public:
    Mounted(const std::string& device, const std::string& type, bool readOnly = false);
    ~Mounted();
    bool ok() const { return ok_; }
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_{"velmora-mnt"};
    bool ok_ = false;
};

// Files of several kinds: text, a random binary spanning several chunks, a hard link, a link,
// an empty folder, odd modes and names.
void populate(const std::string& root);
// Path, kind, mode, size, content and link target of every entry below `root` (lost+found aside).
std::string treeDigest(const std::string& root);
// Whether any mount-table entry names this device (kernel name).
bool isMounted(const std::string& device);

} // namespace velmora::test
