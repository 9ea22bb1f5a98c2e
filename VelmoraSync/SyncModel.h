#pragma once
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Clock.h"
#include "platform/Json.h"
#include "platform/Uuid.h"

// The sync rules and what happens to them: the values the agent stores in sync.json and hands to
// the application in its snapshots.
namespace velmora::sync {

using json::Json;

enum class SyncUnit { minutes, hours, days, weeks, months };
std::string_view rawValue(SyncUnit unit);
std::optional<SyncUnit> syncUnitFromRaw(std::string_view raw);

// The smallest and largest interval of each unit; a schedule's `every` is clamped to them.
struct IntervalBounds {
    int64_t lowest;
    int64_t highest;
};
IntervalBounds intervalBounds(SyncUnit unit);
int64_t clampEvery(SyncUnit unit, int64_t every);

// When a rule runs on its own. Values are stored as chosen and clamped when the next run is
// computed.
struct SyncSchedule {
    std::optional<SyncUnit> unit; // none: by hand only
    int64_t every = 1;
    int64_t hour = 2;
    int64_t minute = 0;
    int64_t weekday = 2; // 1 Sunday … 7 Saturday
    int64_t dayOfMonth = 1;
    bool operator==(const SyncSchedule&) const = default;

    // The next time the schedule fires after `after`, in the process's local time zone (TZ).
    std::optional<Date> nextRun(Date after) const;
    // `day` (any moment of it) at the clamped hour and minute; a wall time that does not exist
    // that day becomes the next one that does, one that occurs twice its first occurrence.
    std::optional<Date> timeOfDay(Date day) const;
};

enum class SyncDirection { toRemote, bidirectional, fromRemote };
std::string_view rawValue(SyncDirection direction);
std::optional<SyncDirection> syncDirectionFromRaw(std::string_view raw);

// The drive a rule syncs with.
struct SyncTarget {
    enum class Kind { connection, volume } kind = Kind::connection;
    Uuid connection;
    std::string volume;
    static SyncTarget forConnection(Uuid id) { return {Kind::connection, id, {}}; }
    static SyncTarget forVolume(std::string id) { return {Kind::volume, {}, std::move(id)}; }
    auto operator<=>(const SyncTarget&) const = default;
};

// A mounted local volume a rule may sync with.
struct AttachedVolume {
    std::string id; // the volume's UUID, else "name:" + name
    std::string name;
    std::string path;
    bool operator==(const AttachedVolume&) const = default;
    // Local, browsable volumes other than the root file system, by name in natural order.
    static std::vector<AttachedVolume> all();
    static std::optional<AttachedVolume> find(const std::string& id);
};

struct SyncOutcome {
    bool succeeded = false;
    int64_t transferred = 0;
    int64_t setAside = 0;
    std::vector<std::string> conflicts;
    std::string message;
    double duration = 0;
    std::optional<double> clockSkewSeconds;
    bool needsBaselineRebuild = false;
    bool wasCancelled = false;
    bool operator==(const SyncOutcome&) const = default;
    std::string summary() const;
    // An outcome of a run that stopped before doing any work.
    static SyncOutcome early(std::string message, bool cancelled = false);
};

struct SyncTransfer {
    std::string name;
    int64_t bytes = 0;
    int64_t size = 0;
    bool operator==(const SyncTransfer&) const = default;
};

struct SyncProgress {
    int64_t bytes = 0;
    int64_t totalBytes = 0;
    int64_t transfers = 0;
    int64_t totalTransfers = 0;
    int64_t checks = 0;
    int64_t totalChecks = 0;
    double elapsed = 0;
    double bytesPerSecond = 0;
    std::optional<double> eta;
    std::vector<SyncTransfer> active;
    int64_t setAside = 0;
    int64_t errors = 0;
    std::string note;
    bool operator==(const SyncProgress&) const = default;
};

struct SyncState {
    enum class Kind { idle, running, queued, waitingForMount, blocked } kind = Kind::idle;
    std::string message;
    static SyncState idle() { return {}; }
    static SyncState running(std::string m) { return {Kind::running, std::move(m)}; }
    static SyncState queued(std::string m) { return {Kind::queued, std::move(m)}; }
    static SyncState waitingForMount(std::string m) { return {Kind::waitingForMount, std::move(m)}; }
    static SyncState blocked(std::string m) { return {Kind::blocked, std::move(m)}; }
    bool operator==(const SyncState&) const = default;
};
std::string_view rawValue(SyncState::Kind kind);

struct SyncJob {
    Uuid id = Uuid::create();
    std::string name;
    bool enabled = true;
    Uuid connectionID;
    std::optional<std::string> volumeID;
    std::optional<std::string> volumeName;
    std::string localPath;
    std::string remoteSubpath;
    SyncDirection direction = SyncDirection::bidirectional;
    bool excludeHidden = false;
    std::vector<std::string> excludes;
    SyncSchedule schedule;
    std::optional<Date> lastRun;
    std::optional<SyncOutcome> lastOutcome;
    bool hasBaseline = false;
    bool operator==(const SyncJob&) const = default;

    SyncTarget target() const;
    std::string displayName() const;
};

struct SyncSnapshot {
    std::vector<SyncJob> jobs;
    std::map<Uuid, SyncState> stateByID;
    std::map<Uuid, SyncProgress> progressByID;
};

// JSON coding. Decoders throw json::DecodeError naming the offending key.
Json toJson(const SyncSchedule& v);
Json toJson(const SyncOutcome& v);
Json toJson(const SyncTransfer& v);
Json toJson(const SyncProgress& v);
Json toJson(const SyncState& v);
Json toJson(const SyncJob& v);
Json toJson(const SyncSnapshot& v);
Json toJson(const std::vector<SyncJob>& v);
SyncSchedule scheduleFromJson(const Json& j);
SyncOutcome outcomeFromJson(const Json& j);
SyncTransfer transferFromJson(const Json& j);
SyncProgress progressFromJson(const Json& j);
SyncState stateFromJson(const Json& j);
SyncJob jobFromJson(const Json& j);
SyncSnapshot snapshotFromJson(const Json& j);
std::vector<SyncJob> jobsFromJson(const Json& j);

// Last path component by path-string rules (a trailing "/" ignored).
std::string lastPathComponent(const std::string& path);

} // namespace velmora::sync
