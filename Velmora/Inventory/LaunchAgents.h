#pragma once
#include <string>
#include <unordered_set>
#include <vector>

#include "Velmora/Core/ScanModels.h"

namespace velmora {

// One launchd property list of the user's LaunchAgents folder.
struct LaunchAgentInfo {
    std::string id; // the property-list file
    std::string label;
    std::string program; // "(no program)" when none is named
    bool runAtLoad = false;
    bool keepAlive = false;
    bool broken = false; // a program is named and nothing is there
    bool operator==(const LaunchAgentInfo&) const = default;

    static constexpr const char* kNoProgram = "(no program)";

    // Lower-cased file names (without ".plist") and labels of every property list in
    // `library`/LaunchAgents, /Library/LaunchAgents and /Library/LaunchDaemons. Cancellable.
    static std::unordered_set<std::string> scanAll(const std::string& library);
    // The records of `library`/LaunchAgents, broken ones first, each run by lower-cased label.
    static std::vector<LaunchAgentInfo> userAgents(const std::string& library);
};

// Labels of this application's own jobs, never reported by userAgents.
const std::unordered_set<std::string>& ownLaunchAgentLabels();

// One caution item per broken user agent, in userAgents order.
std::vector<ScanItem> brokenLaunchAgentItems(const std::string& library);

// Whether a launchd program exists: "~" expanded, a path looked up as written and then under the
// system root, a bare command name on PATH.
bool launchProgramExists(const std::string& program);

} // namespace velmora
