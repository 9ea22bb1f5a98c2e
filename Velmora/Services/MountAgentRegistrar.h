#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include "Velmora/Services/MountManager.h"
#include "Velmora/Services/RegistrationState.h"
#include "platform/ipc/AsyncCall.h"
#include "platform/ipc/ServiceManager.h"

namespace velmora {

// The application's side of the per-user mount agent: registers it with the user's launcher
// (starting that launcher when it isn't running), mirrors the registration state, owns the one
// cached connection to the agent and replaces an agent that is unreachable, outdated or running a
// replaced executable. State changes happen on the main thread; the connection may be asked for
// from any thread (the agent-backed engine polls on a thread of its own).
class MountAgentRegistrar : public QObject, public MountAgentAccess {
    Q_OBJECT
    Q_PROPERTY(int stateKind READ stateKind NOTIFY stateChanged)
    Q_PROPERTY(QString stateMessage READ stateMessage NOTIFY stateChanged)
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY isRefreshingChanged)

public:
    using State = RegistrationState;
    struct Options {
        std::shared_ptr<ipc::ServiceManager> serviceManager; // the user's launcher
        std::string agentSocket;
        ipc::PeerRequirement agentRequirement;
        // How to start the user's launcher when its control socket doesn't answer at registration
        // (empty executable: never started from here).
        std::string launcherExecutable;
        std::vector<std::string> launcherArgs;
        // The launcher's registry: when it holds the agent as registered, reading the status starts
        // a launcher that isn't running (after a new login), so the agent is ready at once.
        std::string launcherRegistry;
        ipc::Sleeper sleeper;
    };
    static Options installedOptions();

    explicit MountAgentRegistrar(Options options = installedOptions(), QObject* parent = nullptr);
    ~MountAgentRegistrar() override;

    const State& state() const { return state_; }
    int stateKind() const { return int(state_.kind); }
    QString stateMessage() const { return QString::fromStdString(state_.message); }
    bool isRefreshing() const { return isRefreshing_; }
    bool hasConnection() const;

    // Reads the status (first starting the user's launcher when the agent was registered earlier
    // and no launcher runs).
    void refreshStatus();
    void registerAgent();
    // Drops the connection and unregisters the agent until something registers it again; the
    // launcher stops the running agent, which unmounts its drives as it goes.
    QCoro::Task<void> stop();
    std::shared_ptr<ipc::Connection> openConnection();
    // The running agent's version, or "" (not ready, unreachable, silent for `timeoutSeconds`).
    QCoro::Task<std::string> installedAgentVersion(double timeoutSeconds);
    // Whether the running agent's executable is unchanged; true when it can't be asked.
    QCoro::Task<bool> agentExecutableIsCurrent(double timeoutSeconds);
    QCoro::Task<void> ensureCurrent();
    QCoro::Task<void> refreshRegistration();
    QCoro::Task<void> confirmRefresh();

    // MountAgentAccess
    bool isAgentReady() const override { return ready_; } // from any thread
    std::shared_ptr<ipc::Connection> agentConnection() override { return openConnection(); }

signals:
    void stateChanged();
    void isRefreshingChanged();

private:
    void setState(State s);
    void setRefreshing(bool r);
    void dropConnection();
    // Starts the user's launcher unless its control socket answers; waits briefly for it.
    void ensureLauncherRunning();
    bool registeredEarlier() const;
    QCoro::Task<ipc::AsyncResult> probe(std::string_view selector, double timeoutSeconds);

    Options options_;
    State state_;
    bool isRefreshing_ = false;
    std::atomic<bool> ready_ = false; // state_ is ready
    mutable std::mutex connectionLock_;
    std::shared_ptr<ipc::Connection> connection_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
