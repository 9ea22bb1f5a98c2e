#pragma once
#include <string>

#include "platform/ipc/ServiceManager.h"

namespace velmora {

// Where a background service stands with the service manager: the helper's and the mount
// agent's registration share it.
struct RegistrationState {
    enum Kind { notInstalled, needsApproval, ready, failed } kind = notInstalled;
    std::string message; // failed only
    bool operator==(const RegistrationState&) const = default;
    // "ready", "failed(message)", …
    std::string text() const {
        switch (kind) {
        case notInstalled: return "notInstalled";
        case needsApproval: return "needsApproval";
        case ready: return "ready";
        case failed: return "failed(" + message + ")";
        }
        return "";
    }

    // What the service manager's status means.
    static RegistrationState fromStatus(ipc::ServiceStatus status) {
        switch (status) {
        case ipc::ServiceStatus::enabled: return {ready, {}};
        case ipc::ServiceStatus::requiresApproval: return {needsApproval, {}};
        default: return {notInstalled, {}};
        }
    }
    // After a refused registration: the service manager's own refusals mean waiting for approval;
    // anything else is a failure with its text.
    static RegistrationState afterRegisterError(const ipc::ServiceError& error) {
        if (error.domain == ipc::kServiceManagerErrorDomain) return {needsApproval, {}};
        return {failed, error.description};
    }
    // The log's form of a service manager error.
    static std::string describe(const ipc::ServiceError& e) {
        return "domain=" + e.domain + " code=" + std::to_string(e.code) + " " + e.description;
    }
};

} // namespace velmora
