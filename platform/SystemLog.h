#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// The components that write to the system log, each with its fixed prefix.
enum class LogComponent {
    app,         // "Velmora: "
    helper,      // "Velmora helper: "
    mountAgent,  // "Velmora mount agent: "
    mountEngine, // "Velmora mount engine: "
    mounts,      // "Velmora mounts: "
    rclone,      // "Velmora rclone: "
};

std::string_view logPrefix(LogComponent component);

// Writes one line (prefix + message, line breaks folded to spaces) to the system log, and to
// standard error when VELMORA_LOG_STDERR is set. Never pass a secret.
void systemLog(LogComponent component, std::string_view message);

// Test hook: receives every line as written; nullptr removes it.
void setSystemLogSink(std::function<void(std::string_view line)> sink);

} // namespace velmora
