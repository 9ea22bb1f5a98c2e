#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Velmora/Services/SyncAgent.h"
#include "VelmoraSync/SyncModel.h"
#include "platform/ipc/AsyncCall.h"

namespace velmora {

// The application's mirror of the agent's sync rules: it asks the agent for a snapshot, polls it
// while the File Sync screen wants it, and forwards edits and run requests, applying each edit to
// its own copy at once; the next snapshot replaces the copy with what the agent holds.
class SyncManager : public QObject {
    Q_OBJECT

public:
    using Agent = SyncAgent;
    struct Options {
        std::chrono::nanoseconds replyTimeout = std::chrono::seconds(5);
        std::chrono::nanoseconds runningPause = std::chrono::seconds(1);
        std::chrono::nanoseconds idlePause = std::chrono::seconds(2);
        ipc::Sleeper sleeper = ipc::realTimeSleeper();        // the pauses between polls
        ipc::Sleeper timeoutSleeper = ipc::realTimeSleeper(); // a snapshot request's time-out
    };
    explicit SyncManager(Agent agent, QObject* parent = nullptr);
    SyncManager(Agent agent, Options options, QObject* parent = nullptr);
    ~SyncManager() override;

    const std::vector<sync::SyncJob>& jobs() const { return jobs_; }
    const std::map<Uuid, sync::SyncState>& stateByID() const { return stateByID_; }
    const std::map<Uuid, sync::SyncProgress>& progressByID() const { return progressByID_; }
    std::optional<sync::SyncProgress> progress(const Uuid& id) const;

    // One snapshot request; nothing changes without a decodable answer within the time-out.
    QCoro::Task<void> refresh();
    // Takes the agent's rules, states and progress as the copy (each list notifies only on change).
    void applySnapshot(sync::SyncSnapshot snapshot);
    void startPolling(); // a second call while polling starts nothing
    void stopPolling();  // the screen ends the poll
    bool isPolling() const { return polling_ != nullptr; }
    // The pause before the next poll: short while a rule runs.
    std::chrono::nanoseconds pollPause() const;

    void add(const sync::SyncJob& job);
    void update(const sync::SyncJob& job);
    void remove(const Uuid& id);
    void run(const Uuid& id);

signals:
    void jobsChanged();
    void stateByIDChanged();
    void progressByIDChanged();
    void pollingChanged();

private:
    void setJobs(std::vector<sync::SyncJob> v);
    void setStates(std::map<Uuid, sync::SyncState> v);
    void setProgress(std::map<Uuid, sync::SyncProgress> v);
    bool send(std::string_view op, ipc::Json args);
    void refreshSoon();
    QCoro::Task<void> pollLoop(std::shared_ptr<bool> stop);

    Agent agent_;
    Options options_;
    std::vector<sync::SyncJob> jobs_;
    std::map<Uuid, sync::SyncState> stateByID_;
    std::map<Uuid, sync::SyncProgress> progressByID_;
    std::shared_ptr<bool> polling_; // set to true to end the running poll
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Changes sent to the agent; a snapshot asked for before the latest one doesn't show it.
    uint64_t changesSent_ = 0;
};

} // namespace velmora
