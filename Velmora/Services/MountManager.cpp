/*
 * Holds the application's copy of the network drives, their states and the network flag, guarded
 * by one mutex, and owns the engine that does the mounting. `create` builds the manager, picks the
 * engine in the constructor, then starts it with the manager itself as sink. Engines call the sink
 * methods from their own threads. Each setter changes the copy under the lock and emits its signal
 * after releasing it. Stopping goes through `stopEngine`, which runs the engine's `stop` at most
 * once, whether it is reached from quit, `shutdown` or the destructor.
 */
#include "Velmora/Services/MountManager.h"

#include <QCoreApplication>
#include <QThread>

#include "shared/AgentProtocol.h"
#include "VelmoraMountAgent/MountKeychain.h"

namespace velmora {

std::shared_ptr<MountManager> MountManager::create(Options options) {
    // An engine's thread holds the manager for a moment while it reports; should the last owner let
    // go meanwhile, the manager (which joins that thread) is deleted on its own thread instead.
    std::shared_ptr<MountManager> m(new MountManager(std::move(options)), [](MountManager* manager) {
        if (QThread::currentThread() == manager->thread())
            delete manager;
        else
            manager->deleteLater();
    });
    // The engine is started only here, once a shared owner exists, because it keeps the manager as
    // a weak sink and a weak pointer can't be taken inside the constructor.
    m->engine_->start(m);
    if (auto* app = QCoreApplication::instance()) {
        std::weak_ptr<MountManager> weak = m;
        // The lambda holds only a weak pointer, so the quit hook never keeps the manager alive.
        // Passing `m.get()` as context drops the connection when the manager is deleted.
        QObject::connect(app, &QCoreApplication::aboutToQuit, m.get(), [weak] {
            if (auto self = weak.lock()) self->stopEngine();
        });
    }
    return m;
}

MountManager::MountManager(Options options) : o_(std::move(options)) {
    // Decided once: an agent that becomes ready later is used from the next launch on.
    if (o_.agent && o_.useAgent && o_.agent->isAgentReady()) {
        auto engineOptions = o_.agentEngine;
        // The lambda captures its own shared copy of the access object, so the engine asks it for
        // a connection on every call.
        engineOptions.connection = [agent = o_.agent] { return agent->agentConnection(); };
        engine_ = std::make_unique<MountEngineAgent>(std::move(engineOptions));
        usesAgent_ = true;
    } else if (o_.makeLocalEngine) {
        engine_ = o_.makeLocalEngine();
    } else {
        mount::MountEngineOptions local;
        local.isAgent = false;
        local.passwords = std::make_shared<mount::KeychainPasswords>(false);
        engine_ = std::make_unique<mount::MountEngineLocal>(local);
    }
}

MountManager::~MountManager() { stopEngine(); }

void MountManager::shutdown() {
    // The engine is stopped before its `shutdown`; `call_once` keeps a later destructor from
    // stopping it a second time.
    stopEngine();
    engine_->shutdown();
}

void MountManager::stopEngine() {
    std::call_once(stopped_, [this] { engine_->stop(); });
}

std::optional<std::vector<Uuid>> MountManager::connectionsWithPasswords() {
    // When there is no access object, the agent isn't ready, or it gives no connection, the answer
    // comes from the local copy of saved drives.
    auto connection = o_.agent && o_.agent->isAgentReady() ? o_.agent->agentConnection() : nullptr;
    if (!connection) {
        std::vector<Uuid> ids;
        for (auto& c : connections()) ids.push_back(c.id);
        return ids;
    }
    auto r = connection->callSync(std::string(agentproto::op::connectionsWithPasswords), ipc::Json::array(),
                                  o_.passwordsQueryTimeout);
    // The expected reply is an array whose first element is the id array; a failed call or any
    // other shape gives nullopt, meaning unknown.
    if (!r.ok() || !r.reply->is_array() || r.reply->empty() || !(*r.reply)[0].is_array()) return std::nullopt;
    std::vector<Uuid> ids;
    for (auto& v : (*r.reply)[0])
        if (auto id = v.is_string() ? Uuid::parse(v.get<std::string>()) : std::nullopt) ids.push_back(*id);
    return ids;
}

std::vector<mount::MountConnection> MountManager::connections() const {
    std::lock_guard l(mutex_);
    return connections_;
}

void MountManager::setConnections(std::vector<mount::MountConnection> list) {
    {
        std::lock_guard l(mutex_);
        // An identical list returns early, so no signal is sent. The signal is emitted outside the
        // lock, so a slot connected directly can read back through the getters without deadlocking
        // on the non-recursive mutex.
        if (list == connections_) return;
        connections_ = std::move(list);
    }
    emit connectionsChanged();
}

std::map<Uuid, mount::MountState> MountManager::stateByID() const {
    std::lock_guard l(mutex_);
    return states_;
}

std::optional<mount::MountState> MountManager::state(const Uuid& id) const {
    std::lock_guard l(mutex_);
    auto it = states_.find(id);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

void MountManager::setState(const mount::MountState& state, const Uuid& id) {
    {
        std::lock_guard l(mutex_);
        states_[id] = state;
    }
    emit statesChanged(); // on every call, changed or not
}

void MountManager::clearState(const Uuid& id) {
    {
        std::lock_guard l(mutex_);
        // Erasing an id that isn't present still emits `statesChanged`.
        states_.erase(id);
    }
    emit statesChanged();
}

void MountManager::replaceStates(std::map<Uuid, mount::MountState> states) {
    {
        std::lock_guard l(mutex_);
        if (states == states_) return;
        states_ = std::move(states);
    }
    emit statesChanged();
}

bool MountManager::networkSatisfied() const {
    std::lock_guard l(mutex_);
    return networkSatisfied_;
}

void MountManager::setNetworkSatisfied(bool satisfied) {
    {
        std::lock_guard l(mutex_);
        if (satisfied == networkSatisfied_) return;
        networkSatisfied_ = satisfied;
    }
    emit networkSatisfiedChanged();
}

} // namespace velmora
