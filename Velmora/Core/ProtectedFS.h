#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

// Paths inside the per-application container folders are measured, listed and tested through the
// privileged helper. Every query is synchronous and answers nothing ("unknown") when the helper
// can't answer; callers then fall back to what they can see themselves.
namespace ProtectedFS {

// Pure text test: the path ends with, or lies inside, "/Library/Containers" or
// "/Library/Group Containers".
bool isContainer(std::string_view path);

std::optional<int64_t> size(const std::string& path);
std::optional<std::vector<std::string>> children(const std::string& folder, bool includeHidden);
std::optional<bool> exists(const std::string& path);
std::optional<std::string> backgroundItemsText();

void suspend();
void resume();

// The link to the helper: one synchronous call (operation selector, arguments) answering the reply
// values, or nothing when no answer came. Installed by the helper client; none installed means
// every query answers nothing.
class Transport {
public:
    virtual ~Transport() = default;
    virtual std::optional<nlohmann::json> call(std::string_view op, const nlohmann::json& args) = 0;
    virtual void invalidate() {}
};
using TransportFactory = std::function<std::unique_ptr<Transport>()>;
void setTransportFactory(TransportFactory factory);

} // namespace ProtectedFS
} // namespace velmora
