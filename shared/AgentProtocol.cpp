/*
 * Declares the mount agent's fifteen operations as a table of selector, argument types and reply
 * type. The table is built once on first use and searched linearly by selector. `conforms` checks
 * a JSON argument array against a declaration's types through the shared per-position checker. The
 * file also derives the per-user socket and registry paths and the installed executables allowed
 * at each end of the agent's connection.
 */
#include "shared/AgentProtocol.h"

#include <cstdlib>
#include <unistd.h>

#include "platform/Places.h"
#include "platform/Uuid.h"
#include "shared/HelperProtocol.h"
#include "shared/Identity.h"
#include "shared/WireCheck.h"

namespace velmora::agentproto {

using Json = nlohmann::json;

const std::vector<OperationDecl>& agentProtocol() {
    using W = WireType;
    // A function-local static is built once on first use, so pointers returned by
    // findAgentOperation stay valid for the whole program.
    static const std::vector<OperationDecl> decls = {
        {op::getSnapshot, {}, W::data},
        {op::agentVersion, {}, W::string},
        {op::agentExecutableIsCurrent, {}, W::boolean},
        {op::addConnection, {W::data, W::optionalString}, W::boolean},
        {op::updateConnection, {W::data, W::optionalString}, W::boolean},
        {op::removeConnection, {W::uuid}, W::boolean},
        {op::connect, {W::uuid, W::boolean}, W::boolean},
        {op::disconnect, {W::uuid}, W::boolean},
        {op::migratePassword, {W::uuid, W::string}, W::boolean},
        {op::connectionsWithPasswords, {}, W::uuidArray},
        {op::getSyncSnapshot, {}, W::data},
        {op::addSyncJob, {W::data}, W::boolean},
        {op::updateSyncJob, {W::data}, W::boolean},
        {op::removeSyncJob, {W::uuid}, W::boolean},
        {op::runSyncJob, {W::uuid}, W::boolean},
    };
    return decls;
}

// The match is exact, trailing colons included: "connect" finds nothing, and only
// "connect:userInitiated::" does. An unknown selector gives nullptr.
const OperationDecl* findAgentOperation(std::string_view selector) {
    for (auto& d : agentProtocol())
        if (d.selector == selector) return &d;
    return nullptr;
}

namespace {
bool conformsOne(WireType t, const Json& v) {
    switch (t) {
    // Data is checked only as a string, and its JSON text is not parsed here, so "" passes.
    case WireType::data:
    case WireType::string: return v.is_string();
    case WireType::optionalString: return v.is_string() || v.is_null();
    case WireType::uuid: return v.is_string() && Uuid::parse(v.get<std::string>()).has_value();
    case WireType::boolean: return v.is_boolean();
    // An empty array conforms; a single element that is not a parsable UUID string fails the whole
    // value.
    case WireType::uuidArray:
        if (!v.is_array()) return false;
        for (auto& e : v)
            if (!e.is_string() || !Uuid::parse(e.get<std::string>())) return false;
        return true;
    }
    // Reached only for a value outside the enumerators.
    return false;
}
} // namespace

bool conforms(const std::vector<WireType>& types, const Json& values) {
    return wire::conformsEach(types, values, conformsOne);
}

std::string agentSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // When XDG_RUNTIME_DIR is unset or empty, the path falls back to /run/user/<uid>. For uid 1000
    // the socket becomes /run/user/1000/velmora/mount-agent.sock.
    std::string base = runtime && *runtime ? runtime : "/run/user/" + std::to_string(getuid());
    return places::joinPath(places::joinPath(base, "velmora"), "mount-agent.sock");
}

std::string userLauncherSocketPath() {
    // Taking the agent socket's parent puts the launcher socket in the same folder, for example
    // /run/user/1000/velmora/launcher.sock.
    return places::joinPath(places::parentPath(agentSocketPath()), "launcher.sock");
}

std::string userLauncherRegistryPath() { return places::joinPath(places::logsDirectory(), "services.json"); }

std::vector<std::string> agentClientExecutables() {
    return {places::joinPath(identity::installedBinaryDirectory(), identity::appExecutableName)};
}

std::vector<std::string> agentServerExecutables() {
    auto dir = identity::installedBinaryDirectory();
    // The launcher is listed beside the agent because it may be the process holding the agent's
    // socket.
    return {places::joinPath(dir, identity::agentExecutableName),
            places::joinPath(dir, helperproto::launcherExecutableName)};
}

} // namespace velmora::agentproto
