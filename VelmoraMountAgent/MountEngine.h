#pragma once
#include <atomic>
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

#include "platform/Cancellation.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "VelmoraMountAgent/NetworkMount.h"
#include "VelmoraMountAgent/NetworkMounter.h"
#include "VelmoraMountAgent/NetworkPathMonitor.h"
#include "VelmoraMountAgent/RcloneService.h"

namespace velmora::mount {

// What an engine publishes to (the agent's state, the application's mount manager). Every member
// must be safe to call from the engine's threads.
class MountStateSink {
public:
    virtual ~MountStateSink() = default;
    virtual std::vector<MountConnection> connections() const = 0;
    virtual void setConnections(std::vector<MountConnection> list) = 0;
    virtual std::optional<MountState> state(const Uuid& id) const = 0;
    virtual void setState(const MountState& state, const Uuid& id) = 0;
    virtual void clearState(const Uuid& id) = 0;
    virtual bool networkSatisfied() const = 0;
    virtual void setNetworkSatisfied(bool satisfied) = 0;
    // The whole state map at once (a mirror of another engine). By default: every given state set,
    // and the states of listed connections that the map lacks cleared.
    virtual void replaceStates(std::map<Uuid, MountState> states);
};

// A plain, lock-protected sink (the agent's model keeps one; tests use it).
class SimpleMountSink : public MountStateSink {
public:
    std::vector<MountConnection> connections() const override;
    void setConnections(std::vector<MountConnection> list) override;
    std::optional<MountState> state(const Uuid& id) const override;
    void setState(const MountState& state, const Uuid& id) override;
    void clearState(const Uuid& id) override;
    bool networkSatisfied() const override;
    void setNetworkSatisfied(bool satisfied) override;
    void replaceStates(std::map<Uuid, MountState> states) override;
    MountSnapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    std::vector<MountConnection> connections_;
    std::map<Uuid, MountState> states_;
    bool networkSatisfied_ = true;
};

// One password per connection id.
class PasswordStore {
public:
    virtual ~PasswordStore() = default;
    virtual std::optional<std::string> password(const Uuid& id) = 0;
    // An absent or empty password deletes.
    virtual void storePassword(const std::optional<std::string>& password, const Uuid& id) = 0;
    virtual void deletePassword(const Uuid& id) = 0;
};

// The privileged helper as the engine needs it: readiness and mount points.
class MountHelperClient {
public:
    virtual ~MountHelperClient() = default;
    virtual bool isReady(std::chrono::milliseconds timeout) = 0;
    virtual std::optional<std::string> createMountpoint(const std::string& name, int64_t uid,
                                                        std::chrono::milliseconds timeout) = 0;
};

// The helper over its socket.
class SocketHelperClient : public MountHelperClient {
public:
    // `helperExecutables` are the executables trusted at the other end (root).
    SocketHelperClient(std::string socketPath, std::vector<std::string> helperExecutables);
    bool isReady(std::chrono::milliseconds timeout) override;
    std::optional<std::string> createMountpoint(const std::string& name, int64_t uid,
                                                std::chrono::milliseconds timeout) override;

private:
    std::string socket_;
    std::vector<std::string> executables_;
};

// The engine behind the application's interface, in the application and in the agent.
class MountEngine {
public:
    virtual ~MountEngine() = default;
    virtual void start(std::weak_ptr<MountStateSink> sink) = 0;
    virtual void stop() = 0;
    // Stops and waits for the engine's own threads. Its owner calls this from another thread before
    // letting go of the sink, so the sink's last reference is never dropped on an engine thread.
    virtual void shutdown() { stop(); }
    virtual void addConnection(const MountConnection& c, const std::optional<std::string>& password) = 0;
    virtual void updateConnection(const MountConnection& c, const std::optional<std::string>& password) = 0;
    virtual void removeConnection(const Uuid& id) = 0;
    virtual void connect(const Uuid& id, bool userInitiated) = 0; // blocks until the attempt ends
    virtual void disconnect(const Uuid& id) = 0;                  // blocks until the unmount ends
    virtual void migratePassword(const Uuid& id, const std::string& password) = 0;
};

struct MountEngineOptions {
    bool isAgent = true;
    std::shared_ptr<Clock> clock;              // default: the shared clock
    std::shared_ptr<PasswordStore> passwords;  // required
    std::shared_ptr<MountHelperClient> helper; // required in the agent
    std::string storePath;                     // default: mounts.json in Application Support
    std::chrono::milliseconds pollInterval{6000};
    double reconnectThrottle = 20; // seconds
    double maxRetryInterval = 300; // seconds
    std::chrono::milliseconds probeTimeout{5000};
    std::chrono::milliseconds networkReturnDelay{2000};
    bool backgroundWork = true; // poll loop and network monitor
};

class MountEngineLocal : public MountEngine {
public:
    explicit MountEngineLocal(MountEngineOptions options);
    ~MountEngineLocal() override;

