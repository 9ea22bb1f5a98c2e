#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ipc/Frame.h"
#include "platform/ipc/Peer.h"

namespace velmora::ipc {

// The outcome of one request: the reply values, or an error description (connection refused,
// dropped or invalidated, or the other side could not serve the call).
struct CallResult {
    std::optional<Json> reply; // the reply array
    std::string error;
    bool ok() const { return reply.has_value(); }
};

// What one connection accepts and sends.
struct ConnectionLimits {
    uint32_t maxIncomingFrame = kMaxFrameLength; // a longer frame ends the connection
    uint32_t maxOutgoingFrame = kMaxFrameLength; // a longer reply is answered with an error instead
    // A frame that has begun must be complete within this, else the connection is dropped (0: no limit).
    std::chrono::milliseconds frameTimeout{0};
};

// One end of a local connection, client or server side. Incoming frames are read and handled one
// at a time on the connection's own thread (per-connection serial handling); different connections
// run concurrently. Every request's completion runs exactly once.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Answers the reply array of a request; throwing (or answering something that is not an
    // array) sends an error reply instead.
    using RequestHandler = std::function<Json(Connection& connection, const std::string& op, const Json& args)>;
    using OneWayHandler = std::function<void(const std::string& op, const Json& args)>;
    using Completion = std::function<void(CallResult)>;

    // A client connection to `socketPath`; nothing happens until resume(). `serviceName` names the
    // service in error texts; the server must pass `serverRequirement`.
    static std::shared_ptr<Connection> client(std::string socketPath, std::string serviceName,
                                              PeerRequirement serverRequirement);
    // The server side of an accepted socket (made by Listener).
    static std::shared_ptr<Connection> server(int fd, PeerCredentials peer, std::string serviceName);
    ~Connection();

    // Set before resume().
    void setRequestHandler(RequestHandler h);
    void setOneWayHandler(OneWayHandler h);               // the exported object
    void setInterruptionHandler(std::function<void()> h); // the other side went away
    void setInvalidationHandler(std::function<void()> h); // could not connect, refused, or invalidated here
    void setLimits(ConnectionLimits limits);
    // Keeps `token` until the connection has ended (a place in a count of live connections).
    void holdWhileOpen(std::shared_ptr<void> token);

    // Connects (client side) and starts the reading thread. A failure is reported through the
    // invalidation handler and the error of every call.
    void resume();

    // Sends a request; `done` runs once: on the reading thread with the reply, or with an error
    // when the connection fails (on the calling thread if it has already failed).
    void call(const std::string& op, const Json& args, Completion done);
    // Blocks up to `timeout` for the reply; a later reply is dropped.
    CallResult callSync(const std::string& op, const Json& args, std::chrono::milliseconds timeout);
    // One-way message; false when the connection is not usable.
    bool send(const std::string& op, const Json& args);
    // From inside a request handler: runs `f` once that request's reply has been sent.
    void afterReply(std::function<void()> f);

    // Closes the connection: pending calls fail, the invalidation handler runs (once).
    void invalidate();
    bool isValid() const;
    // The other side's credentials (set once connected).
    std::optional<PeerCredentials> peer() const;

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

private:
    enum class End { none, interrupted, invalidated };
    Connection() = default;
    // Sends a request; its id (0 when `done` already ran because the connection is closed).
    uint64_t request(const std::string& op, const Json& args, Completion done);
    void readLoop();
    void handleMessage(Json& message);
    void finish(End how, const std::string& error);
    bool writeMessage(const Json& message);
    bool writeFrame(std::string_view frame);
    uint32_t maxOutgoing() const;

    std::string socketPath_, serviceName_;
    PeerRequirement serverRequirement_;
    bool isClient_ = false;

    mutable std::mutex mutex_; // guards the fields below
    int fd_ = -1;
    bool resumed_ = false;
    End ended_ = End::none;
    std::string endError_;
    std::optional<PeerCredentials> peer_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Completion> pending_;
    RequestHandler requestHandler_;
    OneWayHandler oneWayHandler_;
    std::function<void()> onInterrupted_, onInvalidated_;
    ConnectionLimits limits_;
    std::shared_ptr<void> openToken_;

    std::mutex writeMutex_;
    std::function<void()> afterReply_; // only touched on the reading thread
};

} // namespace velmora::ipc
