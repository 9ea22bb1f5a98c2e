/*
 * Runs the launcher as a child process for tests. The launcher serves a private copy of the helper
 * executable on temporary sockets, and the launcher's stderr is read line by line on a background
 * thread. Tests wait for log text, build a ServiceManager that talks to the launcher's control
 * socket, set approval, write a behaviour file, or swap the helper's executable. Destruction sends
 * SIGTERM, falls back to SIGKILL, and joins the reader.
 */
#include "tests/support/HelperLauncher.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <unistd.h>

#include "tests/support/ThisProcess.h"

namespace velmora::test {

HelperLauncher::HelperLauncher(const std::string& launcher, const std::string& executable,
                               std::vector<std::string> helperArgs, const std::vector<std::string>& trustedClients)
    : launcherExe(launcher) {
    // The helper runs from its own copy, so replaceExecutable can swap that file.
    helperExe = dir / "helper-bin";
    std::filesystem::copy_file(executable, helperExe);
    // This test program is trusted first, then every listed client.
    std::vector<std::string> clients = {selfExecutable()};
    clients.insert(clients.end(), trustedClients.begin(), trustedClients.end());
    std::vector<std::string> args = {"--control",  control,
                                     "--registry", dir / "registry.json",
                                     "--service",  std::string(kPlist) + "=" + helperSocket + "=" + helperExe};
    for (auto& c : clients) {
        args.insert(args.end(), {"--trust-client", c});
        // Each client is trusted by the launcher directly and, through the arguments passed on, by
        // the helper too.
        helperArgs.insert(helperArgs.begin(), {"--trust-client", c});
    }
    // Every helper argument reaches the helper through the launcher, tagged with the service name.
    for (auto& a : helperArgs) args.insert(args.end(), {"--service-arg", std::string(kPlist) + "=" + a});
    process = std::make_unique<LauncherProcess>(launcherExe, args);
    // Blocks for up to a minute until the launcher logs that it is listening.
    waitFor("listening on");
}

LauncherProcess::LauncherProcess(const std::string& executable, const std::vector<std::string>& args) {
    SpawnOptions o;
    // Makes the launcher log to stderr, which the reader thread collects.
    o.environment = {{"VELMORA_LOG_STDERR", "1"}};
    o.dieWithParent = true;
    child_ = ChildProcess::start(executable, args, o);
    // Reads until end of file, which comes only when every holder of the stderr pipe has closed
    // it. Only whole lines are stored; a partial line waits in pending.
    reader_ = std::thread([this, fd = child_->stderrFd()] {
        std::string pending;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            pending.append(buf, size_t(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                std::lock_guard lock(m_);
                lines_.push_back(pending.substr(0, nl));
                // Notified under the lock, so waitFor re-checks its count after each stored line.
                cv_.notify_all();
            }
        }
    });
}

LauncherProcess::~LauncherProcess() {
    child_->signal(SIGTERM);
    // Gives up to 60 s for a clean exit before SIGKILL.
    if (!child_->wait(std::chrono::seconds(60))) child_->signal(SIGKILL);
    child_->wait();
    // Joined last: the reader ends only when stderr reaches end of file.
    reader_.join();
}

std::vector<std::string> LauncherProcess::snapshot() {
    std::lock_guard lock(m_);
    return lines_;
}

bool LauncherProcess::waitFor(const std::string& text, int count) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
        // Counts every stored line containing text, not only the new ones.
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](auto& l) { return l.find(text) != std::string::npos; }) >= count;
    });
}

// The peer must be the launcher or the helper copy, running as uid 0.
ipc::PeerRequirement HelperLauncher::serverRequirement() const { return {{launcherExe, helperExe}, uid_t(0)}; }

std::shared_ptr<ipc::ServiceManager> HelperLauncher::serviceManager() const {
    return std::make_shared<ipc::ServiceManager>(control, ipc::PeerRequirement{{launcherExe}, uid_t(0)});
}

bool HelperLauncher::approve(bool yes) { return !serviceManager()->setApproval(kPlist, yes); }

void HelperLauncher::behave(const std::string& text) { writeFile(helperExe + ".behaviour", text); }

void HelperLauncher::replaceExecutable(const std::string& executable) {
    // The copy is renamed over the old path, so the path switches in one step and running copies
    // keep the file they started from.
    std::string fresh = helperExe + ".new";
    std::filesystem::copy_file(executable, fresh);
    std::filesystem::rename(fresh, helperExe);
}

} // namespace velmora::test
