/*
 * Moves items to the Trash through a chain of mechanisms and logs the outcome. trashItems first
 * runs trashItem for every item on a worker thread; each later stage (privileged helper, trashItem
 * again for application bundles, gio trash via recycle, moveIntoUserTrash) sees only paths still
 * in result.failed, and merge moves what it handled into succeeded. For the helper, recycle and
 * moveIntoUserTrash, a path counts as moved only when its device/inode identity changed or
 * vanished. Whatever remains gets a user-facing reason from trashFailureReason, and
 * trashItemsAndRecord writes one audit entry per item. moveAcrossVolumes supplies copy-then-remove
 * wherever a rename crosses file systems.
 */
#include "Velmora/Trash/Trasher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Trash/HelperTrashClient.h"
#include "Velmora/Trash/ProtectedLocations.h"
#include "Velmora/Trash/TrashDirectory.h"
#include "Velmora/Trash/TrashLocations.h"
#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "platform/ToolTable.h"

namespace fs = std::filesystem;

namespace velmora {

namespace {

// Passed to the helper's moveToTrash for the whole batch.
constexpr double kHelperTimeoutSeconds = 25;

std::string systemErrorText(const std::string& name, int error) {
    return "“" + name + "” couldn’t be moved to the Trash: " + std::strerror(error) + ".";
}

// The Path= value of a .trashinfo: absolute in the home trash, relative to the volume's top elsewhere.
std::string infoPathFor(const std::string& path, const TrashLocations::Destination& dest) {
    // Precondition: path lies below topDirectory. Example: top "/media/usb", path
    // "/media/usb/a/b.txt" gives "a/b.txt"; with top "/" only the leading slash is dropped; the
    // home trash keeps the absolute path.
    if (dest.topDirectory.empty()) return path;
    if (dest.topDirectory == "/") return path.substr(1);
    return path.substr(dest.topDirectory.size() + 1);
}

// The newest item of a trash directory whose .trashinfo names `pathValue`.
std::optional<std::string> findTrashed(const std::string& directory, const std::string& pathValue) {
    // Reads every info file whose name is longer than the suffix and ends with it, keeping those
    // whose Path= equals pathValue; the newest by modification time in nanoseconds wins, and ">="
    // gives a tie to the later directory entry.
    std::string infoDir = places::joinPath(directory, trash::kInfo);
    DIR* d = opendir(infoDir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> best;
    int64_t bestTime = INT64_MIN;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() <= trash::kInfoSuffix.size() || !n.ends_with(trash::kInfoSuffix)) continue;
        std::string infoFile = places::joinPath(infoDir, n);
        auto content = fileops::readFile(infoFile);
        if (!content || trash::infoPathValue(*content) != pathValue) continue;
        struct stat st {};
        if (stat(infoFile.c_str(), &st) != 0) continue;
        int64_t t = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (t >= bestTime) {
            bestTime = t;
            best = places::joinPath(places::joinPath(directory, trash::kFiles),
                                    n.substr(0, n.size() - trash::kInfoSuffix.size()));
        }
    }
    closedir(d);
    return best;
}

// Device and inode taken with lstat, so a link is identified as itself; a changed or missing
// identity at a path is how the later stages tell that something was really moved.
struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

// Whether a folder holds another file system (a mount) anywhere below it; links are not followed.
bool holdsAnotherFileSystem(const std::string& folder, dev_t dev) {
    std::error_code ec;
    // The iterator does not follow directory links by default; an iteration error makes the
    // function answer true, so a folder that cannot be fully read is refused as well.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) == 0 && st.st_dev != dev) return true;
    }
    return bool(ec);
}

} // namespace

int moveAcrossVolumes(const std::string& source, const std::string& destination) {
    struct stat st {};
    // lstat so that a link is copied as a link, not as its target.
    if (lstat(source.c_str(), &st) != 0) return errno;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        // Copying would carry a mounted file system's contents along, and removing the source would
        // then empty it: such a folder does not move as one item.
        if (holdsAnotherFileSystem(source, st.st_dev)) return EXDEV;
        // Creating the folder first makes an existing destination fail with EEXIST instead of
        // merging into it; fs::copy then fills the new empty folder.
        if (::mkdir(destination.c_str(), 0700) != 0) return errno;
        fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    } else if (S_ISLNK(st.st_mode)) {
        fs::copy_symlink(source, destination, ec);
        if (ec == std::errc::file_exists) return EEXIST;
    } else {
        // Checked without following links, so even a dangling link at the destination answers
        // EEXIST.
        if (fileops::existsNoFollow(destination)) return EEXIST;
        fs::copy_file(source, destination, fs::copy_options::none, ec);
        if (ec == std::errc::file_exists) return EEXIST;
    }
    // A failed copy leaves nothing behind: the partial destination is removed, and an error with
    // value 0 is reported as EIO.
    if (ec) {
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        return ec.value() ? ec.value() : EIO;
    }
    // The copy is complete and stays in the Trash even if the source can't be removed entirely;
    // the caller sees the source still there and counts the item as not moved.
    fs::remove_all(source, ec);
    return 0;
}

