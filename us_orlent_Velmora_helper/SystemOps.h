#pragma once
#include <cstdint>
#include <string>

#include "us_orlent_Velmora_helper/HelperConfig.h"
#include "us_orlent_Velmora_helper/TrashOps.h"

namespace velmora::helper {

// createMountpoint:uid:reply: — a folder named `name` under the user's mount area
// (<volumes root>/<user name>/), owned by `uid` and its primary group, mode 755; "" when refused.
// Only the calling user (or root) gets one for `uid`; no link is followed on the way.
std::string createMountpoint(const HelperConfig& config, const Peer& peer, const std::string& name, int64_t uid);
// Whether a file system is mounted at `path`: its device differs from its folder's, or the mount
// table lists it.
bool isMountedHere(const std::string& path);

// setLaunchdEnabled:enabled:reply: — enables, or disables and boots out, a system launchd job.
OkMessage setLaunchdEnabled(const std::string& label, bool enabled);

// backgroundItemsWithReply: — the system's background-items dump, or "".
std::string backgroundItems();

} // namespace velmora::helper
