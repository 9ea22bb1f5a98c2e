#pragma once
#include <map>
#include <string>
#include <vector>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/AppleVocabulary.h"
#include "Velmora/Inventory/RemovedSoftware.h"
#include "Velmora/Inventory/VendorKeys.h"

namespace velmora {

// The 29 Library folders the finder walks, in order.
const std::vector<std::string>& libraryFolderNames();

// The inventory's sets as a scan sees them: copies taken on the main thread when it starts.
struct InventorySnapshot {
    StringSet knownBundleIDs, knownAppNames, knownVendors, knownAppGroups;
    std::string ownBundleID = "us.orlent.velmora"; // lower case
};

// The items directly inside the Library folders that nothing installed claims: one caution group
// per owner that can be named (largest first), then one unproven group. Honours the thread's
// cancellation: a cancelled walk groups what it collected.
std::vector<ScanGroup> scanLibraryForLeftovers(const std::string& library, const InventorySnapshot& inventory,
                                               const RemovedSoftware& removed, const AppleVocabulary& vocabulary);

// The owner map as groups, items largest first, groups by total (largest first, stable).
std::vector<ScanGroup> leftoverOwnerGroups(const std::vector<std::pair<std::string, std::vector<ScanItem>>>& owners);

extern const char* const kUnprovenGroupTitle;

// Largest first; equal sizes keep their order.
void sortLargestFirst(std::vector<ScanItem>& items);

} // namespace velmora
