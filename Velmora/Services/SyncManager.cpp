/*
 * Mirrors the agent's sync jobs, states and progress in the application. `refresh` asks the agent
 * for a snapshot and applies it through the setters, each of which signals only on a real change.
 * Edits go out through `send`, which counts them in `changesSent_`. Each edit is then applied to
 * the local copy at once and followed by a refresh. A refresh in flight while an edit is sent
 * discards its answer. Polling runs as a coroutine loop that ends when its shared flag turns true.
 */
#include "Velmora/Services/SyncManager.h"

#include <QPointer>

#include "shared/AgentProtocol.h"

namespace velmora {

using namespace velmora::sync;
namespace op = agentproto::op;

SyncManager::SyncManager(Agent agent, QObject* parent) : SyncManager(std::move(agent), Options{}, parent) {}

SyncManager::SyncManager(Agent agent, Options options, QObject* parent)
    : QObject(parent), agent_(std::move(agent)), options_(std::move(options)) {}

SyncManager::~SyncManager() {
    *alive_ = false;
    if (polling_) *polling_ = true;
}

std::optional<SyncProgress> SyncManager::progress(const Uuid& id) const {
    auto it = progressByID_.find(id);
    return it == progressByID_.end() ? std::nullopt : std::optional(it->second);
}

void SyncManager::setJobs(std::vector<SyncJob> v) {
    if (v == jobs_) return;
    jobs_ = std::move(v);
    emit jobsChanged();
}

void SyncManager::setStates(std::map<Uuid, SyncState> v) {
    if (v == stateByID_) return;
    stateByID_ = std::move(v);
    emit stateByIDChanged();
}

void SyncManager::setProgress(std::map<Uuid, SyncProgress> v) {
    if (v == progressByID_) return;
    progressByID_ = std::move(v);
    emit progressByIDChanged();
}

QCoro::Task<void> SyncManager::refresh() {
    // A missing `ready` function counts as ready; a missing connection function or a null
    // connection ends the refresh quietly.
    if (agent_.ready && !agent_.ready()) co_return;
    auto connection = agent_.connection ? agent_.connection() : nullptr;
    if (!connection) co_return;
    auto alive = alive_;
    const uint64_t changesBefore = changesSent_;
    // The reply should be an array whose first element is a JSON string holding the snapshot. A
    // timeout, a bad shape or a parse error leaves all three lists unchanged.
    auto r = co_await ipc::callAsync(connection, std::string(op::getSyncSnapshot), ipc::Json::array(),
                                     options_.replyTimeout, options_.timeoutSleeper);
    if (!*alive || r.ending != ipc::Ending::reply) co_return;
    // Older than a change made meanwhile (a run just asked for would show as not running): the
    // refresh that change asked for brings the newer picture.
    if (changesSent_ != changesBefore) co_return;
    if (!r.reply.is_array() || r.reply.empty() || !r.reply[0].is_string()) co_return;
    SyncSnapshot snap;
    try {
        snap = snapshotFromJson(json::parse(r.reply[0].get<std::string>()));
    } catch (const std::exception&) {
        co_return;
    }
    applySnapshot(std::move(snap));
}

void SyncManager::applySnapshot(SyncSnapshot snap) {
    setJobs(std::move(snap.jobs));
    setStates(std::move(snap.stateByID));
    setProgress(std::move(snap.progressByID));
}

std::chrono::nanoseconds SyncManager::pollPause() const {
    // One running job is enough for the shorter pause: with `runningPause` 1 s and `idlePause` 2
    // s, the next poll comes after 1 s.
    for (auto& [id, s] : stateByID_)
        if (s.kind == SyncState::Kind::running) return options_.runningPause;
    return options_.idlePause;
}

void SyncManager::startPolling() {
    if (polling_) return;
    // A new flag is made for every run of the loop. `stopPolling` sets it and drops the manager's
    // pointer, while the old loop keeps its own copy and exits, so a restart can't revive it.
    polling_ = std::make_shared<bool>(false);
    pollLoop(polling_);
    emit pollingChanged();
}

void SyncManager::stopPolling() {
    if (!polling_) return;
    *polling_ = true;
    polling_.reset();
    emit pollingChanged();
}

QCoro::Task<void> SyncManager::pollLoop(std::shared_ptr<bool> stop) {
    QPointer<SyncManager> self(this);
    auto sleeper = options_.sleeper;
    while (!*stop) {
        // The 2 s pause applies only when the manager is gone; otherwise `pollPause` chooses it
        // after the refresh.
        std::chrono::nanoseconds pause = std::chrono::seconds(2);
        if (self) {
            co_await self->refresh();
            // The flag is checked again after the awaited refresh, since `stopPolling` may have
            // run meanwhile.
            if (*stop) break;
            if (self) pause = self->pollPause();
        }
        co_await sleeper(pause);
    }
}

bool SyncManager::send(std::string_view name, ipc::Json args) {
    auto connection = agent_.connection ? agent_.connection() : nullptr;
    if (!connection) return false;
    // The reply is not used: the next snapshot shows what the agent made of the request.
    connection->call(std::string(name), args, [](ipc::CallResult) {});
    ++changesSent_;
    return true;
}

// The refresh is started without being awaited; its result arrives through the setters.
void SyncManager::refreshSoon() { refresh(); }

void SyncManager::add(const SyncJob& job) {
    std::string data;
    // If the job can't be encoded, nothing is sent and the local list stays as it was.
    try {
        data = json::encode(toJson(job));
    } catch (const std::exception&) {
        return;
    }
    if (!send(op::addSyncJob, ipc::Json::array({data}))) return;
    auto next = jobs_;
    next.push_back(job);
    setJobs(std::move(next));
    refreshSoon();
}

void SyncManager::update(const SyncJob& job) {
    std::string data;
    try {
        data = json::encode(toJson(job));
    } catch (const std::exception&) {
        return;
    }
    if (!send(op::updateSyncJob, ipc::Json::array({data}))) return;
    auto next = jobs_;
    // Only the first job with a matching id is replaced; with no match the list stays the same and
    // `setJobs` emits nothing.
    for (auto& j : next)
        if (j.id == job.id) {
            j = job;
            break;
        }
    setJobs(std::move(next));
    refreshSoon();
}

void SyncManager::remove(const Uuid& id) {
    if (!send(op::removeSyncJob, ipc::Json::array({id.toString()}))) return;
    auto next = jobs_;
    std::erase_if(next, [&](const SyncJob& j) { return j.id == id; });
    setJobs(std::move(next));
    refreshSoon();
}

void SyncManager::run(const Uuid& id) {
    if (!send(op::runSyncJob, ipc::Json::array({id.toString()}))) return;
    auto next = stateByID_;
    // The job shows as running at once, and this also makes the poll pause short until the agent's
    // snapshot replaces the state.
    next[id] = SyncState::running("Starting…");
    setStates(std::move(next));
    refreshSoon();
}

} // namespace velmora
