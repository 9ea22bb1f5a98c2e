#pragma once
// Loop devices made by a test (run as root), undone at destruction.
#include <string>
#include <vector>

namespace velmora::test {

class LoopDevice {
public:
    // Attaches `file` (which must exist) to a free loop device.
    explicit LoopDevice(const std::string& file);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; } // "/dev/loopN"
    std::string name() const;                         // "loopN"

private:
    std::string path_;
};

// A sparse file of `size` bytes (made or resized).
bool makeSparseFile(const std::string& path, long long size);
// Runs a program (argument list, no shell) and answers whether it exited with status 0.
bool runTool(const std::string& program, const std::vector<std::string>& args);

} // namespace velmora::test
