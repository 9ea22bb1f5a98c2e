#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Velmora/Inventory/VendorKeys.h"

namespace velmora {

// (folder path, information) for support folders of older versions inside a vendor folder of
// "Application Support" (system-wide, then the user's): siblings sharing a base name ("Tool 2",
// "Tool 3") where another sibling is named by an installed bundle identifier, or an empty one a
// higher-numbered sibling supersedes. Cancellable between vendor folders.
std::vector<std::pair<std::string, std::string>> olderApplicationCopies(const StringSet& installedBundleIDs);

// The value of the digits at the end of a name, when they fit in 64 bits.
std::optional<int64_t> trailingNumber(const std::string& name);
// A real folder (not a link) holding nothing but ".DS_Store" entries.
bool isEmptyFolder(const std::string& path);

} // namespace velmora
