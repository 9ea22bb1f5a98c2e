#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "us_orlent_Velmora_helper/TrashOps.h"

// Signals, priorities and memory figures of processes, as root, for a caller within its rights
// (see Authorization.h): its own processes, everyone's for an administrator, never a system-
// critical one. A pidfd taken before the process is looked at pins it, so a reused pid is never hit.
namespace velmora::helper {

inline constexpr const char* kPrivilegeText = "The maintenance helper is not running with the required privileges.";

OkMessage signalProcess(const Peer& caller, int32_t pid, int32_t signal);
OkMessage setProcessPriority(const Peer& caller, int32_t pid, int32_t nice);
// One {"pid","rss","cpu"} record per process whose figures the caller may read (rss in bytes, cpu
// in nanoseconds).
nlohmann::json processMemory(const Peer& caller);

// The display name of a process the helper may ever act on (for anyone): nothing for a system-
// critical one.
std::optional<std::string> processName(pid_t pid);

} // namespace velmora::helper
