/*
 * Runs one scan, review and clean cycle whose state lives on the main thread, while the scanner
 * itself runs on the thread pool. start cancels any earlier scan, clears phase, selection and
 * groups, and runScan awaits the pooled work. Results are stored only if the session still lives,
 * the token is not cancelled and the worker is still current; then the non-empty groups are kept,
 * a default set is ticked and the phase becomes results. Each selection edit builds a new id set
 * and passes it to setSelected, which notifies only on a real change. clean trashes the ticked
 * items, removes those that succeeded and ends in a Done phase. The shared alive_ flag lets
 * coroutines that resume after destruction return without touching the session.
 */
#include "Velmora/Scan/ScanSession.h"

#include <chrono>

#include <QPointer>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Scan/ScanResultRows.h"
#include "Velmora/Scan/ScanText.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Trash/Trasher.h"

namespace velmora {

// One scan's worker: its token, and whether its scanner has returned.
struct ScanSession::Worker {
    CancellationToken token;
    ScanFunction scan;
    std::mutex lock;
    std::condition_variable done;
    // Guarded by lock, so the waiter's predicate and finish() never race.
    bool finished = false;

    void finish() {
        std::lock_guard guard(lock);
        finished = true;
        done.notify_all();
    }
    // Returns true once finished is set, or false when the limit passes first.
    bool waitFinished(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        return done.wait_for(guard, limit, [this] { return finished; });
    }
};

namespace {
// Shared by every session: it goes up on the calling thread before the work is queued and down on
// the worker after the scanner returns.
std::atomic<int> liveScanners{0};
}

// Maps a choice to the highest risk that selectUpTo ticks, where items whose risk compares at or
// below it are ticked. Example: exceptSensitive gives caution, so sensitive items stay unticked.
std::optional<RiskLevel> autoSelectCeiling(ScanSession::AutoSelect a) {
    switch (a) {
    case ScanSession::AutoSelect::none: return std::nullopt;
    case ScanSession::AutoSelect::safe: return RiskLevel::safe;
    case ScanSession::AutoSelect::all: return RiskLevel::sensitive;
    case ScanSession::AutoSelect::exceptSensitive: return RiskLevel::caution;
    }
    return std::nullopt;
}

ScanSession::ScanSession(std::string feature, QObject* parent) : QObject(parent), feature_(std::move(feature)) {
    // Both signals feed the summary, so bindings on selectedCount, selectedBytes and allTicked
    // refresh after a tick edit and after a groups change.
    connect(this, &ScanSession::selectionChanged, this, &ScanSession::selectionSummaryChanged);
    connect(this, &ScanSession::groupsChanged, this, &ScanSession::selectionSummaryChanged);
}

void ScanSession::setFeatureText(const QString& feature) {
    // Only the first non-empty value sticks: a feature given at construction or set earlier wins,
    // and an empty one is ignored.
    if (!feature_.empty() || feature.isEmpty()) return;
    feature_ = feature.toStdString();
    emit featureChanged();
}

ScanSession::~ScanSession() {
    *alive_ = false;
    if (worker_) worker_->token.cancel();
}

void ScanSession::setPhase(ScanPhase phase) {
    if (phase_ == phase) return;
    // Re-setting an equal phase emits nothing.
    phase_ = std::move(phase);
    emit phaseChanged();
}

void ScanSession::setGroups(std::vector<ScanGroup> groups) {
    groups_ = std::move(groups);
    emit groupsChanged();
}

void ScanSession::setSelected(std::set<Uuid> selected) {
    if (selected_ == selected) return;
    selected_ = std::move(selected);
    emit selectionChanged();
}

std::vector<ScanItem> ScanSession::selectedItems() const {
    std::vector<ScanItem> out;
    for (auto& g : groups_)
        for (auto& i : g.items)
            if (selected_.count(i.id)) out.push_back(i);
    return out;
}

int64_t ScanSession::selectedBytes() const {
    int64_t total = 0;
    for (auto& i : selectedItems()) total += i.size;
    return total;
}

void ScanSession::start(std::string status, AutoSelect autoSelect, ScanFunction scan) {
    // The earlier scan is stopped first, which can block for up to two seconds, before any state
    // is cleared.
    cancel();
    setPhase(ScanPhase{ScanPhase::Scanning{std::move(status)}});
    setSelected({});
    setGroups({});
    // The shared progress pulse restarts from zero for this scan.
    ScanPulse::shared().reset();
    auto worker = std::make_shared<Worker>();
    worker->scan = std::move(scan);
    worker_ = worker;
    task_ = worker->token;
    // The returned task is not awaited; the coroutine runs up to its first co_await and resumes on
    // the main thread when the work ends.
    runScan(worker, autoSelect);
}

QCoro::Task<void> ScanSession::runScan(std::shared_ptr<Worker> worker, AutoSelect autoSelect) {
    auto alive = alive_;
    ++liveScanners;
    QFuture<std::vector<ScanGroup>> work = QtConcurrent::run([worker] {
        std::vector<ScanGroup> found;
        {
            // The token is made current on the worker thread while the scanner runs. A cancel that
            // arrives before the work starts skips the scanner, and an empty result comes back.
            CancellationScope scope(worker->token);
            if (!worker->token.isCancelled()) found = worker->scan();
        }
        // Assigning nullptr destroys the scanner's captures on the worker before finish() wakes a
        // waiting cancel().
        worker->scan = nullptr;
        --liveScanners;
        worker->finish();
        return found;
    });
    std::vector<ScanGroup> found = co_await work;
    // The result is dropped if the session is gone, the scan was cancelled, or a newer start
    // replaced worker_.
    if (!*alive || worker->token.isCancelled() || worker_ != worker) co_return;
    std::vector<ScanGroup> kept;
    for (auto& g : found)
        if (!g.items.empty()) kept.push_back(std::move(g));
    setGroups(std::move(kept));
    // none gives no ceiling, so the selection stays empty as start left it.
    if (auto ceiling = autoSelectCeiling(autoSelect)) selectUpTo(*ceiling);
    setPhase(ScanPhase{ScanPhase::Results{}});
}

void ScanSession::cancel() {
    if (task_) {
        task_->cancel();
        task_.reset();
    }
    if (worker_) {
        // Scanners check the token between entries; a stuck one is left to finish on its own.
        worker_->waitFinished(std::chrono::seconds(2));
        worker_.reset();
    }
    // Only a scanning phase falls back to the default phase; results, cleaning and done are kept.
    if (std::holds_alternative<ScanPhase::Scanning>(phase_.value)) setPhase(ScanPhase{});
}

void ScanSession::reset() {
    cancel();
    setPhase(ScanPhase{});
    setGroups({});
    setSelected({});
}

void ScanSession::selectUpTo(RiskLevel level) {
    std::set<Uuid> ids;
    for (auto& i : scanGroupsItems(groups_))
        if (i.risk <= level) ids.insert(i.id);
    setSelected(std::move(ids));
}

void ScanSession::selectUpTo(int riskRaw) {
    // Raw values that riskLevelFromRaw rejects are ignored.
    if (auto level = riskLevelFromRaw(riskRaw)) selectUpTo(*level);
}

QCoro::Task<void> ScanSession::clean(AuditLog& audit, HelperTrashClient* helper) {
    std::vector<ScanItem> items = selectedItems();
    // With nothing ticked, the clean still runs if a pre-clean hook is set, so the hook runs and
    // the phase ends in Done.
    if (items.empty() && !preClean_) co_return;
    auto alive = alive_;
    setPhase(ScanPhase{ScanPhase::Cleaning{}});
    if (preClean_) {
        // The hook is copied before the await, so replacing preClean_ meanwhile cannot destroy the
        // running callable.
        PreClean hook = *preClean_;
        co_await hook();
        if (!*alive) co_return;
    }
    TrashResult result = co_await trashItemsAndRecord(items, feature_, audit, helper);
    if (!*alive) co_return;
    std::set<Uuid> cleaned;
    for (auto& i : result.succeeded) cleaned.insert(i.id);
    std::vector<ScanGroup> left;
    // Each group is copied, so groups_ stays intact until setGroups replaces it whole.
    for (auto g : groups_) {
        std::erase_if(g.items, [&](const ScanItem& i) { return cleaned.count(i.id) > 0; });
        if (!g.items.empty()) left.push_back(std::move(g));
    }
    setGroups(std::move(left));
    // Items that failed to move stay ticked.
    std::set<Uuid> still = selected_;
    for (auto& id : cleaned) still.erase(id);
    setSelected(std::move(still));
    setPhase(ScanPhase{ScanPhase::Done{result.freed, int(result.failed.size())}});
}

void ScanSession::startClean(QObject* appState) {
    auto* log = appMember<AuditLog>(appState, "audit");
    if (!log) return;
    // helper may be null. The task is not awaited here, and the phase reports progress.
    clean(*log, appMember<HelperManager>(appState, "helper"));
}

void ScanSession::toggleItem(const QString& id) {
    auto uuid = Uuid::parse(id.toStdString());
    if (!uuid) return;
    std::set<Uuid> next = selected_;
    if (!next.erase(*uuid)) next.insert(*uuid);
    setSelected(std::move(next));
}

bool ScanSession::isSelected(const QString& id) const {
    auto uuid = Uuid::parse(id.toStdString());
    return uuid && selected_.count(*uuid) > 0;
}

void ScanSession::insertIds(const std::set<Uuid>& ids) {
    std::set<Uuid> next = selected_;
    next.insert(ids.begin(), ids.end());
    setSelected(std::move(next));
}

void ScanSession::removeIds(const std::set<Uuid>& ids) {
    std::set<Uuid> next = selected_;
    for (auto& id : ids) next.erase(id);
    setSelected(std::move(next));
}

int ScanSession::groupTickState(int groupIndex) const {
    if (groupIndex < 0 || groupIndex >= int(groups_.size())) return 0;
    auto& items = groups_[size_t(groupIndex)].items;
    size_t n = 0;
    for (auto& i : items) n += selected_.count(i.id);
    if (n == 0) return 0;
    // Example: with 3 items, 1 ticked gives 1 and 3 ticked give 2; an empty group gives 0.
    return n == items.size() ? 2 : 1;
}

void ScanSession::clickGroupTick(int groupIndex) {
    if (groupIndex < 0 || groupIndex >= int(groups_.size())) return;
    std::set<Uuid> all, eligible;
    for (auto& i : groups_[size_t(groupIndex)].items) {
        all.insert(i.id);
        if (i.risk != RiskLevel::unproven) eligible.insert(i.id);
    }
    if (groupTickState(groupIndex) == 2) return removeIds(all);
    // Unproven items are never ticked by a click but are cleared with the rest. Example: if a
    // group has two eligible items, both ticked, and one unproven item, unticked, the click clears
    // all three; a group with no eligible items is always cleared.
    bool eligibleTicked = std::all_of(eligible.begin(), eligible.end(), [&](auto& id) { return selected_.count(id); });
    if (eligibleTicked)
        removeIds(all);
    else
        insertIds(eligible);
}

bool ScanSession::allTicked() const {
    int n = itemCount();
    // Counts are compared, not membership; with no items the result is false.
    return n > 0 && int(selected_.size()) == n;
}

void ScanSession::toggleAll() {
    if (allTicked())
        setSelected({});
    else
        selectUpTo(RiskLevel::sensitive);
}

QObject* ScanSession::newResultRows(QObject* owner) {
    // The QObject parent owner owns the model.
    auto* rows = new ScanResultRows(owner);
    rows->setSession(this);
    return rows;
}

QVariantList ScanSession::selectedItemRows() const {
    QVariantList rows;
    for (auto& i : selectedItems()) rows.push_back(scanItemRow(i, true));
    return rows;
}

int ScanSession::itemCount() const {
    int n = 0;
    for (auto& g : groups_) n += int(g.items.size());
    return n;
}

QString ScanSession::phaseName() const {
    // Idle, Scanning, Results and Cleaning are matched by type, and any other alternative falls to
    // "done".
    return std::visit(
        [](auto& p) -> QString {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, ScanPhase::Idle>)
                return "idle";
            else if constexpr (std::is_same_v<P, ScanPhase::Scanning>)
                return "scanning";
            else if constexpr (std::is_same_v<P, ScanPhase::Results>)
                return "results";
            else if constexpr (std::is_same_v<P, ScanPhase::Cleaning>)
                return "cleaning";
            else
                return "done";
        },
        phase_.value);
}

QString ScanSession::statusText() const {
    if (auto* s = std::get_if<ScanPhase::Scanning>(&phase_.value)) return QString::fromStdString(s->status);
    return {};
}

qint64 ScanSession::freed() const {
    auto* d = std::get_if<ScanPhase::Done>(&phase_.value);
    return d ? d->freed : 0;
}

int ScanSession::failedCount() const {
    auto* d = std::get_if<ScanPhase::Done>(&phase_.value);
    return d ? d->failed : 0;
}

int ScanSession::runningScanners() const { return liveScanners.load(); }

} // namespace velmora
