#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"
#include "VelmoraMountAgent/MountEngine.h"

namespace velmora::test {

// A loopback file server ("webdav", "ftp", "sftp" or "smb") over a folder of its own, with one
// user and password: rclone serves WebDAV and SFTP, pyftpdlib FTP, samba's smbd SMB. Stopped (and its port freed) when
// destroyed, whatever the test did.
class RcloneServer {
public:
    RcloneServer(std::string kind, std::string user = "alice", std::string password = "s3cret pass");
    ~RcloneServer();
    void stop();
    void restart(); // same port, same folder
    // sftp: restarts with host keys it has never shown before (a reinstalled or impostor server).
    void changeHostKeys();
    int port() const { return port_; }
    const std::string& root() const { return root_; }
    bool tls() const { return kind_ == "webdav"; }
    // The file the clients must trust for the server's certificate (webdav).
    std::string certificate() const { return dir_ / "cert.pem"; }

private:
    void launch();
    std::string prepareSamba(); // its configuration file, made on first use
    std::string kind_, user_, password_;
    TempDir dir_{"velmora-server"};
    std::string root_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> child_;
};

// A TCP listener that accepts and at once closes every connection (a server that is there but
// speaks no protocol).
class ClosingListener {
public:
    ClosingListener();
    ~ClosingListener();
    int port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
    std::unique_ptr<std::thread> thread_;
    int wake_[2] = {-1, -1};
};

class MemoryPasswords : public mount::PasswordStore {
public:
    std::optional<std::string> password(const Uuid& id) override;
    void storePassword(const std::optional<std::string>& password, const Uuid& id) override;
    void deletePassword(const Uuid& id) override;

private:
    std::mutex mutex_;
    std::map<Uuid, std::string> map_;
};

// Waits up to `seconds` for `pred`.
bool eventually(const std::function<bool()>& pred, double seconds = 30);

} // namespace velmora::test
