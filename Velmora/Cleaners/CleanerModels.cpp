/*
 * Qt models behind the browser privacy, web extensions and chat sweep screens, all built on
 * RunningAppsModel. The base model takes the running-application monitor from the app state,
 * registers its screen's program folders with it, relays its changes, and quits a list of
 * applications one after another as a coroutine. BrowserPrivacyModel keeps the cleanable browsers
 * and each browser's ticked categories, hands a collection to a ScanSession, and won't start a
 * clean while a ticked browser runs. WebExtensionsModel scans extensions off the main thread and
 * removes one at a time. ChatSweepModel starts the chat cache scan and reports which chat
 * applications run.
 */
#include "Velmora/Cleaners/CleanerModels.h"

#include <algorithm>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrent>

#include "Velmora/Cleaners/ChatApps.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Inventory/TextRules.h"
#include "Velmora/Scan/ScanText.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Trash/Trasher.h"
#include "platform/Format.h"
#include "platform/Places.h"

namespace velmora {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
} // namespace

// ---- RunningAppsModel

RunningAppsModel::RunningAppsModel(BundleTable programs, QObject* parent)
    : QObject(parent), programs_(std::move(programs)) {}

// The monitor is read from the app state's "running" member. When it is unchanged, nothing is
// re-registered or signalled. Otherwise the old monitor's connections to this model are cut before
// the new one is connected, so signals never arrive from two monitors. Both signals fire even for
// a null monitor, so bindings reread the empty values.
void RunningAppsModel::setAppStateObject(QObject* appState) {
    appState_ = appState;
    auto* running = appMember<RunningMonitor>(appState, "running");
    if (running_ == running) return;
    if (running_) disconnect(running_, nullptr, this, nullptr);
    running_ = running;
    if (running_) {
        // Gives the monitor this screen's program folders, so it can match those processes.
        running_->addPrograms(programs_);
        connect(running_, &RunningMonitor::runningBundleIDsChanged, this, &RunningAppsModel::runningIdsChanged);
    }
    emit runningChanged();
    emit runningIdsChanged();
}

QStringList RunningAppsModel::runningIds() const { return running_ ? running_->runningList() : QStringList{}; }

bool RunningAppsModel::isRunning(const std::string& id) const {
    // The identifier is lower-cased first, because the monitor's set holds lower-cased
    // identifiers.
    return running_ && running_->running().count(text::lowercased(id)) > 0;
}

// `ids` is held by value for the coroutine's whole run. Each application is quit in turn, and each
// quit is awaited for up to kQuitTimeoutSeconds. The QPointers stop the loop if the monitor goes
// away, and skip the final state change if the model is destroyed during an await.
QCoro::Task<void> RunningAppsModel::quitAll(QStringList ids) {
    QPointer<RunningAppsModel> self(this);
    QPointer<RunningMonitor> monitor = running_;
    quitting_ = true;
    emit quittingChanged();
    for (auto& id : ids) {
        if (!monitor) break;
        co_await monitor->quit(id.toStdString(), false, kQuitTimeoutSeconds);
    }
    if (!self) co_return;
    quitting_ = false;
    emit quittingChanged();
}

// ---- BrowserPrivacyModel

namespace {
// Where the Linux browsers' programs lie, under each row's identifier.
BundleTable browserPrograms() {
    // Each program folder becomes one entry mapped to the row's id; rows without programDirs add
    // nothing.
    BundleTable table;
    for (auto& row : BrowserSpec::all())
        for (auto& dir : row.programDirs) table.emplace_back(dir, row.id);
    return table;
}
} // namespace

// A change in running identifiers can change which ticked browsers run, so that signal is
// forwarded; refresh fills the list at construction.
BrowserPrivacyModel::BrowserPrivacyModel(QObject* parent) : RunningAppsModel(browserPrograms(), parent) {
    connect(this, &BrowserPrivacyModel::runningIdsChanged, this, &BrowserPrivacyModel::runningSelectedChanged);
    refresh();
}

