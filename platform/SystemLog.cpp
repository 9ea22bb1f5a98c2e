/*
 * Writes each message with its component's prefix to syslog, to stderr when VELMORA_LOG_STDERR is
 * set, and to an optional test sink kept behind a mutex.
 */
#include "platform/SystemLog.h"

#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace velmora {

namespace {
std::mutex gSinkMutex;
std::function<void(std::string_view)> gSink;
} // namespace

std::string_view logPrefix(LogComponent component) {
    switch (component) {
    case LogComponent::app: return "Velmora: ";
    case LogComponent::helper: return "Velmora helper: ";
    case LogComponent::mountAgent: return "Velmora mount agent: ";
    case LogComponent::mountEngine: return "Velmora mount engine: ";
    case LogComponent::mounts: return "Velmora mounts: ";
    case LogComponent::rclone: return "Velmora rclone: ";
    }
    // Reached only for a value outside the listed enumerators.
    return "Velmora: ";
}

void systemLog(LogComponent component, std::string_view message) {
    std::string line(logPrefix(component));
    line.reserve(line.size() + message.size());
    // Folding CR and LF keeps one call to a single log line.
    for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
    syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
    // Read once on the first call; later changes to the variable have no effect.
    static const bool toStderr = std::getenv("VELMORA_LOG_STDERR") != nullptr;
    if (toStderr) std::fprintf(stderr, "%s\n", line.c_str());
    // The lock is held while the sink runs, so a sink must not call systemLog itself; the
    // non-recursive mutex would be locked twice.
    std::lock_guard lock(gSinkMutex);
    if (gSink) gSink(line);
}

void setSystemLogSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

} // namespace velmora
