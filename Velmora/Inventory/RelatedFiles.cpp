/*
 * Collects what one application left in a user Library folder, in five steps that all feed one
 * accept function. Accept standardizes each path and skips any that was seen before, does not
 * exist or carries a protection flag, so a file found by two rules is listed once, under the first
 * rule. Fixed places are built from the bundle identifier and name. Entry-by-entry searches of
 * shared folders then match names by identifier, team identifier or application name. The result
 * is stably sorted by allocated size.
 */
#include "Velmora/Inventory/RelatedFiles.h"

#include <algorithm>
#include <unordered_set>

#include "Velmora/Inventory/TextRules.h"
#include "Velmora/Trash/ProtectedLocations.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

// Rejects anything that could step outside or across a folder when joined as one component, and
// embedded NULs.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::vector<ScanItem> relatedFilesForApp(const std::string& library, const std::optional<std::string>& bundleIDIn,
                                         const std::string& name, const std::optional<std::string>& teamIDIn) {
    auto cancel = CancellationToken::current();
    // An unusable identifier is dropped, not altered. The team identifier only needs to be
    // non-empty, because it is only compared with entry names and never joined into a path.
    std::optional<std::string> bundleID = bundleIDIn && isPlainFileName(*bundleIDIn) ? bundleIDIn : std::nullopt;
    std::optional<std::string> teamID = teamIDIn && !teamIDIn->empty() ? teamIDIn : std::nullopt;
    bool nameUsable = isPlainFileName(name);

    std::vector<ScanItem> items;
    std::unordered_set<std::string> seen;
    // The first rule to reach a path sets its label and risk; later rules reaching the same
    // standardized path are ignored.
    auto accept = [&](const std::string& path, const char* label, RiskLevel risk) {
        std::string standard = places::standardizePath(path);
        if (seen.count(standard) || !fileops::exists(path) || hasProtectionFlag(path)) return;
        seen.insert(standard);
        ScanItem item;
        item.path = path;
        item.size = allocatedSize(path);
        item.risk = risk;
        item.detail = label;
        items.push_back(std::move(item));
    };
    auto at = [&](const std::string& rel) { return places::joinPath(library, rel); };

    // 1. Fixed places.
    struct Candidate {
        std::string path;
        const char* label;
        RiskLevel risk;
    };
    std::vector<Candidate> fixed;
    // Assignment rather than push_back, so the name-based places appended below come after these.
    if (bundleID) {
        const std::string& id = *bundleID;
        fixed = {
            {at("Application Support/" + id), "Application Support", RiskLevel::safe},
            {at("Caches/" + id), "Cache", RiskLevel::safe},
            {at("Preferences/" + id + ".plist"), "Settings", RiskLevel::safe},
            {at("Preferences/" + id), "Settings folder", RiskLevel::safe},
            {at("Saved Application State/" + id + ".savedState"), "Saved window state", RiskLevel::safe},
            {at("HTTPStorages/" + id), "Website data", RiskLevel::safe},
            {at("HTTPStorages/" + id + ".binarycookies"), "Cookies", RiskLevel::safe},
            {at("WebKit/" + id), "Web data", RiskLevel::safe},
            {at("LaunchAgents/" + id + ".plist"), "Login item", RiskLevel::caution},
            {at("Cookies/" + id + ".binarycookies"), "Cookies", RiskLevel::safe},
        };
    }
    if (nameUsable) {
        fixed.push_back({at("Application Support/" + name), "Application Support", RiskLevel::safe});
        fixed.push_back({at("Caches/" + name), "Cache", RiskLevel::safe});
        fixed.push_back({at("Logs/" + name), "Logs", RiskLevel::safe});
    }
    // The folders searched entry by entry below hold every application's files: an app named
    // "DiagnosticReports" or "CrashReporter" does not get them whole.
    std::unordered_set<std::string> sharedFolders;
    for (auto rel : {"Containers", "Application Scripts", "Group Containers", "Logs/DiagnosticReports",
                     "Application Support/CrashReporter", "Logs/AppAnalytics"})
        sharedFolders.insert(places::standardizePath(at(rel)));
    for (auto& c : fixed) {
        if (cancel.isCancelled()) break;
        // A name such as "CrashReporter" would otherwise make "Application Support/" + name the
        // whole shared folder.
        if (sharedFolders.count(places::standardizePath(c.path))) continue;
        accept(c.path, c.label, c.risk);
    }

    // Both are lower-cased to match the lower-cased entry names; i is only read where bundleID is
    // set.
    std::string i = bundleID ? text::lowercased(*bundleID) : std::string();
    std::optional<std::string> t = teamID ? std::optional(text::lowercased(*teamID)) : std::nullopt;

    // 2. Containers and scripts.
    if (bundleID) {
        bool stopped = false;
        for (auto [folder, label] :
             {std::pair{"Containers", "App data"}, std::pair{"Application Scripts", "Scripting folder"}}) {
            for (auto& entry : directoryChildren(at(folder), true)) {
                // The flag carries a cancellation out of the inner loop so the second folder is
                // not searched either.
                if (stopped || (stopped = cancel.isCancelled())) break;
                std::string n = text::lowercased(places::lastComponent(entry));
                // For identifier "com.acme.tool", "com.acme.tool" and "com.acme.tool.helper"
                // match, and with team "abcde12345" so does "abcde12345.anything".
                if (n == i || text::startsWith(n, i + ".") || (t && text::startsWith(n, *t + ".")))
                    accept(entry, label, RiskLevel::caution);
            }
        }
    }

    // 3. Group containers.
    if (bundleID || t) {
        for (auto& entry : directoryChildren(at("Group Containers"), true)) {
            if (cancel.isCancelled()) break;
            std::string n = text::lowercased(places::lastComponent(entry));
            bool byTeam = t && text::startsWith(n, *t + ".");
            // For identifier "com.acme.tool", "group.com.acme.tool" matches by its ending and
            // "group.com.acme.tool.shared" by containing the identifier plus a dot.
            bool byID = bundleID && (text::endsWith(n, "." + i) || text::contains(n, i + "."));
            if (byTeam || byID) accept(entry, "Shared app data", RiskLevel::caution);
        }
    }

    // 4. Crash reports (looked at even after cancellation).
    if (!name.empty()) {
        // Here the name only has to be non-empty, since it is compared with entry names and never
        // joined into a path.
        std::string m = text::lowercased(name);
        std::string u = name;
        // "My Tool" is matched both as "my tool-" and as "my_tool-", covering report names that
        // put underscores for spaces.
        std::replace(u.begin(), u.end(), ' ', '_');
        u = text::lowercased(u);
        for (auto& entry : directoryChildren(at("Logs/DiagnosticReports"), false)) {
            std::string n = text::lowercased(places::lastComponent(entry));
            if (text::startsWith(n, m + "-") || text::startsWith(n, u + "-"))
                accept(entry, "Crash report", RiskLevel::safe);
        }
        for (auto& entry : directoryChildren(at("Application Support/CrashReporter"), false)) {
            std::string n = text::lowercased(places::lastComponent(entry));
            // In this folder a report name continues the application name with an underscore or a
            // space rather than a hyphen.
            if (text::startsWith(n, m + "_") || text::startsWith(n, m + " "))
                accept(entry, "Crash report", RiskLevel::safe);
        }
    }

    // 5. Analytics.
    if (bundleID)
        for (auto& entry : directoryChildren(at("Logs/AppAnalytics"), false)) {
            std::string n = text::lowercased(places::lastComponent(entry));
            // Same whole-or-dotted-prefix rule as the containers step.
            if (n == i || text::startsWith(n, i + ".")) accept(entry, "Analytics log", RiskLevel::safe);
        }

    // Stable, so items of equal size keep the order in which the steps found them.
    std::stable_sort(items.begin(), items.end(), [](const ScanItem& a, const ScanItem& b) { return a.size > b.size; });
    return items;
}

} // namespace velmora