void BrowserPrivacyModel::setSession(ScanSession* session) {
    if (session_ == session) return;
    if (session_) disconnect(session_, nullptr, this, nullptr);
    session_ = session;
    if (session_) {
        // Selection and group changes alter runningSelectedIds, hence both forwards.
        connect(session_, &ScanSession::selectionSummaryChanged, this, &BrowserPrivacyModel::runningSelectedChanged);
        connect(session_, &ScanSession::groupsChanged, this, &BrowserPrivacyModel::runningSelectedChanged);
    }
    emit sessionChanged();
    emit runningSelectedChanged();
}

void BrowserPrivacyModel::setFullDiskGranted(bool granted) {
    if (fullDiskGranted_ == granted) return;
    fullDiskGranted_ = granted;
    // Full disk access changes which browsers cleanableBrowsers returns, so the list is rebuilt.
    refresh();
}

void BrowserPrivacyModel::refresh() {
    auto next = cleanableBrowsers(places::userLibraryDirectory(), fullDiskGranted_);
    auto ids = [](auto& rows) {
        std::vector<std::string> out;
        for (auto& r : rows) out.push_back(r.id);
        return out;
    };
    // Only identifiers are compared: if the same browsers come back in the same order, the old
    // list stays and browsersChanged is not emitted.
    if (ids(next) == ids(cleanable_)) return;
    cleanable_ = std::move(next);
    emit browsersChanged();
}

std::vector<BrowserSpec> BrowserPrivacyModel::cleanable() const { return cleanable_; }

QVariantList BrowserPrivacyModel::browsers() const {
    // Indexed by the engine enum's integer value, so this order must follow that enum.
    static const char* engines[] = {"chromium", "firefox", "safari"};
    QVariantList out;
    for (auto& spec : cleanable_) {
        QVariantList categories;
        for (auto c : offeredCategories(spec.engine)) {
            auto& info = categoryInfo(c);
            categories.push_back(
                QVariantMap{{"raw", info.raw}, {"title", info.title}, {"sensitive", info.isSensitive}});
        }
        out.push_back(QVariantMap{{"id", q(spec.id)},
                                  {"name", q(spec.name)},
                                  {"engine", engines[int(spec.engine)]},
                                  {"categories", categories}});
    }
    return out;
}

void BrowserPrivacyModel::bumpSelections() {
    // The revision gives QML a changing value to rebind isTicked calls, which have no notify
    // signal of their own.
    ++selectionRevision_;
    emit selectionsChanged();
}

void BrowserPrivacyModel::setShowSensitive(bool on) {
    if (showSensitive_ == on) return;
    showSensitive_ = on;
    // Hiding sensitive categories clears any ticked autofill and passwords entries for every
    // browser. Showing them ticks nothing.
    if (!on) {
        for (auto& [id, set] : selections_) {
            set.erase(BrowserCategory::autofill);
            set.erase(BrowserCategory::passwords);
        }
        bumpSelections();
    }
    emit showSensitiveChanged();
}

bool BrowserPrivacyModel::canPreview() const {
    return std::any_of(selections_.begin(), selections_.end(), [](auto& e) { return !e.second.empty(); });
}

bool BrowserPrivacyModel::isTicked(const QString& id, const QString& category) const {
    auto c = browserCategoryFromRaw(category.toStdString());
    auto it = selections_.find(id.toStdString());
    // An unknown category string, or a browser never ticked, reads as false.
    return c && it != selections_.end() && it->second.count(*c);
}

void BrowserPrivacyModel::toggleCategory(const QString& id, const QString& category) {
    auto c = browserCategoryFromRaw(category.toStdString());
    if (!c) return;
    auto& set = selections_[id.toStdString()];
    // erase returns 0 when the category is absent, and it is then inserted, so one call toggles.
    // operator[] leaves an empty set for a new browser, which canPreview counts as nothing ticked.
    if (!set.erase(*c)) set.insert(*c);
    bumpSelections();
}

