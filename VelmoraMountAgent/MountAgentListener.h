#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/Listener.h"
#include "VelmoraMountAgent/ExecutableWatch.h"
#include "VelmoraMountAgent/MountEngine.h"

namespace velmora::mount {

// What the agent's sync engine is given and answers (the sync operations of the agent protocol).
// This base answers as an agent without sync rules; makeEngineSyncHost gives the real one.
class SyncHost {
public:
    virtual ~SyncHost() = default;
    virtual std::string snapshotData() { return R"({"jobs":[],"stateByID":{},"progressByID":{}})"; }
    virtual bool addJob(const std::string& data) { return false; }
    virtual bool updateJob(const std::string& data) { return false; }
    virtual void removeJob(const Uuid& id) {}
    virtual bool runJob(const Uuid& id) { return false; }
    virtual void stopScheduler() {}
};

// The agent's sync engine behind the listener: volumes are found in the mount table, network
// drives through the agent's own model (`mounts`).
std::shared_ptr<SyncHost> makeEngineSyncHost(std::shared_ptr<const SimpleMountSink> mounts);

// The agent's model and protocol: the engine in agent mode publishing into a plain sink, and the
// listener answering the agent protocol for the trusted application of the same uid.
class MountAgentListener {
public:
    struct Config {
        std::string socketPath;
        int listenFd = -1; // a listening socket handed down by the launcher, instead of socketPath
        std::vector<std::string> trustedClients;
        std::shared_ptr<PasswordStore> passwords;
        std::shared_ptr<MountHelperClient> helper;
        std::shared_ptr<SyncHost> sync; // none: the sync engine over this agent's drives
    };
    explicit MountAgentListener(Config config);
    ~MountAgentListener();
    bool listen(std::string* error);
    void shutdown();
    const std::shared_ptr<SimpleMountSink>& state() const { return state_; }

private:
    ipc::Json handle(const std::string& op, const ipc::Json& args);
    Config config_;
    std::shared_ptr<SimpleMountSink> state_ = std::make_shared<SimpleMountSink>();
    std::unique_ptr<MountEngineLocal> engine_;
    std::unique_ptr<ExecutableWatch> watch_ = ExecutableWatch::forRunningExecutable();
    std::shared_ptr<SyncHost> sync_;
    std::unique_ptr<ipc::Listener> listener_;
};

} // namespace velmora::mount
