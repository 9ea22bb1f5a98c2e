#pragma once
#include <string>
#include <vector>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/CodeSigning.h"

namespace velmora {

// Smart Scan's system junk of one Library folder: always six groups, in this order: "App Caches",
// "QuickLook Thumbnails", "Logs", "Crash Reports", "Saved App States", "Broken Items". Only reads;
// honours the thread's cancellation between entries.
std::vector<ScanGroup> buildSystemJunkGroups(const std::string& library, const CacheOwnerContext& context);

} // namespace velmora
