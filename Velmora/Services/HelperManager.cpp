/*
 * Drives the privileged helper service: it registers the service with the service manager, checks
 * the running daemon's version and replaces it when stale, and sends the app's calls over local
 * IPC. Short calls share one cached connection counted by connectionUsers_, which is closed when
 * the last user releases it. Long maintenance and flash tasks each open a private connection that
 * receives one-way progress messages. A reply is used only when it conforms to the operation's
 * declared reply types. The shared alive_ flag is cleared by the destructor, and every coroutine
 * and queued main-thread task checks it after resuming so it never touches a destroyed manager.
 */
#include "Velmora/Services/HelperManager.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "Velmora/Trash/TrashLocations.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/SystemLog.h"
#include "shared/HelperProtocol.h"
#include "shared/Identity.h"

namespace velmora {

using ipc::Ending;
using ipc::Json;
namespace op = helperproto::op;

namespace {
void log(const std::string& line) { systemLog(LogComponent::helper, line); }

// Negative values clamp to 0. Example: 1.5 becomes 1,500,000,000 ns.
std::chrono::nanoseconds seconds(double s) { return std::chrono::nanoseconds(int64_t(std::max(s, 0.0) * 1e9)); }

// Work handed from a connection's thread to the main thread, one task per message, dropped once
// the manager is gone.
void onMainThread(const std::shared_ptr<bool>& alive, std::function<void()> f) {
    // Queued on the application object, so f runs later on the main thread's event loop and never
    // inline. The alive flag is read when the task runs, not when it is queued.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive, f = std::move(f)] {
            if (*alive) f();
        },
        Qt::QueuedConnection);
}

const std::string& bundledHelperVersion() { return identity::versionString(); }

// The reply values, when they have the declared types.
std::optional<Json> conforming(const ipc::AsyncResult& r, std::string_view selector) {
    // Returns nullopt for errors, timeouts and other endings, for a selector with no declared
    // operation, and for a reply whose value types differ from the declaration.
    if (r.ending != Ending::reply) return std::nullopt;
    const auto* decl = helperproto::findHelperOperation(selector);
    if (!decl || !helperproto::conforms(decl->reply, r.reply)) return std::nullopt;
    return r.reply;
}

// Argument arrays are built outside coroutine bodies: g++ 12 can't keep a braced list's backing
// array in a coroutine frame.
template <class... T>
Json argsOf(const T&... values) {
    Json a = Json::array();
    (a.push_back(Json(values)), ...);
    return a;
}

// Failure results always carry zero bytes.
HelperManager::TaskResult failure(std::string message) { return {false, std::move(message), 0}; }

constexpr const char* kNoTrashFolder = "Couldn’t locate your Trash folder.";
constexpr const char* kMaintenanceNotReady = "The maintenance helper isn’t set up yet.";
constexpr const char* kHelperNotReady = "The helper isn’t set up yet.";
constexpr const char* kMaintenanceUnavailable = "The maintenance helper is unavailable.";
constexpr const char* kHelperUnavailable = "The helper is unavailable.";
constexpr const char* kMaintenanceSilent = "The maintenance helper didn’t respond.";
} // namespace

HelperManager::ProcessCallBody HelperManager::sendSignal(int32_t pid, bool force) {
    // A forced signal is 9 (SIGKILL); otherwise it is 15 (SIGTERM).
    return {std::string(op::signalProcess), Json::array({pid, force ? 9 : 15})};
}
HelperManager::ProcessCallBody HelperManager::sendPriority(int32_t pid, int32_t nice) {
    return {std::string(op::setProcessPriority), Json::array({pid, nice})};
}
HelperManager::ProcessCallBody HelperManager::sendLaunchdEnabled(const std::string& label, bool enabled) {
    return {std::string(op::setLaunchdEnabled), Json::array({label, enabled})};
}

