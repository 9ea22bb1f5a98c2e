/*
 * Switches startup items on and off and removes them, each through the channel its control kind
 * names: launchctl for the user's launchd jobs, a Hidden= line in the user's autostart copy,
 * systemctl --user for systemd units, the login list for login apps, and the helper for system
 * launchd jobs. Coroutines on the caller's thread hand each blocking step to QtConcurrent::run and
 * resume with its result, then turn it into a StartupOutcome sentence. Each switch is checked by
 * reading the state back, not by trusting the command's status alone. Removal either refuses,
 * drops a login-list entry, or measures, switches off and trashes the item's file.
 */
#include "Velmora/System/StartupSwitches.h"

#include <sstream>

#include <QPointer>
#include <QtConcurrent>
#include <QCoro/QCoroFuture>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/Shell.h"
#include "Velmora/Inventory/StrandedFolders.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/System/BackgroundItems.h"
#include "Velmora/System/StartupItemScanner.h"
#include "Velmora/Trash/Trasher.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

namespace {

// The entry's text with Hidden set (and the GNOME switch taken out when enabling).
std::string withHidden(const std::string& text, bool hidden) {
    // Copies the text line by line, dropping Hidden lines (and, when enabling,
    // X-GNOME-Autostart-enabled lines) inside [Desktop Entry], and writes one Hidden line where
    // that group ends: before the next group header or at the end of the text. Example: the lines
    // [Desktop Entry], Name=A, Hidden=false, [Desktop Action x] with hidden true come out as
    // [Desktop Entry], Name=A, Hidden=true, [Desktop Action x].
    std::istringstream in(text);
    std::ostringstream out;
    bool inEntry = false, written = false;
    auto writeHidden = [&] {
        // written keeps it to a single Hidden line even if a second [Desktop Entry] group appears
        // later.
        if (!written) out << "Hidden=" << (hidden ? "true" : "false") << "\n";
        written = true;
    };
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() == '[') {
            if (inEntry) writeHidden();
            // rfind at position 0 is a prefix test; any other group ends the entry, so its keys
            // are copied untouched.
            inEntry = line.rfind("[Desktop Entry]", 0) == 0;
        } else if (inEntry &&
                   (line.rfind("Hidden", 0) == 0 || (!hidden && line.rfind("X-GNOME-Autostart-enabled", 0) == 0))) {
            // Any key that begins with Hidden is dropped, so the fresh line is the only one in the
            // group; when enabling, the GNOME switch is dropped as well.
            continue;
        }
        out << line << "\n";
    }
    // The text ended while still inside [Desktop Entry], so the line goes at the very end.
    if (inEntry) writeHidden();
    // No [Desktop Entry] group was seen, so one is appended holding only the Hidden line.
    if (!written) out << "[Desktop Entry]\nHidden=" << (hidden ? "true" : "false") << "\n";
    return out.str();
}

std::string fileName(const std::string& path) { return places::lastComponent(path); }

} // namespace

// The script starts from an empty string and appends each login item's path and a linefeed, so an
// empty login list yields an empty result.
std::string loginListReadScript() {
    return "set out to \"\"\n"
           "tell application \"System Events\"\n"
           "    repeat with item_ in login items\n"
           "        set out to out & (path of item_) & linefeed\n"
           "    end repeat\n"
           "end tell\n"
           "return out";
}

