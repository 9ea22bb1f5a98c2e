/*
 * Maps each maintenance task to its raw string and back; the reverse walks allMaintenanceTasks and
 * compares with rawValue, so a task missing from that array could never be parsed.
 */
#include "shared/MaintenanceTask.h"

namespace velmora {

std::string_view rawValue(MaintenanceTask task) {
    switch (task) {
    case MaintenanceTask::thinSnapshots: return "thinSnapshots";
    case MaintenanceTask::purgeMemory: return "purgeMemory";
    case MaintenanceTask::flushDNS: return "flushDNS";
    case MaintenanceTask::rebuildSpotlight: return "rebuildSpotlight";
    case MaintenanceTask::rebuildFontCaches: return "rebuildFontCaches";
    }
    // Reached only for a value outside the enumerators, which gives an empty view.
    return {};
}

std::optional<MaintenanceTask> maintenanceTaskFromRaw(std::string_view raw) {
    for (auto t : allMaintenanceTasks)
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

} // namespace velmora
