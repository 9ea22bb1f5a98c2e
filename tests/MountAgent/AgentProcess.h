#pragma once
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "platform/ipc/Connection.h"
#include "tests/support/TestSupport.h"

namespace velmora::test {

// The real mount agent `executable` on a socket of its own, trusting this test process as its
// client. Without `trustHelper` it has no helper (it needs none to keep drive and sync records or to
// mount with rclone). Its log goes to the test's stderr. Killed when destroyed, also when stopped.
class AgentProcess {
public:
    AgentProcess(std::string executable, std::string socket, std::string helperSocket, std::string trustHelper = {},
                 std::vector<std::pair<std::string, std::string>> environment = {});
    // Without a helper, its socket in `dir`.
    AgentProcess(std::string executable, const TempDir& dir);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    const std::string& socket() const { return socket_; }
    ChildProcess& process() { return *child_; }
    // The app's way to reach it: one cached connection, made again once the last one has ended.
    std::function<std::shared_ptr<ipc::Connection>()> connectionSource() const;

private:
    std::string executable_, socket_;
    std::unique_ptr<ChildProcess> child_;
    std::thread drain_;
};

} // namespace velmora::test
