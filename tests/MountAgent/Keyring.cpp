/*
 * Runs a throwaway D-Bus session bus with an unlocked gnome-keyring on it, and reads stored
 * secrets back with secret-tool. The constructor starts the bus, reads its address, exports it,
 * starts the keyring, then polls until the Secret Service name has an owner. Any failing step
 * throws. The destructor stops the keyring, then the bus, and puts the environment variable back.
 * Because the address lives in the process environment, a second live session would overwrite the
 * first one's address.
 */
#include "tests/MountAgent/Keyring.h"

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

#include "tests/MountAgent/Servers.h"

namespace velmora::test {

namespace {
// Reads one byte at a time until a newline, a timeout, an error or end of file, and returns what
// it has, without the newline. The timeout applies to each byte, not to the whole line.
std::string readLine(int fd, int timeoutMs) {
    std::string out;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0 || read(fd, &c, 1) != 1 || c == '\n') return out;
        out += c;
    }
}
} // namespace

KeyringSession::KeyringSession() {
    // Saved before it is overwritten, so the destructor can restore the caller's bus address, or
    // unset the variable if there was none.
    if (const char* a = getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = a;
    SpawnOptions busOptions;
    busOptions.dieWithParent = true;
    bus_ = ChildProcess::start(
        "/usr/bin/dbus-daemon",
        {"--session", "--nofork", "--nopidfile", "--print-address=1", "--address=unix:path=" + (dir_ / "bus")},
        busOptions);
    if (!bus_) throw std::runtime_error("dbus-daemon did not start");
    // With --print-address=1 the daemon writes its address to stdout as one line, which becomes
    // the session's address.
    address_ = readLine(bus_->stdoutFd(), 10000);
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    SpawnOptions o;
    o.pipeStdin = true;
    o.dieWithParent = true;
    keyring_ =
        ChildProcess::start("/usr/bin/gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"}, o);
    if (!keyring_) throw std::runtime_error("gnome-keyring-daemon did not start");
    // With --unlock the keyring reads its unlock password from stdin; closing stdin afterwards
    // ends that input.
    if (write(keyring_->stdinFd(), "pw", 2) != 2) throw std::runtime_error("keyring password");
    keyring_->closeStdin();
    // Ready once the Secret Service answers on the bus.
    if (!eventually(
            [&] {
                ProcessOptions p;
                p.timeout = std::chrono::seconds(5);
                auto r =
                    runProcess("/usr/bin/dbus-send",
                               {"--session", "--dest=org.freedesktop.DBus", "--print-reply", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                               p);
                // Polling also stops when the keyring exits, so a crashed daemon fails fast
                // instead of waiting out all attempts; the running() check after eventually()
                // turns that case into the error.
                return r.out.find("boolean true") != std::string::npos || !keyring_->running();
            },
            20) ||
        !keyring_->running())
        throw std::runtime_error("the keyring did not come up");
}

KeyringSession::~KeyringSession() {
    // The keyring is stopped while its bus is still up. Each child gets SIGTERM and 5 seconds to
    // exit before SIGKILL.
    for (auto* c : {&keyring_, &bus_}) {
        if (!*c) continue;
        (*c)->signal(SIGTERM);
        if (!(*c)->wait(std::chrono::seconds(5))) {
            (*c)->signal(SIGKILL);
            (*c)->wait();
        }
    }
    if (previous_)
        setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

std::optional<std::string> KeyringSession::lookup(const std::string& service, const std::string& account) const {
    ProcessOptions p;
    p.timeout = std::chrono::seconds(10);
    auto r = runProcess("/usr/bin/secret-tool", {"lookup", "server", service, "user", account}, p);
    // Any failing secret-tool run, including one with no matching item, reads as absent; otherwise
    // the output is returned as printed.
    if (!r.succeeded()) return std::nullopt;
    return r.out;
}

} // namespace velmora::test
