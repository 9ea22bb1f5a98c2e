/*
 * Backs the login items screen. reload runs the startup item scan on a worker thread through
 * QtConcurrent, stores the items it returns and passes their count to the counts object.
 * sections() groups the stored items into titled lists of QVariantMap rows for QML, and marks any
 * row whose id is in busy_. Switching an item and removing one both go through perform, which
 * marks the item busy, awaits the operation, keeps its outcome as the notice and then rescans.
 * Removal takes two steps: requestRemoval only remembers the item, and confirmRemoval acts on it.
 */
#include "Velmora/SystemScreens/LoginItemsModel.h"
#include "Velmora/SystemScreens/SettingsPane.h"

#include <QDateTime>

#include <unistd.h>

#include <QUrl>
#include <QtConcurrent>
#include <QCoro/QCoroFuture>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Shell/FileManager.h"
#include "Velmora/System/StartupItemScanner.h"
#include "platform/Places.h"

namespace velmora {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Any item whose health isn't ok gets the warning triangle whatever its kind; otherwise the kind
// picks the symbol. The empty string after the switch is reached only for a kind value outside the
// four listed.
QString iconOf(const StartupItem& item) {
    if (item.health != StartupHealth::ok) return QStringLiteral("exclamationmark.triangle");
    switch (item.kind) {
    case StartupKind::app: return QStringLiteral("app.badge.checkmark");
    case StartupKind::loginItem: return QStringLiteral("sparkles");
    case StartupKind::agent: return QStringLiteral("gearshape");
    case StartupKind::daemon: return QStringLiteral("shield.lefthalf.filled");
    }
    return {};
}

// Where the row's picture comes from: an autostart entry's own desktop file, else the program
// (a bundle's program gives the bundle's icon). None for an item in trouble: its symbol warns.
QString iconPathOf(const StartupItem& item) {
    if (item.health != StartupHealth::ok) return {};
    // Only a reveal target ending in .desktop counts as the entry's own file. Any other reveal URL
    // is ignored, and detail is used when it is an absolute path.
    if (item.revealURL && item.revealURL->ends_with(".desktop")) return q(*item.revealURL);
    return item.detail.starts_with("/") ? q(item.detail) : QString();
}

QString removalHint(const StartupItem& item) {
    // file is the last component of removal.path, taken from an empty string when the item has no
    // path.
    const std::string file = places::lastComponent(item.removal.path.value_or(""));
    switch (item.removal.kind) {
    case StartupRemoval::Kind::trashPlist:
    case StartupRemoval::Kind::trashPlistAsRoot:
        return q("Off stops launchd loading this now and at every login. Remove puts " + file + " in the Trash.");
    case StartupRemoval::Kind::loginAppEntry:
        return q("Off takes " + item.name +
                 " out of the login list. The app stays installed — open it from Applications whenever you like.");
    case StartupRemoval::Kind::ownedByApp:
        // For an app-owned item, a known path puts the owning file's name in the text; without a
        // path the generic wording is used.
        if (item.removal.path)
            return q("This is part of " + file +
                     ". Off stops it loading; to get rid of it entirely, uninstall the app on the Uninstaller page.");
        return QStringLiteral("An app registered this and keeps the file inside its own bundle. Off stops it loading; "
                              "removing it means uninstalling whatever installed it.");
    }
    return {};
}

// Flattens one item into the row keys listed in the header. busySince is present only while an
// action on the item is in flight: "busy" reports whether it is present, and "busySince" falls
// back to 0.
QVariantMap rowOf(const StartupItem& item, std::optional<qint64> busySince) {
    QVariantList chips;
    auto chip = [&](const char* text, const char* tint) {
        chips << QVariantMap{{"text", QString::fromUtf8(text)}, {"tint", QString::fromUtf8(tint)}};
    };
    // Chips are appended in this order, so an item that is both off and system-wide shows "Off"
    // before "System-wide".
    if (item.health == StartupHealth::programMissing) chip("Broken — program missing", "warning");
    if (item.health == StartupHealth::appInTrash) chip("Leftover — app is in the Trash", "warning");
    if (!item.enabled) chip("Off", "tertiary");
    if (item.systemSettingsDisagrees) chip("System Settings still shows this on", "tertiary");
    if (item.control.kind == StartupControl::Kind::systemLaunchd) chip("System-wide", "tertiary");
    QString subline =
        item.developer && !item.developer->empty() ? q(*item.developer + " — " + item.detail) : q(item.detail);
    // Only the two trash-plist removal kinds set removable; login-list entries and app-owned items
    // get removable false.
    bool plist = item.removal.kind == StartupRemoval::Kind::trashPlist ||
                 item.removal.kind == StartupRemoval::Kind::trashPlistAsRoot;
    // The icon tint is warning for any unhealthy item even when it is enabled, otherwise accent
    // when on and tertiary when off.
    return QVariantMap{
        {"id", q(item.id)},
        {"name", q(item.name)},
        {"subline", subline},
        {"icon", iconOf(item)},
        {"iconPath", iconPathOf(item)},
        {"iconTint", item.health != StartupHealth::ok ? "warning"
                     : item.enabled                   ? "accent"
                                                      : "tertiary"},
        {"chips", chips},
        {"enabled", item.enabled},
        {"busy", busySince.has_value()},
        {"busySince", busySince.value_or(0)},
        {"removable", plist},
        {"revealLabel", !item.revealURL                                         ? QString()
                        : item.removal.kind == StartupRemoval::Kind::ownedByApp ? QStringLiteral("Reveal App")
                                                                                : QStringLiteral("Reveal")},
        {"hint", removalHint(item)},
        {"switchHint", item.enabled ? q("Stop " + item.name + " starting at login")
                                    : q("Let " + item.name + " start at login again")},
    };
}

} // namespace