void BrowserPrivacyModel::startCollection() {
    if (!session_) return;
    // The fresh list and the selections are copied into the worker lambda, so later ticks can't
    // change a running collection. collected_ records which browsers this run covered.
    refresh();
    std::string library = places::userLibraryDirectory();
    auto browsers = cleanable_;
    collected_ = browsers;
    auto selections = selections_;
    // Every found item comes ticked, before the results show (a cancelled collection ticks nothing).
    session_->start("Collecting browser data\u2026", ScanSession::AutoSelect::all,
                    [library, browsers, selections] { return collectBrowserData(library, browsers, selections); });
}

// A group's title counts once any of its items is selected, and the break stops at the first
// selected item.
QStringList BrowserPrivacyModel::runningSelectedIds() const {
    QStringList out;
    if (!session_) return out;
    std::set<std::string> titles;
    for (auto& g : session_->groups())
        for (auto& item : g.items)
            if (session_->selected().count(item.id)) {
                titles.insert(g.title);
                break;
            }
    // Groups carry the browser's name, which a macOS and a Linux row share: only the collected
    // browsers are asked about.
    for (auto& row : collected_)
        if (titles.count(row.name) && isRunning(row.id)) out << q(row.id);
    return out;
}

QStringList BrowserPrivacyModel::runningSelectedNames() const {
    QStringList out;
    for (auto& id : runningSelectedIds())
        if (auto* row = BrowserSpec::byId(id.toStdString())) out << q(row->name);
    return out;
}

QString BrowserPrivacyModel::quitBannerText() const {
    QStringList names = runningSelectedNames();
    if (names.isEmpty()) return {};
    // Two running browsers A and B give "A, B must be quit before cleaning — …".
    return names.join(", ") + " must be quit before cleaning \u2014 open files would corrupt.";
}

void BrowserPrivacyModel::quitRunningBrowsers() {
    if (quitting()) return;
    // Ignored while an earlier quit is still in progress.
    quitAll(runningSelectedIds());
}

bool BrowserPrivacyModel::cleanConfirmed(QObject* appState) {
    // Running browsers are checked again at confirmation, since one may have started after the
    // banner showed.
    if (!session_ || !runningSelectedIds().isEmpty()) return false;
    session_->startClean(appState);
    return true;
}

// ---- WebExtensionsModel

WebExtensionsModel::WebExtensionsModel(QObject* parent) : RunningAppsModel(browserPrograms(), parent) {}

// The extension's id fills both path and the home-abbreviated shortPath, and startRemove matches
// on the same value.
QVariantList WebExtensionsModel::extensionRows() const {
    QVariantList out;
    const std::string home = places::realHomeDirectory();
    for (auto& e : extensions_)
        out.push_back(QVariantMap{{"path", q(e.id)},
                                  {"shortPath", q(places::abbreviateHome(e.id, home))},
                                  {"name", q(e.name)},
                                  {"version", q(e.version)},
                                  {"browserName", q(e.browserName)},
                                  {"browserBundleID", q(e.browserBundleID)},
                                  {"size", double(e.size)},
                                  {"sizeText", q(format::bytes(e.size))}});
    return out;
}

// The scan runs through QtConcurrent. After the await, the QPointer check drops the result if the
// model was destroyed meanwhile. Once set, loaded_ stays true.
QCoro::Task<void> WebExtensionsModel::load() {
    QPointer<WebExtensionsModel> self(this);
    std::string library = places::userLibraryDirectory();
    // The future is named: a temporary in the co_await expression is destroyed twice by g++ 12.
    QFuture<std::vector<BrowserExtension>> work =
        QtConcurrent::run([library] { return scanBrowserExtensions(library); });
    std::vector<BrowserExtension> found = co_await work;
    if (!self) co_return;
    extensions_ = std::move(found);
    loaded_ = true;
    emit extensionsChanged();
}

// The returned task is not awaited; callers only start the load.
void WebExtensionsModel::startLoad() { load(); }

ScanItem WebExtensionsModel::itemFor(const BrowserExtension& e) {
    // Extensions are marked caution, unlike the safe cache items of the chat scans.
    return ScanItem{.path = e.id, .size = e.size, .risk = RiskLevel::caution, .detail = e.browserName + " extension"};
}

