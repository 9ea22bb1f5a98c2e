#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

// What kind of startup item this is; the raw values are shown to the user.
enum class StartupKind { app, loginItem, agent, daemon };
std::string_view rawValue(StartupKind kind);
std::optional<StartupKind> startupKindFromRaw(std::string_view raw);

// How an item is switched on and off.
struct StartupControl {
    enum class Kind {
        userLaunchd,   // a job of the user's launchd domain, by label
        systemLaunchd, // a job of the system domain, by label (through the privileged helper)
        loginApp,      // an application in the login list, by path
        autostart,     // an XDG autostart entry, by its file name ("foo.desktop")
        systemdUser,   // a systemd user unit, by name
    };
    Kind kind = Kind::userLaunchd;
    std::string value;
    bool operator==(const StartupControl&) const = default;
};

// How an item is removed.
struct StartupRemoval {
    enum class Kind {
        trashPlist,       // the user's own file to the Trash
        trashPlistAsRoot, // a file of a system folder to the Trash, with the helper's help
        loginAppEntry,    // out of the login list; the application stays
        ownedByApp,       // lives inside an application (bundle optional); only uninstalling removes it
    };
    Kind kind = Kind::trashPlist;
    std::optional<std::string> path; // the file, the application path or the bundle
    bool operator==(const StartupRemoval&) const = default;
};

enum class StartupHealth { ok, programMissing, appInTrash };

struct StartupItem {
    std::string id;
    std::string name;
    std::optional<std::string> developer;
    std::string detail;
    StartupKind kind = StartupKind::agent;
    StartupControl control;
    StartupRemoval removal;
    bool enabled = true;
    StartupHealth health = StartupHealth::ok;
    bool systemSettingsDisagrees = false;
    std::optional<std::string> revealURL;

    // Equal when the ids and the enabled flags are.
    bool operator==(const StartupItem& o) const { return id == o.id && enabled == o.enabled; }

    // detail, the reveal path, the removal's path and, for a login-list app, its path.
    std::vector<std::optional<std::string>> relatedPaths() const;
};

// The launchd labels of this system's own helper and mount agent, never listed.
const std::vector<std::string>& ownStartupLabels();
bool isOwnStartupLabel(std::string_view label);

// Whether one of the absolute paths is guarded by the system.
bool startupPathsAreProtected(const std::vector<std::optional<std::string>>& paths);
// The refusal sentence for a protected item; none when the item may be changed.
std::optional<std::string> sipRefusalMessage(const StartupItem& item);
// Whether the path lies in a Trash folder (.Trash, .Trashes, or a freedesktop Trash).
bool pathIsInTrash(std::string_view path);
StartupHealth startupHealthForProgram(const std::optional<std::string>& program);
// Items with a problem first, then by lower-cased name.
bool startupItemOrder(const StartupItem& a, const StartupItem& b);

} // namespace velmora
