#pragma once
// Fixtures shared by the Trash tests: a tmpfs "volume", ownership and file helpers.
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/FileOps.h"
#include "tests/support/TestSupport.h"

namespace velmora::test {

// Each test process gets a mount namespace of its own before main (while it has one thread), so
// the volumes it mounts are seen by it and its children only and vanish with it.
struct PrivateMounts {
    PrivateMounts() {
        if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
};
inline PrivateMounts privateMounts;

// A tmpfs mounted on `path` (created) for the fixture's lifetime: another file system, like an
// external drive.
class TmpfsVolume {
public:
    explicit TmpfsVolume(const std::string& path) : path_(path) {
        makeDirs(path);
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0;
    }
    ~TmpfsVolume() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool mounted_ = false;
};

inline void chownTo(const std::string& path, uid_t uid, gid_t gid = gid_t(-1)) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// Creates the folder and its missing parents, each owned by `uid`.
inline void makeOwnedDirs(const std::string& path, uid_t uid, mode_t mode = 0755) {
    makeDirs(path);
    ::chmod(path.c_str(), mode);
    ::chown(path.c_str(), uid, gid_t(-1));
}

inline bool existsNoFollow(const std::string& path) { return fileops::existsNoFollow(path); }

inline void setImmutable(const std::string& path, bool on) {
    std::string cmd = std::string("chattr ") + (on ? "+i" : "-i") + " '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

} // namespace velmora::test
