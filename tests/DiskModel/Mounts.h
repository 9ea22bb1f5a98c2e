#pragma once
// Mounts for tests (run as root); each is undone at destruction, also when a test fails.
#include <string>

namespace velmora::test {

// A tmpfs (or a bind mount) on an existing folder.
class ScopedMount {
public:
    static ScopedMount tmpfs(const std::string& target, const std::string& options = "mode=0755");
    static ScopedMount bind(const std::string& source, const std::string& target);
    // A file system from a device (or a link to one), as mount(2) is given it.
    static ScopedMount device(const std::string& source, const std::string& target, const std::string& type,
                              const std::string& options = "");
    ScopedMount(ScopedMount&& other) noexcept : target_(std::move(other.target_)), ok_(other.ok_) { other.ok_ = false; }
    ~ScopedMount();
    bool ok() const { return ok_; }
    void unmount();

private:
    ScopedMount(std::string target, bool ok) : target_(std::move(target)), ok_(ok) {}
    std::string target_;
    bool ok_;
};

// A file system (ext4 or btrfs) with a label in an image file, attached to a loop device and mounted.
class LoopVolume {
public:
    LoopVolume(const std::string& imageFile, const std::string& mountPoint, const std::string& label,
               const std::string& type = "ext4");
    ~LoopVolume();
    bool ok() const { return mounted_; }
    const std::string& device() const { return device_; } // "/dev/loopN"
    void unmount();

private:
    std::string image_, mountPoint_, device_;
    bool mounted_ = false;
};

} // namespace velmora::test
