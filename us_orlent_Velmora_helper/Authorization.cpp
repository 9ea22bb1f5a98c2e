/*
 * Decides what a connected caller may have the helper do, using only the kernel and the user and
 * group databases. Administrators are root or members of sudo or wheel. For process requests,
 * processFacts reads /proc first; authorizeProcess then refuses system-critical targets before
 * comparing the caller's uid with the target uids the action needs. Admin-only actions go to
 * administrators alone, each with its own refusal sentence.
 */
#include "us_orlent_Velmora_helper/Authorization.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "platform/Places.h"
#include "shared/HelperProtocol.h"

namespace velmora::helper {

namespace {
// A small /proc file, read whole ("" when it can't be).
std::string readProcFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(fd);
    return text;
}

std::optional<uid_t> loginUidOf(pid_t pid) {
    std::string text = readProcFile("/proc/" + std::to_string(pid) + "/loginuid");
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // Text that doesn't parse gives no login uid, and so does the all-ones value or anything above
    // it.
    if (end == text.c_str() || v >= 0xffffffffULL) return std::nullopt; // unset
    return uid_t(v);
}

std::optional<gid_t> groupId(const char* name) {
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    // getgrnam_r fails when the 16 KiB buffer is too small for the entry, and such a group is
    // treated as absent.
    if (getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return found->gr_gid;
}

// Display managers: the one the system names, and the usual ones by name.
bool isDisplayManager(const std::string& executable) {
    std::string named = readProcFile("/etc/X11/default-display-manager");
    while (!named.empty() && (named.back() == '\n' || named.back() == ' ')) named.pop_back();
    if (!named.empty() && named == executable) return true;
    static const char* const known[] = {"gdm",  "gdm3", "gdm-session-worker", "sddm",          "sddm-helper", "lightdm",
                                        "xdm",  "lxdm", "lxdm-binary",        "slim",          "greetd",      "ly",
                                        "nodm", "wdm",  "entrance",           "cosmic-greeter"};
    std::string name = places::lastComponent(executable);
    return std::any_of(std::begin(known), std::end(known), [&](const char* k) { return name == k; });
}
} // namespace

bool isAdministrator(const Peer& caller) {
    if (caller.uid == 0) return true;
    std::vector<gid_t> admin;
    for (const char* name : {"sudo", "wheel"})
        if (auto gid = groupId(name)) admin.push_back(*gid);
    // When neither group exists, only root is an administrator.
    if (admin.empty()) return false;
    std::vector<gid_t> groups{caller.gid};
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(caller.uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
        int n = 64;
        std::vector<gid_t> list;
        // When the list is too small, getgrouplist fails and sets want to the count it needs. The
        // buffer then grows to that count or doubles (64, then 128), for up to 8 tries. If every
        // try fails, only caller.gid is checked.
        for (int tries = 0; tries < 8; ++tries) {
            list.resize(size_t(n));
            int want = n;
            if (getgrouplist(found->pw_name, found->pw_gid, list.data(), &want) >= 0) {
                list.resize(size_t(want));
                break;
            }
            n = std::max(want, n * 2);
            list.clear();
        }
        groups.insert(groups.end(), list.begin(), list.end());
    }
    return std::any_of(groups.begin(), groups.end(),
                       [&](gid_t g) { return std::find(admin.begin(), admin.end(), g) != admin.end(); });
}

// The action doesn't change the answer: each one needs isAdministrator.
bool mayPerform(const Peer& caller, AdminAction) { return isAdministrator(caller); }

std::string administratorOnlyText(AdminAction action) {
    switch (action) {
    case AdminAction::writeImage: return "Only an administrator can write an image to a drive.";
    case AdminAction::cloneDisk: return "Only an administrator can clone a drive.";
    case AdminAction::copyDiskContents: return "Only an administrator can copy a drive’s contents.";
    case AdminAction::repairDisk: return "Only an administrator can check or repair a drive.";
    case AdminAction::eraseDisk: return "Only an administrator can erase a drive.";
    case AdminAction::switchSystemJob: return "Only an administrator can switch a system service on or off.";
    }
    // Reached only for a value outside the enumerators.
    return "Only an administrator can do that.";
}

std::optional<ProcessFacts> processFacts(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string dir = "/proc/" + std::to_string(pid);
    std::string status = readProcFile(dir + "/status");
    std::string stat = readProcFile(dir + "/stat");
    if (status.empty() || stat.empty()) return std::nullopt;
    ProcessFacts f;
    f.pid = pid;
    auto uids = status.find("\nUid:");
    if (uids == std::string::npos) return std::nullopt;
    unsigned long r = 0, e = 0, s = 0;
    // Offset 5 skips "\nUid:". The newline keeps the match at the start of a line, and the three
    // numbers that follow are the real, effective and saved uids.
    if (std::sscanf(status.c_str() + uids + 5, "%lu %lu %lu", &r, &e, &s) != 3) return std::nullopt;
    f.realUid = uid_t(r);
    f.effectiveUid = uid_t(e);
    f.savedUid = uid_t(s);
    // Field 9 of stat holds the flags; PF_KTHREAD marks a kernel thread.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
    const char* p = stat.c_str() + close + 2;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    unsigned long flags = 0;
    if (std::sscanf(p, "%c %d %d %d %d %d %lu", &state, &ppid, &pgrp, &session, &tty, &tpgid, &flags) != 7)
        return std::nullopt;
    // pid 2 and its direct children also count as kernel threads.
    f.kernelThread = (flags & 0x00200000) != 0 || pid == 2 || ppid == 2;
    f.loginUid = loginUidOf(pid);
    char buf[4096];
    ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf);
    if (n > 0) {
        f.executable.assign(buf, size_t(n));
        const std::string deleted = " (deleted)";
        // The kernel adds this suffix when the file was removed after the process started;
        // stripping it keeps the name comparable.
        if (f.executable.ends_with(deleted)) f.executable.resize(f.executable.size() - deleted.size());
    }
    return f;
}

