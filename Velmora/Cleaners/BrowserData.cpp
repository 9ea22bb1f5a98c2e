/*
 * Turns the browser table into cleaner scan results. cleanableBrowsers filters BrowserSpec::all
 * down to the browsers that can be offered now. collectBrowserData then handles each browser with
 * at least one ticked category. It walks that browser's profiles and fixed per-engine lists of
 * relative file names, offering each path to a Gatherer. The Gatherer keeps only entries that
 * exist, with their allocated size, a risk level and a detail made of the list label and profile
 * name. Each browser's items, sorted by size, become one ScanGroup.
 */
#include "Velmora/Cleaners/BrowserData.h"

#include <algorithm>

#include "Velmora/Core/ProtectedFS.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

// ProtectedFS is consulted only for container paths and only counts when it gives an answer; an
// empty optional falls through to this process's own check.
bool protectedAwareExists(const std::string& path) {
    if (ProtectedFS::isContainer(path))
        if (auto answer = ProtectedFS::exists(path)) return *answer;
    return fileops::exists(path);
}

std::vector<BrowserSpec> cleanableBrowsers(const std::string& library, bool fullDiskGranted) {
    std::vector<BrowserSpec> out;
    for (auto& row : BrowserSpec::all()) {
        // Safari is offered on the full-disk grant alone, without looking at its folder; other
        // rows need their profile root, after alternative paths, to exist.
        bool offered = row.engine == BrowserEngine::safari ? fullDiskGranted : fileops::exists(row.root(library));
        if (offered) out.push_back(row);
    }
    return out;
}

