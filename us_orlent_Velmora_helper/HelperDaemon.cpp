/*
 * Runs the privileged helper's service: it takes trusted clients from an ipc listener, dispatches
 * each protocol request to the trash, process, drive and maintenance operations, and exits by
 * itself when idle. Live connections and work in flight are counted under lifetimeLock_. When both
 * reach zero an idle timer is armed through the injected Scheduler, and a new connection or new
 * work cancels it. Long operations run through bracketed, which keeps them counted until their
 * reply is sent. Handlers hold only weak pointers, so the daemon must be owned by a shared_ptr,
 * which make provides.
 */
#include "us_orlent_Velmora_helper/HelperDaemon.h"

#include <condition_variable>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "platform/SystemLog.h"
#include "platform/ipc/Peer.h"
#include "shared/HelperProtocol.h"
#include "shared/Identity.h"
#include "shared/MaintenanceTask.h"
#include "us_orlent_Velmora_helper/MaintenanceOps.h"
#include "us_orlent_Velmora_helper/Authorization.h"
#include "us_orlent_Velmora_helper/CloneOps.h"
#include "us_orlent_Velmora_helper/FirstAid.h"
#include "us_orlent_Velmora_helper/ImageWriting.h"
#include "us_orlent_Velmora_helper/PathQueries.h"
#include "us_orlent_Velmora_helper/ProcessOps.h"
#include "us_orlent_Velmora_helper/SystemOps.h"
#include "us_orlent_Velmora_helper/TrashOps.h"

