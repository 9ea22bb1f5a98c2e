/*
 * Gives the privileged file-access channel a transport to the helper. Every transport owns one
 * connection, created lazily by `connection()` and replaced whenever it is no longer valid. `call`
 * sends one synchronous request and turns any failed call into nullopt. `invalidate` ends the
 * current connection so the next call opens a new one.
 */
#include "Velmora/Services/ProtectedFSTransport.h"

#include <mutex>

#include "Velmora/Core/ProtectedFS.h"
#include "platform/ipc/Connection.h"
#include "shared/Identity.h"

namespace velmora {

namespace {
class HelperTransport final : public ProtectedFS::Transport {
public:
    HelperTransport(std::string socket, ipc::PeerRequirement req, std::chrono::milliseconds timeout)
        : socket_(std::move(socket)), req_(std::move(req)), timeout_(timeout) {}
    ~HelperTransport() override { invalidate(); }

    std::optional<nlohmann::json> call(std::string_view op, const nlohmann::json& args) override {
        // A failure here isn't retried: the call returns nullopt, and only the next call gets a
        // fresh connection if this one ended.
        auto r = connection()->callSync(std::string(op), args, timeout_);
        if (!r.ok()) return std::nullopt;
        return *r.reply;
    }

    void invalidate() override {
        std::lock_guard lock(mutex_);
        if (connection_) connection_->invalidate();
        connection_.reset();
    }

private:
    // The open connection, or a fresh one when the last has ended (helper gone, interrupted).
    std::shared_ptr<ipc::Connection> connection() {
        std::lock_guard lock(mutex_);
        // The lock is held while a replacement is made, so concurrent callers share one new
        // connection instead of each opening their own.
        if (!connection_ || !connection_->isValid()) {
            connection_ = ipc::Connection::client(socket_, std::string(identity::helperServiceName), req_);
            connection_->resume();
        }
        return connection_;
    }

    std::string socket_;
    ipc::PeerRequirement req_;
    std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::shared_ptr<ipc::Connection> connection_;
};
} // namespace

void installProtectedFSTransport(std::string helperSocket, ipc::PeerRequirement helperRequirement,
                                 std::chrono::milliseconds callTimeout) {
    ProtectedFS::setTransportFactory(
        [=] { return std::make_unique<HelperTransport>(helperSocket, helperRequirement, callTimeout); });
}

} // namespace velmora
