#pragma once
#include <memory>
#include <string>

#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Services/HelperManager.h"
#include "platform/ipc/ServiceManager.h"

namespace velmora {

class MountAgentRegistrar;

// What the app needs of the mount agent's registration with the service manager: its state (the
// helper's four cases), re-reading it, registering, bringing the running agent up to date and
// stopping it until the next launch. Lives on the main thread.
class MountAgentRegistration : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app state makes the one agent registration.")
    // HelperManager.State's kinds: 0 notInstalled, 1 needsApproval, 2 ready, 3 failed.
    Q_PROPERTY(int stateKind READ stateKind NOTIFY stateChanged)
    Q_PROPERTY(QString stateMessage READ stateMessage NOTIFY stateChanged)

public:
    using State = HelperManager::State;
    using QObject::QObject;

    const State& state() const { return state_; }
    int stateKind() const { return int(state_.kind); }
    QString stateMessage() const { return QString::fromStdString(state_.message); }
    bool isReady() const { return state_.kind == State::ready; }

    // The service manager's view: enabled → ready, requires approval → needsApproval, else
    // notInstalled (never failed).
    virtual void refreshStatus() = 0;
    Q_INVOKABLE virtual void registerAgent() = 0;
    // Unless ready, returns at once; otherwise makes sure the running agent is this build's.
    virtual QCoro::Task<void> ensureCurrent() = 0;
    // Unregisters the agent until the next launch (it unmounts its drives as it exits).
    virtual QCoro::Task<void> stop() = 0;

signals:
    void stateChanged();

protected:
    // Observers hear only of a real change.
    void setState(State s);

private:
    State state_;
};

// The agent's registration read and changed through the service manager, under the agent's
// property-list name. It keeps no connection to the agent, so bringing it up to date only
// re-reads the status.
class ServiceAgentRegistration : public MountAgentRegistration {
    Q_OBJECT

public:
    explicit ServiceAgentRegistration(std::shared_ptr<ipc::ServiceManager> serviceManager, QObject* parent = nullptr);

    void refreshStatus() override;
    void registerAgent() override;
    QCoro::Task<void> ensureCurrent() override;
    QCoro::Task<void> stop() override;

private:
    std::shared_ptr<ipc::ServiceManager> serviceManager_;
};

// The registration of the installed app: the user's launcher through the registrar, which also
// gives the mount manager its connection to the agent.
class RegistrarAgentRegistration : public MountAgentRegistration {
    Q_OBJECT

public:
    explicit RegistrarAgentRegistration(std::shared_ptr<MountAgentRegistrar> registrar, QObject* parent = nullptr);

    void refreshStatus() override;
    void registerAgent() override;
    QCoro::Task<void> ensureCurrent() override;
    QCoro::Task<void> stop() override;

private:
    std::shared_ptr<MountAgentRegistrar> registrar_;
};

} // namespace velmora
