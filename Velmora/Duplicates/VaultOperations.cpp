// The vault's file operations: where a copy is held, moving copies in, putting them back.
#include "Velmora/Duplicates/DuplicateVaultController.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Velmora/Duplicates/HashCache.h"
#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// kPerVolumeVault is also built from this name, and isVolumePresent relies on it matching what
// vaultFolder joins.
const char* kVaultName = "Duplicates Vault";

std::string appVault() { return places::joinPath(places::applicationSupportDirectory(), kVaultName); }

// Named statuses map to their errno text; any other failure uses r.error, or EIO when r.error is
// zero.
std::string moveError(const fileops::MoveResult& r) {
    switch (r.status) {
    case fileops::MoveStatus::crossDevice: return std::strerror(EXDEV);
    case fileops::MoveStatus::destinationExists: return std::strerror(EEXIST);
    case fileops::MoveStatus::sourceMissing: return std::strerror(ENOENT);
    default: return std::strerror(r.error ? r.error : EIO);
    }
}

// Creates the folder with its parents; answers the error text on failure.
std::optional<std::string> makeFolder(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return ec.message();
    if (!fileops::isDirectory(path)) return std::string(std::strerror(ENOTDIR));
    return std::nullopt;
}

// Appends entries to a move's journal, each line on disk before append() returns. After a failed
// write nothing more is appended, so no line follows a damaged one.
class JournalWriter {
public:
    // The file is opened only at the first append, so a move that journals nothing creates no
    // journal.
    explicit JournalWriter(std::string path) : path_(std::move(path)) {}
    ~JournalWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // The error text, or nothing when the entry is on disk.
    std::optional<std::string> append(const VaultEntry& entry) {
        // A failure is sticky: each later append returns the first error without writing.
        if (failure_) return failure_;
        if (fd_ < 0) {
            // O_APPEND keeps every line at the end, O_NOFOLLOW refuses a link at the journal path,
            // and 0600 limits the file to its owner.
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0) return fail();
            // The journal's name has to survive a crash as well as its lines.
            int dir = ::open(places::parentPath(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
        }
        std::string line = json::encode(entry.toJson()) + "\n";
        std::string_view rest = line;
        // write may take only part of the line, so the loop continues from what remains until the
        // whole line, newline included, is written.
        while (!rest.empty()) {
            ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail();
            rest.remove_prefix(size_t(n));
        }
        // fdatasync makes the line durable before append returns; moveTickedCopies moves a copy
        // only after this returns nothing.
        if (::fdatasync(fd_) != 0) return fail();
        return std::nullopt;
    }

private:
    std::optional<std::string> fail() {
        // Uses EIO when errno is zero, so the message always carries an error text.
        const int error = errno ? errno : EIO;
        failure_ = "The vault’s record could not be written: " + std::string(std::strerror(error));
        return failure_;
    }
    std::string path_;
    int fd_ = -1;
    std::optional<std::string> failure_;
};

// The marker isVolumePresent searches for in a held path, matching vaultFolder's join of a mount
// point, ".Velmora" and kVaultName.
const std::string kPerVolumeVault = std::string("/.Velmora/") + kVaultName + "/";

} // namespace

// Climbs parent by parent while the device number stays the same and answers the last path on the
// starting device. For example, "/Volumes/X/a" answers "/Volumes/X" when "/Volumes" is on another
// device. A path that cannot be stat'd answers nothing, and a parent that cannot be stat'd is
// treated as the boundary.
std::optional<std::string> DuplicateVaultController::mountPoint(const std::string& path) {
    std::string current = places::standardizePath(path);
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) return std::nullopt;
    while (current != "/") {
        std::string parent = places::parentPath(current);
        struct stat ps {};
        if (::stat(parent.c_str(), &ps) != 0 || ps.st_dev != st.st_dev) return current;
        current = parent;
    }
    return current;
}

// A copy on the same device as the application support folder goes to the app vault. A copy on
// another device goes to a vault at that device's mount point, so the move never crosses devices.
// Any stat failure, or a missing mount point, falls back to the app vault.
std::string DuplicateVaultController::vaultFolder(const std::string& copyPath) {
    const std::string app = places::applicationSupportDirectory();
    const std::string vault = places::joinPath(app, kVaultName);
    const std::string folder = places::parentPath(copyPath);
    struct stat fs1 {
    }, fs2{};
    if (::stat(folder.c_str(), &fs1) != 0 || ::stat(app.c_str(), &fs2) != 0) return vault;
    if (fs1.st_dev == fs2.st_dev) return vault;
    auto mount = mountPoint(folder);
    if (!mount) return vault;
    return places::joinPath(places::joinPath(*mount, ".Velmora"), kVaultName);
}

