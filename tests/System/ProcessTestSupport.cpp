/*
 * Starts test programs and waits for a handshake line on their standard output, copies an
 * executable under a new name, and runs a private Xvfb. readLine is the shared piece: startReady
 * uses it to wait for "ready", and VirtualDisplay uses it to read the display number that Xvfb
 * writes.
 */
#include "tests/System/ProcessTestSupport.h"

#include <csignal>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

namespace velmora::test {

// Reads one byte at a time, so nothing past the newline is taken from the pipe, and a later call
// starts at the next line.
std::optional<std::string> readLine(ChildProcess& child, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{child.stdoutFd(), POLLIN, 0};
        // A poll that times out or is interrupted loops back, and the deadline check decides
        // whether to give up.
        if (poll(&p, 1, int(left)) <= 0) continue;
        char c;
        // End of file or a read error means the child is gone, so there is no line.
        if (read(child.stdoutFd(), &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

std::unique_ptr<ChildProcess> startReady(const std::string& exe, const std::vector<std::string>& args,
                                         SpawnOptions options) {
    // Forced on, so a child can't outlive a test process that crashes.
    options.dieWithParent = true;
    auto child = ChildProcess::start(exe, args, options);
    if (!child || readLine(*child) != "ready") return nullptr;
    return child;
}

std::string copyAs(const std::string& exe, const std::string& folder, const std::string& name) {
    std::string to = folder + "/" + name;
    std::filesystem::copy_file(exe, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
    return to;
}

VirtualDisplay::VirtualDisplay() {
    // Without Xvfb the display stays unnamed and name() returns "".
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    SpawnOptions o;
    o.dieWithParent = true;
    server_ = ChildProcess::start(
        "/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-nolisten", "unix", "-screen", "0", "640x480x24"}, o);
    if (!server_) return;
    if (auto number = readLine(*server_, std::chrono::seconds(60)); number && !number->empty()) name_ = ":" + *number;
}

VirtualDisplay::~VirtualDisplay() {
    if (!server_) return;
    server_->signal(SIGTERM); // it removes its lock on the way out
    // Escalates to SIGKILL if SIGTERM hasn't ended the server within 30 s.
    if (!server_->wait(std::chrono::seconds(30))) server_->signal(SIGKILL);
}

} // namespace velmora::test
