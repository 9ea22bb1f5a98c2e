#pragma once
#include <array>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Places.h"

// Paths that belong to the operating system rather than to the user.
namespace velmora {

// The shared-support folders of the system Library, in this order. The privileged helper reads the
// same table (it links VelmoraTrashLayout, which holds no Qt).
inline constexpr std::array<std::string_view, 29> kSystemLibraryFolderNames = {"Application Support",
                                                                               "Caches",
                                                                               "Logs",
                                                                               "HTTPStorages",
                                                                               "WebKit",
                                                                               "Application Scripts",
                                                                               "Group Containers",
                                                                               "Frameworks",
                                                                               "Extensions",
                                                                               "Internet Plug-Ins",
                                                                               "QuickLook",
                                                                               "Screen Savers",
                                                                               "PreferencePanes",
                                                                               "Widgets",
                                                                               "Services",
                                                                               "Automator",
                                                                               "Input Methods",
                                                                               "ScriptingAdditions",
                                                                               "Printers",
                                                                               "Components",
                                                                               "Contextual Menu Items",
                                                                               "StartupItems",
                                                                               "PrivilegedHelperTools",
                                                                               "Audio/Plug-Ins",
                                                                               "Spotlight",
                                                                               "DirectoryServices",
                                                                               "Filesystems",
                                                                               "Graphics",
                                                                               "Video"};

// True when `path` lies strictly inside `libraryRoot`/<one of the names>: a plain, case-sensitive
// prefix test on the text, with at least one character after the folder's slash.
inline bool isInsideLibraryFolders(std::string_view path, std::string_view libraryRoot) {
    for (auto name : kSystemLibraryFolderNames) {
        std::string folder = std::string(libraryRoot) + "/" + std::string(name) + "/";
        if (path.size() > folder.size() && path.substr(0, folder.size()) == folder) return true;
    }
    return false;
}

// The OS's own areas: "/System" (kept from the original layout), /usr, /etc, /boot, /bin, /sbin,
// /lib*, /proc, /sys, /dev and /run, except mounted volumes under /run/media.
inline bool isOperatingSystemArea(std::string_view path) {
    auto under = [&](std::string_view folder) {
        return path == folder ||
               (path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/');
    };
    if (under("/System")) return true;
    if (under("/run/media")) return false;
    for (std::string_view area : {"/usr", "/etc", "/boot", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                  "/proc", "/sys", "/dev", "/run"})
        if (under(area)) return true;
    return false;
}

// The item itself (not followed if it is a link) carries the immutable or append-only flag, which
// stops even root from moving or removing it.
inline bool hasProtectionFlag(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0)
        return false;
    return (sx.stx_attributes & sx.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
}

// "/Library/<name>" for every name of the table, under the system root.
std::vector<std::string> systemLibraryFolders();
bool isInSystemLibraryFolder(std::string_view path);

// Guarded by the system: an operating-system area, or an item or ancestor that carries a
// protection flag (checked without following links).
bool isSystemProtected(const std::string& path);
// The same test on the standardised path, then on the path with its links resolved.
bool isSystemProtectedResolvingLinks(const std::string& path);

// Every symbolic link resolved, as far as the path exists; the part that does not exist is kept
// as written (standardised).
inline std::string resolvingSymlinks(const std::string& input) {
    std::string path = places::standardizePath(input);
    std::string head = path, tail;
    for (;;) {
        char buf[PATH_MAX];
        if (::realpath(head.c_str(), buf)) {
            std::string resolved = buf;
            return tail.empty() ? resolved : places::joinPath(resolved, tail);
        }
        if (head == "/" || head.empty()) return path;
        std::string last = places::lastComponent(head);
        tail = tail.empty() ? last : last + "/" + tail;
        head = places::parentPath(head);
    }
}

} // namespace velmora