// One pass, each character handled once, so added backslashes are never doubled again: a"b\c
// becomes a\"b\\c.
std::string escapeForScript(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

// A failure names the requested direction; turning on has one sentence for all kinds, and turning
// off picks by control kind, every kind other than autostart and systemdUser getting the launchd
// sentence.
StartupOutcome startupToggleMessage(bool ok, const StartupItem& item, bool enabled) {
    if (!ok) return {false, "Couldn’t turn " + std::string(enabled ? "on" : "off") + " " + item.name + "."};
    if (enabled) return {true, item.name + " will start again at your next login."};
    if (item.control.kind == StartupControl::Kind::autostart)
        return {true, item.name + " is off. It won’t open at your next login."};
    if (item.control.kind == StartupControl::Kind::systemdUser)
        return {true, item.name + " is off. systemd won’t start it at login."};
    return {true, item.name + " is off. launchd won’t load it at login."};
}

// Example: uid 501 and label com.x.agent give the target gui/501/com.x.agent. Only the enable or
// disable status decides failure; the bootout that also stops a running job on disable is not
// checked. The read-back treats a label missing from print-disabled, or an empty answer, as
// enabled, so a disable succeeds only when launchctl lists the label as disabled.
bool switchUserLaunchdJob(const std::string& label, bool enabled, uint32_t uid) {
    std::string domain = "gui/" + std::to_string(uid);
    std::string target = domain + "/" + label;
    auto r = Shell::runTool("launchctl", {enabled ? "enable" : "disable", target}, 15);
    if (!enabled) Shell::runTool("launchctl", {"bootout", target}, 15);
    if (r.status != 0) return false;
    auto map = launchdEnabledMap(domain);
    auto it = map.find(label);
    return (map.empty() || it == map.end() ? true : it->second) == enabled;
}

// Runs nothing itself: the helper made the change, and this applies the same read-back rule in the
// system domain.
bool verifySystemLaunchdJob(const std::string& label, bool enabled) {
    auto map = launchdEnabledMap("system");
    auto it = map.find(label);
    return (map.empty() || it == map.end() ? true : it->second) == enabled;
}

// An entry already in the asked state succeeds without writing. Otherwise the effective file's
// text is read, the user's folder is created if needed, and the rewritten text goes to the user's
// path; a missing entry or unreadable file fails.
bool setAutostartEnabled(const std::string& name, bool enabled) {
    auto entry = StartupItemScanner::autostartEntry(name);
    if (!entry) return false;
    if (entry->enabled == enabled) return true;
    auto text = fileops::readFile(entry->path);
    if (!text) return false;
    fileops::createDirectories(StartupItemScanner::userAutostartFolder());
    // The user's copy overrides the system's entry of the same name; the system's file stays.
    if (!fileops::writeFileAtomically(entry->userPath, withHidden(*text, !enabled))) return false;
    // Looking the entry up again checks that the session now sees the asked state.
    auto after = StartupItemScanner::autostartEntry(name);
    return after && after->enabled == enabled;
}

bool setSystemdUserUnitEnabled(const std::string& unit, bool enabled) {
    if (!StartupItemScanner::systemdUserAvailable()) return false;
    if (Shell::runTool("systemctl", {"--user", enabled ? "enable" : "disable", unit}, 15).status != 0) return false;
    auto state = Shell::runTool("systemctl", {"--user", "is-enabled", unit}, 15).output;
    // is-enabled output is tested only by prefix, so a state such as enabled-runtime counts as
    // enabled and any other answer as not.
    return (state.rfind("enabled", 0) == 0) == enabled;
}

namespace {

// The blocking part of a switch that needs no helper, and its sentence.
StartupOutcome switchBlocking(const StartupItem& item, bool enabled, uint32_t uid) {
    // Runs on a worker thread; value is what each channel takes: the launchd label, the autostart
    // file name, the unit name, or what LoginAppList::set takes.
    const std::string& value = item.control.value;
    switch (item.control.kind) {
    case StartupControl::Kind::userLaunchd:
        return startupToggleMessage(switchUserLaunchdJob(value, enabled, uid), item, enabled);
    case StartupControl::Kind::autostart:
        return startupToggleMessage(setAutostartEnabled(value, enabled), item, enabled);
    case StartupControl::Kind::systemdUser:
        // Checked here too so the user gets a sentence saying why, instead of the generic failure.
        if (!StartupItemScanner::systemdUserAvailable())
            return {false, item.name + " is a systemd user unit, and systemd isn’t running here."};
        return startupToggleMessage(setSystemdUserUnitEnabled(value, enabled), item, enabled);
    case StartupControl::Kind::loginApp: {
        LoginAppList::Change change = LoginAppList::set(value, enabled);
        // Invalidated before the outcome is judged, so even a failed attempt drops the cached
        // background items.
        BackgroundItems::invalidate();
        if (change == LoginAppList::Change::failed)
            return {false, "Couldn’t " + (enabled ? "add " + item.name + " to" : "remove " + item.name + " from") +
                               " the login list. If Velmora hasn’t been allowed to control System Events, grant it "
                               "under Privacy & Security → Automation."};
        // The list already lacked the item although the scan showed it enabled, so it opens at
        // login through a registration this switch can't reach.
        if (change == LoginAppList::Change::alreadyInState && !enabled && item.enabled)
            return {false, item.name + " registered itself to open at login, so only " + item.name +
                               " can undo it — look in its own settings. Removing the app clears it too."};
        return startupToggleMessage(true, item, enabled);
    }
    // System daemons go through the helper in setStartupItemEnabled and are not sent here; if one
    // arrives, it reports a failure.
    case StartupControl::Kind::systemLaunchd: break;
    }
    return startupToggleMessage(false, item, enabled);
}

StartupOutcome needsHelperToSwitch(const StartupItem& item, bool enabled) {
    return {false, item.name + " runs as a system daemon. Install the Maintenance Helper to switch it " +
                       (enabled ? "on." : "off.")};
}

} // namespace

// The item is taken by value so it outlives the suspensions. A refusal from sipRefusalMessage ends
// it first; other kinds run switchBlocking on a worker thread; system launchd jobs need a ready
// helper, whose answer is then verified on a worker thread.
QCoro::Task<StartupOutcome> setStartupItemEnabled(StartupItem item, bool enabled, uint32_t uid, HelperManager* helper) {
    if (auto refusal = sipRefusalMessage(item)) co_return StartupOutcome{false, *refusal};
    if (item.control.kind != StartupControl::Kind::systemLaunchd) {
        QFuture<StartupOutcome> work = QtConcurrent::run(switchBlocking, item, enabled, uid);
        StartupOutcome outcome = co_await work;
        co_return outcome;
    }
    if (!helper || !helper->isHelperReady()) co_return needsHelperToSwitch(item, enabled);
    HelperManager::TaskResult answer =
        co_await helper->processCall(20, HelperManager::sendLaunchdEnabled(item.control.value, enabled));
    // A helper failure passes its own message through unchanged.
    if (!answer.success) co_return StartupOutcome{false, answer.message};
    QFuture<bool> verify = QtConcurrent::run(verifySystemLaunchdJob, item.control.value, enabled);
    bool ok = co_await verify;
    co_return startupToggleMessage(ok, item, enabled);
}

namespace {

// Always a refusal that points to uninstalling. Autostart entries name their file; other kinds
// name the file holding them when a removal path is known, else a generic phrase.
StartupOutcome ownedByAppOutcome(const StartupItem& item) {
    std::string where =
        item.removal.path ? "inside " + fileName(*item.removal.path) : std::string("inside the app that installed it");
    if (item.control.kind == StartupControl::Kind::autostart)
        return {false, item.name + " is installed for everyone (" + fileName(item.removal.path.value_or("")) +
                           "). Switching it off stops it for you; removing it means uninstalling the package that "
                           "installed it."};
    return {false, "This is a file " + where + ". Switching it off stops it; removing it means uninstalling the app."};
}

void recordLoginListRemoval(AuditLog& audit, const std::string& path) {
    AuditEntry e;
    e.date = Clock::shared().now();
    e.path = path;
    e.feature = "Login Items";
    e.outcome = "Removed from login items";
    e.subjectKind = AuditEntry::Subject::file;
    audit.record({e});
}

// Wraps the plist as a one-item scan so the shared trash-and-record path can move and log it; size
// is what recordAndMeasure found.
ScanItem plistScanItem(const StartupItem& item, int64_t size) {
    ScanItem scanItem;
    scanItem.path = item.removal.path.value_or("");
    scanItem.size = size;
    scanItem.risk = RiskLevel::caution;
    scanItem.detail = std::string(rawValue(item.kind));
    return scanItem;
}

// Any failed entry in the trash result counts as a failure.
StartupOutcome plistRemovalOutcome(const StartupItem& item, const TrashResult& result) {
    std::string file = fileName(item.removal.path.value_or(""));
    if (!result.failed.empty()) return {false, "Couldn’t move " + file + " to the Trash."};
    return {true, "Removed " + item.name + ". The file is in your Trash."};
}

StartupOutcome needsHelperToRemove(const StartupItem& item) {
    return {false, fileName(item.removal.path.value_or("")) + " belongs to the system. Install the Maintenance Helper "
                                                              "to remove it."};
}

// Both run on a worker thread before the file moves, so the size is that of the file still in
// place.
int64_t recordAndMeasure(const std::string& detail, const std::string& owner, const std::string& file) {
    recordStrandedFolder(detail, owner);
    return allocatedSize(file);
}

StartupOutcome removedFromLoginList(const StartupItem& item) {
    return {true, item.name + " no longer opens at login. The app itself is untouched."};
}

} // namespace

// Order: refusals first, then app-owned items refused, login entries taken out of the list, and
// otherwise the file measured, the item switched off, and the file trashed.
QCoro::Task<StartupOutcome> removeStartupItem(StartupItem item, uint32_t uid, AuditLog& audit, HelperManager* helper) {
    if (auto refusal = sipRefusalMessage(item)) co_return StartupOutcome{false, *refusal};
    if (item.removal.kind == StartupRemoval::Kind::ownedByApp) {
        BackgroundItems::invalidate();
        co_return ownedByAppOutcome(item);
    }
    if (item.removal.kind == StartupRemoval::Kind::loginAppEntry) {
        std::string path = item.removal.path.value_or("");
        // Anything but changed means the path was not taken out of the list, so the item is
        // switched off instead and that switch's sentence is the answer.
        QFuture<LoginAppList::Change> work = QtConcurrent::run(LoginAppList::removeIfListed, path);
        LoginAppList::Change change = co_await work;
        if (change != LoginAppList::Change::changed) {
            StartupOutcome outcome = co_await setStartupItemEnabled(item, false, uid, helper);
            BackgroundItems::invalidate();
            co_return outcome;
        }
        recordLoginListRemoval(audit, path);
        BackgroundItems::invalidate();
        co_return removedFromLoginList(item);
    }
    std::string file = item.removal.path.value_or("");
    // Copied into locals that the worker call takes by value.
    std::string detail = item.detail, owner = item.name;
    QFuture<int64_t> measure = QtConcurrent::run(recordAndMeasure, detail, owner, file);
    int64_t size = co_await measure;
    // Enabled launchd jobs and systemd units are switched off before their file goes; the outcome
    // of that switch is not checked and removal goes on.
    bool launchd = item.control.kind == StartupControl::Kind::userLaunchd ||
                   item.control.kind == StartupControl::Kind::systemLaunchd;
    // A systemd unit is disabled first so that no link to the removed file stays behind.
    if (item.enabled && (launchd || item.control.kind == StartupControl::Kind::systemdUser))
        co_await setStartupItemEnabled(item, false, uid, helper);
    // A root-owned plist without a ready helper stops here, after it has already been switched off
    // if it was on.
    if (item.removal.kind == StartupRemoval::Kind::trashPlistAsRoot && (!helper || !helper->isHelperReady())) {
        BackgroundItems::invalidate();
        co_return needsHelperToRemove(item);
    }
    // The log section the trash entry is recorded under.
    std::string feature = "Login Items";
    std::vector<ScanItem> items(1, plistScanItem(item, size));
    auto result = co_await trashItemsAndRecord(std::move(items), feature, audit, helper);
    BackgroundItems::invalidate();
    co_return plistRemovalOutcome(item, result);
}

namespace {

// Blocking scan on a worker thread, keeping only enabled items whose health is appInTrash.
std::vector<StartupItem> trashedAndEnabled(const std::string& library, uint32_t uid) {
    std::vector<StartupItem> out;
    for (auto& item : StartupItemScanner::scan(library, uid, false).items)
        if (item.health == StartupHealth::appInTrash && item.enabled) out.push_back(item);
    return out;
}

// The entry's path is the item's detail, not a plist path.
void recordSwitchedOff(AuditLog& audit, const StartupItem& item) {
    AuditEntry e;
    e.date = Clock::shared().now();
    e.path = item.detail;
    e.feature = "Login Items";
    e.outcome = "Switched off — launching from the Trash";
    e.subjectKind = AuditEntry::Subject::file;
    audit.record({e});
}

} // namespace

QCoro::Task<std::vector<std::string>> switchOffTrashedStartupItems(std::string library, uint32_t uid, AuditLog& audit,
                                                                   HelperManager* helper) {
    // The owners of the log and the helper may go while this waits: it then ends quietly.
    QPointer<AuditLog> log(&audit);
    QPointer<HelperManager> helperAlive(helper);
    // A null helper passed in doesn't count as gone; only one that existed and was destroyed does.
    auto gone = [&] { return !log || (helper && !helperAlive); };
    QFuture<std::vector<StartupItem>> scan = QtConcurrent::run(trashedAndEnabled, library, uid);
    std::vector<StartupItem> items = co_await scan;
    std::vector<std::string> names;
    for (const StartupItem& item : items) {
        // Checked before each switch and again after it, since the log and helper may go during
        // either wait.
        if (gone()) break;
        StartupOutcome outcome = co_await setStartupItemEnabled(item, false, uid, helper);
        // Failed switches are skipped without a log entry or a name.
        if (!outcome.ok || gone()) continue;
        names.push_back(item.name);
        recordSwitchedOff(*log, item);
    }
    co_return names;
}

} // namespace velmora
