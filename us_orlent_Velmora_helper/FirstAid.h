#pragma once
#include <functional>
#include <string>

#include "us_orlent_Velmora_helper/HelperConfig.h"
#include "us_orlent_Velmora_helper/TrashOps.h"

// Checking and repairing a file system with the checker of its type, output streamed line by line.
namespace velmora::helper {

// `device`: a kernel block-device name (a partition or a whole disk). Verifying never changes the
// file system; repairing refuses the startup volume, unmounts a mounted file system first (refused
// while it is in use) and mounts it back where it was, and runs a check afterwards: ok means that
// check found nothing and the volume is back. One run per device at a time.
OkMessage firstAid(const HelperConfig& config, const std::string& device, bool repair,
                   const std::function<void(const std::string& line)>& onLine);

// The checker's program and arguments for a file-system type; empty when there is none.
std::vector<std::string> firstAidCommand(const std::string& fsType, const std::string& devicePath, bool repair,
                                         bool mounted);

} // namespace velmora::helper
