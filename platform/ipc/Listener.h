#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/ipc/Connection.h"
#include "platform/ipc/Peer.h"

namespace velmora::ipc {

// A listening Unix stream socket that accepts connections on a thread of its own. Each accepted
// peer is checked against the client requirement before anything is read from it; refused peers
// are handed to `onRefused` (for the log) and closed.
class Listener {
public:
    // Bounds on what the listener's peers may hold: live connections in all and per uid (0: no
    // cap; a connection over a cap is closed at once), and each connection's limits.
    struct Limits {
        size_t maxConnections = 0;
        size_t maxConnectionsPerUid = 0;
        ConnectionLimits connection;
    };

    // Binds `path` (replacing a stale socket file, never a live one or anything else) with `mode`.
    static std::unique_ptr<Listener> bind(const std::string& path, mode_t mode, std::string* error = nullptr);
    // Just the socket: bound, listening, close-on-exec; -1 and `error` on failure.
    static int bindSocket(const std::string& path, mode_t mode, std::string* error = nullptr);
    // Takes over an already listening socket (handed down by the service launcher).
    static std::unique_ptr<Listener> adopt(int fd);
    ~Listener();

    using Refused = std::function<void(const PeerCredentials& peer, const std::string& reason)>;
    // Configures an accepted connection (handlers) and answers whether to keep it; resume() is
    // called afterwards by the listener.
    using Accept = std::function<bool(const std::shared_ptr<Connection>& connection)>;

    // Set before start().
    void setLimits(Limits limits);
    void start(PeerRequirement clientRequirement, std::string serviceName, Refused onRefused, Accept onAccept);
    // Stops accepting; connections already accepted carry on. Pending connections stay queued in
    // the socket for whoever else holds it.
    void stop();

private:
    Listener() = default;
    // Shared with the accepting thread, which may outlive the Listener by a moment.
    struct State {
        int fd = -1;
        int wakeFd = -1;
        std::atomic<bool> stopped{false};
        Limits limits;
        std::mutex countLock;
        size_t live = 0;
        std::map<uid_t, size_t> liveByUid;
        ~State();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::string boundPath_;
};

} // namespace velmora::ipc