HelperManager::Options HelperManager::installedOptions() {
    Options o;
    auto servers = helperproto::helperServerExecutables();
    // The trusted servers are the helper's own executables plus the configured ones, and the peer
    // must also run as uid 0.
    for (auto& e : ipc::configuredTrustedExecutables()) servers.push_back(e);
    o.helperRequirement = ipc::PeerRequirement{servers, uid_t(0)};
    o.helperSocket = identity::helperSocketPath();
    // The launcher socket sits in the same folder as the helper socket and is checked with the
    // same peer requirement.
    o.serviceManager = std::make_shared<ipc::ServiceManager>(
        places::joinPath(places::parentPath(o.helperSocket), "launcher.sock"), o.helperRequirement);
    return o;
}

HelperManager::HelperManager(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    // A sleeper is always set, so the retry waits and call timeouts can await it.
    if (!options_.sleeper) options_.sleeper = ipc::realTimeSleeper();
}

HelperManager::~HelperManager() {
    *alive_ = false;
    if (connection_) connection_->invalidate();
    if (flashConnection_) flashConnection_->invalidate();
}

void HelperManager::setState(State s) {
    if (s == state_) return;
    state_ = std::move(s);
    emit stateChanged();
}

void HelperManager::setRefreshing(bool r) {
    if (r == isRefreshing_) return;
    isRefreshing_ = r;
    emit isRefreshingChanged();
}

void HelperManager::setBackgroundStopped(bool stopped) {
    if (stopped == backgroundStopped_) return;
    backgroundStopped_ = stopped;
    emit backgroundStoppedChanged();
}

void HelperManager::setLastKnownInstalledVersion(const std::string& version) {
    if (version == lastKnownInstalledVersion_) return;
    lastKnownInstalledVersion_ = version;
    emit lastKnownInstalledVersionChanged();
}

// MARK: registration

void HelperManager::refreshStatus() {
    setState(State::fromStatus(options_.serviceManager->status(std::string(identity::helperPlistName))));
}

void HelperManager::registerHelper() {
    auto error = options_.serviceManager->registerService(std::string(identity::helperPlistName));
    if (!error) {
        refreshStatus();
        // When registration succeeds but the status still reports not installed, the state is
        // shown as waiting for approval.
        if (state_.kind == State::notInstalled) setState({State::needsApproval, {}});
        return;
    }
    log("register() failed " + State::describe(*error));
    setState(State::afterRegisterError(*error));
}

QCoro::Task<void> HelperManager::unregisterHelper() {
    options_.serviceManager->unregisterService(std::string(identity::helperPlistName)); // errors dropped
    // The shared connection is closed so the next call opens a fresh one against the new service
    // state.
    dropConnection();
    refreshStatus();
    co_return;
}

QCoro::Task<void> HelperManager::refreshRegistration() {
    setRefreshing(true);
    dropConnection();
    options_.serviceManager->unregisterService(std::string(identity::helperPlistName));
    // Up to four attempts. After attempt k it waits 500·k ms (0.5, 1, 1.5 and 2 s, 5 s in all).
    // After the fourth wait it stops and reports whatever status the service has then.
    for (int k = 1;; ++k) {
        auto error = options_.serviceManager->registerService(std::string(identity::helperPlistName));
        if (error) {
            log("refresh register() attempt " + std::to_string(k) + " failed " + State::describe(*error));
        } else {
            refreshStatus();
            // Ready or needs-approval ends the loop; any other state, or a register error, leads
            // to another wait.
            if (state_.kind == State::ready || state_.kind == State::needsApproval) {
                setRefreshing(false);
                co_return;
            }
        }
        // alive is copied before suspending because the manager may be destroyed while asleep. In
        // that case the coroutine awaits ipc::abandon instead of going on.
        auto alive = alive_;
        co_await options_.sleeper(std::chrono::milliseconds(500 * k));
        if (!*alive) co_await ipc::abandon();
        if (k == 4) {
            refreshStatus();
            log("refresh left the service " + state_.text());
            setRefreshing(false);
            co_return;
        }
    }
}