TrashItemOutcome trashItem(const std::string& input) {
    // lstat works on the item itself, so a link is trashed rather than its target; a path with no
    // last component answers EBUSY.
    std::string path = places::standardizePath(input);
    std::string name = places::lastComponent(path);
    auto fail = [&](int error) { return TrashItemOutcome{std::nullopt, systemErrorText(name, error)}; };
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return fail(errno);
    if (name.empty()) return fail(EBUSY);
    // Creates the destination trash when needed; O_NOFOLLOW refuses a trash root that is a link.
    auto dest = TrashLocations::destinationFor(path, true);
    if (!dest) return {std::nullopt, "“" + name + "” couldn’t be moved to the Trash because its volume has no Trash."};
    int rootFd = ::open(dest->directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0) return fail(errno);
    trash::TrashFolders folders = trash::openTrashFolders(rootFd);
    // errno is saved straight away because the close below may overwrite it.
    int openError = errno;
    ::close(rootFd);
    if (!folders.valid()) return fail(openError);
    int parentFd = ::open(places::parentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return fail(errno);
    // The move is done relative to the parent's descriptor, with the Path= value chosen for that
    // trash.
    auto placed = trash::moveIntoTrash(parentFd, name, folders, infoPathFor(path, *dest), Clock::shared().now());
    ::close(parentFd);
    if (!placed.ok()) return fail(placed.error);
    return {places::joinPath(places::joinPath(dest->directory, trash::kFiles), placed.name), ""};
}

// The home trash is created and its folders opened once for the whole batch; cancellation is
// checked between items, and the answer is keyed by the caller's original strings.
std::map<std::string, std::string> moveIntoUserTrash(const std::vector<std::string>& paths) {
    std::map<std::string, std::string> moved;
    auto dir = TrashLocations::userTrashDirectory(true);
    if (!dir) return moved;
    int rootFd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0) return moved;
    trash::TrashFolders folders = trash::openTrashFolders(rootFd);
    ::close(rootFd);
    if (!folders.valid()) return moved;
    std::string filesDir = places::joinPath(*dir, trash::kFiles);
    auto cancel = CancellationToken::current();
    for (const auto& input : paths) {
        if (cancel.isCancelled()) break;
        if (!fileops::exists(input)) continue; // follows links: a dangling link is left alone
        std::string path = places::standardizePath(input);
        std::string name = places::lastComponent(path);
        int parentFd = ::open(places::parentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parentFd < 0 || name.empty()) {
            if (parentFd >= 0) ::close(parentFd);
            continue;
        }
        // Recorded before the move: success is counted only if the identity at the path changed
        // afterwards, so a copy whose source could not be removed is not reported as moved.
        auto before = identityOf(path);
        auto placed =
            trash::placeIntoTrash(folders, name, path, Clock::shared().now(), [&](const std::string& candidate) {
                // RENAME_NOREPLACE keeps an item already at the candidate name; only EXDEV falls
                // back to copying, other errors are handed back to placeIntoTrash.
                if (::renameat2(parentFd, name.c_str(), folders.files, candidate.c_str(), RENAME_NOREPLACE) == 0)
                    return 0;
                if (errno != EXDEV) return errno;
                return moveAcrossVolumes(path, places::joinPath(filesDir, candidate));
            });
        ::close(parentFd);
        if (placed.ok() && identityOf(path) != before) moved[input] = places::joinPath(filesDir, placed.name);
    }
    return moved;
}

