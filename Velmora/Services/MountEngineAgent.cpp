/*
 * Drives mounts through the agent: a background thread takes a snapshot every poll interval and
 * pushes its connections, states and network flag into a sink that is held weakly. Commands such
 * as connect and disconnect wait for the agent's reply and then poll at once, while connection
 * edits are sent without waiting. An optional second thread unmounts dead app-side bridge mounts
 * and reaps orphaned rclone processes. shutdown stops and joins both threads, and the loop state
 * is shared so the loop can end safely even after a detach.
 */
#include "Velmora/Services/MountEngineAgent.h"

#include "platform/Json.h"
#include "platform/SystemLog.h"
#include "shared/AgentProtocol.h"
#include "VelmoraMountAgent/NetworkMounter.h"
#include "VelmoraMountAgent/RcloneService.h"

namespace velmora {

namespace op = agentproto::op;

MountEngineAgent::MountEngineAgent(Options options) : o_(std::move(options)) {}

MountEngineAgent::~MountEngineAgent() { shutdown(); }

void MountEngineAgent::shutdown() {
    stop();
    if (pollThread_.joinable()) {
        // Joining the current thread from itself would throw, so a shutdown reached from inside a
        // poll detaches it instead.
        if (pollThread_.get_id() == std::this_thread::get_id())
            pollThread_.detach(); // released from inside a poll: the loop sees `stopped` and ends
        else
            pollThread_.join();
    }
    if (reclaimThread_.joinable()) reclaimThread_.join();
}

void MountEngineAgent::start(std::weak_ptr<mount::MountStateSink> sink) {
    sink_ = std::move(sink);
    if (o_.reclaimAppBridges)
        reclaimThread_ = std::thread([] {
            auto paths = mount::NetworkMounter::unmountDeadBridgeMounts();
            if (!paths.empty()) {
                std::string joined;
                for (auto& p : paths) joined += (joined.empty() ? "" : ", ") + p;
                systemLog(LogComponent::mounts, "reclaimed app-side bridges " + joined);
            }
            mount::RcloneService(mount::RcloneRole::app).reapOrphans();
        });
    // The loop takes its own copy of loop_, so the mutex and stop flag outlive a detached thread.
    pollThread_ = std::thread([this, loop = loop_] { pollLoop(loop); });
}

void MountEngineAgent::stop() {
    // Setting stopped under the mutex means a loop about to wait cannot miss the notification.
    std::lock_guard lock(loop_->mutex);
    loop_->stopped = true;
    loop_->wake.notify_all();
}

void MountEngineAgent::pollLoop(const std::shared_ptr<Loop>& loop) {
    auto interval = o_.pollInterval;
    // The first snapshot is taken at once, then one every interval; the lock is released during
    // each poll so stop() never waits on a slow agent call.
    pollOnce();
    std::unique_lock lock(loop->mutex);
    while (!loop->stopped) {
        loop->wake.wait_for(lock, interval, [&] { return loop->stopped; });
        if (loop->stopped) break;
        lock.unlock();
        pollOnce();
        lock.lock();
    }
}

bool MountEngineAgent::pollOnce() {
    auto sink = sink_.lock();
    // Any failure leaves the sink untouched: an expired sink, no connection, a malformed reply or
    // JSON that fails to parse.
    if (!sink) return false;
    auto connection = o_.connection ? o_.connection() : nullptr;
    if (!connection) return false;
    auto r = connection->callSync(std::string(op::getSnapshot), ipc::Json::array(), o_.snapshotTimeout);
    if (!r.ok() || !r.reply->is_array() || r.reply->empty() || !(*r.reply)[0].is_string()) return false;
    mount::MountSnapshot snap;
    try {
        snap = mount::snapshotFromJson(json::parse((*r.reply)[0].get<std::string>()));
    } catch (const std::exception&) {
        return false;
    }
    sink->setConnections(std::move(snap.connections));
    sink->replaceStates(std::move(snap.stateByID));
    sink->setNetworkSatisfied(snap.networkSatisfied);
    return true;
}

void MountEngineAgent::sendIgnoringReply(std::string_view name, ipc::Json args) {
    auto connection = o_.connection ? o_.connection() : nullptr;
    // Asynchronous with an empty completion, and no poll follows; the change appears in the next
    // periodic snapshot.
    if (connection) connection->call(std::string(name), args, [](ipc::CallResult) {});
}

void MountEngineAgent::command(std::string_view name, ipc::Json args) {
    auto connection = o_.connection ? o_.connection() : nullptr;
    if (!connection) return;
    // The reply's value is not used: the outcome shows in the snapshot that follows.
    connection->callSync(std::string(name), args, o_.commandTimeout);
    pollOnce();
}

void MountEngineAgent::addConnection(const mount::MountConnection& c, const std::optional<std::string>& password) {
    // A missing password is sent as JSON null, not as an empty string.
    sendIgnoringReply(op::addConnection, ipc::Json::array({json::encode(mount::toJson(c)),
                                                           password ? ipc::Json(*password) : ipc::Json(nullptr)}));
}

void MountEngineAgent::updateConnection(const mount::MountConnection& c, const std::optional<std::string>& password) {
    sendIgnoringReply(op::updateConnection, ipc::Json::array({json::encode(mount::toJson(c)),
                                                              password ? ipc::Json(*password) : ipc::Json(nullptr)}));
}

void MountEngineAgent::removeConnection(const Uuid& id) {
    sendIgnoringReply(op::removeConnection, ipc::Json::array({id.toString()}));
}

// Goes through command, so the caller waits up to commandTimeout and then for one snapshot.
void MountEngineAgent::connect(const Uuid& id, bool userInitiated) {
    command(op::connect, ipc::Json::array({id.toString(), userInitiated}));
}

void MountEngineAgent::disconnect(const Uuid& id) { command(op::disconnect, ipc::Json::array({id.toString()})); }

void MountEngineAgent::migratePassword(const Uuid& id, const std::string& password) {
    sendIgnoringReply(op::migratePassword, ipc::Json::array({id.toString(), password}));
}

} // namespace velmora
