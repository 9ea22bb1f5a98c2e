#include "Velmora/System/StartupItemScanner.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/Inventory/Shell.h"
#include "Velmora/System/StartupSwitches.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/ToolTable.h"

namespace velmora {

namespace {

std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
    return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::string withoutExtension(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The program of a desktop entry's Exec line: its first word, quotes removed.
std::string execProgram(const std::string& exec) {
    std::string s = trim(exec);
    if (s.empty()) return "(no program)";
    if (s.front() == '"') {
        auto close = s.find('"', 1);
        return close == std::string::npos ? s.substr(1) : s.substr(1, close - 1);
    }
    return s.substr(0, s.find_first_of(" \t"));
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> desktopEntry(const std::string& text) {
    std::map<std::string, std::string> keys;
    bool inEntry = false;
    for (auto& raw : lines(text)) {
        std::string line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        keys.emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return keys;
}

std::vector<std::string> loginListPaths() {
    auto r = Shell::runTool("osascript", {"-e", loginListReadScript()}, 20);
    std::vector<std::string> out;
    if (r.status != 0) return out;
    for (auto& l : lines(r.output))
        if (auto t = trim(l); !t.empty()) out.push_back(t);
    return out;
}

bool enabledIn(const std::map<std::string, bool>& map, const std::string& label) {
    auto it = map.find(label);
    return map.empty() || it == map.end() || it->second;
}

} // namespace

std::map<std::string, bool> parseLaunchdDisabled(const std::string& output) {
    std::map<std::string, bool> map;
    for (auto& line : lines(output)) {
        auto q1 = line.find('"');
        if (q1 == std::string::npos) continue;
        auto q2 = line.find('"', q1 + 1);
        if (q2 == std::string::npos) continue;
        auto arrow = line.find("=>");
        if (arrow == std::string::npos) continue;
        map[line.substr(q1 + 1, q2 - q1 - 1)] = trim(line.substr(arrow + 2)) != "disabled";
    }
    return map;
}

std::map<std::string, bool> launchdEnabledMap(const std::string& domain) {
    return parseLaunchdDisabled(Shell::runTool("launchctl", {"print-disabled", domain}, 15).output);
}

namespace StartupItemScanner {

std::map<std::string, DiskAgent> diskAgents(const std::string& library) {
    struct Folder {
        std::string path;
        bool system, root;
    };
    std::map<std::string, DiskAgent> agents;
    for (const Folder& f : {Folder{places::joinPath(library, "LaunchAgents"), false, false},
                            Folder{places::systemPath("/Library/LaunchAgents"), false, true},
                            Folder{places::systemPath("/Library/LaunchDaemons"), true, true}}) {
        std::vector<std::string> names;
        for (auto& child : directoryChildren(f.path, false)) names.push_back(places::lastComponent(child));
        std::sort(names.begin(), names.end());
        for (auto& name : names) {
            if (name.size() < 7 || name.compare(name.size() - 6, 6, ".plist") != 0) continue;
            std::string file = places::joinPath(f.path, name);
            auto value = plist::readFile(file);
            const plist::Dictionary* dict = value ? value->dictionary() : nullptr;
            if (!dict) continue;
            std::string label = withoutExtension(name);
            if (auto it = dict->find("Label"); it != dict->end() && it->second.string()) label = *it->second.string();
            std::string program;
            if (auto it = dict->find("Program"); it != dict->end() && it->second.string())
                program = *it->second.string();
            else if (auto args = dict->find("ProgramArguments"); args != dict->end() && args->second.array()) {
                const auto& a = *args->second.array();
                bool allText = !a.empty() && std::all_of(a.begin(), a.end(), [](auto& v) { return v.string(); });
                if (allText) program = *a.front().string();
            }
            if (program.empty()) program = "(no program)";
            agents[label] = DiskAgent{
                file, program, startupHealthForProgram(program), f.system,
                StartupRemoval{f.root ? StartupRemoval::Kind::trashPlistAsRoot : StartupRemoval::Kind::trashPlist,
                               file}};
        }
    }
    return agents;
}

std::string userAutostartFolder() {
    return places::joinPath(places::parentPath(places::configDirectory()), "autostart");
}

std::vector<std::string> systemAutostartFolders() { return {places::systemPath("/etc/xdg/autostart")}; }

std::vector<AutostartEntry> autostartEntries() {
    std::map<std::string, AutostartEntry> byName;
    std::string user = userAutostartFolder();
    auto read = [&](const std::string& folder, bool userOwned) {
        std::vector<std::string> names;
        for (auto& child : directoryChildren(folder, false)) names.push_back(places::lastComponent(child));
        std::sort(names.begin(), names.end());
        for (auto& name : names) {
            if (name.size() < 9 || name.compare(name.size() - 8, 8, ".desktop") != 0) continue;
            if (byName.count(name)) continue; // the user's copy wins
            std::string path = places::joinPath(folder, name);
            auto text = fileops::readFile(path);
            if (!text) continue;
            auto keys = desktopEntry(*text);
            AutostartEntry e;
            e.fileName = name;
            e.path = path;
            e.userPath = places::joinPath(user, name);
            e.userOwned = userOwned;
            e.name = keys.count("Name") && !keys["Name"].empty() ? keys["Name"] : withoutExtension(name);
            e.program = execProgram(keys["Exec"]);
            e.enabled = keys["Hidden"] != "true" && keys["X-GNOME-Autostart-enabled"] != "false";
            byName.emplace(name, std::move(e));
        }
    };
    read(user, true);
    for (auto& folder : systemAutostartFolders()) read(folder, false);
    std::vector<AutostartEntry> out;
    for (auto& [name, e] : byName) out.push_back(std::move(e));
    return out;
}

std::optional<AutostartEntry> autostartEntry(const std::string& fileName) {
    for (auto& e : autostartEntries())
        if (e.fileName == fileName) return e;
    return std::nullopt;
}

bool systemdUserAvailable() {
    return fileops::exists(places::systemPath("/run/systemd/system")) && ToolTable::path("systemctl").has_value();
}

namespace {

std::vector<StartupItem> systemdUserItems() {
    std::vector<StartupItem> out;
    if (!systemdUserAvailable()) return out;
    auto r = Shell::runTool("systemctl", {"--user", "list-unit-files", "--type=service", "--no-legend", "--plain"}, 15);
    if (r.status != 0) return out;
    std::string unitFolder = places::joinPath(places::parentPath(places::configDirectory()), "systemd/user");
    for (auto& line : lines(r.output)) {
        std::istringstream in(line);
        std::string unit, state;
        in >> unit >> state;
        if (unit.empty() || (state != "enabled" && state != "disabled")) continue;
        StartupItem item;
        item.id = "systemd:" + unit;
        item.name = withoutExtension(unit);
        item.detail = unit;
        item.kind = StartupKind::agent;
        item.control = {StartupControl::Kind::systemdUser, unit};
        std::string own = places::joinPath(unitFolder, unit);
        item.removal = fileops::existsNoFollow(own) ? StartupRemoval{StartupRemoval::Kind::trashPlist, own}
                                                    : StartupRemoval{StartupRemoval::Kind::ownedByApp, std::nullopt};
        item.enabled = state == "enabled";
        if (fileops::existsNoFollow(own)) item.revealURL = own;
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace

Result scan(const std::string& library, uint32_t uid, bool full) {
    auto userMap = launchdEnabledMap("gui/" + std::to_string(uid));
    auto systemMap = launchdEnabledMap("system");
    auto agents = diskAgents(library);
    Result result;

    if (full) {
        for (auto& path : loginListPaths()) {
            if (startupPathsAreProtected({path})) continue;
            StartupItem item;
            item.id = "app:" + path;
            item.name = withoutExtension(places::lastComponent(path));
            item.detail = path;
            item.kind = StartupKind::app;
            item.control = {StartupControl::Kind::loginApp, path};
            item.removal = {StartupRemoval::Kind::loginAppEntry, path};
            item.health = startupHealthForProgram(path);
            item.revealURL = path;
            result.items.push_back(std::move(item));
        }
    }

    for (auto& [label, agent] : agents) {
        if (isOwnStartupLabel(label)) continue;
        if (startupPathsAreProtected({agent.plist, agent.program})) continue;
        StartupItem item;
        item.id = "launchd:" + label;
        item.name = label;
        item.detail = agent.program;
        item.kind = agent.system ? StartupKind::daemon : StartupKind::agent;
        item.control = {agent.system ? StartupControl::Kind::systemLaunchd : StartupControl::Kind::userLaunchd, label};
        item.removal = agent.removal;
        item.enabled = enabledIn(agent.system ? systemMap : userMap, label);
        item.health = agent.health;
        item.revealURL = agent.plist;
        result.items.push_back(std::move(item));
    }

    // This platform's own record of what opens at login: the autostart folders, always readable.
    for (auto& e : autostartEntries()) {
        StartupItem item;
        item.id = "autostart:" + e.fileName;
        item.name = e.name;
        item.detail = e.program;
        item.kind = StartupKind::app;
        item.control = {StartupControl::Kind::autostart, e.fileName};
        item.removal = e.userOwned ? StartupRemoval{StartupRemoval::Kind::trashPlist, e.path}
                                   : StartupRemoval{StartupRemoval::Kind::ownedByApp, e.path};
        item.enabled = e.enabled;
        item.health = startupHealthForProgram(e.program);
        item.revealURL = e.path;
        result.items.push_back(std::move(item));
    }
    if (full)
        for (auto& item : systemdUserItems()) result.items.push_back(std::move(item));

    std::stable_sort(result.items.begin(), result.items.end(), startupItemOrder);
    result.complete = true;
    return result;
}

} // namespace StartupItemScanner

} // namespace velmora
