/*
 * Turns verified sets of identical files into sets the user can review. Each member is copied out
 * of its inventory record. Its freeable bytes are measured, with a per-file extent query on file
 * systems that share extents. A keeper is picked by a ranked comparison, and the removable extras
 * are ticked up front. DuplicateGroup holds members, keeperID and the ticked ids together, and
 * keeper() and revalidate() rely on the rules checkSelectionInvariants tests. Revalidation
 * re-reads each file with lstat to catch changes since the scan, and sets come back with the
 * largest reclaim first.
 */
#include "Velmora/Duplicates/DuplicateGroup.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform/Places.h"
#include "platform/SystemLog.h"

namespace velmora {

namespace {

// Reports whether path lies on one of the listed file system kinds, which can share extents
// between files. A statfs failure counts as no, so unsharedBytes then returns nothing.
bool sharesExtents(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9123683E: // btrfs
    case 0x58465342: // xfs
    case 0xCA451A4E: // bcachefs
    case 0x7461636F: // ocfs2
        return true;
    default: return false;
    }
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). For example, "é" is two
// bytes but counts 1, so names compare by visible length, not byte length.
int64_t utf8Length(const std::string& s) {
    int64_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

// Asks FS_IOC_FIEMAP for the file's extents in batches of up to kExtents, resuming each batch at
// the end of the last extent seen. It stops at an extent flagged FIEMAP_EXTENT_LAST or at an empty
// batch. For example, a 4096-byte shared extent plus an 8192-byte private one gives total 12288,
// shared 4096 and a result of 8192.
std::optional<int64_t> unsharedBytes(const std::string& path) {
    if (!sharesExtents(path)) return std::nullopt;
    // O_NOFOLLOW makes the open fail on a symlink, so only the named file itself is ever measured.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    constexpr unsigned kExtents = 256;
    std::vector<char> buf(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buf.data());
    int64_t shared = 0, total = 0;
    uint64_t start = 0;
    bool done = false, failed = false;
    while (!done) {
        // The kernel writes the header counts and extents into buf, so the whole buffer is zeroed
        // before each request.
        std::fill(buf.begin(), buf.end(), 0);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = kExtents;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            failed = true;
            break;
        }
        if (map->fm_mapped_extents == 0) break;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const auto& e = map->fm_extents[i];
            total += int64_t(e.fe_length);
            if (e.fe_flags & FIEMAP_EXTENT_SHARED) shared += int64_t(e.fe_length);
            // Setting done only ends the outer loop; the remaining extents of this batch are still
            // summed.
            if (e.fe_flags & FIEMAP_EXTENT_LAST) done = true;
            start = e.fe_logical + e.fe_length;
        }
    }
    ::close(fd);
    // A failed query or a file with no shared extent (including one with no extents at all) yields
    // nothing, so callers keep the record's own size.
    if (failed || shared == 0) return std::nullopt;
    return total - shared;
}

// Checked in order: the dataless flag, the locked flags, the restricted flag, then the bundle
// test. The first match is the reason given.
std::optional<std::string> DuplicateFile::refusalReason() const {
    if (flags & fileflags::SF_DATALESS)
        return "Stored in iCloud and not downloaded — Velmora never downloads a file to remove it";
    if (flags & fileflags::kLocked) return "Locked. Unlock it in Finder’s Get Info panel first";
    if (flags & fileflags::SF_RESTRICTED) return "Protected by System Integrity Protection";
    if (isInsideBundle(path)) return "Inside an app or library bundle — those are removed whole, never file by file";
    return std::nullopt;
}

// Hard links are tested first, so a name with two or more links gets that reason even when
// cloneRefCount is raised. A cloneRefCount below 2 means no shared extents were found.
std::string DuplicateFile::freesNothingReason() const {
    if (linkCount >= 2) return "Another name for the same file — removing this name frees nothing";
    if (cloneRefCount < 2) return "Frees 0 bytes";
    return "Shares its storage with the copy being kept — frees 0 bytes";
}

// lstat does not follow links, so a symlink now at the path fails the regular-file test. The order
// is identity (inode and device), then size, then modification time, and the first mismatch is
// returned.
std::optional<RevalidationFailure> DuplicateFile::revalidate() const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return RevalidationFailure{path, "it is no longer there"};
    if (!S_ISREG(st.st_mode)) return RevalidationFailure{path, "it is no longer a regular file"};
    if (uint64_t(st.st_ino) != fileID || uint64_t(st.st_dev) != device)
        return RevalidationFailure{path, "a different file now has that name"};
    if (int64_t(st.st_size) != size) return RevalidationFailure{path, "its size changed"};
    // Seconds and nanoseconds are combined into one nanosecond count to match mtimeNsec from the
    // scan.
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime != mtimeNsec) return RevalidationFailure{path, "it was modified"};
    return std::nullopt;
}

