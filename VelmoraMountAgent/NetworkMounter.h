#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "VelmoraMountAgent/NetworkMount.h"
#include "VelmoraMountAgent/RcloneService.h"

// Mounting and unmounting network shares: `rclone mount` over FUSE, one rclone per mount, with
// the drive's address as the mount's source (--devname). The mount table is read from
// /proc/self/mountinfo; a mount point is never stat'ed (a dead FUSE mount would hang the caller).
namespace velmora::mount {

struct MountResult {
    bool success = false;
    std::optional<std::string> mountPoint;
    std::string message;
};

// One mounted network volume as the mount table shows it.
struct MountInfo {
    std::string mountPoint;
    std::string name;                      // last component of the mount point
    std::optional<std::string> remountURL; // the source when it is an address
    std::string fsType;
};

// How rclone reaches one drive: the on-the-fly remote and the environment that configures it.
struct RemoteSpec {
    std::string remote; // ":ftp:/share"
    Environment environment;
    std::string devname; // the address shown in the mount table
    bool sftpWording = false;
};

// Mounting and unmounting through rclone and FUSE, and what the mount table says of it.
struct NetworkMounter {
    NetworkMounter() = delete;

    static bool isMountPoint(const std::string& path);
    static std::vector<MountInfo> networkMounts();
    // fusermount3 -u, waited for up to `timeout`; a time-out is a failure ("didn’t unmount in time").
    static MountResult unmount(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The forced case: a lazy unmount (fusermount3 -uz).
    static MountResult forceUnmount(const std::string& path);
    // Starts a lazy unmount of each path without waiting.
    static void umountAll(const std::vector<std::string>& paths);
    static bool isLoopbackPortOpen(int port);
    // Loopback WebDAV bridge mounts of this user (source http://127.0.0.1:<port>/…).
    static std::vector<std::string> bridgeMounts(bool onlyDead);
    static std::vector<std::string> unmountDeadBridgeMounts();

    // The remote of a drive (SFTP drives go through their bridge instead); nothing and a message for
    // protocols this system cannot mount that way. Passwords are obscured here.
    static std::optional<RemoteSpec> remoteFor(const MountConnection& c, const std::optional<std::string>& password,
                                               std::string* message);
    static RemoteSpec remoteForBridge(const Loopback& lb);
    // The `rclone mount` command line before adaptation to the installed rclone.
    static std::vector<std::string> mountArguments(const std::string& remote, const std::string& mountPoint,
                                                   const std::string& workDir, const std::string& devname,
                                                   bool readOnly, const std::string& logFile);
    // Checks the credentials with a listing, then mounts and waits until the mount table shows the
    // mount (or rclone has given up). On success `process` holds the running rclone.
    static MountResult mountRclone(const RemoteSpec& spec, const std::string& mountPoint, const std::string& workDir,
                                   const std::string& logFile, bool readOnly, bool checkFirst,
                                   std::unique_ptr<ChildProcess>& process);
};
} // namespace velmora::mount
