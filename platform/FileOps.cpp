/*
 * Small file-system helpers built on POSIX and Linux calls. An atomic save takes a per-path slot
 * from a global map, draws a rising ticket, then under the slot's mutex clears stale temporaries,
 * creates and locks a hidden temporary, fills and fsyncs it and renames it over the target. The
 * lock on a temporary is what tells clean-up that its writer is still alive. Moves never replace
 * an existing entry, and setAsideUnreadable builds on them; the readers open non-blocking and read
 * only regular files.
 */
#include "platform/FileOps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform/Places.h"

namespace velmora::fileops {

MoveResult moveNoReplace(const std::string& from, const std::string& to) {
    // A missing parent of `to` also gives ENOENT, so lstat on the source tells sourceMissing apart
    // from a plain failure.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {MoveStatus::moved, 0};
    int e = errno;
    MoveResult r{MoveStatus::failed, e};
    if (e == EEXIST || e == ENOTEMPTY)
        r.status = MoveStatus::destinationExists;
    else if (e == EXDEV)
        r.status = MoveStatus::crossDevice;
    else if (e == ENOENT) {
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0) r.status = MoveStatus::sourceMissing;
    } else if (e == EINVAL) {
        // File systems without RENAME_NOREPLACE: a hard link can't replace either.
        struct stat st {};
        // A hard link fails with EEXIST when `to` exists, so linking and then removing the old
        // name moves the file without replacing anything; directories cannot be linked and stay
        // failed.
        if (lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            if (link(from.c_str(), to.c_str()) == 0) {
                unlink(from.c_str());
                return {MoveStatus::moved, 0};
            }
            int le = errno;
            r.error = le;
            if (le == EEXIST)
                r.status = MoveStatus::destinationExists;
            else if (le == EXDEV)
                r.status = MoveStatus::crossDevice;
        }
    }
    return r;
}

namespace {
// requested counts tickets handed out for the path; written is the ticket of the last save that
// landed.
struct PathSlot {
    std::mutex mutex;
    uint64_t requested = 0;
    uint64_t written = 0;
};
std::mutex gSlotsMutex;
std::map<std::string, std::shared_ptr<PathSlot>> gSlots;

std::shared_ptr<PathSlot> slotFor(const std::string& path) {
    std::lock_guard lock(gSlotsMutex);
    auto& s = gSlots[path];
    if (!s) s = std::make_shared<PathSlot>();
    return s;
}

} // namespace

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write leaves the rest in `data` for the next round.
        data.remove_prefix(size_t(n));
    }
    return true;
}

namespace {

// Whether `entry` is named like a temporary of `name`: "." + name + "." + six letters or digits.
bool isTemporaryOf(std::string_view entry, const std::string& name) {
    // The length check covers the two dots and six letters: "state.json" (10) matches
    // ".state.json.a1B2c3" (18).
    if (entry.size() != name.size() + 8 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
        entry[name.size() + 1] != '.')
        return false;
    for (char c : entry.substr(name.size() + 2))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Removes what saves of `name` killed midway left in the folder. A temporary is locked by its
// writer for as long as it lives, so one that can be locked has no writer any more.
void removeStaleTemporaries(const std::string& dir, const std::string& name) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* listing = fdopendir(dfd);
    if (!listing) {
        ::close(dfd);
        return;
    }
    // Names are collected first so that no entry is unlinked while the listing is still being
    // read.
    std::vector<std::string> stale;
    while (dirent* e = readdir(listing))
        if (isTemporaryOf(e->d_name, name)) stale.emplace_back(e->d_name);
    for (const auto& entry : stale) {
        // O_NONBLOCK keeps a FIFO under a matching name from holding the opener; O_NOFOLLOW
        // refuses a link.
        int fd = openat(dfd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held = {};
        struct stat named = {};
        // A lock taken means no writer holds the file, and matching device and inode show the name
        // still points at the locked file before it is unlinked.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dfd, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            unlinkat(dfd, entry.c_str(), 0);
        ::close(fd);
    }
    closedir(listing);
}

// A new temporary beside `path`, locked for the caller (see removeStaleTemporaries).
int createTemporary(const std::string& dir, const std::string& name, std::string& tmpPath) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmpPath = places::joinPath(dir, "." + name + ".XXXXXX");
        // mkostemp fills in the six X characters and creates the file, failing rather than reusing
        // an existing name.
        int fd = mkostemp(tmpPath.data(), O_CLOEXEC);
        if (fd < 0) return -1;
        // Another process's clean-up may have taken it between creation and locking. A file
        // system without locks goes on unlocked (and its temporaries are never taken).
        bool taken = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat st {};
        // A link count of zero means a clean-up locked and unlinked the file before this lock was
        // taken, so another name is tried.
        if (!taken && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
        ::close(fd);
    }
    // After 100 attempts that were all taken, the caller sees EAGAIN.
    errno = EAGAIN;
    return -1;
}

} // namespace

