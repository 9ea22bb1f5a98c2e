/*
 * Samples the running processes every 3 s while the view is active, and keeps a filtered, sorted
 * row model for QML to show. Each refresh in reloadProcesses may first fetch figures from the
 * privileged helper, at most once every 10 s. It then runs sample() on a worker thread, which
 * snapshots the processes against the previous samples and pings desktop programs on the X
 * display. applyProbe turns three missed pings in a row into a not-responding flag, and
 * setProcesses stores the full list before rebuild filters it into ProcessRows. Quit, force quit
 * and priority changes go through ProcessMonitor first and fall back to the helper when told to;
 * each outcome shows as a timed notice, and quits also go to the audit log.
 */
#include "Velmora/SystemScreens/ProcessListModel.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <QCollator>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrent>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/System/DesktopWindows.h"
#include "platform/Clock.h"
#include "platform/Format.h"

namespace velmora {

namespace {

// Compared against now minus lastSystemInfo_, both in uptime seconds. For example, with the last
// fetch at 12 and now 25, the gap is 13 > 10, so the figures are fetched again.
constexpr double kHelperFiguresEvery = 10; // seconds between the helper's figures
// Passed as the timeout of the helper's systemProcessInfo call.
constexpr double kHelperFiguresTimeout = 8;
// Passed as the timeout of each helper processCall that signals a process or changes its priority.
constexpr double kHelperActionTimeout = 10;
// Each regular app is pinged in turn inside the worker's loop, so these waits can add up over many
// apps within one refresh.
constexpr auto kProbeWait = std::chrono::milliseconds(350);
// Strikes count consecutive false answers. With false, false, false the count reaches 3 and the
// row is flagged; a single true answer in between resets it to 0.
constexpr int kStrikesToFlag = 3;

// The uptime clock as seconds in a double; it times both the samples and the helper interval.
double uptimeSeconds() { return std::chrono::duration<double>(Clock::shared().uptime()).count(); }

QString qs(const std::string& s) { return QString::fromStdString(s); }

// What one refresh brings back from its worker.
struct Sampled {
    // The sampled list, plus the samples kept for the next refresh's comparison.
    ProcessMonitor::Snapshot snapshot;
    // Ping answers keyed by pid. Only an engaged false counts as a miss in applyProbe; an empty
    // answer resets the strikes like true does.
    std::unordered_map<int32_t, std::optional<bool>> answers;
    bool probed = false; // an X server answered: the probe ran
};

// Runs on a worker thread. Every argument is taken by value, so the worker never touches the
// model's members while the main thread changes them.
Sampled sample(ProcessMonitor::Samples previous, double now, ProcessMonitor::HelperFigures figures,
               std::string display) {
    Sampled out;
    auto desktop = DesktopWindows::open(display);
    ProcessMonitor::Applications apps;
    if (desktop) apps = desktop->applications();
    // Without a display, apps stays empty and the snapshot is built with no desktop information.
    out.snapshot = ProcessMonitor::snapshot(previous, now, figures, apps);
    if (!desktop) return out;
    out.probed = true;
    // Only processes marked as regular apps are pinged; the rest get no entry in answers.
    for (auto& p : out.snapshot.processes)
        if (p.isRegularApp) out.answers[p.id] = desktop->ping(p.id, kProbeWait);
    return out;
}

} // namespace

// rows_ is parented to this model. DISPLAY is read once here, and setDisplay can replace it later.
ProcessListModel::ProcessListModel(QObject* parent) : QObject(parent), rows_(this) {
    if (const char* d = std::getenv("DISPLAY")) display_ = d;
    timer_.setInterval(3000);
    timer_.setTimerType(Qt::PreciseTimer);
    // Every tick goes through reload(), which drops the tick while a refresh is still in flight.
    connect(&timer_, &QTimer::timeout, this, [this] { reload(); });
}

ProcessListModel::~ProcessListModel() = default;

void ProcessListModel::setAppState(QObject* state) {
    if (appState_ == state) return;
    appState_ = state;
    // The helper and audit log are looked up by property name on the state object. A missing
    // property or an object of another type makes qobject_cast return null, and the model then
    // runs without that service.
    helper_ = state ? qobject_cast<HelperManager*>(state->property("helper").value<QObject*>()) : nullptr;
    audit_ = state ? qobject_cast<AuditLog*>(state->property("audit").value<QObject*>()) : nullptr;
    emit appStateChanged();
}

void ProcessListModel::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    if (active) {
        // Refreshes at once on activation, instead of waiting for the first 3 s tick.
        reload();
        timer_.start();
    } else {
        timer_.stop();
    }
    emit activeChanged();
}