bool isSystemCritical(const Peer& caller, const ProcessFacts& target) {
    // A process whose executable can't be read counts as critical, so authorizeProcess refuses it.
    if (target.pid <= 1 || target.pid == getpid() || target.kernelThread || target.executable.empty()) return true;
    std::string name = places::lastComponent(target.executable);
    // The service manager: launchd there, the launcher that starts this helper here.
    if (name == "launchd" || name == helperproto::launcherExecutableName) return true;
    if (isDisplayManager(target.executable)) return true;
    if (target.loginUid && *target.loginUid != caller.uid) {
        // Another user's login session, unless it is the caller's own (an administrator's program
        // started with sudo runs as root in its user's session).
        auto own = caller.pid > 0 ? loginUidOf(caller.pid) : std::nullopt;
        // For example, a caller with uid 0 whose own login uid is 1000, acting on a target with
        // login uid 1000, is not refused here.
        if (!own || *own != *target.loginUid) return true;
    }
    return false;
}

Verdict authorizeProcess(const Peer& caller, bool administrator, ProcessAction action, const ProcessFacts& target) {
    if (isSystemCritical(caller, target)) return Verdict::critical;
    bool own = false;
    switch (action) {
    case ProcessAction::signal: own = caller.uid == target.realUid || caller.uid == target.savedUid; break;
    case ProcessAction::renice: own = caller.uid == target.realUid || caller.uid == target.effectiveUid; break;
    // A negative nice value is never the caller's own, so only an administrator passes.
    case ProcessAction::raisePriority: own = false; break;
    case ProcessAction::readFigures:
        own = caller.uid == target.realUid && caller.uid == target.effectiveUid && caller.uid == target.savedUid;
        break;
    }
    if (own || administrator) return Verdict::allowed;
    return Verdict::notPermitted;
}

} // namespace velmora::helper
