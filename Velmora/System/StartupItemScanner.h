#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/System/StartupItem.h"

namespace velmora {

// Finds what starts by itself for the user: launchd property lists (the user's LaunchAgents,
// /Library/LaunchAgents, /Library/LaunchDaemons, under the system root), the login list, XDG
// autostart entries (the user's and the system's), where systemd runs, systemd user units, and the
// system's background-items store.
// Blocking: callers run it off the main thread.
namespace StartupItemScanner {

struct Result {
    std::vector<StartupItem> items; // in startupItemOrder
    bool complete = false;
};

struct DiskAgent {
    std::string plist;
    std::string program; // as written, or "(no program)"
    StartupHealth health = StartupHealth::ok;
    bool system = false;
    StartupRemoval removal;
};

Result scan(const std::string& library, uint32_t uid, bool full);
std::map<std::string, DiskAgent> diskAgents(const std::string& library);
// The items that belong to the application at `appPath`: one of their paths lies at or inside the
// bundle, or (launchd jobs) their label is the bundle identifier or starts with it and a dot, letter
// case ignored. The order is kept.
std::vector<StartupItem> itemsForApp(const std::string& appPath, const std::optional<std::string>& bundleID,
                                     const std::vector<StartupItem>& items);

// One autostart entry as the user's session sees it.
struct AutostartEntry {
    std::string fileName;   // "foo.desktop"
    std::string path;       // the file that counts: the user's, else the system's
    std::string userPath;   // where the user's own copy is (or would be)
    bool userOwned = false; // the user's folder holds it
    std::string name;
    std::string program; // the first word of Exec, or "(no program)"
    bool enabled = true;
};
std::string userAutostartFolder();
std::vector<std::string> systemAutostartFolders();
std::vector<AutostartEntry> autostartEntries();
std::optional<AutostartEntry> autostartEntry(const std::string& fileName);

// Whether systemd runs this session (its user units are then listed and switched).
bool systemdUserAvailable();

} // namespace StartupItemScanner

// launchctl print-disabled <domain>, parsed: label -> enabled. Empty when launchctl can't answer.
std::map<std::string, bool> launchdEnabledMap(const std::string& domain);
std::map<std::string, bool> parseLaunchdDisabled(const std::string& output);

} // namespace velmora
