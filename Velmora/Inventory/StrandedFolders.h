#pragma once
#include <optional>
#include <string>
#include <vector>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/RemovedSoftware.h"
#include "platform/Clock.h"

namespace velmora {

// A folder left behind by removed software, kept in "stranded-folders.json".
struct StrandedFolder {
    std::string path;
    std::string owner;
    Date noticed;
    bool operator==(const StrandedFolder&) const = default;
};

std::string strandedFoldersFilePath();

// The folder directly inside one of the 58 Library roots that holds `path` (at least two levels
// below the root); nothing otherwise.
std::optional<std::string> strandedFolderRoot(const std::string& path);
// Records the folder holding `path` once, with its owner and the date; never fails visibly.
void recordStrandedFolder(const std::optional<std::string>& path, const std::string& owner);
// The recorded folders that still exist; the file is rewritten when some are gone.
std::vector<StrandedFolder> loadStrandedFolders();
// Older copies, system-wide remnants and recorded folders no installed software claims, by path.
std::vector<ScanItem> scanStrandedFolders(const StringSet& knownBundleIDs, const StringSet& knownAppNames,
                                          const StringSet& knownVendorKeys, const RemovedSoftware& removed);

} // namespace velmora
