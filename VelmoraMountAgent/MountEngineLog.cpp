/*
 * Sends mount-engine messages to the system log and appends each, with a UTC timestamp, to a file
 * in the logs directory. Appends are serialized by one lock, and an oversized file rotates to
 * ".1".
 */
#include "VelmoraMountAgent/MountEngineLog.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/SystemLog.h"

namespace velmora::mount {

namespace {
std::atomic<uint64_t> gCap{1u << 20};
std::mutex gFileLock;
} // namespace

// The cap is in bytes, 1 MiB by default; passing zero restores that default.
void setMountEngineLogCapForTesting(uint64_t bytes) { gCap = bytes ? bytes : (1u << 20); }

std::string mountEngineLogPath() { return places::joinPath(places::logsDirectory(), "mount-engine.log"); }

std::string logTimestamp() {
    time_t t = time_t(std::floor(Clock::shared().now().unixTime()));
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void appendToLogFile(std::string_view line) {
    std::lock_guard lock(gFileLock);
    std::string path = mountEngineLogPath();
    // O_NOFOLLOW fails the open if the log path is a symlink, and the line is then dropped.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    struct stat st {};
    // For example, with a 1,048,576-byte cap, a 1,048,500-byte file plus an 80-byte line exceeds
    // it, so that line starts the new file.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) + line.size() > gCap.load()) {
        // Rotate: the full file becomes ".1" and this line starts a new one.
        close(fd);
        rename(path.c_str(), (path + ".1").c_str());
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
    }
    size_t done = 0;
    // A write may take only part of the line, so this loops until all is written or an error stops
    // it.
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
}

void mountEngineLog(std::string_view message) {
    systemLog(LogComponent::mountEngine, message);
    std::string line = logTimestamp() + " " + std::string(message) + "\n";
    appendToLogFile(line);
}

} // namespace velmora::mount
