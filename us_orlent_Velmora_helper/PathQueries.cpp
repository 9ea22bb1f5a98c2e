/*
 * Answers read-only queries about paths in the system Library folder or the peer's home Library:
 * listing a folder's children, filtering which given paths exist, and sizing them. Each public
 * call needs the helper to run as root. It then passes each path through readablePath and opens it
 * through openAllowed. openAllowed opens the Library folder without links, checks that it belongs
 * to root or to the peer, and opens the rest of the path relative to that descriptor. Fd and Dir
 * own the descriptors and streams, so every early return closes them. treeBytes walks a directory
 * descriptor to add up allocated blocks.
 */
#include "us_orlent_Velmora_helper/PathQueries.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora::helper {

namespace {
bool isRoot() { return getuid() == 0; }

// Matches the folder itself or anything below it. With folder "/Library", "/Library/Caches"
// matches, but "/LibraryX" doesn't, because the character after the prefix must be '/'.
bool startsWithFolder(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// Owns one descriptor. Moving it hands the number over through release(), which leaves the source
// at -1, so only one of them closes it.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(Fd&& other) noexcept : fd(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    explicit operator bool() const { return fd >= 0; }
    int release() { return std::exchange(fd, -1); }
};

// A directory stream over a descriptor it owns from the start (closed even when fdopendir fails).
struct Dir {
    DIR* dir = nullptr;
    // On success the stream owns the descriptor, so release() keeps the Fd parameter from closing
    // it too. On failure that parameter's destructor closes it.
    explicit Dir(Fd fd) {
        if (fd) {
            dir = fdopendir(fd.fd);
            if (dir) fd.release();
        }
    }
    ~Dir() {
        if (dir) closedir(dir);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    explicit operator bool() const { return dir != nullptr; }
    // Meaningful only when the stream opened.
    int fd() const { return ::dirfd(dir); }
};

// Opens an allowed path: the Library folder it lies in first (which must belong to its owner),
// then the rest beneath it. -1 when anything is off.
int openAllowed(const HelperConfig& config, const Peer& peer, const std::string& standardized, uint64_t flags) {
    std::string systemLibrary = places::joinPath(config.systemRoot, "Library");
    std::optional<std::string> home = homeFolder(config, peer.uid);
    std::string library;
    uid_t owner;
    // The system Library is tried first and must be owned by root. The home Library must be owned
    // by the peer's uid.
    if (startsWithFolder(standardized, systemLibrary)) {
        library = systemLibrary;
        owner = 0;
    } else if (home && startsWithFolder(standardized, places::joinPath(*home, "Library"))) {
        library = places::joinPath(*home, "Library");
        owner = peer.uid;
    } else {
        return -1;
    }
    Fd lib(fileops::openNoLinks(AT_FDCWD, library, O_PATH | O_DIRECTORY, false));
    struct stat st {};
    // Checks the owner of the opened folder itself, so a folder swapped in after the path check
    // still has to pass.
    if (!lib || fstat(lib.fd, &st) != 0 || st.st_uid != owner) return -1;
    if (standardized == library) return fileops::openNoLinks(lib.fd, ".", flags, true);
    // Strips the Library folder and its slash. With library "/Library" and standardized
    // "/Library/Caches/x", the open is of "Caches/x" relative to lib.
    return fileops::openNoLinks(lib.fd, standardized.substr(library.size() + 1), flags, true);
}

// Allocated bytes of the regular files in a tree, never following a link or leaving the device;
// nothing deeper than kMaxDepth levels is counted.
constexpr int kMaxDepth = 256;
int64_t treeBytes(Fd folder, dev_t device, int depth) {
    // depth starts at 0 from sizesOfPaths. Files are still counted at kMaxDepth, but no folder
    // there is descended into.
    if (depth > kMaxDepth) return 0;
    Dir dir(std::move(folder));
    if (!dir) return 0;
    int64_t sum = 0;
    while (dirent* e = readdir(dir.dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Entries that vanish or can't be examined are skipped rather than failing the whole walk.
        if (fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            // st_blocks is in 512-byte units, so 8 blocks add 4,096 bytes. This is allocated
            // space, not file length.
            sum += int64_t(st.st_blocks) * 512;
        } else if (S_ISDIR(st.st_mode) && st.st_dev == device && depth < kMaxDepth) {
            // O_NOFOLLOW makes a name replaced by a link fail to open instead of leading
            // elsewhere.
            Fd sub(openat(dir.fd(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) sum += treeBytes(std::move(sub), device, depth + 1);
        }
    }
    return sum;
}
} // namespace

std::optional<std::string> readablePath(const HelperConfig& config, const Peer& peer, const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    // Rejects ".." anywhere, even inside a name such as "a..b".
    if (path.find("..") != std::string::npos) return std::nullopt;
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // Standardising can change the path, so the absolute check is repeated on its result.
    std::string s = places::standardizePath(path);
    if (s.empty() || s[0] != '/') return std::nullopt;
    if (startsWithFolder(s, places::joinPath(config.systemRoot, "Library"))) return s;
    if (auto home = homeFolder(config, peer.uid); home && startsWithFolder(s, places::joinPath(*home, "Library")))
        return s;
    return std::nullopt;
}

std::vector<std::string> listChildren(const HelperConfig& config, const Peer& peer, const std::string& path,
                                      bool includeHidden) {
    std::vector<std::string> out;
    if (!isRoot()) return out;
    auto s = readablePath(config, peer, path);
    if (!s) return out;
    Dir dir{Fd(openAllowed(config, peer, *s, O_RDONLY | O_DIRECTORY))};
    if (!dir) return out;
    while (dirent* e = readdir(dir.dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // readdir never yields an empty name, so name[0] is always present.
        if (!includeHidden && name[0] == '.') continue;
        // Children are built from the standardised folder path, not the caller's spelling.
        out.push_back(places::joinPath(*s, name));
    }
    return out;
}

std::vector<std::string> existingPaths(const HelperConfig& config, const Peer& peer,
                                       const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    if (!isRoot()) return out;
    for (auto& p : paths) {
        auto s = readablePath(config, peer, p);
        if (!s) continue;
        Fd fd(openAllowed(config, peer, *s, O_PATH));
        // Answers the caller's original string. Duplicates in the input are kept.
        if (fd) out.push_back(p);
    }
    return out;
}

std::map<std::string, int64_t> sizesOfPaths(const HelperConfig& config, const Peer& peer,
                                            const std::vector<std::string>& paths) {
    std::map<std::string, int64_t> out;
    if (!isRoot()) return out;
    for (auto& p : paths) {
        auto s = readablePath(config, peer, p);
        if (!s) continue;
        Fd fd(openAllowed(config, peer, *s, O_PATH));
        struct stat st {};
        if (!fd || fstat(fd.fd, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // The O_PATH descriptor can't be listed, so "." is reopened readable. The walk is tied
            // to this item's device. Repeated input paths share one map entry.
            out[p] = treeBytes(Fd(openat(fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), st.st_dev, 0);
        } else {
            out[p] = int64_t(st.st_blocks) * 512;
        }
    }
    return out;
}

} // namespace velmora::helper
