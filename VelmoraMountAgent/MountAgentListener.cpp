/*
 * Serves the agent's IPC protocol. The listener owns four parts: a mount engine in agent mode that
 * publishes into a shared SimpleMountSink, a sync host, an executable watch, and the socket
 * listener. Each validated request is dispatched to one of them. The constructor starts the engine
 * before it builds the sync host, so the sync hooks see the loaded connections. listen opens or
 * adopts the socket and accepts only known client executables of the same uid. shutdown stops the
 * listener, then the sync scheduler, then the engine. EngineSyncHost adapts a SyncEngine to
 * SyncHost and resolves network drives through the agent's own mount states.
 */
#include "VelmoraMountAgent/MountAgentListener.h"

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"
#include "platform/SystemLog.h"
#include "shared/AgentProtocol.h"
#include "shared/Identity.h"
#include "VelmoraMountAgent/MountEngineLog.h"
#include "VelmoraSync/SyncEngine.h"

namespace velmora::mount {

namespace {

// Passes every SyncHost call straight to a SyncEngine that it creates and starts in its own
// constructor.
class EngineSyncHost : public SyncHost {
public:
    explicit EngineSyncHost(std::shared_ptr<const SimpleMountSink> mounts) : mounts_(std::move(mounts)) {
        using sync::SyncEngine;
        using sync::SyncTarget;
        SyncEngine::Options o;
        o.supportFolder = SyncEngine::defaultSupportFolder();
        SyncEngine::Hooks h;
        // A volume resolves through the system mount table. A network connection resolves only
        // when the sink shows it connected with a non-empty mount point; otherwise the result is
        // none.
        h.mountPoint = [mounts = mounts_](const SyncTarget& t) -> std::optional<std::string> {
            if (t.kind == SyncTarget::Kind::volume) return SyncEngine::volumeMountPoint(t.volume);
            auto state = mounts->state(t.connection);
            if (state && state->kind == MountState::Kind::connected && !state->text.empty()) return state->text;
            return std::nullopt;
        };
        // A connection with autoConnect on is ready, and one with it off is manualOnly. An id that
        // is no longer among the sink's connections is missing.
        h.targetStatus = [mounts = mounts_](const SyncTarget& t) {
            if (t.kind == SyncTarget::Kind::volume) return SyncEngine::TargetStatus::ready;
            for (auto& c : mounts->connections())
                if (c.id == t.connection)
                    return c.autoConnect ? SyncEngine::TargetStatus::ready : SyncEngine::TargetStatus::manualOnly;
            return SyncEngine::TargetStatus::missing;
        };
        h.log = [](const std::string& line) { mountEngineLog(line); };
        engine_ = std::make_unique<SyncEngine>(std::move(o), std::move(h));
        engine_->start();
    }