LoginItemsModel::LoginItemsModel(QObject* parent) : QObject(parent) {}
// Sets the shared flag false. The scan and perform each hold their own copy of the pointer, so
// when they resume after this object is gone they return without touching it.
LoginItemsModel::~LoginItemsModel() { *alive_ = false; }

void LoginItemsModel::setAppState(QObject* state) {
    if (appState_ == state) return;
    appState_ = state;
    // A null state, or a property that isn't an object of the expected type, hands null to attach.
    auto get = [&](const char* name) { return state ? state->property(name).value<QObject*>() : nullptr; };
    attach(qobject_cast<AuditLog*>(get("audit")), qobject_cast<HelperManager*>(get("helper")), get("counts"));
    emit appStateChanged();
}

void LoginItemsModel::attach(AuditLog* audit, HelperManager* helper, QObject* counts) {
    audit_ = audit;
    helper_ = helper;
    counts_ = counts;
}

void LoginItemsModel::setActive(bool on) {
    if (active_ == on) return;
    // Only a change from false to true triggers a rescan; setting true again while already true
    // does nothing.
    active_ = on;
    emit activeChanged();
    if (on) reload();
}

QCoro::Task<void> LoginItemsModel::reload() {
    auto alive = alive_;
    // scanning_ is raised and announced before the worker starts, so the view can show progress
    // during the scan.
    scanning_ = true;
    emit changed();
    std::string library = places::userLibraryDirectory();
    uint32_t uid = getuid();
    QFuture<StartupItemScanner::Result> work = QtConcurrent::run(StartupItemScanner::scan, library, uid, true);
    StartupItemScanner::Result result = co_await work;
    // If the model was destroyed while the scan ran, nothing is stored.
    if (!*alive) co_return;
    items_ = std::move(result.items);
    listComplete_ = result.complete;
    loaded_ = true;
    scanning_ = false;
    emit changed();
    emit sectionsChanged();
    // The count is set by method name through the meta-object system under the key loginItems. A
    // null counts object is skipped.
    if (counts_)
        QMetaObject::invokeMethod(counts_, "setCount", Q_ARG(QString, QStringLiteral("loginItems")),
                                  Q_ARG(int, int(items_.size())));
}

// The three filters cover every item and never overlap: healthy apps, healthy non-apps, and
// anything unhealthy. Each item therefore appears in exactly one section.
QVariantList LoginItemsModel::sections() const {
    struct Section {
        const char* title;
        const char* caption;
        std::function<bool(const StartupItem&)> take;
    };
    const Section all[] = {
        {"Opens at login",
         "Full apps that launch themselves when you log in. Off removes the entry from that list; the app itself stays "
         "where it is.",
         [](const StartupItem& i) { return i.kind == StartupKind::app && i.health == StartupHealth::ok; }},
        {"Runs in the background",
         "Agents, daemons and the small helper apps bundled inside other apps. Off stops launchd loading them.",
         [](const StartupItem& i) { return i.kind != StartupKind::app && i.health == StartupHealth::ok; }},
        {"Left over from removed apps",
         "These don’t run — Velmora switched them off because the program they point at is gone. macOS keeps its own "
         "record of them in a database only macOS can write, and that record outlives the app: deleting it, Trash and "
         "all, does not remove the entry. So System Settings may still show a switch here. Nothing Velmora can do "
         "clears that, and the switch it shows won’t start anything.",
         [](const StartupItem& i) { return i.health != StartupHealth::ok; }},
    };
    QVariantList out;
    for (const Section& s : all) {
        QVariantList rows;
        for (const StartupItem& item : items_)
            if (s.take(item)) {
                auto busy = busy_.find(q(item.id));
                rows << rowOf(item, busy == busy_.end() ? std::nullopt : std::optional<qint64>(*busy));
            }
        // Empty sections are dropped. A section's title carries its row count, so three healthy
        // apps give "Opens at login · 3".
        if (rows.isEmpty()) continue;
        out << QVariantMap{{"title", QString::fromUtf8(s.title) + QStringLiteral(" · ") + QString::number(rows.size())},
                           {"caption", QString::fromUtf8(s.caption)},
                           {"rows", rows}};
    }
    return out;
}

