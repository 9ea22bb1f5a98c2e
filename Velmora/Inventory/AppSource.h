#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// How an application is signed or distributed; raw values are the case names.
enum class AppSource { system, appStore, developerID, unsigned_ };

std::string_view rawValue(AppSource source);
std::optional<AppSource> appSourceFromRaw(std::string_view raw);

} // namespace velmora
