/*
 * Walks the direct children of each Library folder and keeps those nothing installed claims. Each
 * entry is dropped if it is protected, Apple's, this app's own, in a known app group or claimed by
 * a known identifier or name. An entry whose owner can be named goes into that owner's caution
 * group; every other kept entry goes into one unproven group. Entries are sized as they are kept,
 * and the walk checks the thread's cancellation token before each folder and each entry.
 */
#include "Velmora/Scan/LeftoverFinder.h"

#include <algorithm>

#include "Velmora/Inventory/Identifiers.h"
#include "Velmora/Inventory/TextRules.h"
#include "Velmora/Trash/ProtectedLocations.h"
#include "platform/Places.h"

namespace velmora {

const char* const kUnprovenGroupTitle = "Unproven \u2014 nothing on this Mac claims these";

// The same 29 names as the system Library folders.
const std::vector<std::string>& libraryFolderNames() {
    // Built once, on the first call, from the system Library folder list, and shared by every
    // later call.
    static const std::vector<std::string> names(kSystemLibraryFolderNames.begin(), kSystemLibraryFolderNames.end());
    return names;
}

void sortLargestFirst(std::vector<ScanItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const ScanItem& a, const ScanItem& b) { return a.size > b.size; });
}

namespace {

// Recomputed inside each comparison of the group sort, so it stays a plain sum with no caching.
int64_t total(const std::vector<ScanItem>& items) {
    int64_t sum = 0;
    for (auto& i : items) sum += i.size;
    return sum;
}

// Under /System, or guarded by the system here or through its links.
bool skippedAsProtected(const std::string& entry) {
    // The trailing slash in the prefix test keeps a sibling such as "/SystemData" from counting as
    // /System.
    std::string std = places::standardizePath(entry);
    if (std == "/System" || std.starts_with("/System/")) return true;
    return isSystemProtectedResolvingLinks(entry);
}

} // namespace

// For example, owners met as A (total 5), B (9) and C (5) come out as B, A, C: the stable sort
// keeps A ahead of C on the tie.
std::vector<ScanGroup> leftoverOwnerGroups(const std::vector<std::pair<std::string, std::vector<ScanItem>>>& owners) {
    std::vector<ScanGroup> groups;
    for (auto& [owner, items] : owners) {
        ScanGroup g;
        g.title = owner;
        g.systemImage = "questionmark.app.dashed";
        g.items = items;
        sortLargestFirst(g.items);
        groups.push_back(std::move(g));
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const ScanGroup& a, const ScanGroup& b) { return total(a.items) > total(b.items); });
    return groups;
}

std::vector<ScanGroup> scanLibraryForLeftovers(const std::string& library, const InventorySnapshot& inv,
                                               const RemovedSoftware& removed, const AppleVocabulary& vocabulary) {
    auto cancel = CancellationToken::current();
    // Known vendors plus the vendor key of each known app name, so a bare folder name can match
    // either.
    StringSet nameKeys = inv.knownVendors;
    for (auto& name : inv.knownAppNames) nameKeys.insert(vendorKey(name));

    // Owners in the order first met, so equal totals keep that order.
    std::vector<std::pair<std::string, std::vector<ScanItem>>> owners;
    std::vector<ScanItem> unproven;
    // Each owner's list is created the first time that owner is met, so the groups start out in
    // walk order.
    auto keep = [&](const std::string& entry, RiskLevel risk, const std::string& folder, const std::string* owner) {
        ScanItem item;
        item.path = entry;
        item.size = allocatedSize(entry);
        item.risk = risk;
        item.detail = folder;
        if (!owner) return unproven.push_back(std::move(item));
        auto it = std::find_if(owners.begin(), owners.end(), [&](auto& o) { return o.first == *owner; });
        if (it == owners.end())
            owners.emplace_back(*owner, std::vector<ScanItem>{std::move(item)});
        else
            it->second.push_back(std::move(item));
    };

    // Lets a cancellation seen inside the inner loop also end the outer loop, instead of only
    // skipping the rest of one folder.
    bool stop = false;
    for (auto& folderName : libraryFolderNames()) {
        if (stop || cancel.isCancelled()) break;
        for (auto& entry : directoryChildren(places::joinPath(library, folderName), true)) {
            if (cancel.isCancelled()) {
                stop = true;
                break;
            }
            std::string name = places::lastComponent(entry);
            if (name == ".DS_Store") continue;
            if (skippedAsProtected(entry)) continue;
            // Tries the file name first; the container's owner is read only when the name gives no
            // identifier.
            std::optional<std::string> id = bundleIDFromFileName(name);
            if (!id) id = containerOwnerIdentifier(entry);
            if (id) {
                std::string lower = text::lowercased(*id);
                if (isAppleIdentifier(lower)) continue;
                // A prefix test, so identifiers that extend this app's own identifier are skipped
                // as well.
                if (lower.starts_with(inv.ownBundleID)) continue;
                if (inv.knownAppGroups.count(lower)) continue;
                auto owner = stripGroupPrefix(lower);
                // When stripping the group prefix returns no owner, the item is still kept, but
                // without an owner.
                if (!owner) {
                    keep(entry, RiskLevel::unproven, folderName, nullptr);
                    continue;
                }
                if (!isUnclaimedIdentifier(*owner, inv.knownBundleIDs, inv.knownAppNames)) continue;
                keep(entry, RiskLevel::caution, folderName, &*owner);
                continue;
            }
            // Entries without an identifier are judged by name: a known name, a hidden file or
            // Apple ownership drops them before removed software is asked for an owner.
            if (matchesKnownName(vendorKey(name), nameKeys)) continue;
            if (name.starts_with(".")) continue;
            if (isAppleOwned(entry, vocabulary)) continue;
            if (auto owner = removed.ownerMatching(name))
                keep(entry, RiskLevel::caution, folderName, &*owner);
            else
                keep(entry, RiskLevel::unproven, folderName, nullptr);
        }
    }

    // The unproven group is appended after the owner groups whatever its total size.
    std::vector<ScanGroup> groups = leftoverOwnerGroups(owners);
    if (!unproven.empty()) {
        sortLargestFirst(unproven);
        ScanGroup g;
        g.title = kUnprovenGroupTitle;
        g.systemImage = "questionmark.circle";
        g.items = std::move(unproven);
        groups.push_back(std::move(g));
    }
    return groups;
}

} // namespace velmora