namespace velmora::helper {

using ipc::Json;
namespace op = helperproto::op;

namespace {
void log(const std::string& line) { systemLog(LogComponent::helper, line); }

// Whole seconds print without decimals and others with %g: 30000 ms gives "30" and 1500 ms gives
// "1.5".
std::string seconds(std::chrono::milliseconds d) {
    char buf[32];
    double s = double(d.count()) / 1000.0;
    std::snprintf(buf, sizeof buf, s == double(int64_t(s)) ? "%.0f" : "%g", s);
    return buf;
}

} // namespace

HelperDaemon::Scheduler HelperDaemon::threadScheduler() {
    // Each call gets its own detached thread that waits on a condition variable for `delay`. The
    // returned canceller sets the flag and wakes the thread, whose wait_for predicate then returns
    // true, so `fire` is skipped. The shared Timer keeps this state alive for whichever of the
    // thread and the canceller outlives the other. A cancel that comes after the wait has ended
    // does not stop `fire`.
    return [](std::chrono::milliseconds delay, std::function<void()> fire) {
        struct Timer {
            std::mutex m;
            std::condition_variable cv;
            bool cancelled = false;
        };
        auto t = std::make_shared<Timer>();
        std::thread([t, delay, fire = std::move(fire)] {
            std::unique_lock lock(t->m);
            if (t->cv.wait_for(lock, delay, [&] { return t->cancelled; })) return;
            lock.unlock();
            fire();
        }).detach();
        return [t] {
            std::lock_guard lock(t->m);
            t->cancelled = true;
            t->cv.notify_all();
        };
    };
}

HelperDaemon::Exit HelperDaemon::processExit() {
    // _exit ends the process at once, without atexit handlers or static destructors.
    return [](int status) { _exit(status); };
}

// weak_from_this, used by every handler below, only works when the daemon is owned by a
// shared_ptr, and building it here ensures that.
std::shared_ptr<HelperDaemon> HelperDaemon::make(HelperConfig config, Scheduler scheduler, Exit exit) {
    return std::shared_ptr<HelperDaemon>(new HelperDaemon(std::move(config), std::move(scheduler), std::move(exit)));
}

HelperDaemon::HelperDaemon(HelperConfig config, Scheduler scheduler, Exit exit)
    : config_(std::move(config)), scheduler_(std::move(scheduler)), exit_(std::move(exit)) {}

// Joins the built-in client executables, the system-configured ones and the --trust-client paths,
// in that order; duplicates are kept.
ipc::PeerRequirement HelperDaemon::clientRequirement() const {
    ipc::PeerRequirement req;
    req.executables = helperproto::helperClientExecutables();
    for (auto& e : ipc::configuredTrustedExecutables()) req.executables.push_back(e);
    for (auto& e : config_.trustedClients) req.executables.push_back(e);
    return req;
}

void HelperDaemon::rejected(const ipc::PeerCredentials& peer, const std::string& reason) {
    // Connection-limit refusals are logged with their reason; any other rejection is logged with
    // the pid only.
    if (reason.starts_with("too many connections"))
        log("refused client (pid " + std::to_string(peer.pid) + "): " + reason);
    else
        log("rejected untrusted client (pid " + std::to_string(peer.pid) + ")");
}

// Incoming frames are capped at the configured request length, while outgoing frames may use the
// protocol's full frame length.
ipc::Listener::Limits HelperDaemon::listenerLimits() const {
    ipc::Listener::Limits limits;
    limits.maxConnections = config_.maxConnections;
    limits.maxConnectionsPerUid = config_.maxConnectionsPerUid;
    limits.connection.maxIncomingFrame = config_.maxRequestLength;
    limits.connection.maxOutgoingFrame = ipc::kMaxFrameLength;
    limits.connection.frameTimeout = config_.frameTimeout;
    return limits;
}

bool HelperDaemon::acceptConnection(const std::shared_ptr<ipc::Connection>& connection) {
    // Handlers capture a weak pointer, so a connection never keeps the daemon alive; a request
    // that arrives after the daemon is gone throws instead.
    std::weak_ptr<HelperDaemon> weak = weak_from_this();
    // The pid is logged as −1 when the connection has no peer credentials.
    pid_t pid = connection->peer() ? connection->peer()->pid : -1;
    connection->setRequestHandler([weak](ipc::Connection& c, const std::string& op, const Json& args) -> Json {
        auto self = weak.lock();
        if (!self) throw std::runtime_error("The helper is going away.");
        return self->handle(c, op, args);
    });
    // The client going away ends the connection from its side; an end on ours (a broken frame,
    // an explicit invalidation) counts as interrupted.
    connection->setInterruptionHandler([weak, pid] {
        if (auto self = weak.lock()) self->clientGone("disconnected", pid);
    });
    connection->setInvalidationHandler([weak, pid] {
        if (auto self = weak.lock()) self->clientGone("interrupted", pid);
    });
    // Counted before returning, so the idle timer is cancelled as soon as a connection is taken.
    // This method always accepts; refusals come from the listener's requirement and limits.
    clientConnected(pid);
    return true;
}

void HelperDaemon::serve(std::unique_ptr<ipc::Listener> listener) {
    std::weak_ptr<HelperDaemon> weak = weak_from_this();
    // Limits are set before start, so the first connection is already bound by them. The listener
    // is stored after start, under listenerLock_, so that shutdown can stop it.
    listener->setLimits(listenerLimits());
    listener->start(
        clientRequirement(), std::string(identity::helperServiceName),
        [weak](const ipc::PeerCredentials& p, const std::string& why) {
            if (auto self = weak.lock()) self->rejected(p, why);
        },
        [weak](const std::shared_ptr<ipc::Connection>& c) {
            auto self = weak.lock();
            return self && self->acceptConnection(c);
        });
    std::lock_guard lock(listenerLock_);
    listener_ = std::move(listener);
}

void HelperDaemon::clientConnected(pid_t pid) {
    int64_t live;
    {
        // Any pending idle timer is cancelled and dropped under the same lock that armIdleTimer
        // checks the counts under.
        std::lock_guard lock(lifetimeLock_);
        live = ++liveConnections_;
        if (idleTimer_) idleTimer_();
        idleTimer_ = nullptr;
    }
    log("client connected (pid " + std::to_string(pid) + ", " + std::to_string(live) + " live)");
}

void HelperDaemon::clientGone(std::string_view reason, pid_t pid) {
    int64_t live, work;
    {
        std::lock_guard lock(lifetimeLock_);
        // Clamped at zero, so an extra end report cannot make the count negative. armIdleTimer
        // decides by itself whether to arm.
        liveConnections_ = std::max<int64_t>(liveConnections_ - 1, 0);
        live = liveConnections_;
        work = workInFlight_;
    }
    log("client " + std::string(reason) + " (pid " + std::to_string(pid) + ", " + std::to_string(live) + " live, " +
        std::to_string(work) + " in flight)");
    armIdleTimer();
}

void HelperDaemon::beginWork(std::string_view name) {
    {
        std::lock_guard lock(lifetimeLock_);
        // Starting work cancels a pending idle timer, just as a new connection does.
        ++workInFlight_;
        if (idleTimer_) idleTimer_();
        idleTimer_ = nullptr;
    }
    log("begin " + std::string(name));
}

void HelperDaemon::endWork(std::string_view name) {
    {
        std::lock_guard lock(lifetimeLock_);
        // Clamped at zero like the connection count, and the timer is re-armed only if nothing
        // else remains.
        workInFlight_ = std::max<int64_t>(workInFlight_ - 1, 0);
    }
    log("end " + std::string(name));
    armIdleTimer();
}

void HelperDaemon::armIdleTimer() {
    std::lock_guard lock(lifetimeLock_);
    // Arms only when nothing is connected or running. An existing timer is cancelled first, so at
    // most one is pending. The callback holds a copy of exit_ and a weak pointer, so if the daemon
    // is already destroyed when it fires, the process exits directly.
    if (liveConnections_ != 0 || workInFlight_ != 0) return;
    if (idleTimer_) idleTimer_();
    std::weak_ptr<HelperDaemon> weak = weak_from_this();
    auto exit = exit_;
    idleTimer_ = scheduler_(config_.idleExit, [weak, exit] {
        if (auto self = weak.lock())
            self->idleTimerFired();
        else
            exit(0);
    });
}

void HelperDaemon::idleTimerFired() {
    {
        std::lock_guard lock(lifetimeLock_);
        // Rechecked under the lock, because a client or some work may have arrived after the timer
        // fired but before its cancel could stop it.
        if (liveConnections_ != 0 || workInFlight_ != 0) return;
    }
    log("idle for " + seconds(config_.idleExit) + "s — exiting; launchd will start a fresh one on demand");
    exit_(0);
}

bool HelperDaemon::shutdown(ipc::Connection* connection) {
    int64_t work;
    {
        std::lock_guard lock(lifetimeLock_);
        work = workInFlight_;
    }
    // Only work in flight blocks a shutdown; open connections do not.
    if (work > 0) {
        log("shutdown refused — " + std::to_string(work) + " operation(s) in flight");
        return false;
    }
    log("shutdown requested — exiting");
    {
        // New connections now wait for the next helper instead of reaching this one.
        std::lock_guard lock(listenerLock_);
        if (listener_) listener_->stop();
    }
    // Exit is scheduled 250 ms after the reply goes out, so the caller receives its `true` before
    // the process ends. Without a connection, the delay starts at once.
    auto later = [scheduler = scheduler_, exit = exit_] {
        scheduler(std::chrono::milliseconds(250), [exit] { exit(0); });
    };
    if (connection)
        connection->afterReply(later);
    else
        later();
    return true;
}

int64_t HelperDaemon::liveConnections() const {
    std::lock_guard lock(lifetimeLock_);
    return liveConnections_;
}
int64_t HelperDaemon::workInFlight() const {
    std::lock_guard lock(lifetimeLock_);
    return workInFlight_;
}
bool HelperDaemon::idleTimerArmed() const {
    std::lock_guard lock(lifetimeLock_);
    return bool(idleTimer_);
}

// Counts the operation as work until its reply has been sent: on success endWork is queued with
// afterReply, so the idle timer cannot fire between the body's return and the reply. If the body
// throws, the work ends at once and the exception passes on to the connection.
Json HelperDaemon::bracketed(ipc::Connection& connection, std::string_view name, const std::function<Json()>& body) {
    beginWork(name);
    std::weak_ptr<HelperDaemon> weak = weak_from_this();
    auto end = [weak, work = std::string(name)] {
        if (auto self = weak.lock()) self->endWork(work);
    };
    try {
        Json reply = body();
        connection.afterReply(end);
        return reply;
    } catch (...) {
        end();
        throw;
    }
}

Json HelperDaemon::handle(ipc::Connection& connection, const std::string& name, const Json& args) {
    // The name must be declared and the arguments must match its declared types before the
    // caller's identity is read; each failure throws to the connection.
    const auto* decl = helperproto::findHelperOperation(name);
    if (!decl) throw std::runtime_error(name + " is not part of the helper protocol.");
    if (!helperproto::conforms(decl->arguments, args))
        throw std::runtime_error("The arguments of " + name + " are not of the declared types.");
    Peer peer;
    if (auto p = connection.peer())
        peer = Peer{p->uid, p->gid, p->pid};
    else
        throw std::runtime_error("The caller is unknown.");
    using helperproto::wireBool;
    using helperproto::wireStrings;

    // The short requests below are answered directly, outside bracketed, so they never count as
    // work in flight.
    if (name == op::helperVersion) return Json::array({identity::versionString()});
    if (name == op::shutdown) return Json::array({shutdown(&connection)});
    // There is one flag for the whole daemon, so a cancel from any connection reaches whichever
    // drive operation is polling it.
    if (name == op::cancelFlash) {
        std::lock_guard lock(flashLock_);
        flashCancelled_ = true;
        return Json::array({true});
    }
    if (name == op::moveItemsToTrash)
        return Json::array({moveItemsToTrash(peer, wireStrings(args[0]), args[1].get<std::string>(), config_)});
    if (name == op::emptyTrash)
        return bracketed(connection, decl->workName, [&] {
            auto r = helper::emptyTrash(peer, wireStrings(args[0]), config_);
            return Json::array({r.ok, r.message});
        });
    if (name == op::createMountpoint)
        return Json::array({createMountpoint(config_, peer, args[0].get<std::string>(), args[1].get<int64_t>())});
    if (name == op::signalProcess) {
        auto r = signalProcess(peer, args[0].get<int32_t>(), args[1].get<int32_t>());
        return Json::array({r.ok, r.message});
    }
    if (name == op::setProcessPriority) {
        auto r = setProcessPriority(peer, args[0].get<int32_t>(), args[1].get<int32_t>());
        return Json::array({r.ok, r.message});
    }
    if (name == op::processMemory) return Json::array({processMemory(peer)});
    if (name == op::setLaunchdEnabled) {
        if (!mayPerform(peer, AdminAction::switchSystemJob))
            return Json::array({false, administratorOnlyText(AdminAction::switchSystemJob)});
        auto r = setLaunchdEnabled(args[0].get<std::string>(), wireBool(args[1]));
        return Json::array({r.ok, r.message});
    }
    if (name == op::listChildren)
        return Json::array({listChildren(config_, peer, args[0].get<std::string>(), wireBool(args[1]))});
    if (name == op::existing) return Json::array({existingPaths(config_, peer, wireStrings(args[0]))});
    if (name == op::sizesOfPaths) {
        Json sizes = Json::object();
        for (auto& [path, bytes] : sizesOfPaths(config_, peer, wireStrings(args[0]))) sizes[path] = bytes;
        return Json::array({sizes});
    }
    if (name == op::backgroundItems) return Json::array({backgroundItems()});
    if (name == op::performMaintenance)
        return bracketed(connection, decl->workName, [&] {
            // Refusals still reply with three values, putting 0 in the value slot, to match the
            // reply shape of a task that ran.
            if (getuid() != 0) return Json::array({false, kPrivilegeText, 0});
            auto task = maintenanceTaskFromRaw(args[0].get<std::string>());
            if (!task) return Json::array({false, "Unknown maintenance task.", 0});
            // Progress goes only to the requesting connection, as taskDidProgress with (text,
            // done, total).
            auto step = [&connection](const std::string& text, int64_t done, int64_t total) {
                connection.send(std::string(op::taskDidProgress), Json::array({text, done, total}));
            };
            auto r = runMaintenanceTask(*task, step);
            log("maintenance " + args[0].get<std::string>() + ": " + (r.ok ? "done" : "failed"));
            return Json::array({r.ok, r.message, r.value});
        });
    // Drives are an administrator's: the caller is checked before anything is touched.
    auto flashControl = [this, &connection] {
        {
            // Each drive operation starts with the flag cleared, so a cancelFlash that arrives
            // before it begins is discarded.
            std::lock_guard lock(flashLock_);
            flashCancelled_ = false;
        }
        FlashControl control;
        // The cancel test reads the flag under flashLock_ on every poll, while progress goes back
        // only to the requesting connection.
        control.cancelled = [this] {
            std::lock_guard lock(flashLock_);
            return flashCancelled_;
        };
        control.progress = [&connection](const std::string& phase, int64_t done, int64_t total) {
            connection.send(std::string(op::flashDidProgress), Json::array({phase, done, total}));
        };
        return control;
    };
    if (name == op::flashImage)
        return bracketed(connection, decl->workName, [&] {
            // The permission is checked inside the bracket, so a refused flash is still logged as
            // begun and ended.
            if (!mayPerform(peer, AdminAction::writeImage))
                return Json::array({false, administratorOnlyText(AdminAction::writeImage)});
            auto r = flashImage(peer, config_, args[0].get<std::string>(), args[1].get<std::string>(),
                                wireBool(args[2]), wireBool(args[3]), flashControl());
            return Json::array({r.ok, r.message});
        });
    if (name == op::cloneDisk || name == op::cloneDiskContents) {
        const bool blocks = name == op::cloneDisk;
        const auto action = blocks ? AdminAction::cloneDisk : AdminAction::copyDiskContents;
        // Here the permission is checked before bracketed, so a refused clone never counts as
        // work; the privilege check comes afterwards, inside the bracket.
        if (!mayPerform(peer, action)) return Json::array({false, administratorOnlyText(action)});
        return bracketed(connection, decl->workName, [&] {
            if (geteuid() != 0) return Json::array({false, kDrivePrivilegeText});
            const FlashControl control = flashControl();
            const auto source = args[0].get<std::string>(), destination = args[1].get<std::string>();
            // args[3] is read only for the block clone; the contents copy takes a single flag from
            // args[2].
            auto r = blocks ? cloneDisk(config_, source, destination, wireBool(args[2]), wireBool(args[3]), control)
                            : cloneDiskContents(config_, source, destination, wireBool(args[2]), control);
            return Json::array({r.ok, r.message});
        });
    }
    if (name == op::firstAid)
        return bracketed(connection, decl->workName, [&] {
            if (!mayPerform(peer, AdminAction::repairDisk))
                return Json::array({false, administratorOnlyText(AdminAction::repairDisk)});
            auto r = helper::firstAid(config_, args[0].get<std::string>(), wireBool(args[1]),
                                      [&connection](const std::string& line) {
                                          connection.send(std::string(op::taskDidProgress), Json::array({line, 0, 0}));
                                      });
            return Json::array({r.ok, r.message});
        });
    // Reached only by a declared operation that has no branch above.
    throw std::runtime_error(name + " is not served by this helper.");
}

} // namespace velmora::helper
