/*
 * Gathers the scan groups for Smart Scan and for the leftovers screen. collectSmartScanGroups
 * builds the system-junk groups first. addLinuxJunk then fills four of them, found by title, from
 * the user's cache folder, state folder and the machine's crash folder. Finally the leftover
 * finder's groups are appended. leftoversPageScan runs the leftover finder and the stranded-folder
 * scan, drops stranded items whose standardized path the finder already listed, and puts up to two
 * extra groups in front. The Linux walks check the thread's cancellation token between entries and
 * return from addLinuxJunk as soon as it is set, leaving later groups as they were.
 */
#include "Velmora/Scan/SmartScan.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "Velmora/Inventory/LaunchAgents.h"
#include "Velmora/Inventory/StrandedFolders.h"
#include "Velmora/Inventory/SystemJunk.h"
#include "Velmora/Inventory/TextRules.h"
#include "Velmora/Trash/ProtectedLocations.h"
#include "platform/Places.h"

namespace velmora {

namespace {

// Exact title match. Returns null when the vector holds no group of that title, and then the
// matching walk in addLinuxJunk is skipped. The returned pointers stay valid there because
// addLinuxJunk never adds groups to the vector, only items to groups.
ScanGroup* groupTitled(std::vector<ScanGroup>& groups, const char* title) {
    for (auto& g : groups)
        if (g.title == title) return &g;
    return nullptr;
}

// Exact string comparison against the app's own cache and state folders, so only a path spelled
// just as forHome built it is recognised.
bool isOwn(const std::string& path, const LinuxJunkPlaces& places) {
    return std::find(places.ownFolders.begin(), places.ownFolders.end(), path) != places.ownFolders.end();
}

// Case-insensitive. "Logs", "app.LOG" and "x.log.1" match; "x.log.2" and "logfile" do not.
bool isLogName(const std::string& name) {
    std::string lower = text::lowercased(name);
    return lower == "log" || lower == "logs" || lower.ends_with(".log") || lower.ends_with(".log.old") ||
           lower.ends_with(".log.1");
}

} // namespace

// The cache and state paths hang off the given home, while the crash folder comes from
// places::systemPath and is shared by every user.
LinuxJunkPlaces LinuxJunkPlaces::forHome(const std::string& home) {
    LinuxJunkPlaces p;
    p.cache = places::joinPath(home, ".cache");
    p.state = places::joinPath(home, ".local/state");
    p.crashReports = places::systemPath("/var/crash");
    p.ownFolders = {places::joinPath(p.cache, "Velmora"), places::joinPath(p.state, "Velmora")};
    return p;
}

void addLinuxJunk(std::vector<ScanGroup>& junk, const LinuxJunkPlaces& where, const CacheOwnerContext& context) {
    // Taken once. Each walk checks it per entry and returns from the whole function, so a cancel
    // can leave later groups unfilled and unsorted.
    auto cancel = CancellationToken::current();
    ScanGroup* caches = groupTitled(junk, "App Caches");
    ScanGroup* thumbnails = groupTitled(junk, "QuickLook Thumbnails");
    ScanGroup* logs = groupTitled(junk, "Logs");
    ScanGroup* crashes = groupTitled(junk, "Crash Reports");

    // One walk of the cache folder feeds both groups, so both must exist. The child named
    // "thumbnails" feeds the thumbnail group, and every other child becomes an app cache row.
    if (caches && thumbnails) {
        for (auto& entry : directoryChildren(where.cache, false)) {
            if (cancel.isCancelled()) return;
            std::string name = places::lastComponent(entry);
            // Skips this app's own folders, and also a child whose lowercased name equals the
            // context's own bundle ID.
            if (isOwn(entry, where) || text::lowercased(name) == context.ownBundleID) continue;
            // Only the children of the thumbnails folder become rows, one per child. Because of
            // the continue below, the folder itself is never listed as an app cache.
            if (name == "thumbnails") {
                for (auto& t : directoryChildren(entry, false)) {
                    if (cancel.isCancelled()) return;
                    int64_t size = allocatedSize(t);
                    // Entries measuring under 1 byte are left out.
                    if (size < 1) continue;
                    thumbnails->items.push_back(ScanItem{Uuid::create(), t, size, RiskLevel::safe,
                                                         "Thumbnail cache — macOS rebuilds it on demand"});
                }
                continue;
            }
            int64_t size = allocatedSize(entry);
            if (size < 1) continue;
            // An app cache's risk and detail text come from appCacheVerdict, judged by the folder
            // name against the owner context.
            auto rule = appCacheVerdict(name, context);
            caches->items.push_back(ScanItem{Uuid::create(), entry, size, rule.risk, rule.detail});
        }
        sortLargestFirst(caches->items);
        sortLargestFirst(thumbnails->items);
    }

    if (logs) {
        // A log file or log folder directly in the state folder or one level inside an app's folder.
        for (auto& entry : directoryChildren(where.state, false)) {
            if (cancel.isCancelled()) return;
            if (isOwn(entry, where)) continue;
            struct stat st {};
            // lstat judges a symlink as the link itself, so a link to a folder is never walked
            // into. An entry that can't be stat'ed is skipped.
            if (lstat(entry.c_str(), &st) != 0) continue;
            std::vector<std::string> candidates;
            // A folder that has a log name is taken whole by the else branch and not walked. Any
            // other folder is searched one level deep for log-named children. Example:
            // state/app/logs is listed, but state/app/x/logs is not.
            if (S_ISDIR(st.st_mode) && !isLogName(places::lastComponent(entry))) {
                for (auto& child : directoryChildren(entry, false))
                    if (isLogName(places::lastComponent(child))) candidates.push_back(child);
            } else if (isLogName(places::lastComponent(entry))) {
                candidates.push_back(entry);
            }
            for (auto& c : candidates) {
                int64_t size = allocatedSize(c);
                if (size < 1) continue;
                // Logs are marked caution, a higher risk than the thumbnail and crash-report rows
                // get.
                logs->items.push_back(ScanItem{Uuid::create(), c, size, RiskLevel::caution, "Log"});
            }
        }
        sortLargestFirst(logs->items);
    }

    if (crashes) {
        // The machine's crash folder holds every user's reports: only the user's own are listed.
        for (auto& entry : directoryChildren(where.crashReports, false)) {
            if (cancel.isCancelled()) return;
            struct stat st {};
            // Keeps only regular files owned by the running user's uid. Folders, links and other
            // users' reports are skipped.
            if (lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) continue;
            crashes->items.push_back(
                ScanItem{Uuid::create(), entry, allocatedSize(entry), RiskLevel::safe, "Crash report"});
        }
        sortLargestFirst(crashes->items);
    }
}

std::vector<ScanGroup> collectSmartScanGroups(const std::string& library, const InventorySnapshot& inventory,
                                              const StringSet& running) {
    // The context gives the junk builder and appCacheVerdict the known bundle IDs, the running
    // set, the launch-agent prefixes and the app's own ID, against which a folder's owner is
    // judged.
    CacheOwnerContext context;
    context.claimedIdentifiers = inventory.knownBundleIDs;
    context.presentIdentifiers = running;
    context.presentPrefixes = LaunchAgentInfo::scanAll(library);
    context.ownBundleID = inventory.ownBundleID;
    std::vector<ScanGroup> groups = buildSystemJunkGroups(library, context);
    // The home is taken as the Library's parent, so a library at /home/u/Library gives
    // /home/u/.cache and /home/u/.local/state.
    addLinuxJunk(groups, LinuxJunkPlaces::forHome(places::parentPath(library)), context);
    RemovedSoftware removed =
        RemovedSoftware::load(inventory.knownBundleIDs, inventory.knownAppNames, inventory.knownVendors);
    AppleVocabulary vocabulary = appleVocabulary();
    auto leftovers = scanLibraryForLeftovers(library, inventory, removed, vocabulary);
    // The leftover groups are moved in after all the junk groups, in the finder's order.
    groups.insert(groups.end(), std::make_move_iterator(leftovers.begin()), std::make_move_iterator(leftovers.end()));
    return groups;
}

std::vector<ScanGroup> leftoversPageScan(const std::string& library, const InventorySnapshot& inventory) {
    RemovedSoftware removed =
        RemovedSoftware::load(inventory.knownBundleIDs, inventory.knownAppNames, inventory.knownVendors);
    AppleVocabulary vocabulary = appleVocabulary();
    std::vector<ScanGroup> groups = scanLibraryForLeftovers(library, inventory, removed, vocabulary);
    auto stranded =
        scanStrandedFolders(inventory.knownBundleIDs, inventory.knownAppNames, inventory.knownVendors, removed);
    // Paths are compared after standardizePath, so a stranded folder the finder already listed
    // under another spelling is dropped. The set holds only the finder's paths.
    std::set<std::string> seen;
    for (auto& g : groups)
        for (auto& i : g.items) seen.insert(places::standardizePath(i.path));
    std::vector<ScanItem> systemWide, older;
    for (auto& i : stranded) {
        if (seen.count(places::standardizePath(i.path))) continue;
        (isInSystemLibraryFolder(i.path) ? systemWide : older).push_back(i);
    }
    // Each call inserts at index 0, so the later call ends up first. The order becomes
    // System-wide, then Older versions, then the finder's groups. An empty list adds no group.
    auto front = [&](const char* title, const char* symbol, std::vector<ScanItem> items) {
        if (items.empty()) return;
        ScanGroup g;
        g.title = title;
        g.systemImage = symbol;
        g.items = std::move(items);
        groups.insert(groups.begin(), std::move(g));
    };
    front("Older versions of installed apps", "clock.arrow.circlepath", std::move(older));
    front("System-wide (all users)", "building.columns", std::move(systemWide));
    return groups;
}

} // namespace velmora