const DuplicateFile& DuplicateGroup::keeper() const {
    for (const auto& m : members)
        if (m.id == keeperID) return m;
    return members.front(); // only a broken group lacks its keeper; checkSelectionInvariants tells
}

// Copies every member except the keeper, whether ticked or not.
std::vector<DuplicateFile> DuplicateGroup::extras() const {
    std::vector<DuplicateFile> out;
    for (const auto& m : members)
        if (m.id != keeperID) out.push_back(m);
    return out;
}

std::vector<DuplicateFile> DuplicateGroup::selectedFiles() const {
    std::vector<DuplicateFile> out;
    for (const auto& m : members)
        if (selected.count(m.id)) out.push_back(m);
    return out;
}

// Members with other hard links add 0 here, because buildDuplicateGroups gives them no reclaimable
// bytes.
int64_t DuplicateGroup::extrasReclaimable() const {
    int64_t sum = 0;
    for (const auto& m : members)
        if (m.id != keeperID) sum += m.reclaimable;
    return sum;
}

// A set with fewer than two members frees nothing, whatever its sizes.
bool DuplicateGroup::freesNothing() const { return members.size() < 2 || extrasReclaimable() == 0; }

// An id that is not a member is ignored. The new keeper loses its tick, and the previous keeper's
// tick state is left unchanged.
void DuplicateGroup::makeKeeper(const Uuid& memberID) {
    for (const auto& m : members)
        if (m.id == memberID) {
            keeperID = memberID;
            selected.erase(memberID);
            return;
        }
}

// Checks that the keeper is a member, that every ticked id is a member, that the keeper is
// unticked, and that some member stays unticked. Any failure logs the set's id and returns false
// without changing the set.
bool DuplicateGroup::checkSelectionInvariants() const {
    bool keeperIsMember = std::any_of(members.begin(), members.end(), [&](auto& m) { return m.id == keeperID; });
    bool onlyMembers = std::all_of(selected.begin(), selected.end(), [&](const Uuid& id) {
        return std::any_of(members.begin(), members.end(), [&](auto& m) { return m.id == id; });
    });
    bool ok = keeperIsMember && onlyMembers && !selected.count(keeperID) && selected.size() < members.size();
    if (!ok) systemLog(LogComponent::app, "duplicate set " + id.toString() + " breaks its selection rules");
    return ok;
}

// Broken selection rules are reported before any file is checked. The report uses the first
// member's path, or an empty string when there are no members.
std::optional<RevalidationFailure> DuplicateGroup::revalidate() const {
    if (!checkSelectionInvariants())
        return RevalidationFailure{members.empty() ? std::string() : members.front().path,
                                   "it is no longer clear which copy is kept"};
    // The keeper is checked before the ticked copies, so a changed keeper stops the action even if
    // every extra is unchanged.
    if (auto f = keeper().revalidate()) return f;
    for (const auto& m : members)
        if (selected.count(m.id))
            if (auto f = m.revalidate()) return f;
    return std::nullopt;
}

int keeperTier(const std::string& path, const std::string& home) {
    // rfind at position 0 is a prefix test, and the trailing slash keeps /u/Documents2/x out of
    // the Documents tier.
    auto under = [&](const char* folder) { return path.rfind(home + "/" + folder + "/", 0) == 0; };
    for (const char* f : {"Downloads", "Desktop", ".Trash"})
        if (under(f)) return 0;
    for (const char* f : {"Documents", "Pictures", "Music", "Movies"})
        if (under(f)) return 2;
    return 1;
}

// Counts every slash, so /a/b/c.txt has depth 3.
int pathDepth(const std::string& path) { return int(std::count(path.begin(), path.end(), '/')); }

