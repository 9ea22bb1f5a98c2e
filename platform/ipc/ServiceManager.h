#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ipc/Peer.h"

// The service manager stand-in: a root launcher keeps a registry of the system's Velmora services,
// holds each daemon's socket and starts the daemon as root when a client connects to it while the
// service is registered and approved. Approval is an administrator's step. This is the client.
namespace velmora::ipc {

enum class ServiceStatus { notRegistered, enabled, requiresApproval, notFound };

struct ServiceError {
    std::string domain; // "SMAppServiceErrorDomain" for the service manager's own refusals
    int64_t code = 0;
    std::string description;
};

inline constexpr const char* kServiceManagerErrorDomain = "SMAppServiceErrorDomain";
inline constexpr int64_t kErrorLaunchDeniedByUser = 11;
inline constexpr int64_t kErrorJobPlistNotFound = 8;

class ServiceManager {
public:
    ServiceManager(std::string controlSocket, PeerRequirement launcherRequirement);

    // notFound when the launcher can't be reached or doesn't know the name.
    ServiceStatus status(const std::string& name) const;
    std::optional<ServiceError> registerService(const std::string& name) const;
    std::optional<ServiceError> unregisterService(const std::string& name) const;
    // The administrator's decision (the caller must be root).
    std::optional<ServiceError> setApproval(const std::string& name, bool approved) const;

    const std::string& controlSocket() const { return controlSocket_; }

private:
    std::optional<ServiceError> change(const char* op, const std::string& name, std::optional<bool> flag) const;
    std::string controlSocket_;
    PeerRequirement requirement_;
};

std::string toString(ServiceStatus status);

} // namespace velmora::ipc
