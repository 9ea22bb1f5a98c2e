#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Velmora/Duplicates/ContentHash.h"
#include "Velmora/Duplicates/DuplicateEngine.h"
#include "Velmora/Duplicates/FileInventory.h"
#include "platform/Uuid.h"

namespace velmora {

// A copy that no longer is what the scan saw: its path and why ("its size changed").
using RevalidationFailure = std::pair<std::string, std::string>;

// One member of a duplicate set.
struct DuplicateFile {
    Uuid id = Uuid::create();
    std::string path;
    int64_t size = 0;
    int64_t reclaimable = 0; // bytes removing this copy frees
    uint64_t fileID = 0;
    uint64_t device = 0;
    uint16_t linkCount = 1;
    uint32_t cloneRefCount = 1;
    uint32_t flags = 0;
    int64_t mtimeNsec = 0;
    int64_t createdSec = 0;
    std::vector<std::string> otherNames; // further hard links found by the inventory

    // Why this copy may never be moved, or nothing.
    std::optional<std::string> refusalReason() const;
    // Why removing this copy frees nothing (only for a copy whose reclaimable is 0).
    std::string freesNothingReason() const;
    // Whether the file still has the scanned identity (device and inode), size and modification time.
    std::optional<RevalidationFailure> revalidate() const;

    bool operator==(const DuplicateFile&) const = default;
};

// One set of identical files as the user reviews it.
struct DuplicateGroup {
    Uuid id = Uuid::create();
    std::vector<DuplicateFile> members;
    Uuid keeperID;
    std::set<Uuid> selected;
    int64_t size = 0;
    ContentHash contentHash;

    const DuplicateFile& keeper() const;
    std::vector<DuplicateFile> extras() const;
    std::vector<DuplicateFile> selectedFiles() const;
    int64_t extrasReclaimable() const;
    bool freesNothing() const;

    void makeKeeper(const Uuid& memberID);
    // The keeper is a member and unticked, and some member is unticked.
    bool checkSelectionInvariants() const;
    // The keeper, then each ticked copy: the first that changed since the scan.
    std::optional<RevalidationFailure> revalidate() const;
};

std::vector<DuplicateGroup> buildDuplicateGroups(const std::vector<VerifiedGroup>& verified, const Inventory& inventory,
                                                 const std::string& home);
DuplicateFile chooseKeeper(const std::vector<DuplicateFile>& members, const std::string& home);
std::set<Uuid> selectableExtras(const std::vector<DuplicateFile>& members, const Uuid& keeperID,
                                const std::string& home);
int keeperTier(const std::string& path, const std::string& home);
int pathDepth(const std::string& path);
bool isInsideBundle(const std::string& path);

// Bytes of a file that no other file shares, when its file system shares extents (reflinks);
// nothing when it shares none or cannot tell.
std::optional<int64_t> unsharedBytes(const std::string& path);

} // namespace velmora