bool writeFileAtomically(const std::string& path, std::string_view data, std::string* error) {
    return writeFileAtomically(
        path, [&](int fd) { return writeAll(fd, data); }, error);
}

bool writeFileAtomically(const std::string& path, const std::function<bool(int fd)>& write, std::string* error) {
    auto slot = slotFor(path);
    uint64_t ticket;
    {
        std::lock_guard lock(gSlotsMutex);
        // Tickets are drawn under the global mutex, so each is unique and rises with the order of
        // requests.
        ticket = ++slot->requested;
    }
    std::lock_guard writeLock(slot->mutex);
    // The slot mutex need not be granted in ticket order: if ticket 3 wrote first, ticket 2 finds
    // written 3 and skips its older content.
    if (slot->written > ticket) return true; // a newer save already landed

    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    std::string dir = places::parentPath(path);
    std::string name = places::lastComponent(path);
    // Only temporaries of this name are cleaned, and only while this path's saves are serialised.
    removeStaleTemporaries(dir, name);
    std::string tmp;
    int fd = createTemporary(dir, name, tmp);
    if (fd < 0) return fail("create");
    // The temporary stays open, and so locked, until it has its final name.
    bool ok = write(fd) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is kept across unlink and close so that the message names the failure that
        // happened first.
        int e = errno;
        unlink(tmp.c_str());
        ::close(fd);
        errno = e;
        return fail(ok ? "rename" : "write");
    }
    bool closed = ::close(fd) == 0;
    // Syncing the folder makes the rename itself durable; a failure here is not reported.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    // A failed close counts as a failed save, so written stays at the older ticket.
    if (!closed) return fail("close");
    slot->written = ticket;
    return true;
}

std::vector<std::string> readRootOwnedLines(const std::string& path) {
    std::vector<std::string> out;
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO from blocking
    // before fstat rejects it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return out;
    struct stat st {};
    std::string text;
    // Reading stops at end of file, on any read error, or once at least 1 MiB has been gathered;
    // any other file reads as no lines.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH))) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, size_t(n));
    }
    close(fd);
    size_t start = 0;
    // Lines are cut at "\n" and lose trailing spaces, tabs and "\r": "a \r\n\nb" gives "a" and
    // "b".
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) out.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

std::optional<std::string> readFile(const std::string& path) {
    // Non-blocking, so that a FIFO or device at the path cannot hold the reader; only a regular
    // file is read.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    // The size from fstat only sizes the buffer; the loop reads until end of file, so a file that
    // grows meanwhile is still read whole.
    out.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool existsNoFollow(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createDirectories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // The error code is ignored and the result checked instead, so a folder that already exists
    // answers true.
    return isDirectory(path);
}

std::optional<std::string> setAsideUnreadable(const std::string& path, Date when) {
    // The stamp is in UTC, formatted as year, month, day, then hour, minute, second.
    time_t t = time_t(when.unixTime());
    tm parts{};
    gmtime_r(&t, &parts);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    std::string base = path + ".unreadable-" + stamp;
    // The first try uses the bare name, then "-1" up to "-999" are appended.
    for (int i = 0; i < 1000; ++i) {
        std::string target = i == 0 ? base : base + "-" + std::to_string(i);
        auto r = moveNoReplace(path, target);
        if (r.ok()) return target;
        // Only a name clash moves on to the next suffix; any other failure gives up at once.
        if (r.status != MoveStatus::destinationExists) return std::nullopt;
    }
    return std::nullopt;
}

int openNoLinks(int dirfd, const std::string& path, uint64_t flags, bool beneath) {
    open_how how{};
    how.flags = flags | O_CLOEXEC; // no O_NOFOLLOW: with O_PATH it would hand out the link itself
    // RESOLVE_NO_MAGICLINKS also refuses /proc-style links, and RESOLVE_BENEATH rejects absolute
    // paths and ".." that climb above `dirfd`.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
    int fd;
    // openat2 is called through syscall and retried as long as it is interrupted.
    do fd = int(syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace velmora::fileops
