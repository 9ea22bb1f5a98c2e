#pragma once
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The names of a folder's direct entries, hidden ones included, in file-system order; nothing when
// the folder can't be listed.
std::optional<std::vector<std::string>> entryNames(const std::string& folder);

} // namespace velmora
