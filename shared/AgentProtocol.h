#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The mount agent's protocol as it crosses the wire: `op` is the selector, `args` the arguments in
// order, `reply` the one reply value. Data arguments and replies are the JSON text of the payload
// in a string ("" is empty data); identifiers are UUID strings; a missing password is null.
namespace velmora::agentproto {

enum class WireType {
    data,           // a string holding JSON text
    string,         // a string
    optionalString, // a string or null
    uuid,           // a UUID string
    boolean,        // true/false
    uuidArray,      // an array of UUID strings
};

struct OperationDecl {
    std::string_view selector;
    std::vector<WireType> arguments;
    WireType reply;
};

namespace op {
inline constexpr std::string_view getSnapshot = "getSnapshot:";
inline constexpr std::string_view agentVersion = "agentVersion:";
inline constexpr std::string_view agentExecutableIsCurrent = "agentExecutableIsCurrent:";
inline constexpr std::string_view addConnection = "addConnection:password::";
inline constexpr std::string_view updateConnection = "updateConnection:password::";
inline constexpr std::string_view removeConnection = "removeConnection::";
inline constexpr std::string_view connect = "connect:userInitiated::";
inline constexpr std::string_view disconnect = "disconnect::";
inline constexpr std::string_view migratePassword = "migratePassword:password::";
inline constexpr std::string_view connectionsWithPasswords = "connectionsWithPasswords:";
inline constexpr std::string_view getSyncSnapshot = "getSyncSnapshot:";
inline constexpr std::string_view addSyncJob = "addSyncJob::";
inline constexpr std::string_view updateSyncJob = "updateSyncJob::";
inline constexpr std::string_view removeSyncJob = "removeSyncJob::";
inline constexpr std::string_view runSyncJob = "runSyncJob::";
} // namespace op

// The 15 operations in their declared order.
const std::vector<OperationDecl>& agentProtocol();
const OperationDecl* findAgentOperation(std::string_view selector);
// Whether `args` is an array holding exactly the declared argument types.
bool conforms(const std::vector<WireType>& types, const nlohmann::json& values);

// The agent's socket: $XDG_RUNTIME_DIR/velmora/mount-agent.sock (the folder is made 0700).
std::string agentSocketPath();
// The per-user launcher's control socket, beside the agent's.
std::string userLauncherSocketPath();
// Its registry: $XDG_STATE_HOME/Velmora/services.json.
std::string userLauncherRegistryPath();
// Who may talk to whom: the agent serves the installed application of its own uid; the app
// accepts the installed agent of its own uid, or the user's launcher holding the agent's socket.
std::vector<std::string> agentClientExecutables();
std::vector<std::string> agentServerExecutables();

} // namespace velmora::agentproto
