#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// The helper's Trash operations: root moves into the caller's Trash and emptying the caller's
// Trash folders. Both act only for the peer they are given.
namespace velmora::helper {

struct Peer {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

struct OkMessage {
    bool ok = false;
    std::string message;
};

// moveItemsToTrash:userTrash:reply: — answers the paths it did not move, as received, in order.
std::vector<std::string> moveItemsToTrash(const Peer& peer, const std::vector<std::string>& paths,
                                          const std::string& userTrash);

// emptyTrash:reply: — empties those of `folders` that are provably the peer's own Trash folders.
OkMessage emptyTrash(const Peer& peer, const std::vector<std::string>& folders);

} // namespace velmora::helper
