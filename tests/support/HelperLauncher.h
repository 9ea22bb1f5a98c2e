#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/ipc/ServiceManager.h"
#include "tests/support/TestSupport.h"

namespace velmora::test {

// The launcher as a child process, its log lines (stderr) collected as they come. It goes with a
// SIGTERM, which ends the helpers it started (they run in sessions of their own and hold its stderr).
class LauncherProcess {
public:
    LauncherProcess(const std::string& executable, const std::vector<std::string>& args);
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    std::vector<std::string> snapshot();
    // Waits (up to a minute) until `count` lines contain `text`.
    bool waitFor(const std::string& text, int count = 1);

private:
    std::unique_ptr<ChildProcess> child_;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// The launcher as a real root process on temporary sockets, serving a copy of `executable` as the
// helper; its log lines (and the helpers') are collected. This test program, and `trustedClients`,
// pass both the launcher's and the helper's client check.
struct HelperLauncher {
    static constexpr const char* kPlist = "us.orlent.Velmora.helper.plist";

    TempDir dir{"velmora-launcher"};
    std::string launcherExe;
    std::string control = dir / "launcher.sock", helperSocket = dir / "helper.sock";
    std::string helperExe;
    std::unique_ptr<LauncherProcess> process;

    HelperLauncher(const std::string& launcher, const std::string& executable, std::vector<std::string> helperArgs = {},
                   const std::vector<std::string>& trustedClients = {});
    HelperLauncher(const HelperLauncher&) = delete;
    HelperLauncher& operator=(const HelperLauncher&) = delete;

    std::vector<std::string> snapshot() { return process->snapshot(); }
    // Waits (up to a minute) until `count` lines contain `text`.
    bool waitFor(const std::string& text, int count = 1) { return process->waitFor(text, count); }
    ipc::PeerRequirement serverRequirement() const;
    std::shared_ptr<ipc::ServiceManager> serviceManager() const;
    // Registers nothing: sets the administrator's approval of the helper.
    bool approve(bool yes = true);
    void behave(const std::string& text);
    // Puts another executable in place of the helper, as an upgrade would; running copies carry on.
    void replaceExecutable(const std::string& executable);
};

} // namespace velmora::test
