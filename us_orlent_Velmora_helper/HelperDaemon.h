#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "us_orlent_Velmora_helper/HelperConfig.h"

namespace velmora::helper {

// The privileged helper: serves the helper protocol on every accepted connection, counts live
// connections and operations in flight, and leaves when it has had neither for the idle time.
class HelperDaemon : public std::enable_shared_from_this<HelperDaemon> {
public:
    // Runs `fire` once after `delay`; answers a function that cancels it.
    using Scheduler = std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fire)>;
    using Exit = std::function<void(int status)>;
    static Scheduler threadScheduler();
    static Exit processExit();

    static std::shared_ptr<HelperDaemon> make(HelperConfig config, Scheduler scheduler = threadScheduler(),
                                              Exit exit = processExit());

    // Listener wiring: who may connect, what happens to those refused and to those accepted.
    ipc::PeerRequirement clientRequirement() const;
    // What each peer may hold: connections per uid and in all, request length, frame time-out.
    ipc::Listener::Limits listenerLimits() const;
    void rejected(const ipc::PeerCredentials& peer, const std::string& reason);
    bool acceptConnection(const std::shared_ptr<ipc::Connection>& connection);
    // Starts serving on `listener` (kept so that an accepted shutdown stops accepting at once).
    void serve(std::unique_ptr<ipc::Listener> listener);

    // Connection accounting and the work bracket.
    void clientConnected(pid_t pid);
    void clientGone(std::string_view reason, pid_t pid);
    void beginWork(std::string_view name);
    void endWork(std::string_view name);
    void armIdleTimer();
    void idleTimerFired();
    bool shutdown(ipc::Connection* connection);

    int64_t liveConnections() const;
    int64_t workInFlight() const;
    bool idleTimerArmed() const;

    // One request of the helper protocol; throws (an error reply) for an unknown operation or
    // arguments of the wrong types.
    ipc::Json handle(ipc::Connection& connection, const std::string& op, const ipc::Json& args);

    const HelperConfig& config() const { return config_; }

private:
    HelperDaemon(HelperConfig config, Scheduler scheduler, Exit exit);
    // A long operation's body inside the work bracket: begun before any check, ended once the
    // reply has been sent (or at once when the body throws).
    ipc::Json bracketed(ipc::Connection& connection, std::string_view name, const std::function<ipc::Json()>& body);

    HelperConfig config_;
    Scheduler scheduler_;
    Exit exit_;

    mutable std::mutex lifetimeLock_;
    int64_t liveConnections_ = 0;
    int64_t workInFlight_ = 0;
    std::function<void()> idleTimer_; // cancels the armed timer

    std::mutex flashLock_;
    bool flashCancelled_ = false;

    std::mutex listenerLock_;
    std::unique_ptr<ipc::Listener> listener_;
};

} // namespace velmora::helper
