#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "us_orlent_Velmora_helper/HelperConfig.h"
#include "us_orlent_Velmora_helper/TrashOps.h"

// Read-only listings and sizes of protected Library folders, for the calling user only: the
// system Library (<system root>/Library) and the peer's own home Library. Paths are resolved
// without following any symbolic link, and the Library folder must belong to the peer (or, for
// the system one, to root). Refused, missing or unreadable paths give empty answers.
namespace velmora::helper {

// The path rule: absolute, no ".." anywhere, and its standardised form is one of the two Library
// folders or lies inside one. Answers the standardised path.
std::optional<std::string> readablePath(const HelperConfig& config, const Peer& peer, const std::string& path);

std::vector<std::string> listChildren(const HelperConfig& config, const Peer& peer, const std::string& path,
                                      bool includeHidden);
std::vector<std::string> existingPaths(const HelperConfig& config, const Peer& peer,
                                       const std::vector<std::string>& paths);
std::map<std::string, int64_t> sizesOfPaths(const HelperConfig& config, const Peer& peer,
                                            const std::vector<std::string>& paths);

} // namespace velmora::helper
