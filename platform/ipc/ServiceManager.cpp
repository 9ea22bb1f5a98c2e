/*
 * Client for a root launcher's service registry. Each query or change opens its own connection to
 * the control socket, checked against the launcher's peer requirement, makes one synchronous call
 * limited to ten seconds, and then closes it. `status` turns the reply's first string into a
 * ServiceStatus and folds every failure into notFound. Register, unregister and approve all go
 * through `change`. It reports an unreachable launcher as a connection-refused POSIX error and an
 * object in the reply as the launcher's own error. Between calls only the socket path and the
 * requirement are kept.
 */
#include "platform/ipc/ServiceManager.h"

#include <cerrno>

#include "platform/ipc/Connection.h"

namespace velmora::ipc {

namespace {
const auto kTimeout = std::chrono::seconds(10);

CallResult callLauncher(const std::string& socket, const PeerRequirement& req, const std::string& op,
                        const Json& args) {
    auto c = Connection::client(socket, "service manager", req);
    // The connection is resumed just before the call and invalidated right after it, so no
    // connection outlives a single operation.
    c->resume();
    auto r = c->callSync(op, args, kTimeout);
    c->invalidate();
    return r;
}
} // namespace

std::string toString(ServiceStatus status) {
    switch (status) {
    case ServiceStatus::notRegistered: return "notRegistered";
    case ServiceStatus::enabled: return "enabled";
    case ServiceStatus::requiresApproval: return "requiresApproval";
    case ServiceStatus::notFound: return "notFound";
    }
    // Reached only for a value outside the four enumerators, such as a cast integer, which then
    // reads as notFound.
    return "notFound";
}

ServiceManager::ServiceManager(std::string controlSocket, PeerRequirement launcherRequirement)
    : controlSocket_(std::move(controlSocket)), requirement_(std::move(launcherRequirement)) {}

ServiceStatus ServiceManager::status(const std::string& name) const {
    auto r = callLauncher(controlSocket_, requirement_, "status", Json::array({name}));
    // A failed call, an empty reply or a non-string first element all read as notFound; the reply
    // is dereferenced only after ok() has passed.
    if (!r.ok() || r.reply->empty() || !(*r.reply)[0].is_string()) return ServiceStatus::notFound;
    auto s = (*r.reply)[0].get<std::string>();
    // Only the three other statuses are tried, so the text "notFound" or any unknown text falls
    // through to notFound below.
    for (auto v : {ServiceStatus::notRegistered, ServiceStatus::enabled, ServiceStatus::requiresApproval})
        if (s == toString(v)) return v;
    return ServiceStatus::notFound;
}

std::optional<ServiceError> ServiceManager::change(const char* op, const std::string& name,
                                                   std::optional<bool> flag) const {
    Json args = Json::array({name});
    // The flag is appended only when given: register sends ["name"], approve with true sends
    // ["name", true].
    if (flag) args.push_back(*flag);
    auto r = callLauncher(controlSocket_, requirement_, op, args);
    // Any failed call, a timeout included, is reported as ECONNREFUSED.
    if (!r.ok()) return ServiceError{"NSPOSIXErrorDomain", ECONNREFUSED, "The service manager isn’t running."};
    // An object as the first reply element is the launcher's refusal; its missing fields default
    // to the service manager domain, code 0 and a generic description. Any other reply, an empty
    // array included, counts as success.
    if (!r.reply->empty() && (*r.reply)[0].is_object()) {
        auto& e = (*r.reply)[0];
        ServiceError err;
        err.domain = e.value("domain", std::string(kServiceManagerErrorDomain));
        err.code = e.value("code", int64_t(0));
        err.description = e.value("description", std::string("The operation couldn’t be completed."));
        return err;
    }
    return std::nullopt;
}

std::optional<ServiceError> ServiceManager::registerService(const std::string& name) const {
    return change("register", name, std::nullopt);
}
std::optional<ServiceError> ServiceManager::unregisterService(const std::string& name) const {
    return change("unregister", name, std::nullopt);
}
std::optional<ServiceError> ServiceManager::setApproval(const std::string& name, bool approved) const {
    return change("approve", name, approved);
}

} // namespace velmora::ipc
