/*
 * Backs the maintenance screen: memory and disk figures, a list of tasks run by the helper, and a
 * Mail optimiser. While the screen is active, a three-second timer rereads the stats on a worker
 * thread. run() hands one task to the helper; while it runs, a 250 ms timer samples that task's
 * live value into meter_, so the row can show a measured change and a history of deltas. Results
 * are kept per task key until that task runs again, and each finished run, like each Mail
 * optimisation, is recorded in the audit log when one is attached. Every asynchronous callback
 * checks the shared alive_ flag before touching members.
 */
#include "Velmora/SystemScreens/MaintenanceModel.h"
#include "Velmora/SystemScreens/SettingsPane.h"

#include <dirent.h>
#include <limits>

#include <QtConcurrent>
#include <QCoro/QCoroFuture>

#include "Velmora/Core/AuditLog.h"
#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/Format.h"
#include "platform/Places.h"

namespace velmora {

namespace {

struct TaskText {
    MaintenanceTask task;
    const char* title;
    const char* line;
    const char* description;
    const char* symbol;
};

// The order here sets the order of rows in tasks(). run() also looks up each task's title here for
// the audit entry.
const TaskText kTasks[] = {
    {MaintenanceTask::thinSnapshots, "Reclaim Purgeable Space",
     "Deletes local snapshots and asks macOS for cached space back.",
     "Deletes local Time Machine snapshots and asks macOS to hand back cached app data. Backups on your Time Machine "
     "drive are untouched, and downloaded music and video are never removed. Reports the space actually measured, "
     "which is often zero — purgeable is mostly an estimate, not deletable files.",
     "arrow.2.circlepath"},
    {MaintenanceTask::purgeMemory, "Purge Inactive Memory", "Releases cached file memory.",
     "Releases cached file memory and reports the measured change. Rarely worth doing — macOS reclaims these pages "
     "the moment an app needs them — but the Cached Files figure above will move if there is anything to release.",
     "memorychip"},
    {MaintenanceTask::flushDNS, "Flush DNS Cache", "Fixes sites that won’t load after a network or DNS change.",
     "Clears cached domain lookups. Fixes sites that won’t load after switching networks or changing DNS.", "network"},
    {MaintenanceTask::rebuildSpotlight, "Rebuild Spotlight Index", "Fixes missing or wrong Spotlight results.",
     "Erases and rebuilds the search index. Fixes missing or wrong Spotlight results. Takes a while and works in the "
     "background.",
     "magnifyingglass"},
    {MaintenanceTask::rebuildFontCaches, "Rebuild Font Caches", "Fixes garbled or missing fonts.",
     "Clears and rebuilds font caches. Fixes garbled or missing fonts. A restart is recommended afterwards.",
     "textformat"},
};

QString q(const std::string& s) { return QString::fromStdString(s); }
QString bytes(int64_t n) { return q(format::bytes(n)); }
// Clamps unsigned counts to the largest int64_t, so a huge value can't turn negative when it is
// converted for formatting.
QString bytesU(uint64_t n) {
    return bytes(n > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(n));
}

// The live value of a task: free space for the purgeable task, cached files for the memory task.
std::optional<double> sampleLiveValue(MaintenanceTask task) {
    if (task == MaintenanceTask::thinSnapshots) {
        auto d = DiskStats::read(places::realHomeDirectory());
        return d ? std::optional<double>(double(d->available)) : std::nullopt;
    }
    if (task == MaintenanceTask::purgeMemory) {
        auto m = MemoryStats::current();
        return m ? std::optional<double>(double(m->cachedFiles)) : std::nullopt;
    }
    // Other tasks have no live value, so their rows never show a measured change.
    return std::nullopt;
}

// Both figures are read together in one worker call and applied in one step.
struct Stats {
    std::optional<MemoryStats> memory;
    std::optional<DiskStats> disk;
};
// Tells apart a folder that exists but can't be opened for listing. A directory that opens is
// closed again at once.
bool canList(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    ::closedir(d);
    return true;
}

Stats readStats() { return {MemoryStats::current(), DiskStats::read(places::realHomeDirectory())}; }

} // namespace

// The first sample sets start. Each later sample appends its difference from the previous one,
// keeping only the newest 40, and then becomes current. For example, samples 100, 130 and 125 give
// start 100, deltas [30, -5] and current 125.
void MaintenanceModel::Meter::record(double value) {
    if (!start)
        start = value;
    else if (current) {
        deltas.push_back(value - *current);
        while (deltas.size() > 40) deltas.pop_front();
    }
    current = value;
}

// Both timers start out stopped. setActive starts refresh_, and run starts live_.
MaintenanceModel::MaintenanceModel(QObject* parent) : QObject(parent) {
    refresh_.setInterval(3000);
    connect(&refresh_, &QTimer::timeout, this, &MaintenanceModel::refreshStats);
    live_.setInterval(250);
    connect(&live_, &QTimer::timeout, this, &MaintenanceModel::liveTick);
}

MaintenanceModel::~MaintenanceModel() { *alive_ = false; }

void MaintenanceModel::setAppState(QObject* state) {
    if (appState_ == state) return;
    appState_ = state;
    auto get = [&](const char* name) { return state ? state->property(name).value<QObject*>() : nullptr; };
    attach(qobject_cast<AuditLog*>(get("audit")), qobject_cast<HelperManager*>(get("helper")));
    // Coming back to the app after granting access looks at Mail's folder again.
    if (QObject* permissions = get("permissions"))
        connect(permissions, SIGNAL(applicationActivated()), this, SLOT(checkMail()));
    emit appStateChanged();
}

void MaintenanceModel::attach(AuditLog* audit, HelperManager* helper) {
    // Drops every connection from the previous helper before replacing it, so an old helper's
    // stateChanged no longer refreshes the list. tasksChanged is emitted because the button labels
    // depend on the helper state.
    if (helper_) disconnect(helper_, nullptr, this, nullptr);
    audit_ = audit;
    helper_ = helper;
    if (helper_) connect(helper_, &HelperManager::stateChanged, this, &MaintenanceModel::tasksChanged);
    emit tasksChanged();
}

void MaintenanceModel::setActive(bool on) {
    if (active_ == on) return;
    active_ = on;
    emit activeChanged();
    // Going inactive stops only the periodic refresh; a task already running keeps its live timer.
    if (!on) {
        refresh_.stop();
        return;
    }
    // Reads the stats at once rather than waiting three seconds, then asks the helper for its
    // status and checks Mail again.
    refreshStats();
    refresh_.start();
    if (helper_) helper_->refreshStatus();
    checkMail();
}

void MaintenanceModel::checkMail() {
    // The app reads the Library folder itself here: the optimiser shows when Mail has a database;
    // a Mail folder that can't be listed asks for access instead.
    QString form;
    if (!MailOptimizer::envelopeIndexes().empty())
        form = QStringLiteral("optimize");
    else if (std::string mail = places::joinPath(places::userLibraryDirectory(), "Mail");
             fileops::existsNoFollow(mail) && !canList(mail))
        form = QStringLiteral("fullDisk");
    // mailForm_ is empty when neither case applies. mailChanged fires only when the form actually
    // changes.
    if (form == mailForm_) return;
    mailForm_ = form;
    emit mailChanged();
}

void MaintenanceModel::refreshStats() {
    auto alive = alive_;
    // Each call makes a watcher owned by this model that deletes itself once the read finishes.
    // Overlapping calls apply their results in the order they finish.
    auto* watcher = new QFutureWatcher<Stats>(this);
    connect(watcher, &QFutureWatcher<Stats>::finished, this, [this, watcher, alive] {
        watcher->deleteLater();
        if (!*alive) return;
        Stats s = watcher->result();
        memory_ = s.memory;
        disk_ = s.disk;
        emit statsChanged();
    });
    watcher->setFuture(QtConcurrent::run(readStats));
}

// The share of total memory held by app memory, wired and compressed pages: 8 + 2 + 2 GB of 16 GB
// gives 0.75. A zero total yields 0 instead of a division by zero.
double MaintenanceModel::pressureOf(const MemoryStats& m) {
    if (m.total == 0) return 0;
    return double(m.appMemory + m.wired + m.compressed) / double(m.total);
}

QString MaintenanceModel::pressureLevel(double pressure) {
    // Each bound is exclusive: 0.75 is Elevated, and exactly 0.85 is High.
    if (pressure < 0.6) return QStringLiteral("Normal");
    if (pressure < 0.85) return QStringLiteral("Elevated");
    return QStringLiteral("High");
}

QVariantMap MaintenanceModel::memory() const {
    // Returns an empty map until the first stats read has finished.
    if (!memory_) return {};
    double p = pressureOf(*memory_);
    return {{"total", bytesU(memory_->total)},
            {"pressure", p},
            {"level", pressureLevel(p)},
            {"apps", bytesU(memory_->appMemory)},
            {"wired", bytesU(memory_->wired)},
            {"compressed", bytesU(memory_->compressed)},
            {"cached", bytesU(memory_->cachedFiles)}};
}

QVariantMap MaintenanceModel::disk() const {
    if (!disk_) return {};
    // A total below 1 gives fill 0. Purgeable is availableImportant minus available, floored at
    // zero: 50 GB and 40 GB show 10 GB.
    double fill = disk_->total < 1 ? 0 : double(disk_->total - disk_->available) / double(disk_->total);
    return {{"total", bytes(disk_->total)},
            {"fill", fill},
            {"free", bytes(disk_->available)},
            {"purgeable", bytes(std::max<int64_t>(0, disk_->availableImportant - disk_->available))}};
}

// Purging memory is measured as a fall in cached files, every other task as a rise in the sampled
// value, and a negative change reports 0. Cached files going from 3 GB to 2 GB gives 1 GB. A meter
// with no samples gives no value.
std::optional<int64_t> MaintenanceModel::measuredChange(MaintenanceTask task) const {
    if (!meter_.start || !meter_.current) return std::nullopt;
    double change =
        task == MaintenanceTask::purgeMemory ? *meter_.start - *meter_.current : *meter_.current - *meter_.start;
    return int64_t(std::max(0.0, change));
}

QVariantList MaintenanceModel::tasks() const {
    QVariantList out;
    int state = helperState();
    // taskButton acts on the same three cases: ready runs the task, needsApproval opens Settings,
    // and anything else registers the helper.
    QString button = state == HelperManager::State::ready           ? QStringLiteral("Run")
                     : state == HelperManager::State::needsApproval ? QStringLiteral("Approve")
                                                                    : QStringLiteral("Set Up");
    for (const TaskText& t : kTasks) {
        std::string key(rawValue(t.task));
        bool running = running_ == t.task;
        QVariantMap row{{"key", q(key)},
                        {"title", QString::fromUtf8(t.title)},
                        {"line", QString::fromUtf8(t.line)},
                        {"description", QString::fromUtf8(t.description)},
                        {"symbol", QString::fromUtf8(t.symbol)},
                        {"running", running},
                        {"button", button}};
        if (running) {
            row["step"] = step_ ? q(step_->step) : QStringLiteral("Starting");
            auto change = measuredChange(t.task);
            bool memory = t.task == MaintenanceTask::purgeMemory;
            row["valueText"] =
                change ? bytes(*change) + (memory ? QStringLiteral(" released") : QStringLiteral(" back")) : QString();
            row["detailText"] = meter_.current
                                    ? (memory ? QStringLiteral("cached files ") : QStringLiteral("free space ")) +
                                          bytes(int64_t(*meter_.current))
                                    : QString();
            // Shows -1 until the helper reports a step with a total of at least 1; done 3 of total
            // 4 gives 0.75.
            row["fraction"] = step_ && step_->total >= 1 ? double(step_->done) / double(step_->total) : -1.0;
            QVariantList deltas;
            for (double d : meter_.deltas) deltas << d;
            row["deltas"] = deltas;
            // If no start time is recorded, the current time is used, so the elapsed time shows as
            // zero.
            row["startedMs"] = double((runStarted_ ? *runStarted_ : QDateTime::currentDateTime()).toMSecsSinceEpoch());
        }
        auto result = results_.find(key);
        row["hasResult"] = result != results_.end();
        if (result != results_.end()) {
            row["resultOk"] = result->second.success;
            row["resultMessage"] = q(result->second.message);
        }
        out << row;
    }
    return out;
}

void MaintenanceModel::openSettings() { openSettingsPane(appState_); }

void MaintenanceModel::taskButton(const QString& key) {
    auto task = maintenanceTaskFromRaw(key.toStdString());
    // Unknown keys and a missing helper are ignored.
    if (!task || !helper_) return;
    switch (helper_->state().kind) {
    case HelperManager::State::ready: run(*task); break;
    case HelperManager::State::needsApproval: openSettings(); break;
    default: helper_->registerHelper(); break;
    }
}

QCoro::Task<void> MaintenanceModel::run(MaintenanceTask task) {
    auto alive = alive_;
    running_ = task;
    // Clears this task's old result and resets the meter before sampling, so the row starts from a
    // clean state.
    results_.erase(std::string(rawValue(task)));
    step_.reset();
    runStarted_ = QDateTime::currentDateTime();
    meter_ = Meter{};
    emit tasksChanged();
    QFuture<std::optional<double>> first = QtConcurrent::run(sampleLiveValue, task);
    // The first sample is taken off the main thread before live_ starts, so meter_.start comes
    // from before the helper begins.
    std::optional<double> value = co_await first;
    if (!*alive) co_return;
    if (value) meter_.record(*value);
    live_.start();
    HelperManager::TaskResult result;
    if (helper_) {
        // Captures alive so that steps arriving after destruction are ignored.
        std::function<void(HelperManager::TaskStep)> onStep = [this, alive](HelperManager::TaskStep s) {
            if (!*alive) return;
            step_ = s;
            emit tasksChanged();
        };
        result = co_await helper_->run(task, 120, onStep);
    } else {
        result.message = "The maintenance helper isn’t set up yet.";
    }
    if (!*alive) co_return;
    // Running state is cleared only if running_ still holds this task. If showRunning put another
    // task there meanwhile, that task's running state is left as it is, but this task's result is
    // stored either way.
    if (running_ == task) {
        running_.reset();
        runStarted_.reset();
        step_.reset();
        live_.stop();
    }
    results_[std::string(rawValue(task))] = result;
    emit tasksChanged();
    if (audit_) {
        AuditEntry e;
        e.date = Clock::shared().now();
        // The entry's path is the task's title from kTasks, and its size is the helper's
        // freedBytes rather than the meter's measurement.
        for (const TaskText& t : kTasks)
            if (t.task == task) e.path = t.title;
        e.size = result.freedBytes;
        e.feature = "Maintenance";
        e.outcome = result.success ? "Ran" : "Failed: " + result.message;
        e.subjectKind = AuditEntry::Subject::action;
        audit_->record({e});
    }
}

// Puts a task in the running state without involving the helper. The start time is set 2.4 s back,
// and three samples give two equal deltas: start 10 and current 20 record 10, 15 and 20, so the
// change is 10 and the deltas are [5, 5]. live_ is not started here.
void MaintenanceModel::showRunning(MaintenanceTask task, HelperManager::TaskStep step, double start, double current) {
    running_ = task;
    runStarted_ = QDateTime::currentDateTime().addMSecs(-2400);
    step_ = step;
    meter_ = Meter{};
    meter_.record(start);
    meter_.record((start + current) / 2);
    meter_.record(current);
    emit tasksChanged();
}

void MaintenanceModel::liveTick() {
    // Does nothing unless a task is running.
    if (!running_) return;
    auto alive = alive_;
    MaintenanceTask task = *running_;
    auto* watcher = new QFutureWatcher<std::optional<double>>(this);
    connect(watcher, &QFutureWatcher<std::optional<double>>::finished, this, [this, watcher, alive, task] {
        watcher->deleteLater();
        if (!*alive) return;
        // A sample for a task that has since finished or been replaced is dropped. refreshStats
        // then runs on every tick, so the stats also update at the 250 ms rate while a task runs.
        if (auto v = watcher->result(); v && running_ == task) {
            meter_.record(*v);
            emit tasksChanged();
        }
        refreshStats();
    });
    watcher->setFuture(QtConcurrent::run(sampleLiveValue, task));
}

QCoro::Task<void> MaintenanceModel::runMail() {
    // A second call while an optimisation runs returns at once. The previous result is cleared
    // before new work starts.
    if (mailRunning_) co_return;
    auto alive = alive_;
    mailRunning_ = true;
    mailResult_.reset();
    emit mailChanged();
    // Mail for macOS does not run here, so there is nothing to quit before optimising.
    QFuture<MailOptimizer::Result> work = QtConcurrent::run(MailOptimizer::optimize);
    MailOptimizer::Result result = co_await work;
    // If the model was destroyed during the work, neither the result nor an audit entry is
    // recorded.
    if (!*alive) co_return;
    mailRunning_ = false;
    mailResult_ = result;
    emit mailChanged();
    if (audit_) {
        AuditEntry e;
        e.date = Clock::shared().now();
        e.path = "Speed up Mail";
        e.feature = "Maintenance";
        e.outcome = result.success ? "Ran" : "Failed: " + result.message;
        e.subjectKind = AuditEntry::Subject::action;
        audit_->record({e});
    }
}

} // namespace velmora
