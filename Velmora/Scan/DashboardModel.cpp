/*
 * Backs the dashboard with memory and storage figures, a trash summary and an Empty Trash run.
 * Pure functions in the dashboard namespace turn optional statistics into labels and share lists,
 * and DashboardModel passes them to QML as QString and QVariant values. Every read runs on a
 * QtConcurrent worker and is awaited in a coroutine that copies the shared alive_ flag first and
 * checks it after resuming, so nothing touches the model once the destructor has cleared it.
 * During a run, pollLoop keeps re-counting trash items to feed the progress fraction and meter.
 */
#include "Velmora/Scan/DashboardModel.h"

#include <limits>

#include <QCoro/QCoroTimer>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Scan/ScanText.h"
#include "Velmora/Services/HelperManager.h"
#include "platform/Format.h"
#include "platform/Places.h"

namespace velmora {

namespace dashboard {

namespace {
// Values beyond the int64_t range become its maximum instead of wrapping negative.
int64_t clamp64(uint64_t v) {
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(v);
}
uint64_t inUse(const MemoryStats& m) { return m.appMemory + m.wired + m.compressed; }
} // namespace

// Example: 10 of 16 units in use gives 0.625, "Elevated". A zero total reads "Normal" instead of
// dividing by zero.
std::string memoryPressureLabel(const std::optional<MemoryStats>& m) {
    if (!m) return "\u2014";
    if (m->total == 0) return "Normal";
    double r = double(inUse(*m)) / double(m->total);
    if (r < 0.6) return "Normal";
    if (r < 0.85) return "Elevated";
    return "High";
}

std::string memoryCaption(const std::optional<MemoryStats>& m) {
    if (!m) return {};
    return format::bytes(clamp64(inUse(*m))) + " of " + format::bytes(clamp64(m->total)) + " in use";
}

std::vector<CardShare> memoryShares(const std::optional<MemoryStats>& m) {
    if (!m) return {};
    // Cached files count as used when working out free memory, which is floored at 0 when usage
    // exceeds the total.
    uint64_t used = inUse(*m) + m->cachedFiles;
    uint64_t free = used > m->total ? 0 : m->total - used;
    std::vector<CardShare> shares{{"App Memory", clamp64(m->appMemory), QColor("#58AEE8")},
                                  {"Wired", clamp64(m->wired), QColor("#E6B04C")}};
    // Compressed memory exists only where the kernel compresses (zswap); otherwise no chip.
    if (m->compressed > 0) shares.push_back({"Compressed", clamp64(m->compressed), QColor("#E06C5E")});
    shares.push_back({"Cached Files", clamp64(m->cachedFiles), QColor("#C98500")});
    shares.push_back({"Free", clamp64(free), std::nullopt});
    return shares;
}

std::string storageHeadline(const std::optional<DiskStats>& d) {
    return d ? format::bytes(d->available) + " free" : "\u2014";
}

std::string storageCaption(const std::optional<DiskStats>& d) { return d ? "of " + format::bytes(d->total) : ""; }

std::vector<CardShare> storageShares(const std::optional<DiskStats>& d) {
    if (!d) return {};
    // Example: total 500, available 100, availableImportant 130 gives Used 370, Purgeable 30 and
    // Free 100, which add up to the total. Used is floored at 0, and Purgeable appears only when
    // availableImportant is larger.
    std::vector<CardShare> shares{{"Used", std::max<int64_t>(0, d->total - d->availableImportant), QColor("#3987E5")}};
    if (d->availableImportant > d->available)
        shares.push_back({"Purgeable", d->availableImportant - d->available, QColor("#C98500")});
    shares.push_back({"Free", d->available, std::nullopt});
    return shares;
}

std::optional<double> emptyFraction(std::optional<int> startCount, std::optional<int> remaining) {
    // No fraction without a start count of at least 1 or without a remaining count. Example: 200
    // at the start with 50 left gives 0.75.
    if (!startCount || *startCount < 1 || !remaining) return std::nullopt;
    return double(*startCount - *remaining) / double(*startCount);
}

std::string emptyTrashInfo(const std::optional<TrashLocations::Summary>& trash) {
    std::string text =
        "Unlike the rest of Velmora, this doesn\u2019t move anything to the Trash first \u2014 the Trash is "
        "what it empties. Nothing here is recoverable afterwards.";
    // The extra paragraph appears only with two or more trash locations.
    if (trash && trash->locations >= 2)
        text += "\n\nIt also covers files you trashed from your other mounted volumes, which Linux keeps on "
                "those disks rather than on your startup drive.";
    return text;
}

std::string emptyTrashConfirmMessage(const std::optional<TrashLocations::Summary>& trash) {
    if (trash && trash->locations >= 2)
        return "This permanently deletes everything in your Trash \u2014 items you trashed from the file manager and "
               "other apps, on this Mac and on your other mounted volumes. It can\u2019t be undone.";
    return "This permanently deletes everything in your Trash \u2014 including items you trashed from the file manager "
           "and other apps. It can\u2019t be undone.";
}

} // namespace dashboard

namespace {
QVariantList sharesList(const std::vector<CardShare>& shares) {
    QVariantList out;
    for (auto& s : shares) {
        QVariantMap m;
        m["title"] = QString::fromStdString(s.title);
        m["size"] = qint64(s.size);
        // A share without a colour gets a null QVariant.
        m["color"] = s.color ? QVariant(*s.color) : QVariant();
        out.push_back(m);
    }
    return out;
}
QString q(const std::string& s) { return QString::fromStdString(s); }
} // namespace

DashboardModel::DashboardModel(QObject* parent) : QObject(parent) {
    statsTimer_.setInterval(kStatsIntervalMs);
    statsTimer_.setTimerType(Qt::PreciseTimer);
    connect(&statsTimer_, &QTimer::timeout, this, &DashboardModel::refreshStats);
}

// Running coroutines hold copies of this flag; clearing it makes each one return at its next check
// instead of touching the destroyed model.
DashboardModel::~DashboardModel() { *alive_ = false; }

// Activating refreshes at once, then the timer keeps refreshing; deactivating only stops the
// timer.
void DashboardModel::setActive(bool a) {
    if (active_ == a) return;
    active_ = a;
    if (a) {
        refreshStats();
        refreshTrashSummary();
        statsTimer_.start();
    } else {
        statsTimer_.stop();
    }
    emit activeChanged();
}

// Both start a coroutine without awaiting it; the result arrives later through a change signal.
void DashboardModel::refreshStats() { readStats(); }
void DashboardModel::refreshTrashSummary() { readTrash(); }

QCoro::Task<void> DashboardModel::readStats() {
    // Copied before the first suspension, so the flag outlives the model.
    auto alive = alive_;
    using Figures = std::pair<std::optional<DiskStats>, std::optional<MemoryStats>>;
    QFuture<Figures> reading = QtConcurrent::run([] {
        return Figures{DiskStats::read(places::realHomeDirectory()), MemoryStats::current()};
    });
    Figures figures = co_await reading;
    if (!*alive) co_return;
    disk_ = figures.first;
    memory_ = figures.second;
    // Counts completed reads only; a read that finds the model gone does not count.
    ++statsRefreshes_;
    emit statsChanged();
}

QCoro::Task<void> DashboardModel::readTrash() {
    auto alive = alive_;
    QFuture<TrashLocations::Summary> counting =
        QtConcurrent::run([] { return TrashLocations::summary(TrashLocations::all()); });
    TrashLocations::Summary summary = co_await counting;
    if (!*alive) co_return;
    trash_ = summary;
    emit trashChanged();
}

void DashboardModel::setEmptying(bool e) {
    if (emptying_ == e) return;
    emptying_ = e;
    emit emptyingChanged();
    // The equality guard means one poll loop per false-to-true change.
    if (e) pollLoop();
}

void DashboardModel::setAppState(QObject* state) {
    if (appState_ == state) return;
    // Drops every connection from the previous helper to this model before switching.
    if (auto* old = appMember<HelperManager>(appState_, "helper")) disconnect(old, nullptr, this, nullptr);
    appState_ = state;
    if (auto* helper = appMember<HelperManager>(state, "helper"))
        connect(helper, &HelperManager::stateChanged, this, &DashboardModel::helperStateChanged);
    emit appStateChanged();
    // Emitted even when the new state has no helper, so bindings re-read the helper state.
    emit helperStateChanged();
}

QString DashboardModel::helperState() const {
    auto* helper = appMember<HelperManager>(appState_, "helper");
    if (!helper) return "notInstalled";
    switch (helper->state().kind) {
    case HelperManager::State::ready: return "ready";
    case HelperManager::State::needsApproval: return "needsApproval";
    case HelperManager::State::failed: return "failed";
    default: return "notInstalled";
    }
}

void DashboardModel::setUpHelper() {
    if (auto* helper = appMember<HelperManager>(appState_, "helper")) helper->registerHelper();
}

void DashboardModel::approveHelper() {
    if (auto* helper = appMember<HelperManager>(appState_, "helper")) helper->refreshStatus();
}

// Does nothing while a run is in flight or when the helper or the audit log is missing.
void DashboardModel::startEmptyTrash() {
    auto* h = appMember<HelperManager>(appState_, "helper");
    auto* a = appMember<AuditLog>(appState_, "audit");
    if (!h || !a || emptying_) return;
    runEmptyTrash(*h, *a);
}

QCoro::Task<void> DashboardModel::runEmptyTrash(HelperManager& helper, AuditLog& audit) {
    auto alive = alive_;
    // These pointers become null if the helper or audit log is destroyed while the run is
    // suspended.
    QPointer<HelperManager> helperAlive(&helper);
    QPointer<AuditLog> auditAlive(&audit);
    // Progress state is reset before setEmptying(true), which starts the poll loop, so the first
    // poll never sees the previous run's numbers; that loop counts alongside the initial count
    // below.
    trashResult_.reset();
    emit trashResultChanged();
    emptyStarted_ = QDateTime::currentDateTime();
    emptyRemaining_.reset();
    emptyStartCount_.reset();
    meter_.restart();
    emit emptyProgressChanged();
    setEmptying(true);

    QFuture<int> counting = QtConcurrent::run([] { return TrashLocations::itemCount(TrashLocations::all()); });
    int count = co_await counting;
    if (!*alive) co_return;
    emptyStartCount_ = count;
    emptyRemaining_ = count;
    meter_.restart(double(count));
    emit emptyProgressChanged();

    HelperManager::TaskResult result;
    // When the helper is gone, the default-constructed result is what gets reported and logged.
    if (helperAlive) result = co_await helperAlive->emptyTrash(900);
    if (!*alive) co_return;
    emptyStarted_ = QDateTime();
    // Clearing the flag ends pollLoop at its next check.
    setEmptying(false);
    trashResult_ = std::pair(result.success, result.message);
    emit trashResultChanged();
    // Re-reads the trash summary after the run, whatever its outcome.
    refreshTrashSummary();
    if (auditAlive) {
        AuditEntry entry;
        entry.date = Clock::shared().now();
        entry.path = "Empty Trash";
        entry.size = 0;
        entry.feature = "Empty Trash";
        // The helper's message goes into the audit outcome only when the run failed.
        entry.outcome = result.success ? "Ran" : "Failed: " + result.message;
        entry.subjectKind = AuditEntry::Subject::action;
        auditAlive->record({entry});
    }
}

// One count: updates the remaining items and feeds the same number to the meter.
QCoro::Task<void> DashboardModel::pollRemaining() {
    auto alive = alive_;
    QFuture<int> counting = QtConcurrent::run([] { return TrashLocations::itemCount(TrashLocations::all()); });
    int n = co_await counting;
    if (!*alive) co_return;
    ++polls_;
    emptyRemaining_ = n;
    meter_.record(double(n));
    emit emptyProgressChanged();
}

// While a run is in flight: one count at once, then one 0.25 s after each count has finished.
QCoro::Task<void> DashboardModel::pollLoop() {
    auto alive = alive_;
    // Both conditions are checked again after each await, so the loop stops within one poll of the
    // run ending or the model being destroyed.
    while (*alive && emptying_) {
        co_await pollRemaining();
        if (!*alive || !emptying_) co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(kPollIntervalMs));
    }
}

QString DashboardModel::memoryPressureLabel() const { return q(dashboard::memoryPressureLabel(memory_)); }
QString DashboardModel::memoryCaption() const { return q(dashboard::memoryCaption(memory_)); }
QVariantList DashboardModel::memoryShares() const { return sharesList(dashboard::memoryShares(memory_)); }
QString DashboardModel::storageHeadline() const { return q(dashboard::storageHeadline(disk_)); }
QString DashboardModel::storageCaption() const { return q(dashboard::storageCaption(disk_)); }
QVariantList DashboardModel::storageShares() const { return sharesList(dashboard::storageShares(disk_)); }
QString DashboardModel::trashInfo() const { return q(dashboard::emptyTrashInfo(trash_)); }
QString DashboardModel::confirmMessage() const { return q(dashboard::emptyTrashConfirmMessage(trash_)); }

// A null QVariant when there is no fraction to show.
QVariant DashboardModel::emptyFractionValue() const {
    auto f = dashboard::emptyFraction(emptyStartCount_, emptyRemaining_);
    return f ? QVariant(*f) : QVariant();
}

} // namespace velmora
