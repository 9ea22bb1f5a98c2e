#pragma once
#include <string>
#include <vector>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/CodeSigning.h"

namespace velmora {

// Smart Scan's system junk of one Library folder: always six groups, in this order: "App Caches",
// "QuickLook Thumbnails", "Logs", "Crash Reports", "Saved App States", "Broken Items". Only reads;
// honours the thread's cancellation between entries.
// How an app cache folder of this name is judged, by its owner.
struct JunkVerdict {
    RiskLevel risk;
    const char* detail;
};
JunkVerdict appCacheVerdict(const std::string& name, const CacheOwnerContext& context);

std::vector<ScanGroup> buildSystemJunkGroups(const std::string& library, const CacheOwnerContext& context);

} // namespace velmora
