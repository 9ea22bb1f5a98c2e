#pragma once
#include <optional>
#include <string>

#include "VelmoraMountAgent/MountEngine.h"

// Network-drive passwords in the user's keyring (the Secret Service, through QtKeychain): one item
// per connection, its account the connection's UUID string, under a service of the running
// process's own. The agent takes over items the application saved before it was in use. There is
// no plain-text fallback: without a keyring nothing is stored and nothing is found.
//
// Keyring calls run on one thread of their own with an event loop; a QCoreApplication must exist.
namespace velmora::mount::keychain {

inline constexpr const char* appService = "us.orlent.Velmora.mount";
inline constexpr const char* agentService = "us.orlent.Velmora.mount.agent";

// Whether the running executable's file name is exactly "VelmoraMountAgent".
bool isAgentProcess();
// This process's service, fixed at first use.
const std::string& service();

// The keyring primitives (synchronous). `store` answers the keyring's error code (0 = stored).
std::optional<std::string> readPassword(const Uuid& id, const std::string& service);
int writePassword(const std::string& password, const Uuid& id, const std::string& service);
void deleteItem(const Uuid& id, const std::string& service);

} // namespace velmora::mount::keychain

namespace velmora::mount {

// The engine's password store on the keyring. `agent` chooses the agent's rules (its own service,
// adoption of the application's items, removal of both).
class KeychainPasswords : public PasswordStore {
public:
    explicit KeychainPasswords(bool agent = keychain::isAgentProcess());
    std::optional<std::string> password(const Uuid& id) override;
    void storePassword(const std::optional<std::string>& password, const Uuid& id) override;
    void deletePassword(const Uuid& id) override;
    std::optional<std::string> adoptAppPassword(const Uuid& id);
    const std::string& service() const { return service_; }

private:
    bool agent_;
    std::string service_;
};

} // namespace velmora::mount
