#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraSync/SyncModel.h"
#include "VelmoraSync/SyncRclone.h"
#include "platform/Cancellation.h"

// The agent's owner of the sync rules: it keeps them in sync.json, starts due rules from its
// scheduler, one run per rule and per drive, and carries each run through rclone. Every operation
// may be called from any thread; the engine's fields are guarded by one lock, which slow work never
// holds.
namespace velmora::sync {

class SyncEngine {
public:
    enum class TargetStatus { ready, missing, manualOnly };

    struct Hooks {
        // Where the rule's drive is mounted or attached now, if it is.
        std::function<std::optional<std::string>(const SyncTarget&)> mountPoint;
        std::function<TargetStatus(const SyncTarget&)> targetStatus;
        LogSink log;                                          // the agent's engine log
        std::function<std::vector<AttachedVolume>()> volumes; // default: AttachedVolume::all
    };

    struct Options {
        std::string supportFolder;         // holds sync.json, bisync/ and fingerprints/
        std::optional<std::string> rclone; // default: the tool table's rclone
        std::chrono::milliseconds killGrace{5000};
        std::chrono::nanoseconds tickInterval = std::chrono::seconds(30);
    };

    SyncEngine(Options options, Hooks hooks);
    ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Reads sync.json (an undecodable file is set aside, never overwritten) and, unless told
    // otherwise, starts the scheduler, whose ticks sleep on Clock::shared().
    void start(bool scheduler = true);
    // Stops the scheduler and every run, waits for them to end, and saves.
    void shutdown();

    // The agent protocol's five operations.
    std::string snapshotData();
    bool addJobData(const std::string& data);    // false: not a rule, or its id is taken
    bool updateJobData(const std::string& data); // false: not a rule
    void removeJob(const Uuid& id);
    bool runJob(const Uuid& id); // a manual run in a thread of its own; false: no such rule

    bool addJob(SyncJob job);
    void updateJob(SyncJob job);
    void stop(const Uuid& id, const std::string& reason);

    // One run to its end, on the calling thread.
    SyncOutcome run(const Uuid& id, bool manual);
    // One scheduler pass, on the calling thread.
    void tick();
    // Waits until no run is in progress.
    void waitForRuns();

    SyncSnapshot snapshot() const;
    std::vector<SyncJob> jobs() const;
    std::optional<SyncState> state(const Uuid& id) const;
    std::vector<Uuid> manualQueue() const;
    std::optional<std::string> setAsideRuleFile() const; // where an unreadable sync.json went
    std::string workFolder(const Uuid& id) const;
    const std::string& supportFolder() const { return options_.supportFolder; }

    // For the agent's hooks: its support folder, and where an attached volume is (a volume target
    // is always ready).
    static std::string defaultSupportFolder();
    static std::optional<std::string> volumeMountPoint(const std::string& volumeID);

    static std::string waitingMessage(const SyncJob& job);
    static std::string joinSubpath(const std::string& base, const std::string& subpath);

private:
    struct Gate {
        enum class Kind { clear, waiting, blocked } kind;
        std::string text;
    };
    enum class PlanKind { inStep, work, failure, cancelled };
    struct PlanResult {
        PlanKind kind = PlanKind::failure;
        int64_t compared = 0, rehashed = 0;
        double elapsed = 0;
        std::vector<std::string> transfers, extras, skipped;
        std::string text;
    };

    Gate gate(const SyncJob& job) const; // lock held
    void save();                         // lock held
    void log(const std::string& line) const;
    void refreshVolumeNames();
    SyncOutcome recordOutcome(SyncOutcome outcome, const Uuid& id); // lock held
    void release(const Uuid& id, const SyncTarget& target);         // lock held
    SyncOutcome finishRclone(SyncOutcome r, const SyncJob& job, double started, int64_t setAsideBefore,
                             const std::vector<std::string>& skipped);
    PlanResult planOneWay(const SyncJob& job, const std::string& remotePath, RunHandle& handle);
    void stopLocked(const Uuid& id, const std::string& reason);
    void waitUntilStopped(std::unique_lock<std::mutex>& lock, const Uuid& id);
    void dropWorkFiles(const Uuid& id);
    int jobIndex(const Uuid& id) const;

    Options options_;
    Hooks hooks_;
    mutable std::mutex mutex_;
    std::condition_variable runsChanged_;
    std::vector<SyncJob> jobs_;
    std::map<Uuid, SyncState> stateByID_;
    std::set<Uuid> running_;
    std::set<SyncTarget> busyTargets_;
    std::vector<Uuid> manualQueue_;
    std::map<Uuid, std::shared_ptr<RunHandle>> activeRuns_;
    std::set<Uuid> settling_; // rules whose run is being stopped before their files go
    int detachedRuns_ = 0;
    bool shuttingDown_ = false;
    bool keepRuleFile_ = false;
    std::optional<std::string> setAsideRuleFile_;
    CancellationToken schedulerStop_;
    std::thread scheduler_;
};

} // namespace velmora::sync