namespace {

// Separates a list's label from the profile name in each item's detail.
constexpr const char* kBullet = " \u2022 ";

// One category's files for an engine, relative to a profile folder (Chromium, Firefox) or the
// Library folder (Safari), with the risk and label every item from it receives.
struct FileList {
    BrowserCategory category;
    std::vector<const char*> entries;
    RiskLevel risk;
    const char* label;
};

// Both the top-level and the "Network/" cookie files are listed, so whichever layout a profile
// uses is found; missing ones are dropped by offer.
const std::vector<FileList>& chromiumLists() {
    static const std::vector<FileList> lists = {
        {BrowserCategory::history,
         {"History", "History-journal", "Visited Links", "Top Sites", "Sessions", "Session Storage"},
         RiskLevel::caution,
         "History"},
        {BrowserCategory::cookies,
         {"Cookies", "Cookies-journal", "Network/Cookies", "Network/Cookies-journal"},
         RiskLevel::caution,
         "Cookies"},
        {BrowserCategory::cache,
         {"Code Cache", "GPUCache", "Service Worker/CacheStorage", "Service Worker/ScriptCache"},
         RiskLevel::safe,
         "Cache"},
        {BrowserCategory::autofill, {"Web Data", "Web Data-journal"}, RiskLevel::sensitive, "Autofill"},
        {BrowserCategory::passwords,
         {"Login Data", "Login Data-journal", "Login Data For Account"},
         RiskLevel::sensitive,
         "Saved Passwords"},
    };
    return lists;
}

// Firefox's lists in collection order; the bookmarks database comes first under history.
const std::vector<FileList>& firefoxLists() {
    // History appears twice, so ticking history offers both lists, each with its own risk and
    // label.
    static const std::vector<FileList> lists = {
        {BrowserCategory::history,
         {"places.sqlite", "places.sqlite-wal", "places.sqlite-shm"},
         RiskLevel::sensitive,
         "History & bookmarks"},
        {BrowserCategory::history, {"favicons.sqlite", "sessionstore.jsonlz4"}, RiskLevel::caution, "History"},
        {BrowserCategory::cookies,
         {"cookies.sqlite", "cookies.sqlite-wal", "cookies.sqlite-shm"},
         RiskLevel::caution,
         "Cookies"},
        {BrowserCategory::autofill, {"formhistory.sqlite"}, RiskLevel::sensitive, "Autofill"},
        {BrowserCategory::passwords,
         {"logins.json", "logins-backup.json", "key4.db"},
         RiskLevel::sensitive,
         "Saved Passwords"},
    };
    return lists;
}

const std::vector<FileList>& safariLists() {
    // Safari has no profiles; these paths are joined straight onto the Library folder.
    static const std::vector<FileList> lists = {
        {BrowserCategory::history,
         {"Safari/History.db", "Safari/History.db-wal", "Safari/History.db-shm", "Safari/RecentlyClosedTabs.plist",
          "Safari/LastSession.plist", "Safari/TopSites.plist"},
         RiskLevel::caution,
         "History"},
        {BrowserCategory::cookies,
         {"Cookies/Cookies.binarycookies", "Containers/com.apple.Safari/Data/Library/Cookies/Cookies.binarycookies",
          "HTTPStorages/com.apple.Safari"},
         RiskLevel::caution,
         "Cookies & site data"},
        {BrowserCategory::cache,
         {"Caches/com.apple.Safari", "Containers/com.apple.Safari/Data/Library/Caches", "Safari/Favicon Cache",
          "Safari/Touch Icons Cache"},
         RiskLevel::safe,
         "Cache"},
    };
    return lists;
}

struct Gatherer {
    std::vector<ScanItem> items;
    // Adds the candidate when it exists; `minimumSize` 1 passes over empty files.
    void offer(const std::string& path, RiskLevel risk, std::string detail, int64_t minimumSize = 0) {
        if (!protectedAwareExists(path)) return;
        // The size is taken only after existence is confirmed, and it is this allocated size that
        // the minimum and the later sort use.
        int64_t size = allocatedSize(path);
        if (size < minimumSize) return;
        items.push_back(ScanItem{.path = path, .size = size, .risk = risk, .detail = std::move(detail)});
    }
};

void gatherChromium(const BrowserSpec& spec, const std::string& library, const std::set<BrowserCategory>& set,
                    Gatherer& g) {
    // The profile folder's last component, such as "Default" or "Profile 1", goes into the detail
    // so the same file in two profiles stays distinguishable.
    for (auto& profile : browserProfiles(spec, spec.root(library))) {
        const std::string name = places::lastComponent(profile);
        for (auto& list : chromiumLists()) {
            if (!set.count(list.category)) continue;
            for (auto* entry : list.entries)
                g.offer(places::joinPath(profile, entry), list.risk, std::string(list.label) + kBullet + name);
        }
    }
    // Shared caches are added once per browser, not per profile. For Chrome on macOS: the Library
    // folder plus "Caches" plus "Google/Chrome".
    if (!set.count(BrowserCategory::cache)) return;
    const std::string cacheRoot = places::joinPath(spec.baseFolder(library), spec.cacheRoot);
    for (auto& entry : spec.cachePaths)
        g.offer(places::joinPath(cacheRoot, entry), RiskLevel::safe, std::string("Cache") + kBullet + "shared");
}

void gatherFirefox(const BrowserSpec& spec, const std::string& library, const std::set<BrowserCategory>& set,
                   Gatherer& g) {
    // Firefox keeps one cache folder per profile, named like the profile folder, under base +
    // cacheRoot + the first cache path; on Linux that is home/.cache/mozilla/firefox/<profile>.
    const std::string cacheRoot = places::joinPath(places::joinPath(spec.baseFolder(library), spec.cacheRoot),
                                                   spec.cachePaths.empty() ? "" : spec.cachePaths[0]);
    for (auto& profile : browserProfiles(spec, spec.root(library))) {
        const std::string name = places::lastComponent(profile);
        for (auto& list : firefoxLists()) {
            if (!set.count(list.category)) continue;
            for (auto* entry : list.entries)
                g.offer(places::joinPath(profile, entry), list.risk, std::string(list.label) + kBullet + name);
        }
        if (set.count(BrowserCategory::cache))
            g.offer(places::joinPath(cacheRoot, name), RiskLevel::safe, std::string("Cache") + kBullet + name);
    }
}

void gatherSafari(const std::string& library, const std::set<BrowserCategory>& set, Gatherer& g) {
    for (auto& list : safariLists()) {
        if (!set.count(list.category)) continue;
        // A minimum size of 1 drops zero-byte Safari files from the list.
        for (auto* entry : list.entries) g.offer(places::joinPath(library, entry), list.risk, list.label, 1);
    }
}

} // namespace

std::vector<ScanGroup> collectBrowserData(const std::string& library, const std::vector<BrowserSpec>& browsers,
                                          const BrowserSelections& selections) {
    std::vector<ScanGroup> groups;
    for (auto& spec : browsers) {
        auto found = selections.find(spec.id);
        // Selections are keyed by the row's id; a browser without an entry, or with an empty set,
        // is skipped before any disk access.
        if (found == selections.end() || found->second.empty()) continue;
        Gatherer g;
        switch (spec.engine) {
        case BrowserEngine::chromium: gatherChromium(spec, library, found->second, g); break;
        case BrowserEngine::firefox: gatherFirefox(spec, library, found->second, g); break;
        case BrowserEngine::safari: gatherSafari(library, found->second, g); break;
        }
        if (g.items.empty()) continue;
        // Largest first; stable, so equal sizes keep profile and list order.
        std::stable_sort(g.items.begin(), g.items.end(), [](auto& a, auto& b) { return a.size > b.size; });
        groups.push_back(ScanGroup{.title = spec.name, .systemImage = "globe", .items = std::move(g.items)});
    }
    return groups;
}

} // namespace velmora
