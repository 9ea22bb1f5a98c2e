/*
 * Keeps the mount agent's registration state and drives it through the service manager. After each
 * successful change to the registration it re-reads the status, and setState publishes a new state
 * only when it differs from the current one. Errors are written to the system log with their
 * domain, code and description.
 */
#include "Velmora/App/MountAgentRegistration.h"

#include "platform/SystemLog.h"
#include "shared/Identity.h"

namespace velmora {

namespace {
void log(const std::string& line) { systemLog(LogComponent::mountAgent, line); }

std::string logError(const ipc::ServiceError& e) {
    return "domain=" + e.domain + " code=" + std::to_string(e.code) + " " + e.description;
}

std::string agentName() { return std::string(identity::agentPlistName); }
} // namespace

void MountAgentRegistration::setState(State s) {
    // An equal state returns early, so stateChanged never fires twice in a row for the same state.
    if (s == state_) return;
    state_ = std::move(s);
    emit stateChanged();
}

ServiceAgentRegistration::ServiceAgentRegistration(std::shared_ptr<ipc::ServiceManager> serviceManager, QObject* parent)
    : MountAgentRegistration(parent), serviceManager_(std::move(serviceManager)) {}

void ServiceAgentRegistration::refreshStatus() {
    switch (serviceManager_->status(agentName())) {
    case ipc::ServiceStatus::enabled: setState({State::ready, {}}); break;
    case ipc::ServiceStatus::requiresApproval: setState({State::needsApproval, {}}); break;
    default: setState({State::notInstalled, {}}); break;
    }
}

void ServiceAgentRegistration::registerAgent() {
    auto error = serviceManager_->registerService(agentName());
    if (!error) {
        refreshStatus();
        return;
    }
    log("register() failed " + logError(*error));
    // An error from the service manager's own domain is taken as waiting for the user's approval.
    // Any other error becomes failed, carrying its description as the message.
    if (error->domain == ipc::kServiceManagerErrorDomain)
        setState({State::needsApproval, {}});
    else
        setState({State::failed, error->description});
}

QCoro::Task<void> ServiceAgentRegistration::ensureCurrent() {
    refreshStatus();
    co_return;
}

QCoro::Task<void> ServiceAgentRegistration::stop() {
    // A failed unregister is logged and leaves the state untouched. Only success re-reads the
    // status.
    if (auto error = serviceManager_->unregisterService(agentName())) {
        log("unregister() failed " + logError(*error));
        co_return;
    }
    log("stopped until next launch");
    refreshStatus();
}

} // namespace velmora
