/*
 * Builds the system-junk groups of one Library folder by listing the direct children of Caches,
 * Logs, Logs/DiagnosticReports and Saved Application State, measuring each and attaching a risk
 * and a detail text. Cache and saved-state entries get their verdict from classifyCacheOwner
 * through two switch tables; thumbnails, logs and crash reports get fixed verdicts. Each list is
 * sorted largest first, then broken symlinks and broken launch agents form the last group. All six
 * groups come back in a fixed order, empty ones included, even after cancellation.
 */
#include "Velmora/Inventory/SystemJunk.h"

#include <algorithm>

#include "Velmora/Inventory/LaunchAgents.h"
#include "Velmora/Inventory/TextRules.h"
#include "platform/Places.h"

namespace velmora {

namespace {

// Only an app that is installed and not running makes a cache safe; every other owner class,
// including values not listed, falls to caution. The details are string literals, so the const
// char* stays valid for any caller.
JunkVerdict cacheVerdict(int owner) {
    switch (owner) {
    case installedNotRunning: return {RiskLevel::safe, "Cache — app installed and not running"};
    case appleOwned: return {RiskLevel::caution, "macOS system cache — review before removing"};
    case activeOrOwn: return {RiskLevel::caution, "App or background service is running — quit it first"};
    case noIdentifier: return {RiskLevel::caution, "Shared cache folder — review before removing"};
    default: return {RiskLevel::caution, "No installed app claims this — review before removing"};
    }
}

// The same owner classes as cacheVerdict, with window-state wording.
JunkVerdict savedStateVerdict(int owner) {
    switch (owner) {
    case installedNotRunning: return {RiskLevel::safe, "Saved window state"};
    case appleOwned: return {RiskLevel::caution, "macOS window state — review before removing"};
    case activeOrOwn: return {RiskLevel::caution, "App is running — quit it first"};
    case noIdentifier: return {RiskLevel::caution, "Unrecognised window state — review before removing"};
    default: return {RiskLevel::caution, "No installed app claims this — review before removing"};
    }
}

ScanItem makeItem(const std::string& path, int64_t size, RiskLevel risk, std::string detail) {
    ScanItem item;
    item.path = path;
    item.size = size;
    item.risk = risk;
    item.detail = std::move(detail);
    return item;
}

// Stable, so entries of equal size keep the order the directory listing gave.
void sortLargestFirst(std::vector<ScanItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const ScanItem& a, const ScanItem& b) { return a.size > b.size; });
}

ScanGroup group(const char* title, const char* symbol, std::vector<ScanItem> items) {
    ScanGroup g;
    g.title = title;
    g.systemImage = symbol;
    g.items = std::move(items);
    return g;
}

} // namespace

JunkVerdict appCacheVerdict(const std::string& name, const CacheOwnerContext& context) {
    return cacheVerdict(classifyCacheOwner(name, context));
}

std::vector<ScanGroup> buildSystemJunkGroups(const std::string& library, const CacheOwnerContext& context) {
    // Taken once; each loop breaks at the next entry after cancellation, leaving its list partly
    // filled but still sorted and grouped.
    auto cancel = CancellationToken::current();
    auto in = [&](const char* rel) { return places::joinPath(library, rel); };

    std::vector<ScanItem> caches, thumbnails;
    for (auto& entry : directoryChildren(in("Caches"), false)) {
        if (cancel.isCancelled()) break;
        std::string name = places::lastComponent(entry);
        std::string lower = text::lowercased(name);
        // The scanner's own cache is left out; the comparison is with the lower-cased name, so it
        // matches only when ownBundleID is stored lower-cased.
        if (lower == context.ownBundleID) continue;
        int64_t size = allocatedSize(entry);
        // Entries under one byte are skipped.
        if (size < 1) continue;
        // A substring test on the lower-cased name catches any casing of "QuickLook"; such folders
        // go to thumbnails before any owner is classified.
        if (text::contains(lower, "quicklook")) {
            thumbnails.push_back(
                makeItem(entry, size, RiskLevel::safe, "Thumbnail cache — macOS rebuilds it on demand"));
            continue;
        }
        auto v = appCacheVerdict(name, context);
        caches.push_back(makeItem(entry, size, v.risk, v.detail));
    }
    sortLargestFirst(caches);

    std::vector<ScanItem> logs;
    for (auto& entry : directoryChildren(in("Logs"), false)) {
        if (cancel.isCancelled()) break;
        // Skipped here because its contents form the crash-report group below.
        if (places::lastComponent(entry) == "DiagnosticReports") continue;
        int64_t size = allocatedSize(entry);
        if (size < 1) continue;
        logs.push_back(makeItem(entry, size, RiskLevel::caution, "Log"));
    }
    sortLargestFirst(logs);

    std::vector<ScanItem> crashes;
    for (auto& entry : directoryChildren(in("Logs/DiagnosticReports"), false)) {
        if (cancel.isCancelled()) break;
        int64_t size = allocatedSize(entry);
        // Unlike the other loops, zero-byte reports are kept; only negative sizes are dropped.
        if (size < 0) continue;
        crashes.push_back(makeItem(entry, size, RiskLevel::safe, "Crash report"));
    }
    sortLargestFirst(crashes);

    std::vector<ScanItem> states;
    for (auto& entry : directoryChildren(in("Saved Application State"), false)) {
        if (cancel.isCancelled()) break;
        int64_t size = allocatedSize(entry);
        if (size < 1) continue;
        // The owner is classified from the folder's name as listed, not lower-cased.
        auto v = savedStateVerdict(classifyCacheOwner(places::lastComponent(entry), context));
        states.push_back(makeItem(entry, size, v.risk, v.detail));
    }
    sortLargestFirst(states);

    // Runs whether or not the scan was cancelled, over the Library folder itself and four of its
    // subfolders.
    auto broken =
        brokenSymlinks({library, in("Application Support"), in("Preferences"), in("Caches"), in("LaunchAgents")});
    // Launch agents whose program is missing are listed even when the scan was cancelled.
    CancellationScope uncancelled{CancellationToken()};
    auto agents = brokenLaunchAgentItems(library);
    broken.insert(broken.end(), agents.begin(), agents.end());

    std::vector<ScanGroup> out;
    // The order here is the order the groups are shown in.
    out.push_back(group("App Caches", "internaldrive", std::move(caches)));
    out.push_back(group("QuickLook Thumbnails", "photo.on.rectangle", std::move(thumbnails)));
    out.push_back(group("Logs", "doc.text", std::move(logs)));
    out.push_back(group("Crash Reports", "bandage", std::move(crashes)));
    out.push_back(group("Saved App States", "macwindow.on.rectangle", std::move(states)));
    out.push_back(group("Broken Items", "link.badge.plus", std::move(broken)));
    return out;
}

} // namespace velmora