QCoro::Task<std::map<std::string, std::optional<std::string>>> recycle(std::vector<std::string> paths) {
    auto gio = ToolTable::path("gio");
    // Without gio installed, or with nothing to do, answers an empty map.
    if (!gio || paths.empty()) co_return std::map<std::string, std::optional<std::string>>{};
    auto cancel = CancellationToken::current();
    std::string dataHome = places::dataHome(), home = places::realHomeDirectory();
    // Named, not temporaries in the co_await: g++ 12 destroys such temporaries twice.
    auto work = [paths, cancel, tool = *gio, dataHome, home] {
        std::map<std::string, std::optional<std::string>> moved;
        for (const auto& path : paths) {
            if (cancel.isCancelled()) break;
            // Paths already gone are skipped.
            auto before = identityOf(path);
            if (!before) continue;
            ProcessOptions options;
            // HOME and XDG_DATA_HOME are set explicitly so gio uses the same home trash as the
            // rest of this code; each path gets its own 60-second limit and the caller's
            // cancellation.
            options.environment = {{"HOME", home}, {"XDG_DATA_HOME", dataHome}};
            options.timeout = std::chrono::seconds(60);
            options.cancel = cancel;
            auto run = runProcess(tool, {"trash", "--", path}, options);
            // A successful exit alone is not enough: the identity at the path must also have
            // changed.
            if (!run.succeeded() || identityOf(path) == before) continue;
            std::optional<std::string> location;
            // The item counts as moved even when its place in a trash cannot be found; location
            // then stays empty.
            if (auto dest = TrashLocations::destinationFor(path, false))
                location = findTrashed(dest->directory, infoPathFor(places::standardizePath(path), *dest));
            moved[path] = location;
        }
        return moved;
    };
    auto future = QtConcurrent::run(work);
    auto moved = co_await future;
    co_return moved;
}

bool needsAppManagement(const std::string& path) {
    if (trash::splitExtension(places::lastComponent(path)).second != "app" || !path.ends_with(".app")) return false;
    std::string applications = places::systemPath("/Applications") + "/";
    if (path.rfind(applications, 0) == 0 || path.rfind("/Applications/", 0) == 0) return true;
    static const std::regex userApplications("^/(Users|home)/[^/]+/Applications/.+\\.app$");
    if (std::regex_search(path, userApplications)) return true;
    std::string own = places::realHomeDirectory() + "/Applications/";
    return path.size() > own.size() && path.rfind(own, 0) == 0;
}

std::string trashFailureReason(const std::string& path, const std::string& systemError, bool helperReady) {
    // Checks run in order and the first match wins: gone, protected, app bundle, writable parent,
    // then whether the helper is set up.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return "It isn't there any more — something removed it before Velmora got to it.";
    if (isSystemProtectedResolvingLinks(path))
        return "macOS protects this — System Integrity Protection refuses it even as root. It can't be removed from "
               "here.";
    if (needsAppManagement(path))
        return "Needs “App Management” access — a separate permission from Full Disk Access — before any app can "
               "delete another. Turn it on for Velmora, then Retry.";
    std::string parent = places::parentPath(path);
    // With a writable parent the plain system error is shown, except under the real home, where
    // access to protected data is the likely cause.
    if (access(parent.c_str(), W_OK) == 0) {
        if (path.rfind(places::realHomeDirectory() + "/", 0) == 0)
            return "Needs “Full Disk Access” to reach this protected data. Turn it on for Velmora, then Retry.";
        return systemError;
    }
    if (!helperReady)
        return "Root owns this. Set up the Maintenance Helper in Settings and Velmora can move it for you — no "
               "Terminal, no password each time.";
    return "Root owns this and Velmora's helper wouldn't remove it — it's outside what the helper will ever touch. " +
           systemError;
}