    void start(std::weak_ptr<MountStateSink> sink) override;
    void stop() override;
    void shutdown() override;
    void addConnection(const MountConnection& c, const std::optional<std::string>& password) override;
    void updateConnection(const MountConnection& c, const std::optional<std::string>& password) override;
    void removeConnection(const Uuid& id) override;
    void connect(const Uuid& id, bool userInitiated) override;
    void disconnect(const Uuid& id) override;
    void migratePassword(const Uuid& id, const std::string& password) override;

    void connect(const MountConnection& c, bool userInitiated);
    void disconnect(const MountConnection& c);
    std::vector<Uuid> connectionsWithPasswords();

    // The pieces of the background work, callable on their own (tests drive them by hand).
    void startBackgroundWork();
    void reconcileStates();
    void reconnectSweep();
    void attemptAutoMount(const MountConnection& c);
    void onPathChanged(bool satisfied);
    bool helperReady();
    int failureCount(const Uuid& id);

    static std::optional<std::pair<std::string, int>> probeEndpoint(const MountConnection& c);
    static bool canReach(const std::string& host, int port, std::chrono::milliseconds timeout);
    static std::string mountPointName(const MountConnection& c);
    // The mount point of a connection among mounted volumes: matched by the server's address
    // (host, and share when the connection has one); never by a volume name alone.
    static std::optional<std::string> findMountPoint(const MountConnection& c, const std::vector<MountInfo>& mounts);

    RcloneService& rclone() { return rclone_; }
    bool mountProcessRunning(const Uuid& id);
    // Waits until no connect, disconnect or automatic attempt is running (tests).
    void waitIdle();

private:
    struct Mounted {
        std::unique_ptr<ChildProcess> process;
        std::string mountPoint;
    };
    std::shared_ptr<MountStateSink> sink() const;
    MountState currentState(const Uuid& id);
    bool stillSaved(const std::shared_ptr<MountStateSink>& s, const Uuid& id);
    std::optional<MountConnection> find(const Uuid& id);
    void saveConnections(const std::shared_ptr<MountStateSink>& s);
    void auditAutoConnect(const std::vector<MountConnection>& list);
    void loadConnections();
    void primeStates();
    void connectRclone(const MountConnection& c);
    std::optional<std::string> claimMountPoint(const MountConnection& c, const std::string& name);
    void applyResult(const std::shared_ptr<MountStateSink>& s, const MountConnection& c, const MountResult& r,
                     std::unique_ptr<ChildProcess> process, const std::string& fallback);
    void dropMount(const Uuid& id, bool lazy);
    void recordActiveMounts();
    void clearOwnLeftovers();
    void pollLoop();
    double secondsSince(std::chrono::nanoseconds t) const;
    std::string rcloneLogPath(const Uuid& id) const;
    void busy(int delta);

    MountEngineOptions o_;
    std::shared_ptr<Clock> clock_;
    std::weak_ptr<MountStateSink> sink_;
    RcloneService rclone_;
    std::recursive_mutex mutex_; // engine state below; never held across a blocking step
    std::map<Uuid, std::chrono::nanoseconds> lastAttempt_;
    std::map<Uuid, int> mountFailures_;
    std::map<Uuid, bool> autoConnectAudit_;
    std::map<Uuid, Mounted> mounted_;
    std::optional<std::pair<bool, std::chrono::nanoseconds>> helperReadyCache_;
    std::map<std::string, std::shared_ptr<std::mutex>> clearing_;
    CancellationToken cancel_;
    std::thread pollThread_;
    std::unique_ptr<NetworkPathMonitor> pathMonitor_;
    std::mutex busyLock_;
    std::condition_variable busyCv_;
    int busy_ = 0;
    std::atomic<bool> stopped_{false};
};

} // namespace velmora::mount
