#pragma once
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "us_orlent_Velmora_helper/HelperConfig.h"

// The helper's Trash operations: root moves into the caller's Trash and emptying the caller's
// Trash folders. Both act only for the peer they are given. Homes come from `config` (its
// --user-home entries, else the user database) and "/Applications" and "/Library" lie under its
// system root.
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

// Accounts below this uid are the system's own: their Trash folders are never touched.
inline constexpr uid_t kUidFloor = 1000;

// moveItemsToTrash:userTrash:reply: — answers the paths it did not move, as received, in order.
// `userTrash` must be the peer's own home trash ("<home>/…/Trash", owned by the peer, reached without links).
std::vector<std::string> moveItemsToTrash(const Peer& peer, const std::vector<std::string>& paths,
                                          const std::string& userTrash, const HelperConfig& config = {});

// emptyTrash:reply: — empties those of `folders` that are provably the peer's own Trash folders.
OkMessage emptyTrash(const Peer& peer, const std::vector<std::string>& folders, const HelperConfig& config = {});

// The rule every root move passes: the item's own place, and the target of a link, must lie in
// an application folder, the peer's own Library or Applications folder, a launchd property-list
// folder or one of the system Library folders, and not be restricted.
bool isSafeTrashSource(const std::string& path, const Peer& peer, const HelperConfig& config = {});
bool isSystemRestricted(const std::string& path);
bool isInsideLibraryFolder(const std::string& path, const HelperConfig& config = {});
// A home trash of the user, or a volume's ".Trash-<uid>" at the top of a mounted file system.
bool isAcceptedTrashFolder(const std::string& path, std::optional<uid_t> user, const HelperConfig& config = {});

} // namespace velmora::helper