// The set removes duplicates and sorts the paths; only vault folders that exist now are listed,
// the app vault included.
std::vector<std::string> DuplicateVaultController::vaultFolders(const std::vector<VaultEntry>& entries) {
    std::set<std::string> found;
    const std::string vault = appVault();
    if (fileops::exists(vault)) found.insert(vault);
    for (const auto& e : entries) {
        std::string folder = vaultFolder(e.originalPath);
        if (fileops::exists(folder)) found.insert(folder);
    }
    return {found.begin(), found.end()};
}

// Recreates the copy's full path under folder, skipping empty components, so "/a//b/c.jpg" becomes
// folder/a/b/c.jpg, and copies from different folders with the same name do not collide.
std::string DuplicateVaultController::mirroredLocation(const std::string& path, const std::string& folder) {
    std::string out = folder;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out = places::joinPath(out, path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A name is taken by anything at it, a symbolic link that leads nowhere included: the move never
// replaces what it finds.
std::string DuplicateVaultController::freeDestination(const std::string& path) {
    // The first try is the path itself; the loop runs until a free name is found.
    if (!fileops::existsNoFollow(path)) return path;
    const std::string folder = places::parentPath(path);
    const std::string name = places::lastComponent(path);
    auto dot = name.rfind('.');
    // A leading dot or a trailing dot is not an extension: ".hidden" becomes ".hidden (2)", while
    // "photo.jpg" becomes "photo (2).jpg", then "photo (3).jpg".
    bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    const std::string base = hasExtension ? name.substr(0, dot) : name;
    const std::string ext = hasExtension ? name.substr(dot + 1) : "";
    for (long n = 2;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")" + (ext.empty() ? "" : "." + ext);
        std::string full = places::joinPath(folder, candidate);
        if (!fileops::existsNoFollow(full)) return full;
    }
}

int DuplicateVaultController::setOriginAttribute(const std::string& path, const std::string& value) {
    // Sets the attribute on the link itself rather than its target, and returns 0 on success or -1
    // with errno set.
    return ::lsetxattr(path.c_str(), kOriginAttribute, value.data(), value.size(), 0);
}

VaultMoveResult DuplicateVaultController::moveTickedCopies(const std::vector<DuplicateGroup>& groups,
                                                           const std::string& journal, const MoveObserver& observe) {
    VaultMoveResult result;
    std::optional<JournalWriter> writer;
    if (!journal.empty()) writer.emplace(journal);
    // Every copy moved by one call shares this batch ID.
    const Uuid batch = Uuid::create();
    for (const auto& group : groups) {
        if (group.selected.empty()) continue;
        // A changed group ends the whole call at once; copies from earlier groups are already
        // moved and listed in result.moved.
        if (auto changed = group.revalidate()) {
            result.abortedBecause = shortenedPath(changed->first) + " changed while you were reviewing — " +
                                    changed->second +
                                    ". Nothing further was moved; scan again to pick up the current state.";
            return result;
        }
        const DuplicateFile& keeper = group.keeper();
        for (const auto& member : group.members) {
            if (!group.selected.count(member.id)) continue;
            if (auto refusal = member.refusalReason()) {
                result.failed.emplace_back(member.path, *refusal);
                continue;
            }
            // The same file ID on the same device is the keeper's own file under another name.
            if (member.fileID == keeper.fileID && member.device == keeper.device) {
                result.failed.emplace_back(
                    member.path, "Another name for the copy being kept — removing it would not free anything");
                continue;
            }
            // The free name is chosen before the folder is created, and moveNoReplace still
            // refuses to overwrite if something appears at the destination in between.
            std::string destination = freeDestination(mirroredLocation(member.path, vaultFolder(member.path)));
            if (auto error = makeFolder(places::parentPath(destination))) {
                result.failed.emplace_back(member.path, *error);
                continue;
            }
            VaultEntry e;
            e.originalPath = member.path;
            e.vaultPath = destination;
            e.keeperPath = keeper.path;
            e.size = member.size;
            e.reclaimable = member.reclaimable;
            e.contentHashHex = group.contentHash.hex();
            e.groupID = group.id;
            e.batchID = batch;
            e.movedAt = Clock::shared().now();
            e.fileID = member.fileID;
            e.mtimeNsec = member.mtimeNsec;
            // Records the keeper's size and time at the move; check() compares them later for
            // similar photos.
            e.keeperSize = keeper.size;
            e.keeperMtimeNsec = keeper.mtimeNsec;
            // isVolumePresent uses this UUID to tell the same volume from a different one mounted
            // at the same place.
            e.volumeUUID = volumeUUID(member.path);
            if (writer) {
                // The entry is durable in the journal before the file moves, so after a crash
                // readJournal also lists copies whose move never happened.
                if (auto error = writer->append(e)) {
                    result.failed.emplace_back(member.path, *error);
                    continue;
                }
            }
            if (observe) observe(MoveStep::journaled, e);
            auto moved = fileops::moveNoReplace(member.path, destination);
            // A failed move leaves its journal line in place; the copy is only listed in failed.
            if (!moved.ok()) {
                result.failed.emplace_back(member.path, moveError(moved));
                continue;
            }
            if (observe) observe(MoveStep::moved, e);
            setOriginAttribute(destination, member.path);
            if (observe) observe(MoveStep::marked, e);
            // bytesHeld adds the reclaimable bytes, not the file's full size.
            result.bytesHeld += e.reclaimable;
            result.moved.push_back(std::move(e));
        }
    }
    return result;
}

// A missing or unreadable journal yields no entries. Each line decodes on its own, and a line that
// does not parse is skipped. A final newline ends the loop without an empty extra line.
std::vector<VaultEntry> DuplicateVaultController::readJournal(const std::string& journal) {
    std::vector<VaultEntry> out;
    auto text = fileops::readFile(journal);
    if (!text) return out;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        try {
            out.push_back(VaultEntry::fromJson(json::parse(std::string_view(*text).substr(start, end - start))));
        } catch (const std::exception&) {
            // A line the kill cut short: its copy was never moved.
        }
        start = end + 1;
    }
    return out;
}

bool DuplicateVaultController::isVolumePresent(const VaultEntry& entry) {
    const std::string& held = entry.vaultPath;
    // Copies held in the app vault and paths without the per-volume marker are always counted as
    // present.
    if (held.rfind(appVault() + "/", 0) == 0) return true;
    size_t at = held.find(kPerVolumeVault);
    if (at == std::string::npos) return true;
    // For "/Volumes/X/.Velmora/Duplicates Vault/f.jpg" the root is "/Volumes/X"; a marker at the
    // start means the root is "/".
    const std::string root = at == 0 ? "/" : held.substr(0, at);
    struct stat rs {
    }, ps{};
    if (::stat(root.c_str(), &rs) != 0) return false;
    // An empty folder where the volume was mounted is not the volume.
    if (root != "/" && (::stat(places::parentPath(root).c_str(), &ps) != 0 || ps.st_dev == rs.st_dev)) return false;
    // Another volume in its place (one without a UUID included) is not it either.
    return !entry.volumeUUID || volumeUUID(root) == entry.volumeUUID;
}

VaultRestoreResult DuplicateVaultController::putBack(const std::vector<VaultEntry>& entries) {
    VaultRestoreResult result;
    for (const auto& e : entries) {
        // Each failure is recorded and the loop moves on, so one bad entry does not stop the
        // others.
        if (!fileops::exists(e.vaultPath)) {
            result.failed.emplace_back(e, "It is no longer in the vault");
            continue;
        }
        if (auto error = makeFolder(places::parentPath(e.originalPath))) {
            result.failed.emplace_back(e, *error);
            continue;
        }
        // A name that is now taken gets a numbered suffix instead of being replaced, and the entry
        // then lands in renamed with the path it used.
        std::string destination = freeDestination(e.originalPath);
        auto moved = fileops::moveNoReplace(e.vaultPath, destination);
        if (!moved.ok()) {
            result.failed.emplace_back(e, moveError(moved));
            continue;
        }
        ::lremovexattr(destination.c_str(), kOriginAttribute);
        if (destination == e.originalPath)
            result.restored.push_back(e);
        else
            result.renamed.emplace_back(e, destination);
    }
    // Runs after every entry, including failed ones, and removes folders the restored copies left
    // empty.
    pruneEmptyFolders(entries);
    return result;
}

void DuplicateVaultController::pruneEmptyFolders(const std::vector<VaultEntry>& entries) {
    for (const auto& vault : vaultFolders(entries)) {
        std::vector<std::string> folders;
        std::error_code ec;
        fs::recursive_directory_iterator it(vault, fs::directory_options::skip_permission_denied, ec), end;
        // A read error stops the walk without reporting it; links to folders are not collected.
        for (; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path().string());
        // Longest paths first, so a child such as vault/a/b is removed before its parent vault/a
        // can become empty. The vault folder itself is not visited by the iterator, so it remains.
        std::stable_sort(folders.begin(), folders.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        for (const auto& folder : folders) {
            std::error_code e2;
            if (fs::is_empty(folder, e2) && !e2) fs::remove(folder, e2);
        }
    }
}

} // namespace velmora
