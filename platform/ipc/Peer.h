#pragma once
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Who is at the other end of a local socket, and whether we talk to them. The identity is taken
// from the kernel (SO_PEERCRED, a pidfd held across the executable lookup), never from the peer.
namespace velmora::ipc {

struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    std::string executable; // /proc/<pid>/exe as the kernel reports it ("" when unreadable)
    dev_t exeDevice = 0;    // identity of the running executable file
    ino_t exeInode = 0;
};

// The credentials of the peer of a connected Unix stream socket; nothing when the kernel gives
// none or the process is gone before its executable could be read.
std::optional<PeerCredentials> readPeerCredentials(int fd);

// Which peers a side accepts: the peer's running executable must be one of `executables` (same
// file: device and inode), owned by root and writable by nobody else; `uid`, when set, must match.
// An unprivileged process can't see a root peer's executable: when `uid` is 0 the root uid then
// suffices.
struct PeerRequirement {
    std::vector<std::string> executables;
    std::optional<uid_t> uid;

    // Nothing when the peer passes; otherwise a short reason for the log.
    std::optional<std::string> refusal(const PeerCredentials& peer) const;
};

// Extra executables trusted on this machine: one absolute path per line in the root-owned config
// file (a build option; ignored unless it is a regular root-owned file writable only by root),
// plus those added in-process by tests.
std::vector<std::string> configuredTrustedExecutables();
std::string trustConfigPath();
void addTrustedExecutableForTesting(std::string path);
void clearTrustedExecutablesForTesting();

} // namespace velmora::ipc
