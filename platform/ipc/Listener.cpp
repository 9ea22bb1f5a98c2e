/*
 * Creates or adopts a listening Unix stream socket and serves it on a detached thread. The thread
 * polls the socket together with an eventfd that stop() writes to. Each accepted client has its
 * credentials checked against the requirement and is counted against the total and per-uid caps
 * through a Slot. The connection holds that Slot, then goes to onAccept and is resumed or
 * invalidated. State sits in a shared_ptr that the thread also holds, so the descriptors and
 * counts outlive the Listener while the thread runs.
 */
#include "platform/ipc/Listener.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace velmora::ipc {

namespace {
bool fillAddress(const std::string& path, sockaddr_un& addr) {
    // The caller zero-initialises addr and the length must stay strictly below sun_path's size, so
    // the copied path is always followed by a NUL.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// A socket file nobody listens on any more can be replaced; anything else stays.
bool removeStaleSocket(const std::string& path) {
    struct stat st {};
    // A path that does not exist can simply be bound; any other lstat failure refuses it.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) return false;
    sockaddr_un addr{};
    fillAddress(path, addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A successful connect means another process is still listening there, so the file is left in
    // place.
    bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return !live && unlink(path.c_str()) == 0;
}
} // namespace

int Listener::bindSocket(const std::string& path, mode_t mode, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return -1;
    };
    sockaddr_un addr{};
    if (!fillAddress(path, addr)) return fail("socket path too long");
    if (!removeStaleSocket(path)) return fail(path + " is in use or is not a socket");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    // chmod runs before listen, so the mode is already set by the time any client can connect.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), mode) != 0 ||
        ::listen(fd, 64) != 0) {
        // errno is read before close, which could overwrite it.
        std::string why = std::strerror(errno);
        close(fd);
        return fail(why);
    }
    return fd;
}

std::unique_ptr<Listener> Listener::bind(const std::string& path, mode_t mode, std::string* error) {
    int fd = bindSocket(path, mode, error);
    if (fd < 0) return nullptr;
    std::unique_ptr<Listener> l(new Listener);
    // Only bind() records the path, so the destructor unlinks a file this listener created itself
    // and leaves an adopted socket's file in place.
    l->state_->fd = fd;
    l->boundPath_ = path;
    return l;
}

std::unique_ptr<Listener> Listener::adopt(int fd) {
    std::unique_ptr<Listener> l(new Listener);
    l->state_->fd = fd;
    return l;
}

Listener::~Listener() {
    stop();
    if (!boundPath_.empty()) unlink(boundPath_.c_str());
}

void Listener::setLimits(Limits limits) { state_->limits = limits; }

namespace {
// A place among the live connections, given back when the connection ends.
struct Slot {
    // Holding the State keeps the mutex and counters below alive for as long as any connection
    // still holds its Slot.
    std::shared_ptr<void> state; // keeps the counts alive
    std::mutex* lock;
    size_t* live;
    size_t* liveOfUid;
    // Runs when the last holder drops the Slot, normally when the connection releases its open
    // token, and gives both places back under the same lock used to take them.
    ~Slot() {
        std::lock_guard guard(*lock);
        --*live;
        --*liveOfUid;
    }
};
} // namespace

void Listener::start(PeerRequirement clientRequirement, std::string serviceName, Refused onRefused, Accept onAccept) {
    state_->wakeFd = eventfd(0, EFD_CLOEXEC);
    // Another process may hold the same socket: never block in accept.
    fcntl(state_->fd, F_SETFL, fcntl(state_->fd, F_GETFL) | O_NONBLOCK);
    std::thread([state = state_, req = std::move(clientRequirement), serviceName, onRefused, onAccept] {
        int fd = state->fd, wake = state->wakeFd;
        auto* stopped = &state->stopped;
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            int r = poll(fds, 2, -1);
            // Checked before anything else, so a wakeup from stop() ends the loop even when
            // connections are queued.
            if (stopped->load()) break;
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (!(fds[0].revents & POLLIN)) {
                // A listening socket that reports an error or hangup will not recover, so the
                // thread ends. A bare wakeup without stop goes back to polling.
                if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
                continue;
            }
            int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (stopped->load()) { // someone else takes over the queue from here
                close(client);
                break;
            }
            auto peer = readPeerCredentials(client);
            std::optional<std::string> why;
            if (!peer)
                why = "credentials unavailable";
            else
                why = req.refusal(*peer);
            if (why) {
                if (onRefused) onRefused(peer ? *peer : PeerCredentials{}, *why);
                close(client);
                continue;
            }
            std::shared_ptr<Slot> slot;
            {
                std::lock_guard lock(state->countLock);
                // operator[] creates a zero count the first time a uid is seen. The Slot may keep
                // a pointer to it because std::map elements stay where they are when other keys
                // are inserted.
                auto& ofUid = state->liveByUid[peer->uid];
                const auto& limits = state->limits;
                // With maxConnections 2 and two live connections, a third peer is refused here and
                // its socket closed.
                if (limits.maxConnections && state->live >= limits.maxConnections) {
                    why = "too many connections";
                } else if (limits.maxConnectionsPerUid && ofUid >= limits.maxConnectionsPerUid) {
                    why = "too many connections of uid " + std::to_string(peer->uid);
                } else {
                    ++state->live;
                    ++ofUid;
                    slot.reset(new Slot{state, &state->countLock, &state->live, &ofUid});
                }
            }
            if (why) {
                if (onRefused) onRefused(*peer, *why);
                close(client);
                continue;
            }
            auto connection = Connection::server(client, *peer, serviceName);
            connection->setLimits(state->limits.connection);
            connection->holdWhileOpen(slot);
            // A rejected connection still holds its Slot; invalidating it ends the connection, and
            // that is what frees the place.
            if (onAccept && onAccept(connection))
                connection->resume();
            else
                connection->invalidate();
        }
    }).detach();
}

// Runs once both the Listener and the accepting thread have let go of the State.
Listener::State::~State() {
    if (fd >= 0) close(fd);
    if (wakeFd >= 0) close(wakeFd);
}

void Listener::stop() {
    // exchange makes a second call, such as the one from the destructor, return at once.
    if (state_->stopped.exchange(true)) return;
    if (state_->wakeFd >= 0) {
        uint64_t one = 1;
        // Adding to the eventfd counter makes it readable, which wakes the thread's poll.
        ssize_t ignored = write(state_->wakeFd, &one, sizeof one);
        (void)ignored;
    }
}

} // namespace velmora::ipc
