#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ipc/Connection.h"
#include "VelmoraMountAgent/MountEngine.h"

namespace velmora {

// The network drives handled by the per-user mount agent: every operation is forwarded over the
// agent's socket and the agent's snapshot is mirrored into the sink once a second. Nothing is
// reported to callers; results show up in the sink.
class MountEngineAgent : public mount::MountEngine {
public:
    // The agent's connection, or nothing when there is none to use (asked afresh for every call).
    using ConnectionSource = std::function<std::shared_ptr<ipc::Connection>()>;
    struct Options {
        ConnectionSource connection;
        std::chrono::milliseconds pollInterval{1000};
        std::chrono::milliseconds snapshotTimeout{4000};
        std::chrono::milliseconds commandTimeout{30000}; // connect and disconnect
        bool reclaimAppBridges = true;                   // clear what an in-process engine left behind
    };
    explicit MountEngineAgent(Options options);
    ~MountEngineAgent() override;

    void start(std::weak_ptr<mount::MountStateSink> sink) override;
    void stop() override;
    void shutdown() override;
    void addConnection(const mount::MountConnection& c, const std::optional<std::string>& password) override;
    void updateConnection(const mount::MountConnection& c, const std::optional<std::string>& password) override;
    void removeConnection(const Uuid& id) override;
    void connect(const Uuid& id, bool userInitiated) override;
    void disconnect(const Uuid& id) override;
    void migratePassword(const Uuid& id, const std::string& password) override;

    // One snapshot poll: false when nothing was written (no sink, no agent, no answer, bad data).
    bool pollOnce();

private:
    void sendIgnoringReply(std::string_view op, ipc::Json args);
    void command(std::string_view op, ipc::Json args);
    struct Loop;
    void pollLoop(const std::shared_ptr<Loop>& loop);

    // Outlives the engine: the sink's last owner may let go of it on the poll thread, and the
    // loop then ends without touching the engine again.
    struct Loop {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopped = false;
    };
    Options o_;
    std::weak_ptr<mount::MountStateSink> sink_;
    std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
    std::thread pollThread_, reclaimThread_;
};

} // namespace velmora
