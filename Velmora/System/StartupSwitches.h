#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "Velmora/System/StartupItem.h"

namespace velmora {

class AuditLog;
class HelperManager;

struct StartupOutcome {
    bool ok = false;
    std::string message;
    bool operator==(const StartupOutcome&) const = default;
};

// The sentence of a switch: "Couldn’t turn off X.", "X will start again …", "X is off. …".
StartupOutcome startupToggleMessage(bool ok, const StartupItem& item, bool enabled);

// Switches one item on or off through its own channel and checks the result by reading it back.
// Main thread; the blocking work runs on worker threads.
QCoro::Task<StartupOutcome> setStartupItemEnabled(StartupItem item, bool enabled, uint32_t uid, HelperManager* helper);
// Removes one item (its file to the Trash, recorded in the activity log, or out of the login list).
QCoro::Task<StartupOutcome> removeStartupItem(StartupItem item, uint32_t uid, AuditLog& audit, HelperManager* helper);

// At start-up: switches off, one after the other, every enabled item whose program lies in a Trash,
// logging each success; answers the names switched off. Failures pass silently.
QCoro::Task<std::vector<std::string>> switchOffTrashedStartupItems(std::string library, uint32_t uid, AuditLog& audit,
                                                                   HelperManager* helper);

// Blocking pieces, also used by the tests.
bool switchUserLaunchdJob(const std::string& label, bool enabled, uint32_t uid);
bool verifySystemLaunchdJob(const std::string& label, bool enabled);
// Writes Hidden= into the user's copy of the autostart entry (copying the system's entry first
// when the user has none) and reads it back; true when the entry now reads as asked.
bool setAutostartEnabled(const std::string& fileName, bool enabled);
// systemctl --user enable|disable, read back with is-enabled.
bool setSystemdUserUnitEnabled(const std::string& unit, bool enabled);

// The AppleScript that lists the login items' paths, one a line.
std::string loginListReadScript();
// A path made safe inside an AppleScript string: backslashes doubled, then quotes escaped.
std::string escapeForScript(const std::string& path);

} // namespace velmora
