#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace velmora {

// The sidebar sections, in sidebar order.
enum class Destination {
    dashboard,
    diskUsage,
    memoryUsage,
    uninstaller,
    duplicates,
    leftovers,
    browsers,
    chats,
    loginItems,
    webExtensions,
    maintenance,
    diskImaging,
    diskMount,
    fileSync,
    firstAid,
    auditLog
};

inline constexpr std::array<Destination, 16> allDestinations = {
    Destination::dashboard,  Destination::diskUsage,     Destination::memoryUsage, Destination::uninstaller,
    Destination::duplicates, Destination::leftovers,     Destination::browsers,    Destination::chats,
    Destination::loginItems, Destination::webExtensions, Destination::maintenance, Destination::diskImaging,
    Destination::diskMount,  Destination::fileSync,      Destination::firstAid,    Destination::auditLog};

std::string_view rawValue(Destination d);
std::string_view title(Destination d);       // the sidebar label
std::string_view systemImage(Destination d); // the symbol drawn beside it
// Exact, case-sensitive match of a raw value.
std::optional<Destination> destinationFromRaw(std::string_view raw);

} // namespace velmora
