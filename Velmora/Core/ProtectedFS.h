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
struct ProtectedFS {
    ProtectedFS() = delete;

    // Pure text test: the path ends with, or lies inside, "/Library/Containers" or
    // "/Library/Group Containers".
    static bool isContainer(std::string_view path);

    static std::optional<int64_t> size(const std::string& path);
    static std::optional<std::vector<std::string>> children(const std::string& folder, bool includeHidden);
    static std::optional<bool> exists(const std::string& path);
    static std::optional<std::string> backgroundItemsText();

    static void suspend();
    static void resume();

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
    static void setTransportFactory(TransportFactory factory);
};
} // namespace velmora