HelperManager::SyncState HelperManager::syncState() const {
    // Example: ready, with installed "1.2" and bundled "1.3", reports stale with both versions. An
    // empty known version means the last version query got no answer.
    if (state_.kind != State::ready) return {SyncState::notApplicable, {}, {}};
    if (lastKnownInstalledVersion_.empty()) return {SyncState::unreachable, {}, {}};
    if (lastKnownInstalledVersion_ == bundledHelperVersion())
        return {SyncState::inSync, lastKnownInstalledVersion_, {}};
    return {SyncState::stale, lastKnownInstalledVersion_, bundledHelperVersion()};
}

// Escalates in three steps, each stopping once the installed version equals the bundled one:
// re-register in place, shut the daemon down and query again, and finally a full
// refreshRegistration. Each version query waits up to 8 s.
QCoro::Task<void> HelperManager::ensureCurrent() {
    refreshStatus();
    if (state_.kind != State::ready) co_return;
    std::string first = co_await installedHelperVersion(8);
    setLastKnownInstalledVersion(first);
    if (first == bundledHelperVersion()) co_return;
    log("installed " + (first.empty() ? std::string("unreachable") : first) + " ≠ bundled " + bundledHelperVersion() +
        " — refreshing");

    if (auto error = options_.serviceManager->registerService(std::string(identity::helperPlistName))) {
        log("rebind register() failed " + State::describe(*error));
    } else {
        refreshStatus();
        std::string second = co_await installedHelperVersion(8);
        // A failed query doesn't overwrite the known version. Only the first and the last queries
        // record an empty answer.
        if (!second.empty()) setLastKnownInstalledVersion(second);
        if (second == bundledHelperVersion()) {
            log("rebound in place to " + second);
            co_return;
        }
    }

    auto outcome = co_await shutdownHelper(6);
    // A refusing daemon is left running, and the full re-registration below still follows.
    if (outcome == ShutdownOutcome::refused) {
        log("stale daemon is busy — leaving it until the job finishes");
    } else {
        refreshStatus();
        std::string third = co_await installedHelperVersion(8);
        if (!third.empty()) setLastKnownInstalledVersion(third);
        if (third == bundledHelperVersion()) {
            log("stale daemon replaced, now running " + third);
            co_return;
        }
    }

    co_await refreshRegistration();
    std::string last = co_await installedHelperVersion(8);
    setLastKnownInstalledVersion(last);
    if (lastKnownInstalledVersion_ == bundledHelperVersion())
        log("refreshed to " + last);
    else
        log("refresh did not converge (bundled " + bundledHelperVersion() + ")");
}

// MARK: connections

std::shared_ptr<ipc::Connection> HelperManager::newConnection() {
    return ipc::Connection::client(options_.helperSocket, std::string(identity::helperServiceName),
                                   options_.helperRequirement);
}

std::shared_ptr<ipc::Connection> HelperManager::openConnection() {
    // One that has ended, and whose drop is still on its way to this thread, is not reused.
    if (connection_ && connection_->isValid()) return connection_;
    auto c = newConnection();
    // The handlers hold a weak pointer, so the connection doesn't keep itself alive. They reset
    // connection_ on the main thread only if it is still that same connection, so an old
    // connection's end never drops a newer one.
    std::weak_ptr<ipc::Connection> weak = c;
    auto dropped = [this, alive = alive_, weak] {
        onMainThread(alive, [this, weak] {
            if (connection_ && connection_ == weak.lock()) connection_.reset();
        });
    };
    // An interruption is handled like an invalidation: the cached connection is forgotten and the
    // next call opens another.
    c->setInvalidationHandler(dropped);
    c->setInterruptionHandler(dropped);
    c->resume();
    connection_ = c;
    return c;
}

void HelperManager::releaseConnection() {
    // Clamped at 0, so an extra release can't drive the count negative. At 0 the shared connection
    // is closed.
    connectionUsers_ = std::max<int64_t>(connectionUsers_ - 1, 0);
    if (connectionUsers_ == 0) dropConnection();
}

void HelperManager::dropConnection() {
    if (connection_) connection_->invalidate();
    connection_.reset();
}

