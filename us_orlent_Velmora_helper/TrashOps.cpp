#include "us_orlent_Velmora_helper/TrashOps.h"

#include <algorithm>
#include <dirent.h>
#include <linux/fs.h>
#include <climits>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "Velmora/Trash/ProtectedLocations.h"
#include "Velmora/Trash/TrashDirectory.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/Places.h"
#include "platform/SystemLog.h"

namespace velmora::helper {

namespace {

constexpr const char* kNotPrivileged = "The maintenance helper is not running with the required privileges.";

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    operator int() const { return fd; }
};

// A home trash of the user: "<data home>/Trash" with the data home anywhere inside the home (the
// default "~/.local/share" or another XDG_DATA_HOME there; the client's environment is not ours to read).
// `path` is standardised; the folder is then opened without links and must belong to the user.
bool isHomeTrashPath(const std::string& path, const std::string& home) {
    return path.size() > home.size() + 1 && path.compare(0, home.size() + 1, home + "/") == 0 &&
           places::lastComponent(path) == "Trash";
}

bool hasLongerPrefix(std::string_view path, std::string_view prefix) {
    return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

// The peer's home, when the peer is an ordinary account whose home folder it owns.
std::optional<std::string> ownHomeOf(uid_t uid, const HelperConfig& config) {
    if (uid < kUidFloor) return std::nullopt;
    auto home = homeFolder(config, uid);
    if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
    std::string h = places::standardizePath(*home);
    struct stat st {};
    if (h == "/" || lstat(h.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return std::nullopt;
    return h;
}

// "<library>/LaunchAgents/<name>.plist" or ".../LaunchDaemons/...", with a name before ".plist".
bool isLaunchdPropertyList(std::string_view r, std::string_view library) {
    for (std::string_view folder : {"/LaunchAgents/", "/LaunchDaemons/"}) {
        std::string prefix = std::string(library) + std::string(folder);
        if (!hasLongerPrefix(r, prefix)) continue;
        std::string_view name = r.substr(prefix.size());
        return name.find('/') == std::string_view::npos && name.size() > 6 && name.ends_with(".plist");
    }
    return false;
}

std::string underRoot(const HelperConfig& config, std::string_view absolute) {
    return config.systemRoot == "/" ? std::string(absolute) : places::joinPath(config.systemRoot, absolute);
}

bool ruleAllows(const std::string& r, const std::optional<std::string>& home, const HelperConfig& config) {
    if (r.find("/..") != std::string::npos) return false;
    std::string applications = underRoot(config, "/Applications");
    if (r == applications) return false;
    if (hasLongerPrefix(r, applications + "/")) return true;
    if (home && hasLongerPrefix(r, *home + "/Applications/")) return true;
    if (home && hasLongerPrefix(r, *home + "/Library/")) return true;
    std::string library = underRoot(config, "/Library");
    if (isLaunchdPropertyList(r, library)) return !isSystemRestricted(r);
    if (!isInsideLibraryFolder(r, config)) return false;
    return !isSystemRestricted(r);
}

// Clears the immutable and append-only flags of an open file or folder (so it can be removed),
// only on an inode the caller owns and that nothing outside reaches: a file with more than one
// link is left as it is (unlinking this name is all that is done to it).
void clearProtectionFlags(int fd, uid_t owner) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != owner) return;
    if (!S_ISDIR(st.st_mode) && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return;
    if (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) {
        flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {}
    }
}

std::vector<std::string> listNames(int dirFd, bool* ok) {
    std::vector<std::string> names;
    *ok = false;
    int copy = ::dup(dirFd);
    if (copy < 0) return names;
    DIR* d = fdopendir(copy);
    if (!d) {
        ::close(copy);
        return names;
    }
    rewinddir(d);
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    closedir(d);
    *ok = true;
    return names;
}

// Removes `name` inside `dirFd` and everything below it, never following a link and never
// leaving the file system `dev`; adds the sizes of the regular files removed to `bytes`. Flags are
// cleared only on what `owner` owns.
bool removeTree(int dirFd, const std::string& name, dev_t dev, uid_t owner, int64_t& bytes) {
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (st.st_dev != dev) return false;
    if (S_ISDIR(st.st_mode)) {
        Fd fd(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd < 0) return false;
        clearProtectionFlags(fd, owner);
        bool listed = false;
        bool ok = true;
        for (auto& child : listNames(fd, &listed)) ok = removeTree(fd, child, dev, owner, bytes) && ok;
        if (!listed) return false;
        return unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
    }
    if (S_ISREG(st.st_mode) && st.st_uid == owner && st.st_nlink == 1) {
        // Checked again on the open file: the name may lead elsewhere by now.
        Fd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino)
            clearProtectionFlags(fd, owner);
    }
    if (unlinkat(dirFd, name.c_str(), 0) != 0) return false;
    if (S_ISREG(st.st_mode)) bytes += st.st_size;
    return true;
}

// File systems that keep no Unix owners (their files all show the mount's owner).
bool ignoresOwnership(long fsType) {
    switch (fsType) {
    case 0x4d44:     // vfat
    case 0x2011BAB0: // exfat
    case 0x5346544e: // ntfs
    case 0x7366746e: // ntfs3
        return true;
    default: return false;
    }
}

// "Data" for a refused ".../Data/.Trash-0" or ".../Data/.Trash/0"; "this Mac" for everything else.
std::string locationOf(const std::string& folder) {
    std::string parent = places::parentPath(folder);
    if (places::lastComponent(parent) == ".Trash")
        parent = places::parentPath(parent);
    else if (places::lastComponent(folder).rfind(".Trash-", 0) != 0)
        parent = "/";
    if (parent != "/" && parent != ".") {
        std::string name = places::lastComponent(parent);
        if (!name.empty()) return name;
    }
    return "this Mac";
}

// The byte-count text of the helper's replies: kilobytes, megabytes and gigabytes only.
std::string freedText(int64_t bytes) {
    if (bytes <= 0) return format::bytesNonNumericZero(0);
    if (bytes < 1000) return "1 KB";
    if (bytes < 1000LL * 1000 * 1000 * 1000) return format::bytes(bytes);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", double(bytes) / 1e9);
    std::string number = buf;
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
    auto dot = number.find('.');
    std::string whole = number.substr(0, dot), rest = dot == std::string::npos ? "" : number.substr(dot);
    return format::count(std::stoll(whole)) + rest + " GB";
}

std::string itemsText(size_t n) { return std::to_string(n) + (n == 1 ? " item" : " items"); }

} // namespace

bool isSystemRestricted(const std::string& path) { return isOperatingSystemArea(path) || hasProtectionFlag(path); }

bool isInsideLibraryFolder(const std::string& path, const HelperConfig& config) {
    return isInsideLibraryFolders(path, underRoot(config, "/Library"));
}

namespace {
struct SourcePlace {
    std::string folder; // the item's folder, links resolved
    std::string name;
};

// Where the item really lies, when the path-safety rule allows it: the item's own place (its folder
// resolved, the name as given) and, for a link, its target must both pass. The move then acts on
// exactly this folder, so a folder swapped for a link after the check can't redirect it.
std::optional<SourcePlace> safeSourcePlace(const std::string& path, const Peer& peer, const HelperConfig& config) {
    if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX) return std::nullopt;
    std::string name = places::lastComponent(path);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto home = ownHomeOf(peer.uid, config);
    SourcePlace place{resolvingSymlinks(places::parentPath(path)), name};
    std::string own = places::joinPath(place.folder, name);
    if (!ruleAllows(own, home, config)) return std::nullopt;
    std::string target = resolvingSymlinks(path);
    if (target != own && !ruleAllows(target, home, config)) return std::nullopt;
    return place;
}
} // namespace