void ProcessListModel::setSearch(const QString& text) {
    if (search_ == text) return;
    search_ = text;
    rebuild();
    emit searchChanged();
}

QString ProcessListModel::sort() const {
    switch (sort_) {
    case SortField::memory: return QStringLiteral("memory");
    case SortField::cpu: return QStringLiteral("cpu");
    case SortField::name: return QStringLiteral("name");
    }
    // Reached only by an enum value outside the three cases; it reports the default order.
    return QStringLiteral("memory");
}

// An unknown string is ignored: the order stays as it was and no signal is emitted.
void ProcessListModel::setSort(const QString& raw) {
    SortField field;
    if (raw == QLatin1String("memory"))
        field = SortField::memory;
    else if (raw == QLatin1String("cpu"))
        field = SortField::cpu;
    else if (raw == QLatin1String("name"))
        field = SortField::name;
    else
        return;
    if (sort_ == field) return;
    sort_ = field;
    rebuild();
    emit sortChanged();
}

void ProcessListModel::setShowingSystem(bool on) {
    if (showingSystem_ == on) return;
    showingSystem_ = on;
    rebuild();
    emit showingSystemChanged();
}

QString ProcessListModel::confirmKillTitle() const {
    if (!confirmKill_) return {};
    return QStringLiteral("Force quit “%1”?").arg(qs(confirmKill_->name));
}

std::vector<RunningProcess> ProcessListModel::visibleProcesses() const {
    std::vector<RunningProcess> out;
    // Without showingSystem only processes owned by the current uid are kept; an empty search
    // keeps every name, otherwise a case-insensitive substring match is required.
    const uid_t me = getuid();
    for (const auto& p : processes_) {
        if (!showingSystem_ && p.uid != me) continue;
        if (!search_.isEmpty() && !qs(p.name).contains(search_, Qt::CaseInsensitive)) continue;
        out.push_back(p);
    }
    switch (sort_) {
    case SortField::memory:
        // Sorts in descending order. A missing figure becomes -1, so processes without one sort
        // after every measured process, and the stable sort keeps the sampled order among ties.
        std::stable_sort(out.begin(), out.end(),
                         [](auto& a, auto& b) { return a.memory.value_or(-1) > b.memory.value_or(-1); });
        break;
    case SortField::cpu:
        std::stable_sort(out.begin(), out.end(),
                         [](auto& a, auto& b) { return a.cpu.value_or(-1.0) > b.cpu.value_or(-1.0); });
        break;
    case SortField::name: {
        // Orders names with a locale-aware, case-insensitive collator; ties keep the sampled
        // order.
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::stable_sort(out.begin(), out.end(),
                         [&](auto& a, auto& b) { return collator.compare(qs(a.name), qs(b.name)) < 0; });
        break;
    }
    }
    return out;
}

void ProcessListModel::rebuild() {
    // The whole row model is reset on every filter, sort or sample change; no per-row inserts or
    // moves are signalled.
    rows_.reset(visibleProcesses());
    emit processesChanged();
}

