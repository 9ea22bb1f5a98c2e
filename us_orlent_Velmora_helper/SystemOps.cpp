/*
 * Performs root-only system changes: making a per-user mount-point folder under the volumes root,
 * switching system launchd jobs with launchctl, and dumping background items with sfltool.
 * createMountpoint checks the name and uid, and answers an already-mounted path unchanged.
 * Otherwise it builds the area and folder with mkdirat and openat using O_NOFOLLOW, so no link on
 * the way is followed, and the area must be a root-owned folder that neither group nor others can
 * write. Refusals and failures are logged to the system log and answered with "" or a false
 * OkMessage.
 */
#include "us_orlent_Velmora_helper/SystemOps.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/FileOps.h"
#include "platform/MountTable.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "platform/SystemLog.h"
#include "platform/ToolTable.h"
#include "us_orlent_Velmora_helper/ProcessOps.h"
#include "us_orlent_Velmora_helper/ToolRunner.h"

namespace velmora::helper {

namespace {
std::string trimmed(const std::string& s) {
    const char* ws = " \t\n\r\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

void log(const std::string& line) { systemLog(LogComponent::helper, line); }
// The user's name for the mount area, or the uid in decimal when the user database has none.
struct Account {
    std::string name;
    gid_t group;
};
// Without a user-database entry, uid 1234 gives the name "1234" and group 1234.
Account accountOf(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* r = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &r) == 0 && r && r->pw_name && *r->pw_name)
        return {r->pw_name, r->pw_gid};
    return {std::to_string(uid), gid_t(uid)};
}

// A root-owned folder at `path`, made if missing; -1 if something else is there.
int openRootFolder(int parent, const std::string& name) {
    // An existing entry is accepted here; the O_NOFOLLOW open then fails if it is a link or not a
    // folder.
    if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))) {
        close(fd);
        return -1;
    }
    return fd;
}
} // namespace

bool isMountedHere(const std::string& path) {
    // A file system of its own at the path (another device than its folder's)...
    struct stat here = {};
    struct stat above = {};
    // Compares the device of the path with its parent's; both are read with lstat, so a link at
    // the path is never taken as a mount.
    if (lstat(path.c_str(), &here) == 0 && lstat(places::parentPath(path).c_str(), &above) == 0 &&
        S_ISDIR(here.st_mode) && here.st_dev != above.st_dev)
        return true;
    // ...or anything the mount table lists there (a bind mount of the same file system too).
    for (auto& m : readMountTable())
        if (m.mountPoint == path) return true;
    return false;
}

std::string createMountpoint(const HelperConfig& config, const Peer& peer, const std::string& name, int64_t uid) {
    if (getuid() != 0) return {};
    std::string t = trimmed(name);
    // The check runs on the trimmed name; the log records the name as received.
    if (t.empty() || t.find('/') != std::string::npos || t == "." || t == ".." || t.find('\0') != std::string::npos) {
        log("refused unsafe mountpoint name " + name);
        return {};
    }
    // Not a user id, or another user's: nothing for this caller.
    if (uid < 0 || uid >= int64_t(0xffffffffLL) || (peer.uid != 0 && uid_t(uid) != peer.uid)) {
        log("refused mountpoint for uid " + std::to_string(uid) + " (pid " + std::to_string(peer.pid) + ")");
        return {};
    }
    Account account = accountOf(uid_t(uid));
    std::string area = places::joinPath(config.volumesRoot, account.name);
    std::string mp = places::joinPath(area, t);
    // A mounted path is answered as it is, without changing its owner or mode.
    if (isMountedHere(mp)) return mp;

    fileops::createDirectories(config.volumesRoot);
    // createDirectories' result isn't used; this O_NOFOLLOW open is what decides whether the root
    // is usable.
    int root = open(config.volumesRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int areaFd = root >= 0 ? openRootFolder(root, account.name) : -1;
    if (root >= 0) close(root);
    if (areaFd < 0) {
        // When errno is 0, EPERM is reported in its place.
        log("mkdir " + area + " failed: " + std::strerror(errno ? errno : EPERM));
        return {};
    }
    if (mkdirat(areaFd, t.c_str(), 0755) != 0 && errno != EEXIST) {
        log("mkdir " + mp + " failed: " + std::strerror(errno));
        close(areaFd);
        return {};
    }
    // O_NOFOLLOW makes a link or a plain file at the name fail here, and that is logged as
    // blocked.
    int fd = openat(areaFd, t.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(areaFd);
    if (fd < 0) {
        log(mp + " blocked by a file");
        return {};
    }
    if (fchown(fd, uid_t(uid), account.group) != 0 || fchmod(fd, 0755) != 0) {
        // Not consulted: the folder is there either way.
    }
    close(fd);
    return mp;
}

OkMessage setLaunchdEnabled(const std::string& label, bool enabled) {
    if (getuid() != 0) return {false, kPrivilegeText};
    std::string l = trimmed(label);
    // A label must start with a letter or digit, continue with letters, digits, '.', '_' or '-',
    // and be at most 512 characters.
    static const std::regex shape("^[A-Za-z0-9][A-Za-z0-9._\\-]*$");
    if (l.empty() || l.size() > 512 || !std::regex_search(l, shape)) {
        log("refused malformed launchd label " + label);
        return {false, "That isn’t a launchd job label."};
    }
    if (l == "us.orlent.Velmora.helper" || l.rfind("com.apple.", 0) == 0)
        return {false, l + " is part of macOS or of Velmora itself, and isn’t switched off here."};
    // The services this system needs to stay reachable and usable are never switched here.
    std::string lower = l;
    // The match is a substring test on the lowercased label, so "com.example.SSHAgent" is refused
    // through "ssh".
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* vital :
         {"ssh", "dbus", "logind", "getty", "display-manager", "gdm", "sddm", "lightdm", "xdm", "lxdm", "greetd",
          "networkmanager", "networking", "networkd", "resolved", "wpa_supplicant", "journald", "udev", "velmora"})
        if (lower.find(vital) != std::string::npos) {
            log("refused to switch the system service " + l);
            return {false, l + " keeps this system running, and isn’t switched off here."};
        }
    // Answers false when launchctl isn't found, fails to start, or fails within 60 seconds; each
    // start failure is logged.
    auto runLaunchctl = [](const std::vector<std::string>& args) {
        auto tool = ToolTable::path("launchctl");
        if (!tool) {
            log("couldn't run launchctl: launchctl is not available on this system");
            return false;
        }
        ProcessOptions options;
        options.timeout = std::chrono::seconds(60);
        auto r = runProcess(*tool, args, options);
        if (!r.started) {
            log("couldn't run launchctl: " + std::string(std::strerror(r.startError)));
            return false;
        }
        return r.succeeded();
    };
    std::string verb = enabled ? "enable" : "disable";
    if (!runLaunchctl({verb, "system/" + l})) return {false, "launchd refused to " + verb + " " + l + "."};
    if (enabled) return {true, l + " will start again at the next login."};
    // The bootout's result doesn't change the answer once disabling has succeeded.
    runLaunchctl({"bootout", "system/" + l});
    return {true, l + " is off. launchd won’t load it."};
}

std::string backgroundItems() {
    if (getuid() != 0) return {};
    auto tool = ToolTable::path("sfltool");
    if (!tool) return {};
    // Answers "" when not root or when sfltool is missing.
    return runWithTimeout(*tool, {"dumpbtm"}, std::chrono::seconds(60));
}

} // namespace velmora::helper