    std::string snapshotData() override { return engine_->snapshotData(); }
    bool addJob(const std::string& data) override { return engine_->addJobData(data); }
    bool updateJob(const std::string& data) override { return engine_->updateJobData(data); }
    void removeJob(const Uuid& id) override { engine_->removeJob(id); }
    bool runJob(const Uuid& id) override { return engine_->runJob(id); }
    void stopScheduler() override { engine_->shutdown(); }

private:
    // The lambdas above hold their own copies of this pointer, so they keep reading the same sink
    // the engine writes into.
    std::shared_ptr<const SimpleMountSink> mounts_;
    std::unique_ptr<sync::SyncEngine> engine_;
};

} // namespace

std::shared_ptr<SyncHost> makeEngineSyncHost(std::shared_ptr<const SimpleMountSink> mounts) {
    return std::make_shared<EngineSyncHost>(std::move(mounts));
}

MountAgentListener::MountAgentListener(Config config) : config_(std::move(config)) {
    MountEngineOptions o;
    o.isAgent = true;
    o.passwords = config_.passwords;
    o.helper = config_.helper;
    engine_ = std::make_unique<MountEngineLocal>(o);
    // start loads the saved connections into state_. With background work enabled it also begins
    // polling.
    engine_->start(state_);
    // After the engine: the sync rules' drives are in the model by now.
    sync_ = config_.sync ? config_.sync : makeEngineSyncHost(state_);
}

MountAgentListener::~MountAgentListener() { shutdown(); }

bool MountAgentListener::listen(std::string* error) {
    // A descriptor handed down by the launcher is adopted as it is. Only the socket-path case
    // creates the folder and sets modes.
    if (config_.listenFd >= 0) {
        listener_ = ipc::Listener::adopt(config_.listenFd);
    } else {
        std::string folder = places::parentPath(config_.socketPath);
        fileops::createDirectories(folder);
        // The folder is limited to its owner (0700) and the socket is created 0600, so only this
        // uid can reach the socket file.
        chmod(folder.c_str(), 0700);
        listener_ = ipc::Listener::bind(config_.socketPath, 0600, error);
        if (!listener_) return false;
    }
    // The limits are 16 connections per uid, 32 in all, incoming frames up to 1 MiB (1 << 20
    // bytes), and 10 seconds per frame.
    ipc::Listener::Limits limits;
    limits.maxConnectionsPerUid = 16;
    limits.maxConnections = 32;
    limits.connection.maxIncomingFrame = 1u << 20;
    limits.connection.frameTimeout = std::chrono::seconds(10);
    listener_->setLimits(limits);
    // Accepted peers are the protocol's known client executables plus Config.trustedClients, and
    // they must run as the agent's own uid.
    auto clients = agentproto::agentClientExecutables();
    clients.insert(clients.end(), config_.trustedClients.begin(), config_.trustedClients.end());
    listener_->start(
        ipc::PeerRequirement{clients, getuid()}, std::string(identity::agentServiceName),
        [](const ipc::PeerCredentials& peer, const std::string& reason) {
            systemLog(LogComponent::mountAgent,
                      "rejected untrusted client (pid " + std::to_string(peer.pid) + "): " + reason);
        },
        [this](const std::shared_ptr<ipc::Connection>& c) {
            // Every request on an accepted connection goes to handle. Returning true accepts the
            // connection.
            c->setRequestHandler(
                [this](ipc::Connection&, const std::string& op, const ipc::Json& args) { return handle(op, args); });
            return true;
        });
    return true;
}

void MountAgentListener::shutdown() {
    // listener_ is null when listen was never called or failed. shutdown also runs from the
    // destructor, and MountEngineLocal::stop returns at once when it runs a second time.
    if (listener_) listener_->stop();
    sync_->stopScheduler();
    engine_->stop();
}

ipc::Json MountAgentListener::handle(const std::string& op, const ipc::Json& args) {
    namespace o = agentproto::op;
    auto* decl = agentproto::findAgentOperation(op);
    // The operation name and argument shapes are checked against the protocol declaration first.
    // The args[i] reads below depend on those declared types.
    if (!decl || !agentproto::conforms(decl->arguments, args)) throw std::runtime_error("malformed request");
    auto uuidArg = [&](size_t i) { return *Uuid::parse(args[i].get<std::string>()); };
    auto lookup = [&](const Uuid& id) -> std::optional<MountConnection> {
        for (auto& c : state_->connections())
            if (c.id == id) return c;
        return std::nullopt;
    };
    auto optPassword = [&](size_t i) -> std::optional<std::string> {
        if (args[i].is_null()) return std::nullopt;
        return args[i].get<std::string>();
    };
    if (op == o::getSnapshot) return ipc::Json::array({json::encode(toJson(state_->snapshot()))});
    if (op == o::agentVersion) return ipc::Json::array({identity::versionString()});
    // Without a watch (the agent's own binary couldn't be identified), the agent reports itself as
    // current.
    if (op == o::agentExecutableIsCurrent) return ipc::Json::array({!watch_ || watch_->isCurrent()});
    if (op == o::addConnection || op == o::updateConnection) {
        MountConnection c;
        try {
            // The connection arrives as JSON text inside the argument array. A record that can't
            // be parsed or converted answers false instead of throwing.
            c = connectionFromJson(json::parse(args[0].get<std::string>()));
        } catch (const std::exception&) {
            return ipc::Json::array({false});
        }
        // Argument 1 is the password, and null means none. updateConnection keeps the stored
        // password when none is given; addConnection passes it on as it is.
        if (op == o::addConnection)
            engine_->addConnection(c, optPassword(1));
        else
            engine_->updateConnection(c, optPassword(1));
        return ipc::Json::array({true});
    }
    if (op == o::removeConnection) {
        auto id = uuidArg(0);
        // Removing an unknown id answers false and leaves the engine untouched.
        if (!lookup(id)) return ipc::Json::array({false});
        engine_->removeConnection(id);
        return ipc::Json::array({true});
    }
    if (op == o::connect || op == o::disconnect) {
        auto c = lookup(uuidArg(0));
        if (!c) return ipc::Json::array({false});
        // The second argument, the user-initiated flag, is read only for connect.
        bool user = op == o::connect && args[1].get<bool>();
        bool isConnect = op == o::connect;
        // The reply means "accepted"; the outcome shows in later snapshots.
        std::thread([this, c = *c, user, isConnect] {
            if (isConnect)
                engine_->connect(c, user);
            else
                engine_->disconnect(c);
        }).detach();
        return ipc::Json::array({true});
    }
    if (op == o::migratePassword) {
        engine_->migratePassword(uuidArg(0), args[1].get<std::string>());
        return ipc::Json::array({true});
    }
    if (op == o::connectionsWithPasswords) {
        ipc::Json ids = ipc::Json::array();
        // Ids are sent back as strings.
        for (auto& id : engine_->connectionsWithPasswords()) ids.push_back(id.toString());
        return ipc::Json::array({ids});
    }
    if (op == o::getSyncSnapshot) return ipc::Json::array({sync_->snapshotData()});
    if (op == o::addSyncJob) return ipc::Json::array({sync_->addJob(args[0].get<std::string>())});
    if (op == o::updateSyncJob) return ipc::Json::array({sync_->updateJob(args[0].get<std::string>())});
    if (op == o::removeSyncJob) {
        sync_->removeJob(uuidArg(0));
        return ipc::Json::array({true});
    }
    if (op == o::runSyncJob) return ipc::Json::array({sync_->runJob(uuidArg(0))});
    // Reached by an operation that has a protocol declaration but no branch here.
    throw std::runtime_error("unknown operation");
}

} // namespace velmora::mount
