#pragma once
#include <string>
#include <vector>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/CodeSigning.h"
#include "Velmora/Scan/LeftoverFinder.h"

namespace velmora {

// Where the Linux counterparts of the junk folders lie: the user's cache folder and its
// thumbnails, application logs under the state folder, the user's crash reports.
struct LinuxJunkPlaces {
    std::string cache;                   // <home>/.cache
    std::string state;                   // <home>/.local/state
    std::string crashReports;            // <system root>/var/crash (only the user's own files)
    std::vector<std::string> ownFolders; // this app's own folders, never listed
    static LinuxJunkPlaces forHome(const std::string& home);
};

// Adds the Linux rows to the junk groups of buildSystemJunkGroups (matched by title), with the
// groups' risks and detail texts, and re-sorts each touched group largest first.
void addLinuxJunk(std::vector<ScanGroup>& junk, const LinuxJunkPlaces& places, const CacheOwnerContext& context);

// Smart Scan's scan: the system junk of the Library and its Linux counterparts, then the
// leftovers. Runs off the main thread; honours the thread's cancellation.
std::vector<ScanGroup> collectSmartScanGroups(const std::string& library, const InventorySnapshot& inventory,
                                              const StringSet& running);

// The leftovers screen's scan: system-wide and older-version stranded folders in front of the
// finder's groups, each item listed once.
std::vector<ScanGroup> leftoversPageScan(const std::string& library, const InventorySnapshot& inventory);

} // namespace velmora
