/*
 * Drives the uninstaller screen. The inventory and running monitor are read from the app state
 * object, which gives the filtered list and its statistics. A tap goes one of two ways. If the app
 * is running, a quit sheet opens, and requestQuit, quitTask and finishQuit lead on to
 * planUninstall. Otherwise planUninstall runs at once: it starts the ScanSession with
 * buildUninstallGroups and loads the startup items alongside. The startup items become the
 * session's pre-clean hook, so they are switched off before cleaning. Each coroutine keeps a copy
 * of alive_ and stops after resuming if the model has been destroyed.
 */
#include "Velmora/Uninstaller/UninstallerModel.h"

#include <unistd.h>

#include <algorithm>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QtConcurrent>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Inventory/TextRules.h"
#include "Velmora/Scan/RunningMonitor.h"
#include "Velmora/Scan/ScanText.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Shell/UserDefaults.h"
#include "Velmora/Trash/ProtectedLocations.h"
#include "Velmora/Uninstaller/UninstallPlan.h"
#include "platform/Places.h"
#include "shared/Identity.h"

namespace velmora {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Ties each source to the symbol and badge text used in list rows and in the statistic bar.
struct SourceStyle {
    AppSource source;
    const char* symbol;
    const char* label;
};
// In the order of the statistic bar.
constexpr SourceStyle kSources[] = {
    {AppSource::appStore, "bag.fill", "App Store"},
    {AppSource::developerID, "arrow.down.circle.fill", "Direct"},
    {AppSource::unsigned_, "questionmark.circle", "Unsigned"},
    {AppSource::system, "apple.logo", "Apple"},
};

// A source missing from kSources falls back to kSources[2], the Unsigned style.
const SourceStyle& styleOf(AppSource source) {
    for (auto& s : kSources)
        if (s.source == source) return s;
    return kSources[2];
}

// An app without a bundle identifier never counts as this application.
bool isOwnApp(const InstalledApp& app) { return app.bundleID && *app.bundleID == identity::appBundleIdentifier; }

bool nameContains(const std::string& name, const QString& fragment) {
    return q(name).contains(fragment, Qt::CaseInsensitive);
}

} // namespace

// Any other phase name, idle and scanning included, maps to step 0.
int uninstallStep(const QString& phase) {
    if (phase == "results") return 1;
    if (phase == "cleaning" || phase == "done") return 2;
    return 0;
}

UninstallerModel::UninstallerModel(QObject* parent) : QObject(parent), session_(new ScanSession("Uninstaller", this)) {
    connect(session_, &ScanSession::phaseChanged, this, &UninstallerModel::phaseChanged);
    // summary and planItemCount both read the session's groups, so a groups change is passed on as
    // summaryChanged.
    connect(session_, &ScanSession::groupsChanged, this, &UninstallerModel::summaryChanged);
}

// Coroutines that hold a copy of this shared flag see false after they resume, and return without
// touching the model.
UninstallerModel::~UninstallerModel() { *alive_ = false; }

void UninstallerModel::setAppState(QObject* appState) {
    if (appState_ == appState) return;
    // The old inventory is disconnected before appState_ changes, because inventory() reads
    // appState_ and would otherwise return the new one.
    if (auto* inv = inventory()) disconnect(inv, nullptr, this, nullptr);
    appState_ = appState;
    if (auto* inv = inventory()) {
        connect(inv, &AppInventory::appsChanged, this, &UninstallerModel::listChanged);
        connect(inv, &AppInventory::isLoadingChanged, this, &UninstallerModel::listChanged);
    }
    emit appStateChanged();
    emit listChanged();
    // The returned task is not awaited; it runs up to its first suspension and carries on by
    // itself.
    if (appState_) preselectDebugApp();
}

AppInventory* UninstallerModel::inventory() const { return appMember<AppInventory>(appState_, "inventory"); }
RunningMonitor* UninstallerModel::running() const { return appMember<RunningMonitor>(appState_, "running"); }

void UninstallerModel::setSearch(const QString& search) {
    if (search_ == search) return;
    search_ = search;
    emit listChanged();
}

