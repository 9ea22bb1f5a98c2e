#pragma once
#include <condition_variable>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/ipc/Connection.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThisProcess.h"

namespace velmora::test {

// The real helper executable, started as root on a temporary socket, its log lines collected.
class HelperProcess {
public:
    // `environment` is added to the helper's (which must not heed it).
    explicit HelperProcess(std::vector<std::string> extraArgs = {},
                           std::vector<std::pair<std::string, std::string>> environment = {});
    ~HelperProcess();
    const std::string& socket() const { return socket_; }
    pid_t pid() const { return child_->pid(); }
    // A connection from this (trusted) test process; `onMessage` receives the helper's one-way
    // messages (progress).
    std::shared_ptr<ipc::Connection> connect(ipc::Connection::OneWayHandler onMessage = {});
    ipc::CallResult call(const std::string& op, const ipc::Json& args);
    // Waits (bounded, generously) for the helper to exit; its exit status or -1.
    int waitForExit();
    // Waits until a log line containing `text` has appeared; false if the helper ended first.
    bool waitForLog(const std::string& text);
    std::vector<std::string> logLines();

    // velmora-ipc-call run as `uid` (root when unset): the reply array, or nothing.
    std::optional<ipc::Json> callAs(std::optional<uid_t> uid, const std::string& op, const ipc::Json& args);

private:
    TempDir dir_{"velmora-helper"};
    std::string socket_;
    std::unique_ptr<ChildProcess> child_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

} // namespace velmora::test