QVariantList WebExtensionsModel::itemRows(int index) const {
    // An out-of-range index gives an empty list.
    if (index < 0 || index >= int(extensions_.size())) return {};
    return {scanItemRow(itemFor(extensions_[size_t(index)]), true)};
}

// The extension is passed by value, so it outlives any reload of extensions_. Without an audit log
// nothing is trashed. After trashing, the list is reloaded unless the model is gone.
QCoro::Task<void> WebExtensionsModel::remove(BrowserExtension extension, QObject* appState) {
    QPointer<WebExtensionsModel> self(this);
    auto* log = appMember<AuditLog>(appState, "audit");
    if (!log) co_return;
    std::vector<ScanItem> items = {itemFor(extension)};
    std::string feature = "Extensions";
    co_await trashItemsAndRecord(std::move(items), std::move(feature), *log,
                                 appMember<HelperManager>(appState, "helper"));
    if (self) co_await self->load();
}

void WebExtensionsModel::startRemove(const QString& path, QObject* appState) {
    for (auto& e : extensions_)
        if (e.id == path.toStdString()) {
            // Only the first entry with a matching id is removed, and the task is not awaited.
            remove(e, appState);
            return;
        }
}

// ---- ChatSweepModel

namespace {
// Where the Linux chat applications' programs lie, under each row's first identifier.
BundleTable chatPrograms() {
    // Each program folder maps to the row's first identifier; linuxRow gives each Linux row
    // exactly one.
    BundleTable table;
    for (auto& row : ChatAppSpec::all())
        for (auto& dir : row.programDirs) table.emplace_back(dir, row.bundleIDs.front());
    return table;
}
} // namespace

ChatSweepModel::ChatSweepModel(QObject* parent) : RunningAppsModel(chatPrograms(), parent) {}

QString ChatSweepModel::namesSentence() const { return q(chatAppNamesSentence()); }

// A row with several identifiers can contribute more than one entry.
QStringList ChatSweepModel::runningAmong() const {
    QStringList out;
    for (auto& row : ChatAppSpec::all())
        for (auto& id : row.bundleIDs)
            if (isRunning(id)) out << q(id);
    return out;
}

// Each running identifier maps to the first row that lists it. Names already present are skipped,
// since two identifiers can lead to one name, and the list is sorted alphabetically.
QStringList ChatSweepModel::runningNames() const {
    QStringList names;
    for (auto& id : runningAmong())
        for (auto& row : ChatAppSpec::all())
            if (std::find(row.bundleIDs.begin(), row.bundleIDs.end(), id.toStdString()) != row.bundleIDs.end()) {
                if (!names.contains(q(row.name))) names << q(row.name);
                break;
            }
    names.sort();
    return names;
}

QString ChatSweepModel::bannerText() const {
    QStringList names = runningNames();
    if (names.isEmpty()) return {};
    // One name takes "is" and more take "are", so two names give "A, B are running. …".
    return names.join(", ") + (names.size() == 1 ? " is" : " are") +
           " running. Quit before sweeping so open cache files aren\u2019t corrupted.";
}

void ChatSweepModel::startScan(ScanSession* session, bool includeMessages, bool olderThanOn, const QDateTime& cutoff) {
    if (!session) return;
    std::string library = places::userLibraryDirectory();
    std::optional<Date> limit;
    // The cutoff applies only when olderThanOn; its milliseconds become fractional Unix seconds.
    if (olderThanOn) limit = Date::fromUnix(double(cutoff.toMSecsSinceEpoch()) / 1000.0);
    // The library, flag and limit are copied into the scan callback; AutoSelect::all ticks every
    // found cache.
    session->start("Measuring chat caches\u2026", ScanSession::AutoSelect::all,
                   [library, includeMessages, limit] { return scanChatCaches(library, includeMessages, limit); });
}

void ChatSweepModel::quitRunningChatApps() {
    if (quitting()) return;
    // Ignored while a quit is in progress; quits every running identifier of the table.
    quitAll(runningAmong());
}

} // namespace velmora
