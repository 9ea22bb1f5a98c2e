/*
 * Inventories launchd property lists. scanAll gathers every job name and label from the user's and
 * the system's launch folders. userAgents parses only the user's agents into LaunchAgentInfo
 * records. brokenLaunchAgentItems turns the agents whose program can't be found into scan items.
 * launchProgramExists decides whether a program is missing: it resolves a bare program name
 * through PATH and retries absolute paths under the system root.
 */
#include "Velmora/Inventory/LaunchAgents.h"

#include <algorithm>
#include <cstdlib>

#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/Inventory/TextRules.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "shared/Identity.h"

namespace velmora {

namespace {
bool hasPlistExtension(const std::string& path) { return text::pathExtension(places::lastComponent(path)) == "plist"; }
std::string stem(const std::string& path) { return text::deletingPathExtension(places::lastComponent(path)); }
} // namespace

const std::unordered_set<std::string>& ownLaunchAgentLabels() {
    // The app's own agent; userAgents leaves it out so it is never reported.
    static const std::unordered_set<std::string> labels{std::string(identity::agentServiceName)};
    return labels;
}

bool launchProgramExists(const std::string& program) {
    std::string path = places::expandHome(program);
    if (path.find('/') == std::string::npos) {
        const char* env = std::getenv("PATH");
        // An unset or empty PATH falls back to a fixed list of standard directories.
        std::string search = env && *env ? env : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
        for (auto& dir : text::splitNonEmpty(search, ':'))
            if (fileops::exists(places::joinPath(dir, path))) return true;
        return false;
    }
    if (fileops::exists(path)) return true;
    // path contains '/' here, so it is not empty. An absolute path also counts when it exists
    // under a system root other than "/".
    return path[0] == '/' && places::systemRoot() != "/" && fileops::exists(places::systemPath(path));
}

std::unordered_set<std::string> LaunchAgentInfo::scanAll(const std::string& library) {
    std::unordered_set<std::string> out;
    auto cancel = CancellationToken::current();
    for (auto& folder : {places::joinPath(library, "LaunchAgents"), places::systemPath("/Library/LaunchAgents"),
                         places::systemPath("/Library/LaunchDaemons")}) {
        for (auto& entry : directoryChildren(folder, false)) {
            if (!hasPlistExtension(entry)) continue;
            // Cancellation is checked once per plist, and a cancelled scan returns the names
            // gathered so far.
            if (cancel.isCancelled()) return out;
            // Both the file stem and the Label are added, lower-cased, because the two can differ.
            out.insert(text::lowercased(stem(entry)));
            if (auto plist = plist::readFile(entry))
                if (auto label = plist->stringAt("Label")) out.insert(text::lowercased(*label));
        }
    }
    return out;
}

std::vector<LaunchAgentInfo> LaunchAgentInfo::userAgents(const std::string& library) {
    std::vector<LaunchAgentInfo> out;
    for (auto& entry : directoryChildren(places::joinPath(library, "LaunchAgents"), false)) {
        if (!hasPlistExtension(entry)) continue;
        auto plist = plist::readFile(entry);
        if (!plist || !plist->dictionary()) continue;
        LaunchAgentInfo info;
        info.id = entry;
        // When there is no Label, the file name without its extension is used.
        info.label = plist->stringAt("Label").value_or(stem(entry));
        if (ownLaunchAgentLabels().count(info.label)) continue;
        std::optional<std::string> program = plist->stringAt("Program");
        if (!program)
            if (auto args = plist->stringArrayAt("ProgramArguments"); args && !args->empty()) program = args->front();
        info.program = program && !program->empty() ? *program : kNoProgram;
        info.runAtLoad = plist->boolAt("RunAtLoad").value_or(false);
        if (auto* keep = plist->get("KeepAlive"))
            info.keepAlive = keep->boolean() ? *keep->boolean() : keep->dictionary() != nullptr;
        // Agents with no program are never marked broken.
        info.broken = info.program != kNoProgram && !launchProgramExists(info.program);
        out.push_back(std::move(info));
    }
    // Broken agents come first, then labels in case-insensitive order. The sort is stable, so
    // equal labels keep directory order.
    std::stable_sort(out.begin(), out.end(), [](const LaunchAgentInfo& a, const LaunchAgentInfo& b) {
        if (a.broken != b.broken) return a.broken;
        return text::lowercased(a.label) < text::lowercased(b.label);
    });
    return out;
}

std::vector<ScanItem> brokenLaunchAgentItems(const std::string& library) {
    std::vector<ScanItem> out;
    for (auto& agent : LaunchAgentInfo::userAgents(library)) {
        if (!agent.broken) continue;
        ScanItem item;
        item.path = agent.id;
        // The size is that of the property list file, not of the missing program.
        item.size = allocatedSize(agent.id);
        item.risk = RiskLevel::caution;
        item.detail = "Launch agent — program missing";
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace velmora
