#pragma once
#include <memory>
#include <optional>
#include <string>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace velmora::test {

// A private session bus with an unlocked gnome-keyring on it (the Secret Service), for this test
// process and the programs it starts: DBUS_SESSION_BUS_ADDRESS points at it while it lives. Both
// daemons are stopped and the variable restored at destruction. The keyring's files live in the
// world's XDG_DATA_HOME.
class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;
    const std::string& address() const { return address_; }
    // The password stored under (service, account) as secret-tool sees it.
    std::optional<std::string> lookup(const std::string& service, const std::string& account) const;

private:
    TempDir dir_{"velmora-bus"};
    std::unique_ptr<ChildProcess> bus_, keyring_;
    std::string address_;
    std::optional<std::string> previous_;
};

} // namespace velmora::test
