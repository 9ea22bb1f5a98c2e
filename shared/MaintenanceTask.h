#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace velmora {

// One-press maintenance jobs; the raw value is what crosses to the helper.
enum class MaintenanceTask { thinSnapshots, purgeMemory, flushDNS, rebuildSpotlight, rebuildFontCaches };

inline constexpr std::array<MaintenanceTask, 5> allMaintenanceTasks = {
    MaintenanceTask::thinSnapshots, MaintenanceTask::purgeMemory, MaintenanceTask::flushDNS,
    MaintenanceTask::rebuildSpotlight, MaintenanceTask::rebuildFontCaches};

std::string_view rawValue(MaintenanceTask task);
// Exact, case-sensitive match of a raw value; anything else gives no task.
std::optional<MaintenanceTask> maintenanceTaskFromRaw(std::string_view raw);

} // namespace velmora
