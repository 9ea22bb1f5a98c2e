/*
 * Runs one end of a JSON request/reply link over a Unix stream socket. A client connects and
 * checks the server's credentials in resume(); either side then reads on a detached thread,
 * decoding frames and routing each message by its id and op fields to a pending call's completion,
 * the request handler or the one-way handler. Outgoing calls get increasing ids and wait in
 * pending_ until a reply, the connection's end or a synchronous time-out removes them. mutex_
 * guards shared state, writeMutex_ keeps frames from interleaving, and finish() ends the
 * connection once, failing every pending call.
 */
#include "platform/ipc/Connection.h"

#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/SystemLog.h"

namespace velmora::ipc {

namespace {
int connectUnix(const std::string& path, int* error) {
    sockaddr_un addr{};
    // The path must leave room in sun_path for the terminating zero that the zeroed addr supplies.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *error = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int r;
    do r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        *error = errno;
        close(fd);
        return -1;
    }
    return fd;
}

constexpr size_t kLargeBuffer = 256 * 1024;

// Only an unsigned integer id counts; a negative or non-numeric id makes the message look id-less.
std::optional<uint64_t> messageId(const Json& m) {
    auto it = m.find("id");
    if (it == m.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}
} // namespace

std::shared_ptr<Connection> Connection::client(std::string socketPath, std::string serviceName,
                                               PeerRequirement serverRequirement) {
    // Only stores settings; nothing connects until resume().
    std::shared_ptr<Connection> c(new Connection);
    c->socketPath_ = std::move(socketPath);
    c->serviceName_ = std::move(serviceName);
    c->serverRequirement_ = std::move(serverRequirement);
    c->isClient_ = true;
    return c;
}

std::shared_ptr<Connection> Connection::server(int fd, PeerCredentials peer, std::string serviceName) {
    std::shared_ptr<Connection> c(new Connection);
    c->fd_ = fd;
    c->peer_ = std::move(peer);
    c->serviceName_ = std::move(serviceName);
    return c;
}

Connection::~Connection() {
    if (fd_ >= 0) close(fd_);
}

void Connection::setRequestHandler(RequestHandler h) {
    std::lock_guard lock(mutex_);
    requestHandler_ = std::move(h);
}
void Connection::setOneWayHandler(OneWayHandler h) {
    std::lock_guard lock(mutex_);
    oneWayHandler_ = std::move(h);
}
void Connection::setInterruptionHandler(std::function<void()> h) {
    std::lock_guard lock(mutex_);
    onInterrupted_ = std::move(h);
}
void Connection::setInvalidationHandler(std::function<void()> h) {
    std::lock_guard lock(mutex_);
    onInvalidated_ = std::move(h);
}

void Connection::setLimits(ConnectionLimits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}
void Connection::holdWhileOpen(std::shared_ptr<void> token) {
    std::lock_guard lock(mutex_);
    // After the end the token is not stored, so it is released when this call returns.
    if (ended_ == End::none) openToken_ = std::move(token);
}

void Connection::resume() {
    {
        std::lock_guard lock(mutex_);
        // resume works once; a second call, or one after the end, does nothing.
        if (resumed_ || ended_ != End::none) return;
        resumed_ = true;
    }
    // self keeps the connection alive inside the detached threads started below.
    auto self = shared_from_this();
    if (isClient_) {
        int error = 0;
        int fd = connectUnix(socketPath_, &error);
        std::string refusal;
        std::optional<PeerCredentials> peer;
        if (fd >= 0) {
            // A server whose credentials can't be read or that fails serverRequirement_ is refused
            // and logged with its pid (-1 when unknown).
            peer = readPeerCredentials(fd);
            if (!peer)
                refusal = "credentials unavailable";
            else if (auto why = serverRequirement_.refusal(*peer))
                refusal = *why;
            if (!refusal.empty()) {
                systemLog(LogComponent::app, "refused server of " + serviceName_ + " (pid " +
                                                 std::to_string(peer ? peer->pid : -1) + "): " + refusal);
                close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            // The failure is reported from a separate thread, so finish() and its handlers do not
            // run inside resume().
            std::thread([self] {
                self->finish(End::invalidated, "Couldn’t communicate with a helper application.");
            }).detach();
            return;
        }
        std::lock_guard lock(mutex_);
        fd_ = fd;
        peer_ = peer;
    }
    std::thread([self] { self->readLoop(); }).detach();
}

void Connection::readLoop() {
    int fd;
    ConnectionLimits limits;
    {
        std::lock_guard lock(mutex_);
        // fd and limits are read once; later setLimits calls don't reach a running loop.
        fd = fd_;
        limits = limits_;
    }
    FrameDecoder decoder(limits.maxIncomingFrame);
    std::string buf(64 * 1024, '\0');
    bool broken = false, timedOut = false;
    std::optional<std::chrono::steady_clock::time_point> frameDeadline;
    while (!broken) {
        // Only while part of a frame is buffered and frameTimeout is set does the loop poll
        // against a deadline; otherwise recv blocks.
        if (limits.frameTimeout.count() > 0 && decoder.hasPartialFrame()) {
            // The rest of a started frame must come in time.
            auto now = std::chrono::steady_clock::now();
            if (!frameDeadline) frameDeadline = now + limits.frameTimeout;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*frameDeadline - now).count();
            pollfd p{fd, POLLIN, 0};
            // Polls at most 60 s at a time and not at all past the deadline: with 90 s left it
            // polls 60 s, then loops for the remaining 30 s.
            int r = left > 0 ? ::poll(&p, 1, int(std::min<long long>(left, 60000))) : 0;
            if (r < 0 && errno == EINTR) continue;
            // An empty poll ends the connection only once the clock has truly reached the
            // deadline; an early return loops again.
            if (r == 0 && std::chrono::steady_clock::now() >= *frameDeadline) {
                timedOut = true;
                break;
            }
            if (r <= 0) continue;
        }
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A closed peer or a hard error ends the loop as an interruption.
        if (n <= 0) break;
        decoder.append(buf.data(), size_t(n));
        Json message;
        for (;;) {
            auto status = decoder.next(message);
            if (status == FrameDecoder::Status::needMore) break;
            if (status == FrameDecoder::Status::malformed) {
                broken = true;
                break;
            }
            // Each complete frame clears the deadline; the next partial frame starts a fresh one.
            frameDeadline.reset();
            handleMessage(message);
            message = Json();
            std::lock_guard lock(mutex_);
            // A handler may have ended the connection; then the frames still buffered are not
            // handled.
            if (ended_ != End::none) broken = true;
            if (broken) break;
        }
        if (!decoder.hasPartialFrame()) frameDeadline.reset();
    }
    // After frames of 256 KiB or more, the decoder is replaced and malloc_trim returns freed
    // memory to the system.
    if (decoder.peakBuffer() >= kLargeBuffer) {
        // Large frames leave their pages with the allocator: give them back.
        decoder = FrameDecoder();
        malloc_trim(0);
    }
    // Only the partial-frame time-out counts as invalidation; every other end of the loop is an
    // interruption.
    if (timedOut)
        finish(End::invalidated, "The connection to service named " + serviceName_ + " was invalidated.");
    else
        finish(End::interrupted, "The connection to service named " + serviceName_ + " was interrupted.");
}

void Connection::handleMessage(Json& message) {
    // Routes by shape: an id without op is a reply, an id with op a request, op alone a one-way
    // message; anything else is ignored. args defaults to an empty array.
    auto id = messageId(message);
    auto opIt = message.find("op");
    bool hasOp = opIt != message.end() && opIt->is_string();
    Json args = Json::array();
    if (auto a = message.find("args"); a != message.end()) args = std::move(*a);

    if (id && !hasOp) { // a reply to one of our calls
        Completion done;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(*id);
            // A reply with no pending call, such as one whose callSync timed out, is dropped.
            if (it == pending_.end()) return;
            done = std::move(it->second);
            pending_.erase(it);
        }
        CallResult result;
        // A reply must be an array and an error a string; anything else becomes an
        // unreadable-reply error.
        if (auto r = message.find("reply"); r != message.end() && r->is_array())
            result.reply = std::move(*r);
        else if (auto e = message.find("error"); e != message.end() && e->is_string())
            result.error = e->get<std::string>();
        else
            result.error = "The reply from " + serviceName_ + " could not be read.";
        done(std::move(result));
        return;
    }
    if (!hasOp) return;
    std::string op = opIt->get<std::string>();
    if (id) { // a request for us
        RequestHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = requestHandler_;
        }
        Json out = {{"id", *id}};
        // Handler exceptions become the reply's error text, so a throwing handler never ends the
        // connection.
        try {
            if (!handler) throw std::runtime_error("No service is offered here.");
            Json reply = handler(*this, op, args);
            if (!reply.is_array()) throw std::runtime_error("The service gave no answer.");
            out["reply"] = std::move(reply);
        } catch (const std::exception& e) {
            out["error"] = e.what();
        } catch (...) {
            out["error"] = "The service failed.";
        }
        std::string frame = encodeFrame(out);
        // An oversized reply is replaced by an error with the same id, so the caller still gets an
        // answer.
        if (frame.size() - 4 > maxOutgoing()) {
            out.erase("reply");
            out["error"] = "The reply was too large to send.";
            frame = encodeFrame(out);
        }
        bool large = frame.size() >= kLargeBuffer;
        out = Json();
        writeFrame(frame);
        if (large) {
            std::string().swap(frame);
            malloc_trim(0);
        }
        // afterReply_ runs once, after the reply is written; a moved-from function is unspecified,
        // so it is nulled explicitly.
        if (auto after = std::move(afterReply_)) {
            afterReply_ = nullptr;
            after();
        }
        return;
    }
    OneWayHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = oneWayHandler_;
    }
    if (handler) {
        // One-way handler exceptions are swallowed and nothing goes back.
        try {
            handler(op, args);
        } catch (...) {}
    }
}

