/*
 * Keeps a list of folders left behind by removed software in a JSON state file and turns it,
 * together with older application copies and system-wide remnants, into scan items.
 * recordStrandedFolder reduces a path to its folder directly under a Library root and appends it
 * once. loadStrandedFolders drops entries whose folder is gone and rewrites the file.
 * scanStrandedFolders merges the three sources into one map sorted by path, where the first source
 * to claim a path keeps it. Every read-modify-write of the file happens under one mutex.
 */
#include "Velmora/Inventory/StrandedFolders.h"

#include <map>
#include <mutex>

#include "Velmora/Inventory/OlderCopies.h"
#include "Velmora/Inventory/SystemRemnants.h"
#include "Velmora/Inventory/TextRules.h"
#include "Velmora/Trash/ProtectedLocations.h"
#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"

namespace velmora {

namespace {

// Held by recordStrandedFolder and loadStrandedFolders across both the read and the write, so two
// callers in this process cannot lose each other's changes.
std::mutex strandedFoldersLock;

// The recorded list; a missing or undecodable file is an empty list (an undecodable one is set
// aside first, so nothing is lost by the next write).
std::vector<StrandedFolder> readList() {
    // Any entry that is not an object, or lacks a path, owner or noticed date, throws and rejects
    // the whole file rather than yielding a partial list.
    auto loaded = json::loadStateFile<std::vector<StrandedFolder>>(strandedFoldersFilePath(), [](const json::Json& j) {
        if (!j.is_array()) throw json::DecodeError("not an array");
        std::vector<StrandedFolder> out;
        for (auto& o : j) {
            if (!o.is_object()) throw json::DecodeError("not an object");
            out.push_back(
                {json::requireString(o, "path"), json::requireString(o, "owner"), json::requireDate(o, "noticed")});
        }
        return out;
    });
    // When nothing decoded, the result is an empty list.
    return loaded.value.value_or(std::vector<StrandedFolder>{});
}

// Rewrites the whole file from the list, keeping its order, which is append order.
void writeList(const std::vector<StrandedFolder>& list) {
    json::Json array = json::Json::array();
    for (auto& f : list)
        array.push_back({{"path", f.path}, {"owner", f.owner}, {"noticed", json::fromDate(f.noticed)}});
    json::saveStateFile(strandedFoldersFilePath(), array);
}

} // namespace

std::string strandedFoldersFilePath() {
    return places::joinPath(places::applicationSupportDirectory(), "stranded-folders.json");
}

// Example: with a root R, "R/Vendor/cache/x" gives rest "Vendor/cache/x", the slash at 6, and the
// result "R/Vendor". "R/Vendor" alone has no slash in rest and gives nothing. The "/" added to the
// root stops a root from matching a longer sibling name.
std::optional<std::string> strandedFolderRoot(const std::string& path) {
    std::string standard = places::standardizePath(path);
    for (auto& root : libraryRoots()) {
        if (!text::startsWith(standard, root + "/")) continue;
        std::string rest = standard.substr(root.size() + 1);
        auto slash = rest.find('/');
        // The first root that prefixes the path decides: a failure here returns at once without
        // trying later roots.
        if (rest.empty() || slash == std::string::npos) return std::nullopt;
        return root + "/" + rest.substr(0, slash);
    }
    return std::nullopt;
}

void recordStrandedFolder(const std::optional<std::string>& path, const std::string& owner) {
    if (!path) return;
    auto folder = strandedFolderRoot(*path);
    // A folder that no longer exists is not recorded at all.
    if (!folder || !fileops::exists(*folder)) return;
    std::lock_guard lock(strandedFoldersLock);
    auto list = readList();
    // Duplicates are detected by path only, so the first owner and date recorded are the ones
    // kept.
    for (auto& f : list)
        if (f.path == *folder) return;
    list.push_back({*folder, owner, Clock::shared().now()});
    writeList(list);
}

std::vector<StrandedFolder> loadStrandedFolders() {
    std::lock_guard lock(strandedFoldersLock);
    auto list = readList();
    std::vector<StrandedFolder> kept;
    for (auto& f : list)
        if (fileops::exists(f.path)) kept.push_back(f);
    // The file is written only when something was dropped, so a plain load leaves it untouched.
    if (kept.size() != list.size()) writeList(kept);
    return kept;
}

std::vector<ScanItem> scanStrandedFolders(const StringSet& knownBundleIDs, const StringSet& knownAppNames,
                                          const StringSet& knownVendorKeys, const RemovedSoftware& removed) {
    // App names join the vendor keys as keys, so both the remnant search and the filter below
    // treat an installed app's name like a known maker.
    StringSet knownKeys = knownVendorKeys;
    for (auto& name : knownAppNames) knownKeys.insert(vendorKey(name));

    // emplace never replaces, so an older copy beats a remnant, and a remnant beats a recorded
    // folder with the same path.
    std::map<std::string, std::string> mapped; // sorted by path, byte order
    for (auto& [path, info] : olderApplicationCopies(knownBundleIDs))
        mapped.emplace(path, "older version — " + info + " is the one installed");
    for (auto& [path, owner] : systemWideRemnants(knownKeys, removed)) mapped.emplace(path, owner);
    std::string appleFolder = places::systemPath("/Library/Apple") + "/";
    for (auto& f : loadStrandedFolders()) {
        if (mapped.count(f.path) || text::startsWith(f.path, appleFolder) || isSystemProtectedResolvingLinks(f.path))
            continue;
        // matchesKnownName answers true for keys under 3 characters, so recorded folders with very
        // short names are skipped too.
        if (matchesKnownName(vendorKey(places::lastComponent(f.path)), knownKeys)) continue;
        mapped.emplace(f.path, f.owner);
    }

    std::vector<ScanItem> items;
    for (auto& [path, text] : mapped) {
        ScanItem item;
        item.path = path;
        item.size = allocatedSize(path);
        // Risk depends only on where the folder lives: system Library folders are sensitive,
        // everything else is caution.
        if (isInSystemLibraryFolder(path)) {
            item.risk = RiskLevel::sensitive;
            item.detail = "System-wide — " + text;
        } else {
            item.risk = RiskLevel::caution;
            item.detail = text;
        }
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace velmora
