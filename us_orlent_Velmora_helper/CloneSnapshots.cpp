/*
 * Makes and removes read-only btrfs snapshots for the contents copy by running the btrfs tool.
 * Before creating one, createCloneSnapshot uses fstatfs and fstat to confirm that the mount point
 * is btrfs and the root of a subvolume. It places the snapshot inside that subvolume under a name
 * from cloneSnapshotName and returns either its path or a reason as text.
 */
#include "us_orlent_Velmora_helper/CloneSnapshots.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/ToolTable.h"
#include "us_orlent_Velmora_helper/ToolRunner.h"

namespace velmora::helper {

std::string cloneSnapshotName() {
    // The engine is seeded once and shared by all callers, so each draw is taken under the lock.
    static std::mt19937 engine{std::random_device{}()};
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::uniform_int_distribution<uint32_t> draw(0, 4294967294u);
    return std::string(kCloneSnapshotPrefix) + std::to_string(getpid()) + "." + std::to_string(draw(engine));
}

std::string errnoText(int e) { return std::string(std::strerror(e)) + " (errno " + std::to_string(e) + ")"; }

CloneSnapshot createCloneSnapshot(const std::string& mountPoint) {
    int fd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Reasons are returned as text because the caller quotes them in a warning instead of failing.
    if (fd < 0) return {std::nullopt, "couldn’t open " + mountPoint + ": " + errnoText(errno)};
    struct statfs sf {};
    struct stat st {};
    const bool ok = fstatfs(fd, &sf) == 0 && fstat(fd, &st) == 0;
    close(fd);
    if (!ok) return {std::nullopt, errnoText(errno)};
    if (sf.f_type != BTRFS_SUPER_MAGIC) return {std::nullopt, "only btrfs volumes have snapshots"};
    // Inode 256 is the root of a btrfs subvolume: only those can be snapshotted.
    if (st.st_ino != 256) return {std::nullopt, mountPoint + " isn’t the top of a btrfs subvolume"};
    // The snapshot lies inside the volume being copied, and only the prefix exclusion in the copy
    // arguments keeps it out of the copy.
    const std::string path = mountPoint + "/" + cloneSnapshotName();
    auto r = runTool(ToolTable::path("btrfs").value_or("btrfs"), {"subvolume", "snapshot", "-r", mountPoint, path},
                     std::chrono::minutes(5));
    if (!r.ok) return {std::nullopt, r.message};
    return {path, {}};
}

void deleteCloneSnapshot(const std::string& path) {
    (void)runTool(ToolTable::path("btrfs").value_or("btrfs"), {"subvolume", "delete", path}, std::chrono::minutes(5));
}

} // namespace velmora::helper
