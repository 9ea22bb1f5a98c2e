#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QObject>

#include "platform/ipc/Connection.h"
#include "Velmora/Services/MountEngineAgent.h"
#include "Velmora/Services/SyncAgent.h"
#include "VelmoraMountAgent/MountEngine.h"

namespace velmora {

// What the mount manager needs of the agent's registration: whether the agent is ready, and its
// connection.
class MountAgentAccess {
public:
    virtual ~MountAgentAccess() = default;
    virtual bool isAgentReady() const = 0;
    virtual std::shared_ptr<ipc::Connection> agentConnection() = 0;
};

// The agent reached through the two functions of a `SyncAgent` (a caller that holds its connection).
class AgentAccessFunctions : public MountAgentAccess {
public:
    explicit AgentAccessFunctions(SyncAgent agent) : agent_(std::move(agent)) {}
    bool isAgentReady() const override { return agent_.ready && agent_.ready(); }
    std::shared_ptr<ipc::Connection> agentConnection() override {
        return agent_.connection ? agent_.connection() : nullptr;
    }

private:
    SyncAgent agent_;
};

// The application's model of the network drives: a mirror of the saved drives, their states and
// the network flag, plus the one engine that does the work, chosen when the manager is made. Engines
// report from their own threads; the signals reach the main thread queued.
class MountManager : public QObject, public mount::MountStateSink {
    Q_OBJECT

public:
    struct Options {
        std::shared_ptr<MountAgentAccess> agent; // none: drives are handled in-process
        bool useAgent = false;                   // the privileged helper was ready at start
        // The in-process engine (default: the application's engine, passwords in the keyring).
        std::function<std::unique_ptr<mount::MountEngine>()> makeLocalEngine;
        MountEngineAgent::Options agentEngine; // its connection is filled from `agent`
        std::chrono::milliseconds passwordsQueryTimeout{5000};
    };
    // Chooses and starts the engine; it is stopped when the application is about to quit.
    static std::shared_ptr<MountManager> create(Options options);
    ~MountManager() override;
    // Stops the engine and waits for its threads; the owner calls it before letting go.
    void shutdown();

    mount::MountEngine& engine() { return *engine_; }
    bool usesAgent() const { return usesAgent_; }
    std::map<Uuid, mount::MountState> stateByID() const;
    // Ids of the drives whose password the agent holds; every saved id when the agent is not
    // asked; nothing when it did not answer in time (unknown, not empty).
    std::optional<std::vector<Uuid>> connectionsWithPasswords();

    // The sink.
    std::vector<mount::MountConnection> connections() const override;
    void setConnections(std::vector<mount::MountConnection> list) override;
    std::optional<mount::MountState> state(const Uuid& id) const override;
    void setState(const mount::MountState& state, const Uuid& id) override;
    void clearState(const Uuid& id) override;
    bool networkSatisfied() const override;
    void setNetworkSatisfied(bool satisfied) override;
    void replaceStates(std::map<Uuid, mount::MountState> states) override;

signals:
    void connectionsChanged();
    void statesChanged();
    void networkSatisfiedChanged();

private:
    explicit MountManager(Options options);
    void stopEngine();

    Options o_;
    mutable std::mutex mutex_;
    std::vector<mount::MountConnection> connections_;
    std::map<Uuid, mount::MountState> states_;
    bool networkSatisfied_ = true;
    std::unique_ptr<mount::MountEngine> engine_;
    bool usesAgent_ = false;
    std::once_flag stopped_;
};

} // namespace velmora
