#include "platform/FileOps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Places.h"

namespace velmora::fileops {

MoveResult moveNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {MoveStatus::moved, 0};
    int e = errno;
    MoveResult r{MoveStatus::failed, e};
    if (e == EEXIST || e == ENOTEMPTY) r.status = MoveStatus::destinationExists;
    else if (e == EXDEV) r.status = MoveStatus::crossDevice;
    else if (e == ENOENT) {
        struct stat st{};
        if (lstat(from.c_str(), &st) != 0) r.status = MoveStatus::sourceMissing;
    } else if (e == EINVAL) {
        // File systems without RENAME_NOREPLACE: a hard link can't replace either.
        struct stat st{};
        if (lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            if (link(from.c_str(), to.c_str()) == 0) {
                unlink(from.c_str());
                return {MoveStatus::moved, 0};
            }
            int le = errno;
            r.error = le;
            if (le == EEXIST) r.status = MoveStatus::destinationExists;
            else if (le == EXDEV) r.status = MoveStatus::crossDevice;
        }
    }
    return r;
}

namespace {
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

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}
} // namespace

bool writeFileAtomically(const std::string& path, std::string_view data, std::string* error) {
    auto slot = slotFor(path);
    uint64_t ticket;
    {
        std::lock_guard lock(gSlotsMutex);
        ticket = ++slot->requested;
    }
    std::lock_guard writeLock(slot->mutex);
    if (slot->written > ticket) return true; // a newer save already landed

    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    std::string dir = places::parentPath(path);
    std::string tmpl = places::joinPath(dir, "." + places::lastComponent(path) + ".XXXXXX");
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail("create");
    bool ok = writeAll(fd, data) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        int e = errno;
        unlink(tmpl.c_str());
        errno = e;
        return fail("write");
    }
    if (rename(tmpl.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmpl.c_str());
        errno = e;
        return fail("rename");
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    slot->written = ticket;
    return true;
}

std::optional<std::string> readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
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
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

bool existsNoFollow(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createDirectories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return isDirectory(path);
}

std::optional<std::string> setAsideUnreadable(const std::string& path, Date when) {
    time_t t = time_t(when.unixTime());
    tm parts{};
    gmtime_r(&t, &parts);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    std::string base = path + ".unreadable-" + stamp;
    for (int i = 0; i < 1000; ++i) {
        std::string target = i == 0 ? base : base + "-" + std::to_string(i);
        auto r = moveNoReplace(path, target);
        if (r.ok()) return target;
        if (r.status != MoveStatus::destinationExists) return std::nullopt;
    }
    return std::nullopt;
}

} // namespace velmora::fileops