void ProcessRows::reset(std::vector<RunningProcess> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void ProcessListModel::setProcesses(std::vector<RunningProcess> processes) {
    processes_ = std::move(processes);
    rebuild();
}

// The list is flat: any valid parent has no children.
int ProcessRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant ProcessRows::data(const QModelIndex& index, int role) const {
    using enum ProcessListModel::Role;
    // Rejects invalid or out-of-range rows with an empty QVariant.
    if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return {};
    const RunningProcess& p = rows_[size_t(index.row())];
    switch (role) {
    case PidRole: return p.id;
    case NameRole: return qs(p.name);
    case DetailRole: {
        // The folder is the path up to the last slash. For example, "/usr/bin/bash" gives "pid 42
        // · /usr/bin", "/init" gives "/", and a path with no slash is kept whole.
        QString detail = QStringLiteral("pid %1").arg(p.id);
        if (!p.path.empty()) {
            auto slash = p.path.rfind('/');
            detail += QStringLiteral(" · ") + qs(slash == 0 ? "/" : p.path.substr(0, slash));
        }
        return detail;
    }
    case CpuTextRole: {
        if (!p.cpu) return QStringLiteral("—");
        // Readings below 0.1 show as "0%"; others get one decimal, so 12.345 shows "12.3%".
        if (*p.cpu < 0.1) return QStringLiteral("0%");
        char text[32];
        std::snprintf(text, sizeof text, "%.1f%%", *p.cpu);
        return QString::fromLatin1(text);
    }
    // An unknown figure counts as 0, so only a measured 50 or more marks the row as high.
    case CpuHighRole: return p.cpu.value_or(0) >= 50;
    case MemoryTextRole: return p.memory ? qs(format::bytes(*p.memory)) : QStringLiteral("—");
    case HasMemoryRole: return p.memory.has_value();
    case ShowsAppIconRole: return !p.path.empty() && p.isApp;
    case IconPathRole: {
        // The bundle of a program inside one, else the program itself.
        auto at = p.path.find(".app/Contents/MacOS/");
        return qs(at == std::string::npos ? p.path : p.path.substr(0, at) + ".app");
    }
    // Only an explicit false flags the row.
    case NotRespondingRole: return p.isResponding == false;
    case NiceRole: return p.nice;
    default: return {};
    }
}

QHash<int, QByteArray> ProcessRows::roleNames() const {
    using enum ProcessListModel::Role;
    // The names QML delegates use to read each role.
    return {{PidRole, "pid"},
            {NameRole, "name"},
            {DetailRole, "detail"},
            {CpuTextRole, "cpuText"},
            {CpuHighRole, "cpuHigh"},
            {MemoryTextRole, "memoryText"},
            {HasMemoryRole, "hasMemory"},
            {ShowsAppIconRole, "showsAppIcon"},
            {IconPathRole, "iconPath"},
            {NotRespondingRole, "notResponding"},
            {NiceRole, "nice"}};
}

QString ProcessListModel::bannerText() const {
    // Counts flagged processes over the full sampled list, not only the visible rows.
    std::vector<const RunningProcess*> flagged;
    for (auto& p : processes_)
        if (p.isResponding == false) flagged.push_back(&p);
    if (flagged.empty()) return {};
    if (flagged.size() == 1) return qs(flagged.front()->name) + QStringLiteral(" isn’t responding.");
    return QStringLiteral("%1 apps aren’t responding.").arg(flagged.size());
}

// Returns 0 when no process or more than one process is flagged, so a pid is given only when
// exactly one stands out.
int ProcessListModel::bannerPid() const {
    const RunningProcess* one = nullptr;
    for (auto& p : processes_)
        if (p.isResponding == false) {
            if (one) return 0;
            one = &p;
        }
    return one ? one->id : 0;
}

void ProcessListModel::reload() {
    // The task is started and not awaited; while a refresh is running, a further call does
    // nothing.
    if (!reloading()) reloadProcesses();
}

QCoro::Task<void> ProcessListModel::reloadProcesses() {
    QPointer<ProcessListModel> self(this);
    // The counter falls again only after the worker's result arrives. If the model is destroyed
    // meanwhile, the coroutine returns without touching members.
    ++reloading_;
    const double now = uptimeSeconds();
    QPointer<HelperManager> helper = helper_;
    // The helper is asked only when ready and when more than 10 s have passed, or when no fetch
    // has happened yet.
    if (helper && helper->isHelperReady() && (!lastSystemInfo_ || now - *lastSystemInfo_ > kHelperFiguresEvery)) {
        auto figures = co_await helper->systemProcessInfo(kHelperFiguresTimeout);
        // The model can be destroyed during the await; the QPointer is checked before any member
        // is used.
        if (!self) co_return;
        // The stored figures are replaced as a whole, so pids missing from the new answer drop
        // out.
        systemInfo_.clear();
        for (auto& [pid, f] : figures) systemInfo_[pid] = {f.rss, f.cpuNanos};
        lastSystemInfo_ = now;
    }
    // The future is made outside the co_await: g++ 12 destroys temporaries of a co_await twice.
    QFuture<Sampled> work = QtConcurrent::run(sample, samples_, now, systemInfo_, display_);
    // samples_, systemInfo_ and display_ were copied into the worker's call above, so they can
    // change while it runs.
    Sampled result = co_await work;
    if (!self) co_return;
    --reloading_;
    // Kept for the next refresh, whose snapshot compares against them.
    samples_ = std::move(result.snapshot.samples);
    applyProbe(std::move(result.snapshot.processes), result.answers, result.probed);
    if (onReloaded) onReloaded();
}

void ProcessListModel::applyProbe(std::vector<RunningProcess> sampled,
                                  const std::unordered_map<int32_t, std::optional<bool>>& answers, bool probed) {
    if (!probed) { // no desktop to ask: nothing is flagged, the counts wait
        setProcesses(std::move(sampled));
        return;
    }
    // Counts one more strike per false answer and resets to 0 on true or no answer. For example, a
    // pid at 2 that answers false reaches 3.
    for (auto& [pid, answer] : answers) hangStrikes_[pid] = answer == false ? hangStrikes_[pid] + 1 : 0;
    // Pids that were not pinged this time lose their count, so a pid that reappears starts again
    // from 0.
    std::erase_if(hangStrikes_, [&](auto& entry) { return !answers.count(entry.first); });
    for (auto& p : sampled)
        if (answers.count(p.id)) p.isResponding = hangStrikes_[p.id] < kStrikesToFlag;
    setProcesses(std::move(sampled));
}

const RunningProcess* ProcessListModel::process(int pid) const {
    // Searches the full sampled list, so hidden and filtered-out processes are found too.
    for (auto& p : processes_)
        if (p.id == pid) return &p;
    return nullptr;
}

void ProcessListModel::postNotice(const std::string& text) {
    notice_ = text;
    emit noticeChanged();
    QPointer<ProcessListModel> self(this);
    // The notice is cleared after noticeDuration_ only if it is still the same text, so a newer
    // notice is not cut short by an older timer.
    QTimer::singleShot(noticeDuration_, this, [self, text] {
        if (self && self->notice_ == text) {
            self->notice_.reset();
            emit self->noticeChanged();
        }
    });
}

void ProcessListModel::record(const RunningProcess& p, const char* outcome) {
    if (!audit_) return;
    AuditEntry entry;
    entry.date = Clock::shared().now();
    entry.path = p.name + " (pid " + std::to_string(p.id) + ")";
    // Actions carry no byte size; the process name and pid make up the path.
    entry.size = 0;
    entry.feature = "Memory";
    entry.outcome = outcome;
    entry.subjectKind = AuditEntry::Subject::action;
    audit_->record({entry});
}

void ProcessListModel::endProcess(int pid, bool force) {
    if (const RunningProcess* found = process(pid)) endRunningProcess(*found, force);
}

// Taken by value, so the process outlives a refresh that replaces processes_.
void ProcessListModel::endRunningProcess(RunningProcess p, bool force) {
    // Force quit sends SIGKILL directly; a plain quit is left to ProcessMonitor::quit.
    auto result = force ? ProcessMonitor::signal(p, SIGKILL) : ProcessMonitor::quit(p);
    switch (result.kind) {
    case ProcessMonitor::ActionResult::done:
        postNotice(force ? "Force quit " + p.name + "." : "Asked " + p.name + " to quit.");
        record(p, force ? "Force quit" : "Quit");
        reload();
        break;
    // The helper coroutine is started and not awaited.
    case ProcessMonitor::ActionResult::needsHelper: endProcessThroughHelper(p, force); break;
    case ProcessMonitor::ActionResult::failed: postNotice(result.message); break;
    }
}

QCoro::Task<void> ProcessListModel::endProcessThroughHelper(RunningProcess p, bool force) {
    QPointer<ProcessListModel> self(this);
    QPointer<HelperManager> helper = helper_;
    // This message stands when there is no helper; a helper's answer replaces it.
    HelperManager::TaskResult r{false,
                                "That process belongs to the system — install the Maintenance Helper to manage it."};
    if (helper) r = co_await helper->processCall(kHelperActionTimeout, HelperManager::sendSignal(p.id, force));
    if (!self) co_return;
    postNotice(r.message);
    if (r.success) record(p, force ? "Force quit (helper)" : "Quit (helper)");
    // Calls reloadProcesses directly and awaits a full refresh cycle after the helper's answer.
    co_await reloadProcesses();
}

void ProcessListModel::changePriority(int pid, const QString& bandRaw) {
    const RunningProcess* found = process(pid);
    auto band = priorityBand(bandRaw.toStdString());
    // An unknown band name or a pid no longer sampled ends here with no notice.
    if (!found || !band) return;
    RunningProcess p = *found;
    auto result = ProcessMonitor::setPriority(p, *band);
    switch (result.kind) {
    case ProcessMonitor::ActionResult::done:
        postNotice(p.name + " priority set to " + std::string(label(*band)) + ".");
        reload();
        break;
    case ProcessMonitor::ActionResult::needsHelper: changePriorityThroughHelper(p, *band); break;
    case ProcessMonitor::ActionResult::failed: postNotice(result.message); break;
    }
}

QCoro::Task<void> ProcessListModel::changePriorityThroughHelper(RunningProcess p, PriorityBand band) {
    QPointer<ProcessListModel> self(this);
    QPointer<HelperManager> helper = helper_;
    HelperManager::TaskResult r{false,
                                "That process belongs to the system — install the Maintenance Helper to manage it."};
    if (helper)
        r = co_await helper->processCall(kHelperActionTimeout, HelperManager::sendPriority(p.id, niceValue(band)));
    if (!self) co_return;
    // On failure the helper's own message is shown in place of the confirmation.
    postNotice(r.success ? p.name + " priority set to " + std::string(label(band)) + "." : r.message);
    co_await reloadProcesses();
}

void ProcessListModel::askForceQuit(int pid) {
    const RunningProcess* found = process(pid);
    if (!found) return;
    // A copy is kept, so the title and the final action use the process as it was when asked.
    confirmKill_ = *found;
    emit confirmKillChanged();
}

void ProcessListModel::confirmForceQuit() {
    if (!confirmKill_) return;
    RunningProcess p = *confirmKill_;
    // Cleared before acting, so the question closes whatever the outcome.
    confirmKill_.reset();
    emit confirmKillChanged();
    // The process the dialog named, even if its row left the list meanwhile.
    endRunningProcess(p, true);
}

void ProcessListModel::cancelForceQuit() {
    // Does nothing when no question is pending, and emits no signal.
    if (!confirmKill_) return;
    confirmKill_.reset();
    emit confirmKillChanged();
}

} // namespace velmora