void UninstallerModel::setShowSystem(bool show) {
    if (showSystem_ == show) return;
    showSystem_ = show;
    emit listChanged();
}

// This application is always left out. Protected apps show only when showSystem_ is set, and the
// search matches names case-insensitively.
std::vector<InstalledApp> UninstallerModel::visibleAppList() const {
    std::vector<InstalledApp> out;
    if (auto* inv = inventory())
        for (auto& app : inv->apps()) {
            if (isOwnApp(app)) continue;
            if (app.isProtected && !showSystem_) continue;
            if (!search_.isEmpty() && !nameContains(app.name, search_)) continue;
            out.push_back(app);
        }
    return out;
}

// Protected apps are counted whether they are shown or not, so hiddenProtectedCount does not
// change when the switch is flipped.
std::vector<InstalledApp> UninstallerModel::hiddenProtectedApps() const {
    std::vector<InstalledApp> out;
    if (auto* inv = inventory())
        for (auto& app : inv->apps())
            if (app.isProtected && !isOwnApp(app)) out.push_back(app);
    return out;
}

std::vector<InstalledApp> UninstallerModel::removableApps() const {
    std::vector<InstalledApp> out;
    if (auto* inv = inventory())
        for (auto& app : inv->apps())
            // The inventory guards this application like a protected one; here it counts as removable.
            if (isOwnApp(app) ? !isSystemProtectedResolvingLinks(app.id) : !app.isProtected) out.push_back(app);
    return out;
}

QVariantList UninstallerModel::visibleApps() const {
    QVariantList rows;
    for (auto& app : visibleAppList()) {
        const SourceStyle& style = styleOf(app.source);
        QString help = app.isProtected
                           ? q(app.name) + " is protected by System Integrity Protection — nothing can remove it "
                                           "while SIP is on."
                           : "Uninstall " + q(app.name);
        rows.append(QVariantMap{{"path", q(app.id)},
                                {"name", q(app.name)},
                                {"bundleID", q(app.bundleID.value_or(""))},
                                {"source", q(std::string(rawValue(app.source)))},
                                {"badge", QString::fromUtf8(style.label)},
                                {"badgeSymbol", QString::fromUtf8(style.symbol)},
                                {"isProtected", app.isProtected},
                                {"help", help}});
    }
    return rows;
}

QString UninstallerModel::installedText() const {
    size_t n = removableApps().size();
    auto* inv = inventory();
    // While the first load is still running and nothing counts yet, an ellipsis stands in for "0".
    if (n == 0 && inv && inv->isLoading()) return QStringLiteral("\u2026");
    return QString::number(n);
}

QVariantList UninstallerModel::sourceSegments() const {
    auto apps = removableApps();
    QVariantList out;
    for (auto& style : kSources) {
        // One count for each of the four styles; an app whose source is none of these adds to no
        // segment.
        int count = int(std::count_if(apps.begin(), apps.end(), [&](auto& a) { return a.source == style.source; }));
        out.append(QVariantMap{{"label", QString::fromUtf8(style.label)},
                               {"count", count},
                               {"source", q(std::string(rawValue(style.source)))}});
    }
    return out;
}

QString UninstallerModel::lockedHelp() const {
    if (showSystem_) return QStringLiteral("Hide the apps System Integrity Protection won’t let anything remove");
    return QString::number(hiddenProtectedCount()) + " SIP-protected apps hidden";
}

int UninstallerModel::currentStep() const { return uninstallStep(session_->phaseName()); }

QString UninstallerModel::selectedName() const { return selectedApp_ ? q(selectedApp_->name) : QString(); }
QString UninstallerModel::selectedPath() const { return selectedApp_ ? q(selectedApp_->id) : QString(); }
QString UninstallerModel::doneTitle() const { return (selectedApp_ ? q(selectedApp_->name) : "App") + " uninstalled"; }

QStringList UninstallerModel::startupItemNames() const {
    QStringList out;
    for (auto& i : startupItems_) out << q(i.name);
    return out;
}

void UninstallerModel::setShowDetails(bool show) {
    if (showDetails_ == show) return;
    showDetails_ = show;
    emit showDetailsChanged();
}

