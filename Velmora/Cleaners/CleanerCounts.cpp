#include "Velmora/Cleaners/CleanerCounts.h"

#include <algorithm>

#include "Velmora/Cleaners/BrowserData.h"
#include "Velmora/Cleaners/BrowserExtensions.h"
#include "Velmora/Cleaners/ChatApps.h"

namespace velmora {

CleanerCounts countCleanerItems(const std::string& library) {
    CleanerCounts counts;
    counts.webExtensions = int(scanBrowserExtensions(library).size());
    // Safari needs full disk access to be cleaned and is never counted.
    counts.browsers = int(cleanableBrowsers(library, false).size());
    for (auto& row : ChatAppSpec::all()) {
        auto candidates = row.candidatePaths(library);
        if (std::any_of(candidates.begin(), candidates.end(), protectedAwareExists)) ++counts.chats;
    }
    return counts;
}

} // namespace velmora