// Tests each slash-separated component for a package extension. Empty components from a leading or
// doubled slash are skipped.
bool isInsideBundle(const std::string& path) {
    size_t start = 0;
    // Using <= lets the last component after the final slash be examined; start then becomes size
    // + 1 and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start && FileInventory::hasPackageExtension(path.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

// members must not be empty. A later member replaces the best only when strictly better, so on a
// full tie the earlier member is kept.
DuplicateFile chooseKeeper(const std::vector<DuplicateFile>& members, const std::string& home) {
    constexpr uint32_t kProtected = fileflags::kLocked | fileflags::SF_RESTRICTED;
    // Negative: a wins; positive: b wins; 0: tie on this key.
    auto compare = [&](const DuplicateFile& a, const DuplicateFile& b) -> int {
        // The keys in order are: protected copy, higher tier, more hard links, earlier creation,
        // fewer slashes, shorter file name. Each key decides only when all keys before it tie.
        bool pa = a.flags & kProtected, pb = b.flags & kProtected;
        if (pa != pb) return pa ? -1 : 1;
        int ta = keeperTier(a.path, home), tb = keeperTier(b.path, home);
        if (ta != tb) return ta > tb ? -1 : 1;
        if (a.linkCount != b.linkCount) return a.linkCount > b.linkCount ? -1 : 1;
        if (a.createdSec != b.createdSec) return a.createdSec < b.createdSec ? -1 : 1;
        int da = pathDepth(a.path), db = pathDepth(b.path);
        if (da != db) return da < db ? -1 : 1;
        // For example, "a.txt" (5) beats "a copy.txt" (10) when every earlier key ties.
        int64_t na = utf8Length(places::lastComponent(a.path)), nb = utf8Length(places::lastComponent(b.path));
        if (na != nb) return na < nb ? -1 : 1;
        return 0;
    };
    const DuplicateFile* best = &members.front();
    for (size_t i = 1; i < members.size(); ++i)
        if (compare(members[i], *best) < 0) best = &members[i];
    return *best;
}

// Ticks every member except the keeper, members in tier-2 folders and members with a refusal
// reason. A duplicate in Documents is therefore never ticked up front.
std::set<Uuid> selectableExtras(const std::vector<DuplicateFile>& members, const Uuid& keeperID,
                                const std::string& home) {
    std::set<Uuid> out;
    for (const auto& m : members) {
        if (m.id == keeperID || keeperTier(m.path, home) == 2 || m.refusalReason()) continue;
        out.insert(m.id);
    }
    return out;
}

// Builds one DuplicateFile per verified member index, drops sets left with under two files, picks
// the keeper, ticks the extras and sorts the result.
std::vector<DuplicateGroup> buildDuplicateGroups(const std::vector<VerifiedGroup>& verified, const Inventory& inventory,
                                                 const std::string& home) {
    std::vector<DuplicateGroup> groups;
    for (const auto& v : verified) {
        std::vector<DuplicateFile> files;
        for (int index : v.members) {
            // at() throws if a verified index lies outside the inventory's records.
            const FileRecord& r = inventory.records.at(size_t(index));
            DuplicateFile f;
            f.path = inventory.path(r);
            f.size = r.size;
            f.fileID = r.fileID;
            f.device = r.device();
            f.linkCount = r.linkCount;
            // Starts at 1 and is raised to 2 only when unsharedBytes finds shared extents, which
            // freesNothingReason then reports.
            f.cloneRefCount = 1;
            f.flags = r.flags();
            f.mtimeNsec = r.mtimeNsec;
            f.createdSec = r.createdSec();
            int64_t privateSize = r.privateSize();
            if (auto own = unsharedBytes(f.path)) {
                privateSize = *own;
                f.cloneRefCount = 2;
            }
            // Removing a name that has other hard links frees nothing, so its reclaimable is 0
            // whatever its size.
            f.reclaimable = r.linkCount == 1 ? privateSize : 0;
            f.otherNames = inventory.otherNames(r.identity());
            files.push_back(std::move(f));
        }
        if (files.size() < 2) continue;
        DuplicateGroup g;
        g.keeperID = chooseKeeper(files, home).id;
        g.selected = selectableExtras(files, g.keeperID, home);
        g.selected.erase(g.keeperID);
        g.members = std::move(files);
        g.size = v.size;
        g.contentHash = v.hash;
        groups.push_back(std::move(g));
    }
    // Sorts by reclaimable bytes first, largest on top, then by member count. Because the sort is
    // stable, fully equal sets keep their verified order.
    std::stable_sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
        int64_t ra = a.extrasReclaimable(), rb = b.extrasReclaimable();
        if (ra != rb) return ra > rb;
        return a.members.size() > b.members.size();
    });
    return groups;
}

} // namespace velmora
