#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The helper protocol and the progress protocol that clients export, as they cross the wire:
// `op` is the selector, `args` the arguments in order, `reply` the reply values in order.
namespace velmora::helperproto {

enum class WireType {
    string,          // a JSON string
    stringArray,     // an array of strings
    boolean,         // true/false (a number counts: non-zero is true)
    int32,           // an integer within 32 bits
    int64,           // an integer within 64 bits
    dictionaryArray, // an array of objects (process memory records)
    stringToNumber,  // an object from path to number
};

struct OperationDecl {
    std::string_view selector;
    std::vector<WireType> arguments;
    std::vector<WireType> reply;
    std::string_view workName; // the work-bracket name of a long operation, else empty
};

namespace op {
inline constexpr std::string_view performMaintenance = "performMaintenance:reply:";
inline constexpr std::string_view helperVersion = "helperVersionWithReply:";
inline constexpr std::string_view shutdown = "shutdownWithReply:";
inline constexpr std::string_view moveItemsToTrash = "moveItemsToTrash:userTrash:reply:";
inline constexpr std::string_view flashImage = "flashImage:toDisk:trim:verify:reply:";
inline constexpr std::string_view cloneDisk = "cloneDiskFromDisk:toDisk:trim:verify:reply:";
inline constexpr std::string_view cloneDiskContents = "cloneDiskContentsFromDisk:toDisk:verify:reply:";
inline constexpr std::string_view cancelFlash = "cancelFlashWithReply:";
inline constexpr std::string_view firstAid = "firstAid:repair:reply:";
inline constexpr std::string_view createMountpoint = "createMountpoint:uid:reply:";
inline constexpr std::string_view emptyTrash = "emptyTrash:reply:";
inline constexpr std::string_view signalProcess = "signalProcess:signal:reply:";
inline constexpr std::string_view processMemory = "processMemoryWithReply:";
inline constexpr std::string_view setLaunchdEnabled = "setLaunchdEnabled:enabled:reply:";
inline constexpr std::string_view setProcessPriority = "setProcessPriority:nice:reply:";
inline constexpr std::string_view listChildren = "listChildren:includeHidden:reply:";
inline constexpr std::string_view sizesOfPaths = "sizesOfPaths:reply:";
inline constexpr std::string_view existing = "existing:reply:";
inline constexpr std::string_view backgroundItems = "backgroundItemsWithReply:";

// The progress protocol (one-way, helper to client).
inline constexpr std::string_view flashDidProgress = "flashDidProgress:bytesDone:total:";
inline constexpr std::string_view taskDidProgress = "taskDidProgress:done:total:";
} // namespace op

// The 19 operations in their declared order.
const std::vector<OperationDecl>& helperProtocol();
// The two progress messages (their reply lists are empty: they have none).
const std::vector<OperationDecl>& flashProgressProtocol();
const OperationDecl* findHelperOperation(std::string_view selector);

// Whether `args` is an array holding exactly the declared argument types.
bool conforms(const std::vector<WireType>& types, const nlohmann::json& values);

// Readers for values that conform(): BOOL accepts true/false or any number (non-zero is true).
bool wireBool(const nlohmann::json& value);
std::vector<std::string> wireStrings(const nlohmann::json& value);

// Who may talk to whom. The helper serves the application and the mount agent; a client of the
// helper accepts, as the other end of its socket, the helper or the launcher that holds the
// socket for it (both root). Paths are the installed executables.
inline constexpr std::string_view launcherExecutableName = "velmora-launcher";
std::vector<std::string> helperClientExecutables();
std::vector<std::string> helperServerExecutables();

} // namespace velmora::helperproto
