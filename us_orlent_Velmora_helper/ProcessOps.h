#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "us_orlent_Velmora_helper/TrashOps.h"

// Signals, priorities and memory figures of any process, as root. pid 0 and 1, the helper itself
// and processes whose executable can't be read are never touched. A pidfd taken before the name
// is read pins the process, so a reused pid is never hit.
namespace velmora::helper {

inline constexpr const char* kPrivilegeText = "The maintenance helper is not running with the required privileges.";

OkMessage signalProcess(int32_t pid, int32_t signal);
OkMessage setProcessPriority(int32_t pid, int32_t nice);
// One {"pid","rss","cpu"} record per readable process (rss in bytes, cpu in nanoseconds).
nlohmann::json processMemory();

// The display name of a process the helper may act on.
std::optional<std::string> processName(pid_t pid);

} // namespace velmora::helper