uint32_t Connection::maxOutgoing() const {
    std::lock_guard lock(mutex_);
    return limits_.maxOutgoingFrame;
}

bool Connection::writeMessage(const Json& message) {
    std::string frame = encodeFrame(message);
    // An oversized message is refused unwritten; the connection stays open.
    if (frame.size() - 4 > maxOutgoing()) return false;
    return writeFrame(frame);
}

bool Connection::writeFrame(std::string_view frame) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        // Nothing is written after the end or before a socket exists.
        if (ended_ != End::none || fd_ < 0) return false;
        fd = fd_;
    }
    // writeMutex_ is held for the whole frame so concurrent writers can't interleave bytes; mutex_
    // is not held while writing.
    std::lock_guard wlock(writeMutex_);
    return writeAll(fd, frame);
}

void Connection::finish(End how, const std::string& error) {
    std::map<uint64_t, Completion> pending;
    std::function<void()> handler;
    std::shared_ptr<void> token; // given up once the socket is shut
    {
        std::lock_guard lock(mutex_);
        // Only the first finish counts.
        if (ended_ != End::none) return;
        ended_ = how;
        endError_ = error;
        // Pending calls and handlers are taken out under the lock and run after it, so they may
        // call back into this connection without deadlock.
        pending.swap(pending_);
        handler = how == End::interrupted ? std::move(onInterrupted_) : std::move(onInvalidated_);
        token = std::move(openToken_);
        onInterrupted_ = nullptr;
        onInvalidated_ = nullptr;
        requestHandler_ = nullptr;
        oneWayHandler_ = nullptr;
        // shutdown rather than close wakes the reader's recv with 0 while fd_ stays valid until
        // the destructor.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    // The handler first: whoever holds this connection learns it is gone before the waiting
    // calls resume (and may reach for a fresh one).
    if (handler) handler();
    for (auto& [id, done] : pending) done(CallResult{std::nullopt, error});
}

void Connection::call(const std::string& op, const Json& args, Completion done) { request(op, args, std::move(done)); }

uint64_t Connection::request(const std::string& op, const Json& args, Completion done) {
    uint64_t id;
    {
        std::unique_lock lock(mutex_);
        // On an ended or unconnected connection the completion runs at once on the caller's
        // thread, with the end's text or a not-open text, and 0 is answered.
        if (ended_ != End::none || fd_ < 0) {
            std::string error =
                ended_ != End::none ? endError_ : "The connection to service named " + serviceName_ + " is not open.";
            lock.unlock();
            done(CallResult{std::nullopt, error});
            return 0;
        }
        id = nextId_++;
        // The completion is registered before the frame is written, so a quick reply finds it.
        pending_[id] = std::move(done);
    }
    std::string frame = encodeFrame({{"id", id}, {"op", op}, {"args", args}});
    if (frame.size() - 4 > maxOutgoing()) {
        // Too large to send: this call fails, the connection carries on.
        Completion failed;
        {
            std::lock_guard lock(mutex_);
            // finish() may have taken the entry meanwhile; then it has already failed the call.
            if (auto it = pending_.find(id); it != pending_.end()) {
                failed = std::move(it->second);
                pending_.erase(it);
            }
        }
        if (failed) failed(CallResult{std::nullopt, "The request was too large to send."});
        return id;
    }
    // A failed write ends the whole connection, which also fails this call through pending_.
    if (!writeFrame(frame))
        finish(End::interrupted, "The connection to service named " + serviceName_ + " was interrupted.");
    return id;
}

CallResult Connection::callSync(const std::string& op, const Json& args, std::chrono::milliseconds timeout) {
    struct Box {
        std::mutex m;
        std::condition_variable cv;
        std::optional<CallResult> result;
    };
    // The box is shared with the completion, which may run after callSync has timed out and
    // returned.
    auto box = std::make_shared<Box>();
    uint64_t id = request(op, args, [box](CallResult r) {
        std::lock_guard lock(box->m);
        // Only the first result is kept.
        if (!box->result) box->result = std::move(r);
        box->cv.notify_all();
    });
    std::unique_lock lock(box->m);
    box->cv.wait_for(lock, timeout, [&] { return box->result.has_value(); });
    if (box->result) return *box->result;
    lock.unlock();
    {
        // Nobody waits for this reply any more.
        std::lock_guard guard(mutex_);
        // The entry is removed so a late reply is dropped; a call that failed at once already set
        // the result and never gets here.
        pending_.erase(id);
    }
    return CallResult{std::nullopt, "The service did not answer in time."};
}

bool Connection::send(const std::string& op, const Json& args) { return writeMessage({{"op", op}, {"args", args}}); }

void Connection::afterReply(std::function<void()> f) { afterReply_ = std::move(f); }

void Connection::invalidate() {
    {
        std::lock_guard lock(mutex_);
        // Marking it resumed keeps a later resume() from connecting.
        if (!resumed_) resumed_ = true; // never starts
    }
    finish(End::invalidated, "The connection to service named " + serviceName_ + " was invalidated.");
}

bool Connection::isValid() const {
    std::lock_guard lock(mutex_);
    return ended_ == End::none;
}

std::optional<PeerCredentials> Connection::peer() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

} // namespace velmora::ipc