QCoro::Task<TrashResult> trashItems(std::vector<ScanItem> items, HelperTrashClient* helper) {
    auto cancel = CancellationToken::current();

    // The volume's own Trash for every item, off the main thread. (Work and futures are named, not
    // temporaries in the co_await: g++ 12 destroys such temporaries twice.)
    auto firstPass = [items, cancel] {
        // Runs under the caller's cancellation token; items after a cancellation are in neither
        // succeeded nor failed.
        CancellationScope scope(cancel);
        TrashResult r;
        for (const auto& item : items) {
            if (cancel.isCancelled()) break;
            auto outcome = trashItem(item.path);
            if (outcome.ok()) {
                r.freed += item.size;
                r.succeeded.push_back(item);
                r.trashedURLs[item.path] = *outcome.location;
            } else {
                r.failed.emplace_back(item.path, outcome.error);
            }
        }
        return r;
    };
    auto firstFuture = QtConcurrent::run(firstPass);
    TrashResult result = co_await firstFuture;
    // Nothing failed, so no later stage runs.
    if (result.failed.empty()) co_return result;

    // emplace keeps the first item for a duplicated path.
    std::map<std::string, ScanItem> table;
    for (const auto& item : items) table.emplace(item.path, item);
    // Unique failing paths in their failure order, so no stage handles a path twice.
    auto stillFailing = [&] {
        std::vector<std::string> paths;
        std::set<std::string> seen;
        for (auto& [path, text] : result.failed)
            if (seen.insert(path).second) paths.push_back(path);
        return paths;
    };
    // Removes every failure entry for a moved path, adds its size and item, and drops any stale
    // trash location when the new one is unknown; a path missing from the table is removed from
    // failed without being counted.
    auto merge = [&](const std::map<std::string, std::optional<std::string>>& moved) {
        std::erase_if(result.failed, [&](auto& pair) { return moved.count(pair.first) > 0; });
        for (auto& [path, location] : moved) {
            auto it = table.find(path);
            if (it == table.end()) continue;
            result.freed += it->second.size;
            result.succeeded.push_back(it->second);
            if (location)
                result.trashedURLs[path] = *location;
            else
                result.trashedURLs.erase(path);
        }
    };

    // The privileged helper. Its word is checked: an item still in place was not moved.
    if (helper) {
        auto paths = stillFailing();
        // Identities are taken before the helper runs so its answer can be checked against the
        // file system.
        std::map<std::string, std::optional<Identity>> before;
        for (auto& p : paths) before[p] = identityOf(p);
        auto helperTask = helper->moveToTrash(paths, kHelperTimeoutSeconds);
        auto claimed = co_await helperTask;
        std::map<std::string, std::optional<std::string>> moved;
        for (auto& p : claimed) {
            auto it = before.find(p);
            // Nothing was there to move: the helper answers such a path as moved, but it isn't.
            if (it == before.end() || !it->second) continue;
            auto now = identityOf(p);
            // Moved when the path is now gone or holds something else; the helper gives no
            // location, so none is recorded.
            if (!now || now != it->second) moved[p] = std::nullopt;
        }
        merge(moved);
    }

    // Application bundles, once more.
    if (!result.failed.empty()) {
        std::map<std::string, std::optional<std::string>> moved;
        for (auto& p : stillFailing()) {
            if (cancel.isCancelled()) break;
            if (!needsAppManagement(p)) continue;
            auto outcome = trashItem(p);
            if (outcome.ok()) moved[p] = outcome.location.value_or(p);
        }
        merge(moved);
    }

    // The desktop's recycle.
    if (!result.failed.empty()) {
        auto recycleTask = recycle(stillFailing());
        auto recycled = co_await recycleTask;
        merge(recycled);
    }

    // A plain move into the user's Trash.
    if (!result.failed.empty()) {
        auto paths = stillFailing();
        auto manual = [paths, cancel] {
            CancellationScope scope(cancel);
            return moveIntoUserTrash(paths);
        };
        auto manualFuture = QtConcurrent::run(manual);
        auto moved = co_await manualFuture;
        // Widens the answer to the map type merge expects.
        std::map<std::string, std::optional<std::string>> located(moved.begin(), moved.end());
        merge(located);
    }

    bool helperReady = helper && helper->isHelperReady();
    // The stored text is still the first pass's system error, because the later stages only remove
    // entries; it becomes the detail of the final sentence.
    for (auto& [path, text] : result.failed) text = trashFailureReason(path, text, helperReady);
    co_return result;
}

QCoro::Task<TrashResult> trashItemsAndRecord(std::vector<ScanItem> items, std::string feature, AuditLog& log,
                                             HelperTrashClient* helper) {
    // Every entry of one call gets the same timestamp, and the log is written once for the whole
    // batch, or not at all when it is empty.
    auto task = trashItems(std::move(items), helper);
    TrashResult result = co_await task;
    std::vector<AuditEntry> entries;
    Date now = Clock::shared().now();
    for (const auto& item : result.succeeded) {
        AuditEntry e;
        e.date = now;
        // Successes keep the abbreviated path and the trash location when known; putBack expands
        // the path and looks there first.
        e.path = places::abbreviateHome(item.path);
        e.size = item.size;
        e.feature = feature;
        e.outcome = std::string(kOutcomeMovedToTrash);
        if (auto it = result.trashedURLs.find(item.path); it != result.trashedURLs.end()) e.trashPath = it->second;
        e.subjectKind = AuditEntry::Subject::file;
        entries.push_back(std::move(e));
    }
    for (const auto& [path, reason] : result.failed) {
        AuditEntry e;
        e.date = now;
        // Failures record the path as given, no size, and the reason after "Failed: ".
        e.path = path;
        e.feature = feature;
        e.outcome = "Failed: " + reason;
        e.subjectKind = AuditEntry::Subject::file;
        entries.push_back(std::move(e));
    }
    if (!entries.empty()) log.record(entries);
    co_return result;
}

} // namespace velmora