QCoro::Task<ipc::AsyncResult> HelperManager::sharedCall(std::string selector, Json args, double timeoutSeconds) {
    // The count rises before the await and falls after it, so a connection shared by overlapping
    // calls stays open until the last of them returns.
    ++connectionUsers_;
    auto c = openConnection();
    auto alive = alive_;
    ipc::AsyncResult r = co_await ipc::callAsync(c, selector, args, seconds(timeoutSeconds), options_.sleeper);
    // If the manager was destroyed during the call, the coroutine abandons before
    // releaseConnection touches it.
    if (!*alive) co_await ipc::abandon();
    releaseConnection();
    co_return r;
}

QCoro::Task<ipc::AsyncResult> HelperManager::privateCall(std::string selector, Json args,
                                                         std::optional<double> timeoutSeconds,
                                                         ipc::Connection::OneWayHandler progress, bool isFlash) {
    // Always a fresh connection, so the progress handler sees only this call's one-way messages
    // and the shared connection isn't held up. It is invalidated as soon as the call ends.
    auto c = newConnection();
    c->setOneWayHandler(std::move(progress));
    c->resume();
    // A flash connection is remembered for cancelFlash. Afterwards it is cleared only if no newer
    // flash has replaced it.
    if (isFlash) flashConnection_ = c;
    auto alive = alive_;
    std::optional<std::chrono::nanoseconds> timeout;
    // With no timeout, the call waits for its ending however long that takes; flash tasks pass
    // none.
    if (timeoutSeconds) timeout = seconds(*timeoutSeconds);
    ipc::AsyncResult r = co_await ipc::callAsync(c, selector, args, timeout, options_.sleeper);
    c->invalidate();
    if (!*alive) co_await ipc::abandon();
    if (isFlash && flashConnection_ == c) flashConnection_.reset();
    co_return r;
}

// MARK: calls

QCoro::Task<std::set<std::string>> HelperManager::moveToTrash(std::vector<std::string> paths, double timeoutSeconds) {
    std::set<std::string> moved;
    if (!isHelperReady() || paths.empty()) co_return moved;
    auto trash = TrashLocations::userTrashDirectory(true);
    if (!trash) co_return moved;
    auto r = co_await sharedCall(std::string(op::moveItemsToTrash), argsOf(paths, *trash), timeoutSeconds);
    // Every path counts as not moved until a conforming reply names, in its first value, the ones
    // that weren't moved. Without a usable reply, nothing is reported moved.
    std::set<std::string> notMoved(paths.begin(), paths.end());
    if (auto reply = conforming(r, op::moveItemsToTrash)) {
        notMoved.clear();
        for (auto& p : (*reply)[0]) notMoved.insert(p.get<std::string>());
    }
    for (auto& p : paths)
        // A reply is not proof: what still stands at its place was not moved.
        if (!notMoved.count(p) && !fileops::existsNoFollow(p)) moved.insert(p);
    co_return moved;
}

QCoro::Task<HelperManager::TaskResult> HelperManager::emptyTrash(double timeoutSeconds) {
    if (!isHelperReady()) co_return failure(kMaintenanceNotReady);
    auto folders = TrashLocations::all();
    // Having no trash folders at all is a failure, not an empty success.
    if (folders.empty()) co_return failure(kNoTrashFolder);
    auto r = co_await sharedCall(std::string(op::emptyTrash), argsOf(folders), timeoutSeconds);
    if (r.ending == Ending::error) co_return failure("Couldn’t reach the maintenance helper: " + r.error);
    if (r.ending == Ending::timeout) co_return failure(kMaintenanceSilent);
    auto reply = conforming(r, op::emptyTrash);
    if (!reply) co_return failure(kMaintenanceUnavailable);
    // The reply's first value is the success flag and its second the message.
    co_return TaskResult{helperproto::wireBool((*reply)[0]), (*reply)[1].get<std::string>(), 0};
}

