#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/MaintenanceTask.h"

// The one-press maintenance jobs the helper runs as root for the maintenance screen.
namespace velmora::helper {

struct MaintenanceReply {
    bool ok = false;
    std::string message;
    int64_t value = 0; // bytes measured as gained, else 0
};

// A progress step for the client: step text, done, total.
using StepSender = std::function<void(const std::string& step, int64_t done, int64_t total)>;

MaintenanceReply runMaintenanceTask(MaintenanceTask task, const StepSender& step);

// Bytes of cached file pages (the kernel's active and inactive file pages).
int64_t cachedFileBytes();
int64_t cachedFileBytesFrom(const std::string& meminfo);

// Purgeable space: this system has no store of purgeable space, so the figures are those of a
// system without one; the available capacity is the file system's.
namespace CacheDelete {
struct Service {
    std::string id;
    int64_t bytes = 0;
};
struct Purgeable {
    int64_t total = 0;
    int64_t fsPurgeable = 0;
    std::optional<std::vector<Service>> services; // absent: nothing answered
};
int64_t availableCapacity(const std::string& volume);
Purgeable purgeable(const std::string& volume);
bool isPurgeAvailable();
bool purge(const std::string& volume, int64_t amount, int urgency);
// Reads the capacity every 0.5 s until two readings agree or `limit` has passed.
int64_t settledAvailableCapacity(const std::string& volume, double limitSeconds,
                                 const std::function<void(double elapsed, double limit)>& tick);
} // namespace CacheDelete

// How long purgeMemory waits before its second reading (tests shorten nothing: it is 1 s).
inline constexpr std::chrono::milliseconds kPurgeSettle{1000};

} // namespace velmora::helper