bool isSafeTrashSource(const std::string& path, const Peer& peer, const HelperConfig& config) {
    return safeSourcePlace(path, peer, config).has_value();
}

bool isAcceptedTrashFolder(const std::string& path, std::optional<uid_t> user, const HelperConfig& config) {
    if (path.size() >= PATH_MAX) return false;
    Fd fd(trash::openDirectoryNoFollow(path));
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    struct statfs sf {};
    bool noOwners = fstatfs(fd, &sf) == 0 && ignoresOwnership(long(sf.f_type));
    if (!noOwners) {
        if (st.st_uid < kUidFloor) return false;
        if (user && st.st_uid != *user) return false;
    }
    if (user) {
        if (auto home = ownHomeOf(*user, config); home && isHomeTrashPath(path, *home)) return !noOwners;
    }
    // A volume's trash: "<top>/.Trash-<uid>" or "<top>/.Trash/<uid>" under a sticky ".Trash", <top>
    // being "/" or a mount point. (The path was opened without links, so none lies on the way.)
    std::string last = places::lastComponent(path);
    std::string digits, top;
    if (last.rfind(".Trash-", 0) == 0) {
        digits = last.substr(7);
        top = places::parentPath(path);
    } else if (std::string shared = places::parentPath(path); places::lastComponent(shared) == ".Trash") {
        struct stat sharedSt {};
        if (lstat(shared.c_str(), &sharedSt) != 0 || !S_ISDIR(sharedSt.st_mode) || !(sharedSt.st_mode & S_ISVTX))
            return false;
        digits = last;
        top = places::parentPath(shared);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    if (top != "/") {
        struct stat topSt {
        }, aboveSt{};
        if (lstat(top.c_str(), &topSt) != 0 || lstat(places::parentPath(top).c_str(), &aboveSt) != 0) return false;
        if (topSt.st_dev == aboveSt.st_dev || topSt.st_dev != st.st_dev) return false;
    }
    if (digits.size() > 10) return false;
    unsigned long long n = std::stoull(digits);
    if (n > 0xffffffffULL || n < kUidFloor) return false;
    if (!noOwners && n != st.st_uid) return false;
    if (user && n != *user) return false;
    return true;
}

std::vector<std::string> moveItemsToTrash(const Peer& peer, const std::vector<std::string>& paths,
                                          const std::string& userTrash, const HelperConfig& config) {
    if (getuid() != 0) return paths;
    auto home = ownHomeOf(peer.uid, config);
    std::string trashPath = places::standardizePath(userTrash);
    if (!home || !isHomeTrashPath(trashPath, *home)) return paths;
    Fd trashFd(trash::openDirectoryNoFollow(trashPath));
    struct stat st {};
    if (trashFd < 0 || fstat(trashFd, &st) != 0 || st.st_uid != peer.uid) return paths;
    trash::TrashFolders folders = trash::openTrashFolders(trashFd, peer.uid, peer.gid);
    struct stat filesSt {
    }, infoSt{};
    if (!folders.valid() || fstat(folders.files, &filesSt) != 0 || fstat(folders.info, &infoSt) != 0 ||
        filesSt.st_uid != peer.uid || infoSt.st_uid != peer.uid)
        return paths;
    if (paths.empty()) return {};

    std::vector<std::string> notMoved;
    for (const auto& path : paths) {
        auto place = safeSourcePlace(path, peer, config);
        if (!place) {
            systemLog(LogComponent::helper, "refused unsafe path " + path);
            notMoved.push_back(path);
            continue;
        }
        const std::string& name = place->name;
        // Opened link by link: a folder swapped for a link since the check fails here.
        Fd parent(trash::openDirectoryNoFollow(place->folder));
        if (parent < 0) {
            if (errno != ENOENT) notMoved.push_back(path);
            continue;
        }
        struct stat item {};
        if (fstatat(parent, name.c_str(), &item, 0) != 0) continue; // gone (or a dangling link)
        auto placed = trash::moveIntoTrash(parent, name, folders, places::standardizePath(path), Clock::shared().now(),
                                           peer.uid, peer.gid);
        if (!placed.ok()) notMoved.push_back(path);
    }
    return notMoved;
}

OkMessage emptyTrash(const Peer& peer, const std::vector<std::string>& folders, const HelperConfig& config) {
    if (getuid() != 0) return {false, kNotPrivileged};
    std::vector<std::string> standardized, accepted, problemFolders;
    for (auto& f : folders) standardized.push_back(places::standardizePath(f));
    for (auto& f : standardized)
        if (isAcceptedTrashFolder(f, peer.uid, config)) accepted.push_back(f);
    for (auto& f : standardized)
        if (std::find(accepted.begin(), accepted.end(), f) == accepted.end()) problemFolders.push_back(f);
    if (accepted.empty()) return {false, "Those don’t look like your Trash folders."};

    int nonEmptyFolders = 0;
    size_t removedItems = 0;
    int64_t freedBytes = 0;
    std::vector<std::string> failedNames;
    for (auto& folder : accepted) {
        Fd root(trash::openDirectoryNoFollow(folder));
        struct stat rootSt {};
        if (root < 0 || fstat(root, &rootSt) != 0) {
            problemFolders.push_back(folder);
            continue;
        }
        Fd files(openat(root, trash::kFiles, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (files < 0) {
            if (errno != ENOENT) problemFolders.push_back(folder);
            continue;
        }
        Fd info(openat(root, trash::kInfo, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        bool listed = false;
        auto names = listNames(files, &listed);
        if (!listed) {
            problemFolders.push_back(folder);
            continue;
        }
        std::erase(names, std::string(".DS_Store"));
        if (names.empty()) continue;
        ++nonEmptyFolders;
        clearProtectionFlags(files, peer.uid);
        for (auto& name : names) {
            int64_t bytes = 0;
            if (removeTree(files, name, rootSt.st_dev, peer.uid, bytes)) {
                ++removedItems;
                freedBytes += bytes;
                if (info >= 0) unlinkat(info, (name + std::string(trash::kInfoSuffix)).c_str(), 0);
            } else {
                freedBytes += bytes; // what did go is gone all the same
                failedNames.push_back(name);
            }
        }
    }

    std::string suffix;
    if (!problemFolders.empty()) {
        std::vector<std::string> locations;
        for (auto& f : problemFolders) {
            auto where = locationOf(f);
            if (std::find(locations.begin(), locations.end(), where) == locations.end()) locations.push_back(where);
        }
        suffix = " Velmora couldn’t empty the Trash on ";
        for (size_t i = 0; i < locations.size(); ++i) suffix += (i ? ", " : "") + locations[i];
        suffix += ".";
    }
    if (nonEmptyFolders == 0) {
        if (problemFolders.empty()) return {true, "Your Trash is already empty."};
        return {false, "Nothing was emptied." + suffix};
    }
    if (failedNames.empty()) {
        std::string span = nonEmptyFolders == 1 ? "" : " across " + std::to_string(nonEmptyFolders) + " volumes";
        return {problemFolders.empty(), "Trash emptied — " + itemsText(removedItems) + span + ", " +
                                            freedText(freedBytes) + " freed." + suffix};
    }
    std::string names;
    for (size_t i = 0; i < failedNames.size() && i < 3; ++i) names += (i ? ", " : "") + failedNames[i];
    if (failedNames.size() > 3) names += "…";
    return {false, "Emptied " + itemsText(removedItems) + " (" + freedText(freedBytes) + " freed); " +
                       itemsText(failedNames.size()) + " couldn’t be removed: " + names + suffix};
}

} // namespace velmora::helper