// This counts the items across all session groups, the bundle included. For example, a bundle plus
// 4 leftovers gives 5, which the summary words as the app plus 4.
int UninstallerModel::planItemCount() const { return int(scanGroupsItems(session_->groups()).size()); }

QString UninstallerModel::summary() const { return q(uninstallSummary(planItemCount(), int(startupItems_.size()))); }

QString UninstallerModel::quitAppName() const { return quitNeeded_ ? q(quitNeeded_->name) : QString(); }
QString UninstallerModel::quitAppPath() const { return quitNeeded_ ? q(quitNeeded_->id) : QString(); }

void UninstallerModel::setQuitTimeout(double seconds) {
    if (quitTimeout_ == seconds) return;
    quitTimeout_ = seconds;
    emit quitTimeoutChanged();
}

std::optional<InstalledApp> UninstallerModel::appAt(const QString& path) const {
    if (auto* inv = inventory())
        for (auto& app : inv->apps())
            if (q(app.id) == path) return app;
    return std::nullopt;
}

// Refreshes the monitor first, so the answer reflects the moment of the tap. Without a bundle ID,
// monitor or inventory, the app counts as not running and the plan starts at once.
bool UninstallerModel::isRunning(const InstalledApp& app) const {
    auto* monitor = running();
    auto* inv = inventory();
    if (!app.bundleID || !monitor || !inv) return false;
    monitor->refresh();
    // The monitor keeps identifiers in lower case; the check itself is exact.
    if (!monitor->running().count(text::lowercased(*app.bundleID))) return false;
    for (auto& other : inv->apps())
        if (other.bundleID && *other.bundleID == *app.bundleID) return true;
    return false;
}

void UninstallerModel::setSelectedApp(std::optional<InstalledApp> app) {
    if (selectedApp_ == app) return;
    selectedApp_ = std::move(app);
    emit selectionChanged();
}

void UninstallerModel::setStartupItems(std::vector<StartupItem> items) {
    startupItems_ = std::move(items);
    emit startupItemsChanged();
    emit summaryChanged();
}

void UninstallerModel::selectApp(const QString& path) {
    auto app = appAt(path);
    // An unknown path or a protected app is ignored.
    if (!app || app->isProtected) return;
    if (isRunning(*app)) {
        // For a running app, the quit sheet opens with fresh flags. Planning waits for finishQuit.
        quitNeeded_ = app;
        quitting_ = quitFailed_ = false;
        quitStarted_ = {};
        emit quitChanged();
        return;
    }
    planUninstall(*app);
}

void UninstallerModel::planUninstall(const InstalledApp& app) {
    // selectedApp_ must be set before loadAppStartupItems, because that coroutine compares its id
    // after its await.
    setSelectedApp(app);
    setShowDetails(false);
    loadAppStartupItems(app);
    std::string library = places::userLibraryDirectory();
    // Path, library, bundle ID and name are captured by value, so the scan closure holds no
    // reference to the model.
    session_->start("Finding everything " + app.name + " left behind…", ScanSession::AutoSelect::all,
                    [path = app.id, library, id = app.bundleID, name = app.name] {
                        return buildUninstallGroups(path, library, id, name);
                    });
}

// The app is taken by value, so the coroutine keeps its own copy across the suspension.
QCoro::Task<void> UninstallerModel::loadAppStartupItems(InstalledApp app) {
    setStartupItems({});
    // The items and the hook are cleared first, so startup items of an app picked earlier cannot
    // run for this plan.
    session_->setPreClean(std::nullopt);
    auto alive = alive_;
    const uint32_t uid = getuid();
    QFuture<std::vector<StartupItem>> work =
        QtConcurrent::run(appStartupItems, app.id, app.bundleID, places::userLibraryDirectory(), uid);
    std::vector<StartupItem> items = co_await work;
    // The result is dropped if the model is gone or the selection changed meanwhile, for example
    // after a cancel or another pick.
    if (!*alive || !selectedApp_ || selectedApp_->id != app.id) co_return;
    setStartupItems(items);
    if (items.empty()) co_return;
    QPointer<QObject> state = appState_;
    // The hook captures a guarded pointer to the app state, so the audit log and helper are looked
    // up when cleaning starts, not now.
    session_->setPreClean([items, uid, state]() -> QCoro::Task<void> {
        co_await switchOffAppStartupItems(items, uid, appMember<AuditLog>(state, "audit"),
                                          appMember<HelperManager>(state, "helper"));
    });
}

