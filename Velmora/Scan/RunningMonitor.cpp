/*
 * Finds the running applications by scanning /proc for this user's processes whose exe link lies
 * inside a known bundle path. The table joins added programs with the inventory's apps; the
 * monitor recomputes it on a timer, on inventory change and when programs are added, and signals
 * only when the set differs. quit() lists the bundle's pids, pins and signals the first one, then
 * polls until none remain or the deadline passes.
 */
#include "Velmora/Scan/RunningMonitor.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <QDateTime>

#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Inventory/TextRules.h"
#include "platform/PidFd.h"
#include "platform/Places.h"

namespace velmora {

namespace {

// The HOME in a process's environment; empty when it has none or it can't be read.
std::string processHome(const std::filesystem::path& procEntry) {
    // environ holds NUL-separated NAME=value entries; an unreadable file leaves the stream failed,
    // the loop never runs and the result is empty.
    std::ifstream in(procEntry / "environ", std::ios::binary);
    std::string var;
    while (std::getline(in, var, '\0'))
        if (var.starts_with("HOME=")) return var.substr(5);
    return {};
}

// Every process of `uid` (in one of `homes`, when given) with the executable it runs.
template <class Visit>
void forEachProcess(uid_t uid, const std::string& procRoot, const std::set<std::string>& homes, Visit visit) {
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(procRoot, ec)) {
        const std::string name = entry.path().filename();
        // Only all-digit directory names are processes; entries like "self" are passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        // The owner of the /proc/<pid> directory is the process's user.
        if (stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::error_code linkError;
        // Processes whose exe link can't be read are skipped entirely.
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (linkError) continue;
        if (!homes.empty()) {
            const std::string theirs = processHome(entry.path());
            // Only a HOME that is present and not in `homes` excludes the process.
            if (!theirs.empty() && !homes.count(theirs)) continue;
        }
        visit(std::stoi(name), exe.string());
    }
}

// The homes whose browsers and apps are this one's: the app's home and the HOME it was started with.
std::set<std::string> ownHomes() {
    // The set folds the two into one when the start HOME is the real home.
    std::set<std::string> homes{places::realHomeDirectory()};
    if (const char* env = std::getenv("HOME"); env && *env) homes.insert(env);
    return homes;
}

bool inside(const std::string& path, const std::string& bundle) {
    // Needs a '/' right after the prefix, so for bundle "/opt/App" the path "/opt/App/bin" matches
    // but "/opt/AppX/bin" and "/opt/App" itself do not.
    return path.size() > bundle.size() && path.starts_with(bundle) && path[bundle.size()] == '/';
}

} // namespace

std::set<std::string> runningBundleIDs(const BundleTable& bundles, uid_t uid, const std::string& procRoot,
                                       const std::set<std::string>& homes) {
    std::set<std::string> out;
    forEachProcess(uid, procRoot, homes, [&](int, const std::string& exe) {
        for (auto& [path, id] : bundles)
            if (inside(exe, path)) out.insert(text::lowercased(id));
    });
    return out;
}

RunningMonitor::RunningMonitor(AppInventory* inventory, QObject* parent) : QObject(parent), inventory_(inventory) {
    // Runs once before any signal is connected, so `running_` is filled as soon as the monitor
    // exists.
    refresh();
    if (inventory) connect(inventory, &AppInventory::appsChanged, this, &RunningMonitor::refresh);
    timer_.setInterval(kRefreshIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &RunningMonitor::refresh);
    timer_.start();
}

BundleTable RunningMonitor::bundles() const {
    // Added programs come first, then one (app.id, bundleID) pair for each inventory app that has
    // a bundle identifier.
    BundleTable table = programs_;
    if (!inventory_) return table;
    for (auto& app : inventory_->apps())
        if (app.bundleID) table.emplace_back(app.id, *app.bundleID);
    return table;
}

void RunningMonitor::addPrograms(const BundleTable& programs) {
    bool added = false;
    for (auto& entry : programs)
        if (std::find(programs_.begin(), programs_.end(), entry) == programs_.end()) {
            programs_.push_back(entry);
            added = true;
        }
    if (added) refresh();
}

void RunningMonitor::refresh() {
    auto table = bundles();
    // With nothing to match, /proc is not scanned at all.
    std::set<std::string> now =
        table.empty() ? std::set<std::string>{} : runningBundleIDs(table, getuid(), "/proc", ownHomes());
    if (now == running_) return;
    running_ = std::move(now);
    emit runningBundleIDsChanged();
}

QStringList RunningMonitor::runningList() const {
    QStringList out;
    for (auto& id : running_) out << QString::fromStdString(id);
    return out;
}

QStringList RunningMonitor::runningAmong(const QStringList& ids) const {
    QStringList out;
    for (auto& id : ids)
        if (running_.count(text::lowercased(id.toStdString()))) out << id;
    return out;
}

bool RunningMonitor::runsBundle(int pid, const std::string& bundleID) const {
    std::error_code ec;
    // Read fresh, so a pid that has since passed to another program fails the check.
    const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (ec) return false;
    const std::string lower = text::lowercased(bundleID);
    for (auto& [path, id] : bundles())
        if (text::lowercased(id) == lower && inside(exe, path)) return true;
    return false;
}

std::vector<int> RunningMonitor::pidsOf(const std::string& bundleID) const {
    std::vector<int> pids;
    std::string lower = text::lowercased(bundleID);
    auto table = bundles();
    forEachProcess(getuid(), "/proc", ownHomes(), [&](int pid, const std::string& exe) {
        for (auto& [path, id] : table)
            if (text::lowercased(id) == lower && inside(exe, path)) pids.push_back(pid);
    });
    return pids;
}

QCoro::Task<std::optional<bool>> RunningMonitor::quit(std::string bundleID, bool force, double timeoutSeconds) {
    QPointer<RunningMonitor> self(this);
    auto pids = pidsOf(bundleID);
    // Refreshes so a stale running set drops the application, then reports that it was not
    // running.
    if (pids.empty()) {
        refresh();
        co_return false;
    }
    // Pinned first, then checked: a pid that passed to another process since the listing is not
    // signalled, and the signal reaches the pinned process even if the pid is reused meanwhile.
    const PidFd pinned(pids.front());
    if (pinned.valid() && runsBundle(pids.front(), bundleID)) pinned.signal(force ? SIGKILL : SIGTERM);
    // For example, timeoutSeconds 2.5 makes the deadline 2500 ms from now.
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + qint64(timeoutSeconds * 1000);
    // The QPointer turns null if the monitor is destroyed during a sleep; the loop then ends and
    // the task returns none without touching it.
    while (self && QDateTime::currentMSecsSinceEpoch() < deadline) {
        if (self->pidsOf(bundleID).empty()) {
            self->refresh();
            co_return true;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(300));
    }
    if (!self) co_return std::nullopt;
    // One last listing after the deadline catches an exit in the final 300 ms interval.
    refresh();
    if (pidsOf(bundleID).empty()) co_return true;
    co_return std::nullopt;
}

} // namespace velmora
