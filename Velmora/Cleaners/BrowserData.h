#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Velmora/Cleaners/BrowserSpec.h"
#include "Velmora/Core/ScanModels.h"

namespace velmora {

using BrowserSelections = std::map<std::string, std::set<BrowserCategory>>;

// The browsers that can be cleaned now, in table order: Safari when full disk access is granted,
// every other row whose data folder exists.
std::vector<BrowserSpec> cleanableBrowsers(const std::string& library, bool fullDiskGranted);

// One group per browser (titled with its name) holding an item for every existing file or folder
// of its ticked categories, largest first. Only reads; a browser with nothing found has no group.
std::vector<ScanGroup> collectBrowserData(const std::string& library, const std::vector<BrowserSpec>& browsers,
                                          const BrowserSelections& selections);

// A file test that asks the privileged helper about container paths, falling back to what this
// process can see.
bool protectedAwareExists(const std::string& path);

} // namespace velmora