// Linear search by id. The pointer refers into items_ and stays valid only until a reload replaces
// that vector.
const StartupItem* LoginItemsModel::find(const QString& id) const {
    for (const auto& item : items_)
        if (q(item.id) == id) return &item;
    return nullptr;
}

// The item is taken by value, so the operation works on a copy that survives a reload replacing
// items_.
QCoro::Task<void> LoginItemsModel::perform(StartupItem item,
                                           std::function<QCoro::Task<StartupOutcome>(StartupItem)> operation) {
    QString id = q(item.id);
    // A second request for an id that is already busy is dropped, so one item never has two
    // actions at once.
    if (busy_.contains(id)) co_return;
    auto alive = alive_;
    // This start time, in milliseconds, becomes the row's busySince.
    busy_.insert(id, QDateTime::currentMSecsSinceEpoch());
    emit sectionsChanged();
    StartupOutcome outcome = co_await operation(item);
    // If the model is gone, busy_ and the notice are left untouched.
    if (!*alive) co_return;
    busy_.remove(id);
    notice_ = outcome;
    emit changed();
    emit sectionsChanged();
    // A fresh scan follows, so the list shows the state after the switch rather than the state
    // before it.
    co_await reload();
}

QCoro::Task<void> LoginItemsModel::toggle(QString id, bool enabled) {
    const StartupItem* item = find(id);
    if (!item) co_return;
    // The helper is captured as a QPointer. If the helper is destroyed first, the operation
    // receives null from helper.data().
    QPointer<HelperManager> helper = helper_;
    uint32_t uid = getuid();
    // Made outside the co_await: g++ 12 destroys a lambda made in a co_await twice, which here
    // released the helper's guard once too often.
    auto task = perform(*item, [helper, uid, enabled](StartupItem i) {
        return setStartupItemEnabled(std::move(i), enabled, uid, helper.data());
    });
    co_await std::move(task);
}

// Stores a copy so the pending removal survives a rescan. A later request replaces an earlier one.
void LoginItemsModel::requestRemoval(const QString& id) {
    const StartupItem* item = find(id);
    if (!item) return;
    pendingRemoval_ = *item;
    emit changed();
}

QString LoginItemsModel::pendingRemovalName() const { return pendingRemoval_ ? q(pendingRemoval_->name) : QString(); }

QString LoginItemsModel::pendingRemovalDetail() const {
    if (!pendingRemoval_) return {};
    // Joins the home-abbreviated removal path and the raw name of the item's kind with " · ".
    return q(places::abbreviateHome(pendingRemoval_->removal.path.value_or(""))) + QStringLiteral(" · ") +
           q(std::string(rawValue(pendingRemoval_->kind)));
}

void LoginItemsModel::cancelRemoval() {
    pendingRemoval_.reset();
    emit changed();
}

QCoro::Task<void> LoginItemsModel::confirmRemoval() {
    // Without an audit log nothing happens, and the pending removal stays set.
    if (!pendingRemoval_ || !audit_) co_return;
    StartupItem item = *pendingRemoval_;
    // The pending item is cleared before the work starts, so the confirmation closes at once.
    pendingRemoval_.reset();
    emit changed();
    QPointer<HelperManager> helper = helper_;
    QPointer<AuditLog> audit = audit_;
    uint32_t uid = getuid();
    auto task = perform(item, [helper, audit, uid](StartupItem i) {
        return removeStartupItem(std::move(i), uid, *audit, helper.data());
    });
    co_await std::move(task);
}

void LoginItemsModel::dismissNotice() {
    notice_.reset();
    emit changed();
}

void LoginItemsModel::reveal(const QString& id) {
    const StartupItem* item = find(id);
    // Unknown ids and items without a reveal URL are ignored.
    if (!item || !item->revealURL) return;
    revealInFileManager(q(*item->revealURL));
}

void LoginItemsModel::openSettings() { openSettingsPane(appState_); }

} // namespace velmora