void UninstallerModel::requestQuit(bool force) {
    // Ignored with no sheet open, or while a quit is already running.
    if (!quitNeeded_ || quitting_) return;
    // Without a bundle ID no quit can be asked for, so the sheet closes and the plan starts.
    if (!quitNeeded_->bundleID) {
        finishQuit(true);
        return;
    }
    quitTask(force);
}

QCoro::Task<void> UninstallerModel::quitTask(bool force) {
    quitting_ = true;
    quitFailed_ = false;
    quitStarted_ = QDateTime::currentDateTime();
    emit quitChanged();
    auto alive = alive_;
    QPointer<RunningMonitor> monitor = running();
    // With no monitor, outcome stays true and the flow goes straight on to planning.
    std::optional<bool> outcome = true;
    if (monitor) outcome = co_await monitor->quit(*quitNeeded_->bundleID, force, quitTimeout_);
    if (!*alive) co_return;
    quitting_ = false;
    quitStarted_ = {};
    // An empty outcome leaves the sheet open, with quitFailed_ set and quitNeeded_ still held for
    // another try.
    if (!outcome) {
        quitFailed_ = true;
        emit quitChanged();
        co_return;
    }
    emit quitChanged();
    finishQuit(true);
}

void UninstallerModel::cancelQuit() {
    // A quit in flight cannot be cancelled.
    if (quitting_) return;
    finishQuit(false);
}

void UninstallerModel::finishQuit(bool proceed) {
    auto app = std::move(quitNeeded_);
    // A moved-from optional still holds a value, so reset is needed for quitSheetOpen to read
    // false.
    quitNeeded_.reset();
    quitting_ = quitFailed_ = false;
    emit quitChanged();
    // Planning follows only when proceed is true; cancelQuit passes false.
    if (proceed && app) planUninstall(*app);
}

void UninstallerModel::cancelScan() {
    // cancelScan cancels a running session, while cancelReview resets one that has finished. Both
    // clear the selection.
    session_->cancel();
    setSelectedApp(std::nullopt);
}

void UninstallerModel::cancelReview() {
    session_->reset();
    setSelectedApp(std::nullopt);
    setShowDetails(false);
    setStartupItems({});
}

void UninstallerModel::runUninstall() { uninstallTask(); }

QCoro::Task<void> UninstallerModel::uninstallTask() {
    auto* audit = appMember<AuditLog>(appState_, "audit");
    // Without an audit log nothing is cleaned.
    if (!audit) co_return;
    auto alive = alive_;
    co_await session_->clean(*audit, appMember<HelperManager>(appState_, "helper"));
    if (!*alive) co_return;
    // Removed apps leave the inventory here; continueAfterDone does a full refresh later.
    if (auto* inv = inventory()) inv->forgetRemovedApps();
}

void UninstallerModel::continueAfterDone() {
    session_->reset();
    setSelectedApp(std::nullopt);
    setStartupItems({});
    if (auto* inv = inventory()) inv->refresh();
}

QCoro::Task<void> UninstallerModel::preselectDebugApp() {
    auto wanted = UserDefaults::standard().string("debugUninstallApp");
    // Works only when the default is set and the session is idle, so an active plan is never
    // replaced.
    if (!wanted || session_->phaseName() != "idle") co_return;
    auto alive = alive_;
    // Polls up to 40 times, 100 ms apart, about 4 seconds, for the inventory to fill. After that
    // it goes on regardless.
    for (int pass = 0; pass < 40; ++pass) {
        auto* inv = inventory();
        if (inv && !inv->apps().empty()) break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        if (!*alive) co_return;
    }
    auto* inv = inventory();
    if (!inv) co_return;
    for (auto& app : inv->apps())
        if (!app.isProtected && nameContains(app.name, q(*wanted))) {
            // The running check in selectApp is skipped; the first unprotected match is planned
            // directly.
            planUninstall(app);
            co_return;
        }
}

} // namespace velmora
