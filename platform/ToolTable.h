#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The absolute paths of the programs the system runs. Each name has a list of candidate paths; the
// first that exists and is executable answers. Tests (and the helper's --tool option) replace
// entries; the app also reads VELMORA_TOOLS="name=/path:name=/path" when environment overrides
// are allowed.
class ToolTable {
public:
    static std::optional<std::string> path(std::string_view name);
    // Replaces one entry (an empty path makes the tool absent).
    static void set(std::string_view name, std::string path);
    static void reset();
    static std::vector<std::string> candidates(std::string_view name);
};

} // namespace velmora
