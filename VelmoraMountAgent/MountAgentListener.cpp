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

namespace velmora::mount {

MountAgentListener::MountAgentListener(Config config) : config_(std::move(config)) {
    sync_ = config_.sync ? config_.sync : std::make_shared<SyncHost>();
    MountEngineOptions o;
    o.isAgent = true;
    o.passwords = config_.passwords;
    o.helper = config_.helper;
    engine_ = std::make_unique<MountEngineLocal>(o);
    engine_->start(state_);
}

MountAgentListener::~MountAgentListener() { shutdown(); }

bool MountAgentListener::listen(std::string* error) {
    if (config_.listenFd >= 0) {
        listener_ = ipc::Listener::adopt(config_.listenFd);
    } else {
        std::string folder = places::parentPath(config_.socketPath);
        fileops::createDirectories(folder);
        chmod(folder.c_str(), 0700);
        listener_ = ipc::Listener::bind(config_.socketPath, 0600, error);
        if (!listener_) return false;
    }
    ipc::Listener::Limits limits;
    limits.maxConnectionsPerUid = 16;
    limits.maxConnections = 32;
    limits.connection.maxIncomingFrame = 1u << 20;
    limits.connection.frameTimeout = std::chrono::seconds(10);
    listener_->setLimits(limits);
    auto clients = agentproto::agentClientExecutables();
    clients.insert(clients.end(), config_.trustedClients.begin(), config_.trustedClients.end());
    listener_->start(
        ipc::PeerRequirement{clients, getuid()}, std::string(identity::agentServiceName),
        [](const ipc::PeerCredentials& peer, const std::string& reason) {
            systemLog(LogComponent::mountAgent,
                      "rejected untrusted client (pid " + std::to_string(peer.pid) + "): " + reason);
        },
        [this](const std::shared_ptr<ipc::Connection>& c) {
            c->setRequestHandler(
                [this](ipc::Connection&, const std::string& op, const ipc::Json& args) { return handle(op, args); });
            return true;
        });
    return true;
}

void MountAgentListener::shutdown() {
    if (listener_) listener_->stop();
    sync_->stopScheduler();
    engine_->stop();
}

ipc::Json MountAgentListener::handle(const std::string& op, const ipc::Json& args) {
    namespace o = agentproto::op;
    auto* decl = agentproto::findAgentOperation(op);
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
    if (op == o::agentExecutableIsCurrent) return ipc::Json::array({!watch_ || watch_->isCurrent()});
    if (op == o::addConnection || op == o::updateConnection) {
        MountConnection c;
        try {
            c = connectionFromJson(json::parse(args[0].get<std::string>()));
        } catch (const std::exception&) {
            return ipc::Json::array({false});
        }
        if (op == o::addConnection)
            engine_->addConnection(c, optPassword(1));
        else
            engine_->updateConnection(c, optPassword(1));
        return ipc::Json::array({true});
    }
    if (op == o::removeConnection) {
        auto id = uuidArg(0);
        if (!lookup(id)) return ipc::Json::array({false});
        engine_->removeConnection(id);
        return ipc::Json::array({true});
    }
    if (op == o::connect || op == o::disconnect) {
        auto c = lookup(uuidArg(0));
        if (!c) return ipc::Json::array({false});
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
    throw std::runtime_error("unknown operation");
}

} // namespace velmora::mount