QCoro::Task<HelperManager::TaskResult> HelperManager::longTask(std::string selector, Json args, double timeoutSeconds,
                                                               std::string timeoutText,
                                                               std::function<void(TaskStep)> onStep, bool withBytes) {
    if (!isHelperReady()) co_return failure(kMaintenanceNotReady);
    // Runs on the connection's thread. Only taskDidProgress messages whose arguments match the
    // declared types are decoded, and each step is then handed to onStep on the main thread.
    auto progress = [alive = alive_, onStep](const std::string& name, const Json& a) {
        if (name != op::taskDidProgress || !onStep ||
            !helperproto::conforms(helperproto::flashProgressProtocol()[1].arguments, a))
            return;
        TaskStep step{a[0].get<std::string>(), a[1].get<int64_t>(), a[2].get<int64_t>()};
        onMainThread(alive, [onStep, step] { onStep(step); });
    };
    auto r = co_await privateCall(selector, args, timeoutSeconds, progress, false);
    if (r.ending == Ending::error) co_return failure("Couldn’t reach the maintenance helper: " + r.error);
    if (r.ending == Ending::timeout) co_return failure(timeoutText);
    auto reply = conforming(r, selector);
    if (!reply) co_return failure(kMaintenanceUnavailable);
    // A byte count is read from the third reply value only when withBytes is set: maintenance runs
    // set it and First Aid does not.
    co_return TaskResult{helperproto::wireBool((*reply)[0]), (*reply)[1].get<std::string>(),
                         withBytes ? (*reply)[2].get<int64_t>() : 0};
}

QCoro::Task<HelperManager::TaskResult> HelperManager::run(MaintenanceTask task, double timeoutSeconds,
                                                          std::function<void(TaskStep)> onStep) {
    // The task is sent as its raw string value, in a one-element argument array.
    return longTask(std::string(op::performMaintenance), Json::array({std::string(rawValue(task))}), timeoutSeconds,
                    kMaintenanceSilent, std::move(onStep), true);
}

QCoro::Task<HelperManager::TaskResult> HelperManager::firstAid(std::string bsd, bool repair, double timeoutSeconds,
                                                               std::function<void(TaskStep)> onStep) {
    return longTask(std::string(op::firstAid), Json::array({bsd, repair}), timeoutSeconds,
                    "First Aid didn’t finish in time.", std::move(onStep), false);
}

QCoro::Task<HelperManager::TaskResult> HelperManager::flashTask(std::string selector, Json args,
                                                                std::function<void(FlashProgress)> onProgress) {
    if (!isHelperReady()) co_return failure(kHelperNotReady);
    auto progress = [alive = alive_, onProgress](const std::string& name, const Json& a) {
        if (name != op::flashDidProgress || !onProgress ||
            !helperproto::conforms(helperproto::flashProgressProtocol()[0].arguments, a))
            return;
        FlashProgress p{a[0].get<std::string>(), a[1].get<int64_t>(), a[2].get<int64_t>()};
        onMainThread(alive, [onProgress, p] { onProgress(p); });
    };
    auto r = co_await privateCall(selector, args, std::nullopt, progress, true);
    // Having no timeout, any ending other than a reply is reported as lost contact, with the
    // connection's error text.
    if (r.ending != Ending::reply) co_return failure("Lost contact with the helper: " + r.error);
    auto reply = conforming(r, selector);
    if (!reply) co_return failure(kHelperUnavailable);
    co_return TaskResult{helperproto::wireBool((*reply)[0]), (*reply)[1].get<std::string>(), 0};
}

QCoro::Task<HelperManager::TaskResult> HelperManager::flash(std::string imagePath, std::string disk, bool trim,
                                                            bool verify,
                                                            std::function<void(FlashProgress)> onProgress) {
    return flashTask(std::string(op::flashImage), Json::array({imagePath, disk, trim, verify}), std::move(onProgress));
}

QCoro::Task<HelperManager::TaskResult> HelperManager::clone(std::string fromDisk, std::string toDisk, bool trim,
                                                            bool verify,
                                                            std::function<void(FlashProgress)> onProgress) {
    return flashTask(std::string(op::cloneDisk), Json::array({fromDisk, toDisk, trim, verify}), std::move(onProgress));
}

