/*
 * Starts a launcher process as a child, on sockets inside a temporary directory, and serves one
 * copied helper executable under both the helper's and the agent's plist names. It then hands out
 * service managers and helper options whose peer rules accept only that launcher (and, for the
 * helper, the copied binary) running as uid 0. The constructor blocks until the launcher prints
 * "listening on", so every later call can assume the control socket answers. FakeXDisplay
 * separately listens on an abstract Unix socket and points DISPLAY at it, putting the old value
 * back in its destructor.
 */
#include "tests/App/ServicesFixture.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "shared/Identity.h"
#include "tests/support/ThisProcess.h"

namespace velmora::test {

namespace {
std::string plist(const std::string& service) {
    // Any name other than "agent" maps to the helper's plist name, so a misspelt service quietly
    // means the helper.
    return std::string(service == "agent" ? identity::agentPlistName : identity::helperPlistName);
}
} // namespace

ServicesWorld::ServicesWorld(const std::string& helperExecutable) {
    control = dir / "launcher.sock";
    helperSocket = dir / "helper.sock";
    agentSocket = dir / "agent.sock";
    helperExe = dir / "helper-bin";
    // The copy lives in the temporary directory, which lets `behave` write its ".behaviour" file
    // right beside the binary; copy_file with default options throws if the target already exists.
    std::filesystem::copy_file(helperExecutable, helperExe);
    const std::string helper = plist("helper"), agent = plist("agent");
    // Both services run the same copied binary. Only the helper gets "--trust-client" and this
    // test's own executable, passed as two separate --service-arg entries so they arrive as two
    // arguments.
    std::vector<std::string> args = {"--control",      control,
                                     "--registry",     dir / "registry.json",
                                     "--service",      helper + "=" + helperSocket + "=" + helperExe,
                                     "--service",      agent + "=" + agentSocket + "=" + helperExe,
                                     "--trust-client", selfExecutable(),
                                     "--service-arg",  helper + "=--trust-client",
                                     "--service-arg",  helper + "=" + selfExecutable()};
    process = std::make_unique<LauncherProcess>(VELMORA_LAUNCHER_EXE, args);
    // Without this wait a client could reach the control socket before it exists; the constructor
    // throws if the line never appears.
    if (!waitFor("listening on")) throw std::runtime_error("the launcher did not start");
}

std::shared_ptr<ipc::ServiceManager> ServicesWorld::serviceManager() const {
    // Each call builds a new manager on the control socket that accepts only the launcher
    // executable, running as uid 0.
    return std::make_shared<ipc::ServiceManager>(control, ipc::PeerRequirement{{VELMORA_LAUNCHER_EXE}, uid_t(0)});
}

HelperManager::Options ServicesWorld::helperOptions() const {
    // The helper's peer may be either the launcher or the copied helper, as uid 0; the last option
    // is left default.
    return {serviceManager(), helperSocket, ipc::PeerRequirement{{VELMORA_LAUNCHER_EXE, helperExe}, uid_t(0)}, {}};
}

void ServicesWorld::approve(const std::string& service, bool yes) {
    if (auto error = serviceManager()->setApproval(plist(service), yes))
        throw std::runtime_error("approval refused: " + error->description);
}

void ServicesWorld::registerAndApproveBoth() {
    auto manager = serviceManager();
    // Each service is registered before it is approved, the helper first and then the agent.
    for (const char* service : {"helper", "agent"}) {
        manager->registerService(plist(service));
        approve(service);
    }
}

void ServicesWorld::behave(const std::string& text) { writeFile(helperExe + ".behaviour", text); }

// Both factories capture copies, so each call yields a fresh HelperManager or registration, and
// every registration shares the one captured manager.
VelmoraApp::Services ServicesWorld::appServices() const {
    auto options = helperOptions();
    auto manager = serviceManager();
    return {[options] { return std::make_unique<HelperManager>(options); },
            [manager] { return std::make_unique<ServiceAgentRegistration>(manager); }};
}

FakeXDisplay::FakeXDisplay() {
    // A display number of this process's own, so tests side by side don't meet.
    const int number = 20000 + int(getpid() % 40000);
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero from the value-initialisation, which puts the name in
    // Linux's abstract namespace; no terminating zero is written.
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    // The length counts the leading zero byte plus the path, because an abstract name is not
    // terminated.
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("no abstract socket for a display");
    display = ":" + std::to_string(number);
    // The old DISPLAY is recorded so the destructor can restore it, or unset it if there was none.
    if (const char* p = std::getenv("DISPLAY")) {
        hadPrevious = true;
        previous = p;
    }
    setenv("DISPLAY", display.c_str(), 1);
}

FakeXDisplay::~FakeXDisplay() {
    ::close(fd);
    if (hadPrevious)
        setenv("DISPLAY", previous.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

} // namespace velmora::test
