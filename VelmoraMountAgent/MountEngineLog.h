#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The mount engine's diagnostic log: each line goes to the system log ("Velmora mount engine: ")
// and, time-stamped, to "mount-engine.log" in the user's log folder. The file is capped: when it
// passes the cap it is rotated to "mount-engine.log.1" (replacing the older one).
namespace velmora::mount {

void mountEngineLog(std::string_view message);
// Appends an already formatted line (ending in a line feed).
void appendToLogFile(std::string_view line);

std::string mountEngineLogPath();
// "2026-03-01T07:05:09Z" for the clock's current time.
std::string logTimestamp();

// Test hook: the cap in bytes (default 1 MiB).
void setMountEngineLogCapForTesting(uint64_t bytes);

} // namespace velmora::mount
