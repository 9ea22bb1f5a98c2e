/*
 * Maps program names to absolute paths. The candidate list comes from the first of these that
 * applies: an override, the built-in table, or the four standard bin and sbin folders. Overrides
 * come from set or from VELMORA_TOOLS, which is read lazily under gMutex on first use. path
 * answers the first candidate that is an executable regular file. reset clears the overrides and
 * marks the environment as read, so it is not read again.
 */
#include "platform/ToolTable.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Places.h"

namespace velmora {

namespace {
std::mutex gMutex;
// std::less<> allows find with a string_view without building a string.
std::map<std::string, std::string, std::less<>> gOverrides;
// Set on the first read, and by reset, so VELMORA_TOOLS is parsed at most once.
bool gEnvRead = false;

// macOS programs keep their macOS paths: on this system they are absent and the callers take
// their failure paths. Linux programs are looked up in the usual system folders.
const std::map<std::string, std::vector<std::string>, std::less<>>& defaults() {
    // Built once; static initialisation is thread-safe.
    static const std::map<std::string, std::vector<std::string>, std::less<>> table = [] {
        std::map<std::string, std::vector<std::string>, std::less<>> t;
        for (const char* mac :
             {"launchctl", "sfltool", "osascript", "mdfind", "pkgutil", "lsbom", "tmutil", "diskutil", "asr", "purge",
              "mdutil", "atsutil", "dscacheutil", "chflags", "mount_smbfs", "mount_afp", "codesign"}) {
            std::string name(mac);
            t[name] = {"/usr/bin/" + name, "/usr/sbin/" + name, "/bin/" + name, "/sbin/" + name,
                       "/System/Library/CoreServices/" + name};
        }
        for (const char* lx : {"rclone",     "sqlite3",  "pgrep", "umount",    "mount",     "killall",     "rm",
                               "script",     "e2fsck",   "fsck",  "fsck.fat",  "fsck.vfat", "btrfs",       "xfs_repair",
                               "resolvectl", "fc-cache", "sync",  "xdg-open",  "gdbus",     "fusermount3", "fusermount",
                               "mount.nfs",  "blkid",    "lsblk", "rsync",     "tracker3",  "dd",          "sh",
                               "true",       "false",    "sleep", "trash-put", "trash-list"}) {
            std::string name(lx);
            t[name] = {"/usr/bin/" + name, "/usr/sbin/" + name, "/bin/" + name, "/sbin/" + name};
        }
        return t;
    }();
    return table;
}

bool isExecutableFile(const std::string& p) {
    struct stat st {};
    // stat follows links, and S_ISREG rejects a directory even when it has the execute bit.
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// Called with gMutex held. An entry counts only when its path starts with '/', and a later
// duplicate wins. Example: "rclone=/opt/rc:bad=rel:x=" keeps only rclone.
void readEnvironmentLocked() {
    if (gEnvRead) return;
    gEnvRead = true;
    if (!places::environmentOverridesAllowed()) return;
    const char* env = std::getenv("VELMORA_TOOLS");
    if (!env) return;
    std::string_view all(env);
    while (!all.empty()) {
        auto colon = all.find(':');
        auto item = all.substr(0, colon);
        auto eq = item.find('=');
        if (eq != std::string_view::npos && eq + 1 < item.size() && item[eq + 1] == '/')
            gOverrides[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
        if (colon == std::string_view::npos) break;
        all.remove_prefix(colon + 1);
    }
}
} // namespace

std::vector<std::string> ToolTable::candidates(std::string_view name) {
    std::lock_guard lock(gMutex);
    readEnvironmentLocked();
    if (auto it = gOverrides.find(name); it != gOverrides.end())
        return it->second.empty() ? std::vector<std::string>{} : std::vector<std::string>{it->second};
    if (auto it = defaults().find(name); it != defaults().end()) return it->second;
    std::string n(name);
    // Unlisted names get the same four folders as the built-in Linux entries.
    return {"/usr/bin/" + n, "/usr/sbin/" + n, "/bin/" + n, "/sbin/" + n};
}

std::optional<std::string> ToolTable::path(std::string_view name) {
    // The candidates are copied under the lock, and the file checks run without it.
    for (auto& c : candidates(name))
        if (isExecutableFile(c)) return c;
    return std::nullopt;
}

void ToolTable::set(std::string_view name, std::string path) {
    std::lock_guard lock(gMutex);
    // Reading first means a later first read can't overwrite this explicit entry.
    readEnvironmentLocked();
    gOverrides[std::string(name)] = std::move(path);
}

void ToolTable::reset() {
    std::lock_guard lock(gMutex);
    gOverrides.clear();
    gEnvRead = true; // a reset also drops what the environment said
}

} // namespace velmora
