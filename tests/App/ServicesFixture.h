#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velmora/App/MountAgentRegistration.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Services/HelperManager.h"
#include "platform/Process.h"
#include "tests/support/HelperLauncher.h"
#include "tests/support/TestSupport.h"

namespace velmora::test {

// The service manager as a real root launcher on temporary sockets, serving `helperExecutable` as
// the privileged helper and knowing the mount agent's registration (whose executable is never
// started here: nothing connects to the agent's socket).
struct ServicesWorld {
    TempDir dir{"velmora-services"};
    std::string control, helperSocket, agentSocket, helperExe;
    std::unique_ptr<LauncherProcess> process;

    explicit ServicesWorld(const std::string& helperExecutable);

    // Waits (a minute at most) until the launcher has written `text` `count` times.
    bool waitFor(const std::string& text, int count = 1) { return process->waitFor(text, count); }
    std::shared_ptr<ipc::ServiceManager> serviceManager() const;
    HelperManager::Options helperOptions() const;
    // The administrator's decision on a service ("helper" or "agent").
    void approve(const std::string& service, bool yes = true);
    // Both services registered and approved, as after the user's and the administrator's yes.
    void registerAndApproveBoth();
    // How a fake helper behaves (see tests/Services/FakeHelper.cpp).
    void behave(const std::string& text);

    // The app's services reached through this launcher.
    VelmoraApp::Services appServices() const;
};

// An X display that accepts connections: a listener on the abstract socket of display :N, with
// DISPLAY set to it for the object's life.
struct FakeXDisplay {
    int fd = -1;
    std::string display, previous;
    bool hadPrevious = false;
    FakeXDisplay();
    ~FakeXDisplay();
};

} // namespace velmora::test
