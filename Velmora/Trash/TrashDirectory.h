#pragma once
// The freedesktop Trash layout shared by the app and the privileged helper (header-only, in the
// Qt-free VelmoraTrashLayout). A trash directory holds files/ (the items) and info/
// (one "<name>.trashinfo" per item with its original path and deletion date).
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/Clock.h"

namespace velmora::trash {

inline constexpr const char* kFiles = "files";
inline constexpr const char* kInfo = "info";
inline constexpr std::string_view kInfoSuffix = ".trashinfo";

// "report.pdf" -> ("report", "pdf"); "Notes" -> ("Notes", ""); a leading dot starts no extension.
inline std::pair<std::string, std::string> splitExtension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {std::string(name), ""};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// The n-th name tried for an item: the name itself, then "base 1.ext", "base 2.ext", … ("base n"
// when there is no extension).
inline std::string candidateName(std::string_view name, int n) {
    if (n == 0) return std::string(name);
    auto [base, ext] = splitExtension(name);
    std::string out = base + " " + std::to_string(n);
    if (!ext.empty()) out += "." + ext;
    return out;
}

inline std::string percentEncodePath(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '-' || c == '_' || c == '.' || c == '~';
        if (keep) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

inline std::string percentDecode(std::string_view text) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && val(text[i + 1]) >= 0 && val(text[i + 2]) >= 0) {
            out += char(val(text[i + 1]) * 16 + val(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

inline std::string infoContent(std::string_view pathValue, Date deletion) {
    time_t t = time_t(deletion.unixTime());
    tm parts{};
    localtime_r(&t, &parts);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
    return "[Trash Info]\nPath=" + percentEncodePath(pathValue) + "\nDeletionDate=" + stamp + "\n";
}

// The decoded Path= value of a .trashinfo text.
inline std::optional<std::string> infoPathValue(std::string_view content) {
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string_view::npos) end = content.size();
        auto line = content.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 5) == "Path=") return percentDecode(line.substr(5));
        pos = end + 1;
    }
    return std::nullopt;
}

// Opens an absolute folder one component at a time, refusing a symbolic link anywhere on the way.
// Answers the descriptor, or -1 with errno set.
inline int openDirectoryNoFollow(std::string_view path) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t i = 1;
    while (fd >= 0 && i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string part(path.substr(i, j - i));
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        ::close(fd);
        errno = e;
        fd = next;
    }
    return fd;
}

// A trash directory's two folders, open.
struct TrashFolders {
    int files = -1;
    int info = -1;
    TrashFolders() = default;
    TrashFolders(const TrashFolders&) = delete;
    TrashFolders& operator=(const TrashFolders&) = delete;
    TrashFolders(TrashFolders&& o) noexcept : files(o.files), info(o.info) { o.files = o.info = -1; }
    ~TrashFolders() {
        if (files >= 0) ::close(files);
        if (info >= 0) ::close(info);
    }
    bool valid() const { return files >= 0 && info >= 0; }
};

// Opens (creating when missing, mode 0700, owned by `owner` when given) files/ and info/ inside the
// trash directory open as `rootFd`, never through a link.
inline TrashFolders openTrashFolders(int rootFd, std::optional<uid_t> owner = {}, std::optional<gid_t> group = {}) {
    TrashFolders out;
    auto openOne = [&](const char* name) {
        if (::mkdirat(rootFd, name, 0700) == 0 && owner)
            if (::fchownat(rootFd, name, *owner, group.value_or(gid_t(-1)), AT_SYMLINK_NOFOLLOW) != 0) {}
        return ::openat(rootFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    };
    out.files = openOne(kFiles);
    out.info = openOne(kInfo);
    return out;
}

struct TrashPlacement {
    std::string name; // the name chosen inside files/
    int error = 0;    // errno of the failure; 0 when placed
    bool ok() const { return error == 0; }
};

// Puts an item into the trash under the first free candidate name: the name is reserved by creating
// its info file with O_EXCL, then `place(candidate)` puts the item at files/candidate without ever
// replacing anything and answers 0, EEXIST (taken: the next name is tried) or another errno (the
// reservation is withdrawn and the error answered).
template <class Place>
TrashPlacement placeIntoTrash(const TrashFolders& dirs, std::string_view name, std::string_view originalPath,
                              Date deletion, Place&& place, std::optional<uid_t> owner = {},
                              std::optional<gid_t> group = {}) {
    std::string content = infoContent(originalPath, deletion);
    for (int n = 0; n < 100000; ++n) {
        std::string candidate = candidateName(name, n);
        std::string infoName = candidate + std::string(kInfoSuffix);
        if (infoName.size() > 255) return {"", ENAMETOOLONG};
        int fd = ::openat(dirs.info, infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return {"", errno};
        }
        bool written = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
        if (written && owner) written = ::fchown(fd, *owner, group.value_or(gid_t(-1))) == 0;
        ::close(fd);
        if (!written) {
            int e = errno ? errno : EIO;
            ::unlinkat(dirs.info, infoName.c_str(), 0);
            return {"", e};
        }
        int e = place(candidate);
        if (e == 0) return {candidate, 0};
        ::unlinkat(dirs.info, infoName.c_str(), 0);
        if (e != EEXIST && e != ENOTEMPTY) return {"", e};
    }
    return {"", EEXIST};
}

// Moves entry `name` of the folder open as `srcDirFd` into the trash by renaming (same volume only).
inline TrashPlacement moveIntoTrash(int srcDirFd, const std::string& name, const TrashFolders& dirs,
                                    std::string_view originalPath, Date deletion, std::optional<uid_t> owner = {},
                                    std::optional<gid_t> group = {}) {
    return placeIntoTrash(
        dirs, name, originalPath, deletion,
        [&](const std::string& candidate) {
            return ::renameat2(srcDirFd, name.c_str(), dirs.files, candidate.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                                             : errno;
        },
        owner, group);
}

} // namespace velmora::trash
