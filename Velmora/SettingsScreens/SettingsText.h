#pragma once
#include <string>
#include <vector>

#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Services/HelperManager.h"

class QQmlEngine;
class QJSEngine;

namespace velmora {

// The words of the settings window and the permissions sheet, worked out from the states they
// describe. Permissions are named by their raw values ("helper", "fullDisk", "background",
// "accessibility").
namespace settingstext {

// The card of one permission on the sheet.
struct PermissionWords {
    std::string name, symbol, benefit;
};
PermissionWords permissionWords(const std::string& raw);

// The summary card's line: "2 of 4 still to grant — Maintenance Helper, Full Disk Access." or
// "Everything Velmora needs is granted.".
std::string statusLine(const std::vector<std::string>& missing);
// "ready", "settingUp" or "regression".
std::string sheetState(const std::vector<std::string>& missing, const std::vector<std::string>& lost);
// "Full Disk Access was granted before and isn’t now — …".
std::string regressionSentence(const std::vector<std::string>& lost);
// The helper's version row.
std::string helperSyncText(const HelperManager::SyncState& sync, bool isRefreshing);
// "1.0.1+2" → "1.0.1": the first non-empty piece between "+" signs.
std::string marketingPart(const std::string& version);

// One service panel: symbol, colour (a Theme role), title, detail, button title and kind, and the
// button's action ("register", "openSettings", "remove").
struct PanelWords {
    std::string symbol, color, title, detail, button, buttonKind, action;
};
PanelWords helperPanel(const HelperManager::State& state);
PanelWords agentPanel(const HelperManager::State& state);

// The third-party notices this build ships, from the one file that lists them.
std::string thirdPartyNotices();

} // namespace settingstext

// The same words for QML.
class SettingsText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    static SettingsText* create(QQmlEngine*, QJSEngine*) { return new SettingsText; }

    // {name, symbol, benefit}
    Q_INVOKABLE QVariantMap permission(const QString& raw) const;
    Q_INVOKABLE QString statusLine(const QStringList& missing) const;
    Q_INVOKABLE QString sheetState(const QStringList& missing, const QStringList& lost) const;
    Q_INVOKABLE QString regressionSentence(const QStringList& lost) const;
    // The helper's version row, from HelperManager's SyncState kind and versions.
    Q_INVOKABLE QString helperSyncText(int syncKind, const QString& installed, const QString& expected,
                                       bool isRefreshing) const;
    // {symbol, color, title, detail, button, buttonKind, action}
    Q_INVOKABLE QVariantMap helperPanel(int stateKind, const QString& message) const;
    Q_INVOKABLE QVariantMap agentPanel(int stateKind, const QString& message) const;
    Q_INVOKABLE QString thirdPartyNotices() const;
    // Whether a "qrc:/…" file is built in.
    Q_INVOKABLE bool hasResource(const QString& url) const;
};

} // namespace velmora
