/*
 * Builds the startup-item list from several sources and merges them into one sorted Result. scan
 * first reads launchctl's disabled lists for the user's gui domain and the system domain, and the
 * launchd property lists on disk; a full scan also loads background-item records and the login
 * list. Records become items first and their labels are remembered, so a disk agent a record
 * already covers is not listed twice. Uncovered agents, XDG autostart entries and, in a full scan,
 * systemd user units follow. itemsForApp then narrows a finished list to the items tied to one
 * application.
 */
#include "Velmora/System/StartupItemScanner.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/AppIcon.h"
#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/Inventory/Shell.h"
#include "Velmora/Inventory/TextRules.h"
#include "Velmora/System/BackgroundItems.h"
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

// Blank lines are dropped, so callers never see an empty line; a trailing carriage return stays on
// its line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// A leading dot alone is not an extension: ".hidden" stays whole, "foo.desktop" gives "foo", and
// "a.b.plist" gives "a.b".
std::string withoutExtension(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The program of a desktop entry's Exec line: its first word, quotes removed.
std::string execProgram(const std::string& exec) {
    std::string s = trim(exec);
    // This marker is one the health check treats as ok.
    if (s.empty()) return "(no program)";
    // "\"/opt/My App/run\" --flag" gives "/opt/My App/run"; an unclosed quote keeps the rest of
    // the line; unquoted, "env FOO=1 prog" gives "env".
    if (s.front() == '"') {
        auto close = s.find('"', 1);
        return close == std::string::npos ? s.substr(1) : s.substr(1, close - 1);
    }
    return s.substr(0, s.find_first_of(" \t"));
}

bool enabledIn(const std::map<std::string, bool>& map, const std::string& label) {
    auto it = map.find(label);
    // An empty map means launchctl reported nothing, so every label counts as enabled; in a
    // non-empty map an absent label is enabled too, and only an explicit false disables.
    return map.empty() || it == map.end() || it->second;
}

} // namespace

// Reads lines of the form "label" => disabled: the text between the first two quotes is the key,
// and anything after the arrow other than "disabled" means enabled. Lines without a quote pair or
// an arrow are skipped, and a repeated label keeps its last value.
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
    // Empty output gives an empty map, which enabledIn reads as everything enabled.
    return parseLaunchdDisabled(Shell::runTool("launchctl", {"print-disabled", domain}, 15).output);
}