QCoro::Task<HelperManager::TaskResult> HelperManager::cloneContents(std::string fromDisk, std::string toDisk,
                                                                    bool verify,
                                                                    std::function<void(FlashProgress)> onProgress) {
    return flashTask(std::string(op::cloneDiskContents), Json::array({fromDisk, toDisk, verify}),
                     std::move(onProgress));
}

void HelperManager::cancelFlash() {
    // Returns at once when no flash is in progress.
    if (!flashConnection_) return;
    // The helper serves each connection's calls one after another, so a cancel sent on the busy
    // connection of the write would wait behind it: it goes on a connection of its own.
    auto c = newConnection();
    c->resume();
    // The callback captures c, which keeps the connection alive until the reply and then closes
    // it. The cancel's outcome is not reported.
    c->call(std::string(op::cancelFlash), Json::array(), [c](ipc::CallResult) { c->invalidate(); });
}

QCoro::Task<std::map<int32_t, HelperManager::ProcessFigures>> HelperManager::systemProcessInfo(double timeoutSeconds) {
    std::map<int32_t, ProcessFigures> out;
    // Returns an empty map when the helper isn't ready or background work is stopped.
    if (!isHelperReady() || backgroundStopped_) co_return out;
    auto r = co_await sharedCall(std::string(op::processMemory), Json::array(), timeoutSeconds);
    auto reply = conforming(r, op::processMemory);
    if (!reply) co_return out;
    for (auto& rec : (*reply)[0]) {
        auto pid = rec.find("pid"), rss = rec.find("rss"), cpu = rec.find("cpu");
        if (pid == rec.end() || rss == rec.end() || cpu == rec.end()) continue;
        // A record missing a field or holding the wrong number type is skipped rather than failing
        // the whole reply. cpu must be unsigned, while pid and rss may be any integer.
        if (!pid->is_number_integer() || !rss->is_number_integer() || !cpu->is_number_unsigned()) continue;
        out[pid->get<int32_t>()] = ProcessFigures{rss->get<int64_t>(), cpu->get<uint64_t>()};
    }
    co_return out;
}

QCoro::Task<HelperManager::TaskResult> HelperManager::processCall(double timeoutSeconds, ProcessCallBody body) {
    if (!isHelperReady())
        co_return failure("That process belongs to the system — install the Maintenance Helper to manage it.");
    auto r = co_await sharedCall(body.op, body.args, timeoutSeconds);
    if (r.ending == Ending::error) co_return failure("Couldn’t reach the maintenance helper: " + r.error);
    if (r.ending == Ending::timeout) co_return failure(kMaintenanceSilent);
    auto reply = conforming(r, body.op);
    // A reply with fewer than two values counts as unavailable.
    if (!reply || reply->size() < 2) co_return failure(kMaintenanceUnavailable);
    co_return TaskResult{helperproto::wireBool((*reply)[0]), (*reply)[1].get<std::string>(), 0};
}

QCoro::Task<std::string> HelperManager::installedHelperVersion(double timeoutSeconds) {
    // An empty string stands for no answer, which syncState reports as unreachable.
    if (!isHelperReady() || backgroundStopped_) co_return std::string();
    auto r = co_await sharedCall(std::string(op::helperVersion), Json::array(), timeoutSeconds);
    auto reply = conforming(r, op::helperVersion);
    co_return reply ? (*reply)[0].get<std::string>() : std::string();
}

QCoro::Task<HelperManager::ShutdownOutcome> HelperManager::shutdownHelper(double timeoutSeconds) {
    // Three outcomes: no conforming reply, taken as the daemon being already gone; accepted; or
    // refused while work is in progress.
    if (!isHelperReady()) co_return ShutdownOutcome::noAnswer;
    auto r = co_await sharedCall(std::string(op::shutdown), Json::array(), timeoutSeconds);
    auto reply = conforming(r, op::shutdown);
    if (!reply) {
        log("no answer — already gone");
        co_return ShutdownOutcome::noAnswer;
    }
    if (helperproto::wireBool((*reply)[0])) {
        log("shutdown accepted");
        co_return ShutdownOutcome::accepted;
    }
    log("shutdown refused — work in flight");
    co_return ShutdownOutcome::refused;
}

} // namespace velmora
