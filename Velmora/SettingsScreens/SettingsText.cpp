/*
 * Builds the wording, symbols and colours of the settings screens: permission names and benefits,
 * the permissions status line and sheet state, the sentence for lost grants, the helper's version
 * text, and the helper and agent panels. The free functions in `settingstext` work on std types.
 * The `SettingsText` methods turn Qt lists and ints into those types, call the functions and
 * return QString or QVariantMap for QML. Ints coming from QML are clamped into their enum range
 * first.
 */
#include "Velmora/SettingsScreens/SettingsText.h"

#include <algorithm>

#include <QFile>

#include "shared/Identity.h"

namespace velmora {

namespace settingstext {

namespace {
using State = HelperManager::State;

std::string joinNames(const std::vector<std::string>& raws, const char* separator) {
    std::string out;
    for (size_t i = 0; i < raws.size(); ++i) {
        if (i > 0) out += separator;
        // An unknown raw key has an empty name, so it adds nothing beyond its separator.
        out += permissionWords(raws[i]).name;
    }
    return out;
}

std::vector<std::string> stdList(const QStringList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.toStdString());
    return out;
}

QVariantMap panelMap(const PanelWords& w) {
    // These keys are the fields QML reads from a panel; the helper and agent panels share them.
    return {{"symbol", QString::fromStdString(w.symbol)}, {"color", QString::fromStdString(w.color)},
            {"title", QString::fromStdString(w.title)},   {"detail", QString::fromStdString(w.detail)},
            {"button", QString::fromStdString(w.button)}, {"buttonKind", QString::fromStdString(w.buttonKind)},
            {"action", QString::fromStdString(w.action)}};
}

State stateOf(int kind, const QString& message) {
    // Out-of-range kinds are clamped to the nearest end, not rejected: for example 7 becomes
    // `failed` and -1 becomes `notInstalled`.
    return {State::Kind(std::clamp(kind, int(State::notInstalled), int(State::failed))), message.toStdString()};
}
} // namespace

PermissionWords permissionWords(const std::string& raw) {
    if (raw == "helper")
        return {"Maintenance Helper", "shield.lefthalf.filled",
                "Runs the work that needs root: one-click maintenance, First Aid, Empty Trash, disk imaging, and "
                "reading other apps’ storage without macOS asking you for a password every time."};
    if (raw == "fullDisk")
        return {"Full Disk Access", "externaldrive.badge.person.crop",
                "Lets Velmora reach the protected corners: Safari and Messages data, Mail’s search index, and the "
                "size of Desktop, Documents and Downloads."};
    if (raw == "background")
        return {"Background Activity", "clock.arrow.circlepath",
                "Keeps network drives mounted and File Sync running on schedule while Velmora is closed."};
    if (raw == "accessibility")
        return {"Accessibility", "hand.tap",
                "Lets Velmora tell a hung app from a busy one, so Process List can flag what’s actually stuck."};
    // Any other key gives empty words, shown as blank name, symbol and benefit.
    return {};
}

std::string statusLine(const std::vector<std::string>& missing) {
    if (missing.empty()) return "Everything Velmora needs is granted.";
    // The count comes from the list given, over a fixed four: missing {"helper", "fullDisk"} gives
    // "2 of 4 still to grant — Maintenance Helper, Full Disk Access."
    return std::to_string(missing.size()) + " of 4 still to grant — " + joinNames(missing, ", ") + ".";
}

std::string sheetState(const std::vector<std::string>& missing, const std::vector<std::string>& lost) {
    // Lost grants take priority: with any lost, the sheet reads "regression" even when nothing is
    // missing.
    if (!lost.empty()) return "regression";
    return missing.empty() ? "ready" : "settingUp";
}

std::string regressionSentence(const std::vector<std::string>& lost) {
    if (lost.empty()) return {};
    const bool one = lost.size() == 1;
    // Everything except the last name is comma-joined, then the last follows "and". For
    // {"fullDisk", "helper"} the result is "Full Disk Access and Maintenance Helper were granted
    // before…". With one item the joined part is empty and no "and" is added.
    std::string names = joinNames({lost.begin(), lost.end() - 1}, ", ");
    if (!one) names += " and ";
    names += permissionWords(lost.back()).name;
    return names + " " + (one ? "was" : "were") + " granted before and " + (one ? "isn’t" : "aren’t") +
           " now — a macOS update, a restore or a privacy reset can do that silently. Switch " + (one ? "it" : "them") +
           " back on and Velmora is whole again.";
}

std::string marketingPart(const std::string& version) {
    size_t start = 0;
    // Returns the first non-empty piece between '+' signs: "1.2+45" gives "1.2" and "+45" gives
    // "45". If every piece is empty, as in "" or "+", the string is returned unchanged.
    while (start <= version.size()) {
        size_t plus = version.find('+', start);
        std::string piece = version.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (!piece.empty()) return piece;
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return version;
}

std::string helperSyncText(const HelperManager::SyncState& sync, bool isRefreshing) {
    using Sync = HelperManager::SyncState;
    // While a refresh is under way, that message replaces any sync state.
    if (isRefreshing) return "Updating the helper…";
    switch (sync.kind) {
    case Sync::inSync: return "In sync with Velmora 1.0.1.";
    case Sync::stale: {
        auto installed = marketingPart(sync.installed), expected = marketingPart(sync.expected);
        // When the builds differ only after the '+', the versions would read the same, so a
        // neutral sentence is used in place of the two numbers.
        if (installed == expected) return "The helper needs updating to match this version of Velmora.";
        return "Out of step: the helper is from Velmora " + installed + ", this is " + expected + ".";
    }
    case Sync::unreachable: return "The helper is registered but isn’t responding.";
    case Sync::notApplicable: return {};
    }
    return {};
}

PanelWords helperPanel(const State& state) {
    switch (state.kind) {
    case State::notInstalled:
        return {"shield",
                "textSecondary",
                "Helper not installed yet",
                "Install it to enable one-click maintenance.",
                "Install",
                "primary",
                "register"};
    case State::needsApproval:
        return {"exclamationmark.shield.fill",
                "warning",
                "Waiting for your approval",
                "Switch on “Velmora” under Login Items → Allow in the Background. The drive-mounting item below is "
                "separate.",
                "Open Settings",
                "primary",
                "openSettings"};
    case State::ready:
        return {"checkmark.shield.fill",
                "good",
                "Helper installed and ready",
                "One-click maintenance is enabled.",
                "Remove",
                "quiet",
                "remove"};
    case State::failed:
        // For a failure, the state's own message becomes the detail line, and the button offers
        // the install again.
        return {"xmark.shield.fill", "danger",  "Helper couldn’t be installed", state.message, "Install",
                "primary",           "register"};
    }
    return {};
}

PanelWords agentPanel(const State& state) {
    switch (state.kind) {
    case State::notInstalled:
        return {"externaldrive",
                "textSecondary",
                "Mounting agent not enabled yet",
                "Enable it so auto-connect drives mount at login.",
                "Enable",
                "primary",
                "register"};
    case State::needsApproval:
        return {"externaldrive.fill.badge.exclamationmark",
                "warning",
                "Waiting for your approval",
                "Approve “Velmora” under Login Items to finish.",
                "Open Settings",
                "primary",
                "openSettings"};
    case State::ready:
        // Once the agent is ready, its panel still offers Open Settings, styled quiet; the helper
        // panel offers Remove instead.
        return {"externaldrive.fill.badge.checkmark",
                "good",
                "Mounting agent ready",
                "Auto-connect drives mount at login, even when Velmora is closed.",
                "Open Settings",
                "quiet",
                "openSettings"};
    case State::failed:
        return {"externaldrive.fill.badge.xmark",
                "danger",
                "Mounting agent couldn’t be installed",
                state.message,
                "Enable",
                "primary",
                "register"};
    }
    return {};
}

std::string thirdPartyNotices() {
    QFile file(QStringLiteral(":/Velmora/SettingsScreens/ThirdPartyNotices.txt"));
    // A resource that can't be opened gives an empty text; surrounding whitespace is trimmed off.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).trimmed().toStdString();
}

} // namespace settingstext

QVariantMap SettingsText::permission(const QString& raw) const {
    auto w = settingstext::permissionWords(raw.toStdString());
    return {{"name", QString::fromStdString(w.name)},
            {"symbol", QString::fromStdString(w.symbol)},
            {"benefit", QString::fromStdString(w.benefit)}};
}

QString SettingsText::statusLine(const QStringList& missing) const {
    return QString::fromStdString(settingstext::statusLine(settingstext::stdList(missing)));
}

QString SettingsText::sheetState(const QStringList& missing, const QStringList& lost) const {
    return QString::fromStdString(
        settingstext::sheetState(settingstext::stdList(missing), settingstext::stdList(lost)));
}

QString SettingsText::regressionSentence(const QStringList& lost) const {
    return QString::fromStdString(settingstext::regressionSentence(settingstext::stdList(lost)));
}

QString SettingsText::helperSyncText(int syncKind, const QString& installed, const QString& expected,
                                     bool isRefreshing) const {
    using Sync = HelperManager::SyncState;
    // As with the panel states, an out-of-range sync kind is clamped to the nearest end of the
    // enum.
    Sync sync{Sync::Kind(std::clamp(syncKind, int(Sync::inSync), int(Sync::notApplicable))), installed.toStdString(),
              expected.toStdString()};
    return QString::fromStdString(settingstext::helperSyncText(sync, isRefreshing));
}

QVariantMap SettingsText::helperPanel(int stateKind, const QString& message) const {
    return settingstext::panelMap(settingstext::helperPanel(settingstext::stateOf(stateKind, message)));
}

QVariantMap SettingsText::agentPanel(int stateKind, const QString& message) const {
    return settingstext::panelMap(settingstext::agentPanel(settingstext::stateOf(stateKind, message)));
}

QString SettingsText::thirdPartyNotices() const { return QString::fromStdString(settingstext::thirdPartyNotices()); }

bool SettingsText::hasResource(const QString& url) const {
    // Only "qrc:/" URLs are accepted; dropping the first three characters leaves ":/…", the path
    // form QFile uses for resources.
    return url.startsWith(QLatin1String("qrc:/")) && QFile::exists(url.mid(3));
}

} // namespace velmora