namespace StartupItemScanner {

// Reads the user's LaunchAgents, then the system LaunchAgents and LaunchDaemons folders; only the
// daemons folder marks agents as system, and both system folders need root to remove. Labels are
// map keys, so a later folder's plist replaces an earlier one with the same label, e.g. a system
// daemon overrides a user agent of that label.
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
        // Sorting makes the replacement order among same-label files in one folder fixed.
        std::sort(names.begin(), names.end());
        for (auto& name : names) {
            // At least seven characters, so a file named only ".plist" is skipped.
            if (name.size() < 7 || name.compare(name.size() - 6, 6, ".plist") != 0) continue;
            std::string file = places::joinPath(f.path, name);
            auto value = plist::readFile(file);
            const plist::Dictionary* dict = value ? value->dictionary() : nullptr;
            if (!dict) continue;
            std::string label = withoutExtension(name);
            // The plist's Label wins over the file name; a Label that isn't a string is ignored.
            if (auto it = dict->find("Label"); it != dict->end() && it->second.string()) label = *it->second.string();
            std::string program;
            if (auto it = dict->find("Program"); it != dict->end() && it->second.string())
                program = *it->second.string();
            else if (auto args = dict->find("ProgramArguments"); args != dict->end() && args->second.array()) {
                const auto& a = *args->second.array();
                // ProgramArguments counts only when every element is a string, and then its first
                // element is the program.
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
    // The autostart folder is a sibling of the config directory: if configDirectory() gives
    // /home/u/.config/x, this is /home/u/.config/autostart.
    return places::joinPath(places::parentPath(places::configDirectory()), "autostart");
}

std::vector<std::string> systemAutostartFolders() { return {places::systemPath("/etc/xdg/autostart")}; }

// Results come out ordered by file name, since they are collected in a map keyed by it.
std::vector<AutostartEntry> autostartEntries() {
    std::map<std::string, AutostartEntry> byName;
    std::string user = userAutostartFolder();
    auto read = [&](const std::string& folder, bool userOwned) {
        std::vector<std::string> names;
        for (auto& child : directoryChildren(folder, false)) names.push_back(places::lastComponent(child));
        std::sort(names.begin(), names.end());
        for (auto& name : names) {
            if (name.size() < 9 || name.compare(name.size() - 8, 8, ".desktop") != 0) continue;
            // A file whose read failed was never recorded, so a system copy of the same name then
            // takes its place.
            if (byName.count(name)) continue; // the user's copy wins
            std::string path = places::joinPath(folder, name);
            auto text = fileops::readFile(path);
            if (!text) continue;
            auto keys = desktopEntryKeys(*text);
            AutostartEntry e;
            e.fileName = name;
            e.path = path;
            e.userPath = places::joinPath(user, name);
            e.userOwned = userOwned;
            e.name = keys.count("Name") && !keys["Name"].empty() ? keys["Name"] : withoutExtension(name);
            e.program = execProgram(keys["Exec"]);
            // Enabled unless Hidden is exactly "true" or X-GNOME-Autostart-enabled is exactly
            // "false"; "True" or "FALSE" leave it enabled.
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

// Rereads every folder on each call and returns the entry that wins for that file name.
std::optional<AutostartEntry> autostartEntry(const std::string& fileName) {
    for (auto& e : autostartEntries())
        if (e.fileName == fileName) return e;
    return std::nullopt;
}

bool systemdUserAvailable() {
    // Needs both the systemd runtime folder and a systemctl known to the tool table.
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
        // Only units listed as enabled or disabled become items; static, masked and other states
        // are left out.
        if (unit.empty() || (state != "enabled" && state != "disabled")) continue;
        StartupItem item;
        item.id = "systemd:" + unit;
        item.name = withoutExtension(unit);
        item.detail = unit;
        item.kind = StartupKind::agent;
        item.control = {StartupControl::Kind::systemdUser, unit};
        std::string own = places::joinPath(unitFolder, unit);
        // A unit file in the user's own systemd/user folder can be trashed; any other unit is
        // reported as owned by an app, with no path, and can't be removed here.
        item.removal = fileops::existsNoFollow(own) ? StartupRemoval{StartupRemoval::Kind::trashPlist, own}
                                                    : StartupRemoval{StartupRemoval::Kind::ownedByApp, std::nullopt};
        item.enabled = state == "enabled";
        if (fileops::existsNoFollow(own)) item.revealURL = own;
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace

namespace {

using BackgroundItems::Record;

// The launchd label of a record: its identifier without a leading number and dot.
std::string recordLabel(const std::string& identifier) {
    // "123.com.example.agent" gives "com.example.agent"; "com.example.agent" stays whole because
    // "com" is not all digits; a leading dot is also dropped, since all_of is true on an empty
    // head.
    auto dot = identifier.find('.');
    if (dot == std::string::npos) return identifier;
    std::string head = identifier.substr(0, dot);
    bool digits = std::all_of(head.begin(), head.end(), [](unsigned char c) { return std::isdigit(c); });
    return digits ? identifier.substr(dot + 1) : identifier;
}

std::optional<StartupItem> appRecordItem(const Record& r, const std::vector<LoginAppList::Entry>& entries) {
    if (!r.url) return std::nullopt;
    auto appPath = fileURLPath(*r.url);
    // Apps in protected locations are dropped, and so is a disabled record whose app is not in the
    // login list.
    if (!appPath || startupPathsAreProtected({*appPath})) return std::nullopt;
    if (!LoginAppList::contains(*appPath, entries) && !r.enabled) return std::nullopt;
    StartupItem item;
    // The bundle identifier makes the id when present; otherwise the app path does.
    item.id = "app:" + r.bundleIdentifier.value_or(*appPath);
    item.name = r.name;
    item.developer = r.developerName;
    item.detail = *appPath;
    item.kind = StartupKind::app;
    item.control = {StartupControl::Kind::loginApp, *appPath};
    item.removal = {StartupRemoval::Kind::loginAppEntry, *appPath};
    item.health = startupHealthForProgram(*appPath);
    item.revealURL = *appPath;
    return item;
}

std::optional<StartupKind> recordKind(const std::string& type) {
    if (type == "login item") return StartupKind::loginItem;
    if (type == "agent" || type == "legacy agent") return StartupKind::agent;
    if (type == "daemon" || type == "legacy daemon") return StartupKind::daemon;
    return std::nullopt;
}

// Used for disk plists that no record covered, so there is no developer and the label serves as
// the name.
StartupItem agentItem(const std::string& label, const DiskAgent& agent, bool enabled) {
    StartupItem item;
    item.id = "launchd:" + label;
    item.name = label;
    item.detail = agent.program;
    item.kind = agent.system ? StartupKind::daemon : StartupKind::agent;
    item.control = {agent.system ? StartupControl::Kind::systemLaunchd : StartupControl::Kind::userLaunchd, label};
    item.removal = agent.removal;
    item.enabled = enabled;
    item.health = agent.health;
    item.revealURL = agent.plist;
    return item;
}

} // namespace

Result scan(const std::string& library, uint32_t uid, bool full) {
    auto userMap = launchdEnabledMap("gui/" + std::to_string(uid));
    auto systemMap = launchdEnabledMap("system");
    auto agents = diskAgents(library);
    std::vector<Record> records;
    std::vector<LoginAppList::Entry> entries;
    // A quick scan loads no records, so every disk agent goes through the uncovered-agent loop and
    // complete comes out false.
    if (full) {
        records = BackgroundItems::load();
        entries = LoginAppList::entries();
    }
    Result result;

    // The pointers stay valid because records is not changed afterwards; with duplicate
    // identifiers the first record is the one found as parent.
    std::map<std::string, const Record*> byIdentifier;
    for (auto& r : records) byIdentifier.emplace(r.identifier, &r);
    std::set<std::string> covered;
    for (auto& r : records) {
        const Record* parent = nullptr;
        if (r.parentIdentifier)
            if (auto it = byIdentifier.find(*r.parentIdentifier); it != byIdentifier.end()) parent = it->second;
        // App records never enter covered, so they never hide a disk agent.
        if (r.typeName == "app") {
            if (auto item = appRecordItem(r, entries)) result.items.push_back(std::move(*item));
            continue;
        }
        auto kind = recordKind(r.typeName);
        if (!kind) continue;
        // Only daemon records use the system domain's enabled map and control; login items and
        // agents use the user's.
        bool systemDomain = *kind == StartupKind::daemon;
        std::string label = recordLabel(r.identifier);
        if (isOwnStartupLabel(label)) continue;
        covered.insert(label);
        bool enabled = enabledIn(systemDomain ? systemMap : userMap, label);
        auto agentIt = agents.find(label);
        const DiskAgent* agent = agentIt == agents.end() ? nullptr : &agentIt->second;
        auto reveal = r.revealURL(parent);
        auto program = r.programPath(parent);
        // A record with any protected path is dropped after its label entered covered, so a disk
        // plist with that label is not listed by the agent loop either.
        if (startupPathsAreProtected({agent ? std::optional(agent->plist) : std::nullopt, program, reveal})) continue;
        // Without a disk plist, a record is listed only when its reveal path exists.
        if (!agent && !(reveal && fileops::exists(*reveal))) continue;
        StartupItem item;
        item.id = "launchd:" + label;
        item.name = r.name.empty() ? label : r.name;
        item.developer = r.developerName;
        item.detail = agent ? agent->program : program.value_or(label);
        item.kind = *kind;
        item.control = {systemDomain ? StartupControl::Kind::systemLaunchd : StartupControl::Kind::userLaunchd, label};
        item.removal = agent ? agent->removal : StartupRemoval{StartupRemoval::Kind::ownedByApp, reveal};
        item.enabled = enabled;
        item.health = agent ? agent->health : startupHealthForProgram(item.detail);
        // Marks items launchctl reports disabled while the record says enabled, only when healthy:
        // enabled false, r.enabled true, health ok gives true.
        item.systemSettingsDisagrees = !enabled && r.enabled && item.health == StartupHealth::ok;
        item.revealURL = agent ? std::optional(agent->plist) : reveal;
        result.items.push_back(std::move(item));
    }

    // Disk agents no record named, which in a quick scan is all of them.
    for (auto& [label, agent] : agents) {
        if (covered.count(label) || isOwnStartupLabel(label)) continue;
        if (startupPathsAreProtected({agent.plist, agent.program})) continue;
        result.items.push_back(agentItem(label, agent, enabledIn(agent.system ? systemMap : userMap, label)));
    }

    // This platform's own record of what opens at login: the autostart folders, always readable.
    for (auto& e : autostartEntries()) {
        StartupItem item;
        item.id = "autostart:" + e.fileName;
        item.name = e.name;
        item.detail = e.program;
        item.kind = StartupKind::app;
        item.control = {StartupControl::Kind::autostart, e.fileName};
        // Entries from a system folder can't be trashed here, so they are reported as owned by an
        // app, with the system file as their path.
        item.removal = e.userOwned ? StartupRemoval{StartupRemoval::Kind::trashPlist, e.path}
                                   : StartupRemoval{StartupRemoval::Kind::ownedByApp, e.path};
        item.enabled = e.enabled;
        item.health = startupHealthForProgram(e.program);
        item.revealURL = e.path;
        result.items.push_back(std::move(item));
    }
    if (full)
        for (auto& item : systemdUserItems()) result.items.push_back(std::move(item));

    // stable_sort keeps the order of the sources among items of the same health class and
    // lower-cased name.
    std::stable_sort(result.items.begin(), result.items.end(), startupItemOrder);
    // Where there is no background-items store, the autostart folders are the whole record.
    result.complete = !records.empty() || (full && !ToolTable::path("sfltool"));
    return result;
}

std::vector<StartupItem> itemsForApp(const std::string& appPath, const std::optional<std::string>& bundleID,
                                     const std::vector<StartupItem>& items) {
    const std::string app = places::standardizePath(appPath);
    const std::string key = bundleID ? text::lowercased(*bundleID) : std::string();
    auto inApp = [&](const std::optional<std::string>& path) {
        if (!path || !path->starts_with("/")) return false;
        std::string p = places::standardizePath(*path);
        // Containment is checked on standardized paths and at a separator:
        // "/Apps/Foo.app/Contents/x" belongs to "/Apps/Foo.app", "/Apps/Foo.app2" does not.
        return p == app || (p.size() > app.size() && p.starts_with(app) && p[app.size()] == '/');
    };
    std::vector<StartupItem> out;
    for (auto& item : items) {
        auto paths = item.relatedPaths();
        bool belongs = std::any_of(paths.begin(), paths.end(), inApp);
        bool launchd = item.control.kind == StartupControl::Kind::userLaunchd ||
                       item.control.kind == StartupControl::Kind::systemLaunchd;
        // A launchd item with no path inside the app can still match by label, ignoring case: with
        // bundle ID com.example.foo, labels com.example.foo and com.example.foo.helper match,
        // com.example.foobar does not.
        if (!belongs && !key.empty() && launchd) {
            std::string label = text::lowercased(item.control.value);
            belongs = label == key || (label.size() > key.size() && label.starts_with(key) && label[key.size()] == '.');
        }
        if (belongs) out.push_back(item);
    }
    return out;
}

} // namespace StartupItemScanner

} // namespace velmora
