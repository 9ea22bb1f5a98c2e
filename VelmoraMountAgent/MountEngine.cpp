/*
 * Keeps network drives mounted for one role, the app or the agent. Connections and their states
 * live in a MountStateSink that the engine holds weakly. Mounts are made with rclone through
 * NetworkMounter, and the mounted_ map tracks the mounts and processes this engine started.
 * Requests change the sink and the saved file, and some start detached threads counted by busy(),
 * which shutdown waits on. With background work, a poll thread first reaps leftovers and primes
 * states. It then alternates reconcileStates (finds lost or dead mounts) and reconnectSweep
 * (retries autoConnect drives with exponential back-off). A network path monitor clears the
 * back-off when the network returns.
 */
#include "VelmoraMountAgent/MountEngine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"
#include "platform/ipc/Connection.h"
#include "shared/HelperProtocol.h"
#include "VelmoraMountAgent/MountEngineLog.h"

namespace velmora::mount {

namespace {
// These messages go into unavailable states. kRcloneMissing is set for an SFTP drive whenever
// RcloneService reports rclone unavailable.
constexpr const char* kHelperMissing = "Install the Maintenance Helper to auto-mount drives in the background";
constexpr const char* kRcloneMissing = "rclone engine missing from app";

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string tf(bool b) { return b ? "true" : "false"; }

// Strips any of chars from both ends, for example trimChars("/a/b/", "/") → "a/b". Input made only
// of those characters gives an empty string.
std::string trimChars(std::string_view s, std::string_view chars) {
    size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(chars) - b + 1));
}

// The host, last path component and port (when written) of an address ("ftp://h:21/a/b" → h, b, 21).
struct AddressParts {
    std::string host, last;
    std::optional<int64_t> port;
};
AddressParts addressParts(const std::string& url) {
    size_t s = url.find("://");
    if (s == std::string::npos) return {};
    std::string rest = url.substr(s + 3);
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    // Everything up to the last '@' (the user and password part) is dropped.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority, port;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':')
            port = host.substr(close + 2);
        host = host.substr(0, close + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    std::optional<int64_t> number;
    // The port is kept only when it is 1 to 5 digits. An empty or non-numeric port gives none, and
    // callers then fall back to the protocol's default port.
    if (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit))
        number = std::stoll(port);
    std::string p = trimChars(path, "/");
    std::string last = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    // Undo percent-encoding of the component.
    std::string decoded;
    for (size_t i = 0; i < last.size(); ++i) {
        // A '%' is decoded as a hex byte only when two more characters follow it; a trailing "%"
        // or "%4" is copied unchanged.
        if (last[i] == '%' && i + 2 < last.size() + 0 && i + 2 < last.size()) {
            decoded += char(std::stoi(last.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            decoded += last[i];
    }
    return {host, decoded, number};
}

// Adds 1 to the busy count on construction and subtracts 1 on destruction. Every return path of a
// guarded method therefore balances the count, and waitIdle sees the work finish.
struct BusyGuard {
    std::function<void(int)> f;
    explicit BusyGuard(std::function<void(int)> g) : f(std::move(g)) { f(1); }
    ~BusyGuard() { f(-1); }
};
} // namespace

// ---- SimpleMountSink

std::vector<MountConnection> SimpleMountSink::connections() const {
    std::lock_guard l(mutex_);
    return connections_;
}
void SimpleMountSink::setConnections(std::vector<MountConnection> list) {
    std::lock_guard l(mutex_);
    connections_ = std::move(list);
}
std::optional<MountState> SimpleMountSink::state(const Uuid& id) const {
    std::lock_guard l(mutex_);
    auto it = states_.find(id);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}
void SimpleMountSink::setState(const MountState& state, const Uuid& id) {
    std::lock_guard l(mutex_);
    states_[id] = state;
}
// Clears the state of every listed connection missing from the new map, then sets each given state
// one at a time. SimpleMountSink overrides this with a single swap under its lock.
void MountStateSink::replaceStates(std::map<Uuid, MountState> states) {
    for (auto& c : connections())
        if (!states.count(c.id)) clearState(c.id);
    for (auto& [id, s] : states) setState(s, id);
}
void SimpleMountSink::replaceStates(std::map<Uuid, MountState> states) {
    std::lock_guard l(mutex_);
    states_ = std::move(states);
}
void SimpleMountSink::clearState(const Uuid& id) {
    std::lock_guard l(mutex_);
    states_.erase(id);
}
bool SimpleMountSink::networkSatisfied() const {
    std::lock_guard l(mutex_);
    return networkSatisfied_;
}
void SimpleMountSink::setNetworkSatisfied(bool satisfied) {
    std::lock_guard l(mutex_);
    networkSatisfied_ = satisfied;
}
// All three fields are read under one lock, so a snapshot never mixes old connections with new
// states.
MountSnapshot SimpleMountSink::snapshot() const {
    std::lock_guard l(mutex_);
    return MountSnapshot{connections_, states_, networkSatisfied_};
}

// ---- SocketHelperClient

SocketHelperClient::SocketHelperClient(std::string socketPath, std::vector<std::string> helperExecutables)
    : socket_(std::move(socketPath)), executables_(std::move(helperExecutables)) {}

// Ready means the helper answered its version call in time, over a fresh connection whose peer
// must be a listed helper executable running as uid 0.
bool SocketHelperClient::isReady(std::chrono::milliseconds timeout) {
    auto c = ipc::Connection::client(socket_, "us.orlent.Velmora.helper", ipc::PeerRequirement{executables_, uid_t(0)});
    c->resume();
    auto r = c->callSync(std::string(helperproto::op::helperVersion), ipc::Json::array(), timeout);
    c->invalidate();
    return r.ok();
}

// Asks the helper to create a mountpoint called name for uid. A failed call, a non-array reply, a
// non-string first element or an empty path all give none.
std::optional<std::string> SocketHelperClient::createMountpoint(const std::string& name, int64_t uid,
                                                                std::chrono::milliseconds timeout) {
    auto c = ipc::Connection::client(socket_, "us.orlent.Velmora.helper", ipc::PeerRequirement{executables_, uid_t(0)});
    c->resume();
    auto r = c->callSync(std::string(helperproto::op::createMountpoint), ipc::Json::array({name, uid}), timeout);
    c->invalidate();
    if (!r.ok() || !r.reply->is_array() || r.reply->empty() || !(*r.reply)[0].is_string()) return std::nullopt;
    auto path = (*r.reply)[0].get<std::string>();
    if (path.empty()) return std::nullopt;
    return path;
}

// ---- MountEngineLocal

MountEngineLocal::MountEngineLocal(MountEngineOptions options)
    : o_(std::move(options)), rclone_(o_.isAgent ? RcloneRole::agent : RcloneRole::app) {
    // An injected clock replaces the shared one in every time reading below, including back-off,
    // poll sleeps and the network-return delay.
    clock_ = o_.clock;
    if (o_.storePath.empty()) o_.storePath = connectionsFilePath();
}

MountEngineLocal::~MountEngineLocal() { shutdown(); }

// stop comes first so the poll loop's sleep is cancelled. The poll thread is then joined, unless
// shutdown is running on it, because a thread can't join itself. Last comes a wait for the
// detached work counted by busy().
void MountEngineLocal::shutdown() {
    stop();
    if (pollThread_.joinable() && pollThread_.get_id() != std::this_thread::get_id()) pollThread_.join();
    waitIdle();
}

// Seconds elapsed as a double. t must come from the same clock's uptime.
double MountEngineLocal::secondsSince(std::chrono::nanoseconds t) const {
    auto now = clock_ ? clock_->uptime() : Clock::shared().uptime();
    return std::chrono::duration<double>(now - t).count();
}

// The sink is held weakly; each method locks it again and returns early when its owner is gone.
std::shared_ptr<MountStateSink> MountEngineLocal::sink() const { return sink_.lock(); }

// A missing sink or a missing state both read as disconnected.
MountState MountEngineLocal::currentState(const Uuid& id) {
    auto s = sink();
    if (!s) return MountState::disconnected();
    return s->state(id).value_or(MountState::disconnected());
}

bool MountEngineLocal::stillSaved(const std::shared_ptr<MountStateSink>& s, const Uuid& id) {
    for (auto& c : s->connections())
        if (c.id == id) return true;
    return false;
}

std::optional<MountConnection> MountEngineLocal::find(const Uuid& id) {
    auto s = sink();
    if (!s) return std::nullopt;
    for (auto& c : s->connections())
        if (c.id == id) return c;
    return std::nullopt;
}

// Every change wakes the waiters, and waitIdle returns only once the count is back at 0.
void MountEngineLocal::busy(int delta) {
    std::lock_guard l(busyLock_);
    busy_ += delta;
    busyCv_.notify_all();
}

void MountEngineLocal::waitIdle() {
    std::unique_lock l(busyLock_);
    busyCv_.wait(l, [&] { return busy_ == 0; });
}

void MountEngineLocal::loadConnections() {
    auto loaded = mount::loadConnections(o_.storePath);
    if (loaded.setAsidePath)
        mountEngineLog("start: mounts.json had " + std::to_string(loaded.badRecords) +
                       " unreadable record(s) — set aside as " + *loaded.setAsidePath);
    // A missing file with nothing set aside leaves the sink and the audit untouched. Otherwise the
    // loaded list, even an empty one after a set-aside, replaces both.
    if (loaded.missing && !loaded.setAsidePath) return;
    auto s = sink();
    if (s) s->setConnections(loaded.connections);
    std::lock_guard l(mutex_);
    autoConnectAudit_.clear();
    for (auto& c : loaded.connections) autoConnectAudit_.emplace(c.id, c.autoConnect);
}

// Logs each connection whose autoConnect flag differs from the last recorded value, then records
// the current flags and drops ids no longer listed. Example: a drive saved with autoConnect on and
// later saved with it off logs "ON→OFF". A new id has no entry yet, so it is only recorded.
void MountEngineLocal::auditAutoConnect(const std::vector<MountConnection>& list) {
    std::lock_guard l(mutex_);
    std::set<Uuid> ids;
    for (auto& c : list) {
        ids.insert(c.id);
        auto it = autoConnectAudit_.find(c.id);
        if (it != autoConnectAudit_.end() && it->second != c.autoConnect)
            mountEngineLog(std::string("autoConnect ") + (it->second ? "ON→OFF" : "OFF→ON") + " for " + c.name +
                           " — expected ONLY from the user's toggle");
        autoConnectAudit_[c.id] = c.autoConnect;
    }
    for (auto it = autoConnectAudit_.begin(); it != autoConnectAudit_.end();)
        it = ids.count(it->first) ? std::next(it) : autoConnectAudit_.erase(it);
}

void MountEngineLocal::saveConnections(const std::shared_ptr<MountStateSink>& s) {
    auto list = s->connections();
    auditAutoConnect(list);
    mount::saveConnections(o_.storePath, list);
}

// The sink must be set before loadConnections, which writes into it. Without backgroundWork only
// the load happens: there is no poll thread and no path monitor.
void MountEngineLocal::start(std::weak_ptr<MountStateSink> sink) {
    sink_ = std::move(sink);
    loadConnections();
    auto s = this->sink();
    mountEngineLog("start: loaded " + std::to_string(s ? s->connections().size() : 0) +
                   " connections, networkSatisfied=" + tf(s && s->networkSatisfied()) +
                   ", sftpAvailable=" + tf(RcloneService::isAvailable()));
    if (!o_.backgroundWork) return;
    // Start-up work runs on the poll thread before the loop, so reaping and priming finish before
    // the first interval-driven reconcile.
    pollThread_ = std::thread([this] {
        startBackgroundWork();
        pollLoop();
    });
    // Route and link changes wake the reconnection at once instead of at the next due attempt.
    pathMonitor_ = std::make_unique<NetworkPathMonitor>([this](bool satisfied) {
        // Checking stopped_ keeps late monitor callbacks from starting new work after stop.
        if (!stopped_) onPathChanged(satisfied);
    });
    if (!pathMonitor_->start()) mountEngineLog("start: no network path monitor (rtnetlink unavailable)");
    // Only a network that is down now is reported here. When the network is up, the sink's flag is
    // left as it is until the monitor reports a change.
    if (!NetworkPathMonitor::currentlySatisfied()) onPathChanged(false);
}

// The order matters. Orphaned rclone processes are reaped first. Mounts recorded by an earlier run
// are then torn down. States are read from the live mount table, and only then is the first
// reconnect sweep run.
void MountEngineLocal::startBackgroundWork() {
    BusyGuard g([this](int d) { busy(d); });
    rclone_.reapOrphans();
    clearOwnLeftovers();
    primeStates();
    reconnectSweep();
}

// Cancellation is checked after the sleep and between the two steps, so stop ends the loop without
// starting another slow step.
void MountEngineLocal::pollLoop() {
    Clock& clock = clock_ ? *clock_ : Clock::shared();
    while (!cancel_.isCancelled()) {
        clock.sleepFor(o_.pollInterval, cancel_);
        if (cancel_.isCancelled()) break;
        reconcileStates();
        if (cancel_.isCancelled()) break;
        reconnectSweep();
    }
}

// Rewrites active-mounts.json in rclone's work directory with the mount points in mounted_. The
// list is copied under the lock and written outside it, and clearOwnLeftovers reads it on the next
// start.
void MountEngineLocal::recordActiveMounts() {
    json::Json list = json::Json::array();
    {
        std::lock_guard l(mutex_);
        for (auto& [id, m] : mounted_) list.push_back(m.mountPoint);
    }
    fileops::writeFileAtomically(places::joinPath(rclone_.workDirectory(), "active-mounts.json"), json::encode(list));
}

void MountEngineLocal::clearOwnLeftovers() {
    // Mounts an earlier run of this role made: their rclone is gone (reaped), so they are dead.
    std::string path = places::joinPath(rclone_.workDirectory(), "active-mounts.json");
    auto text = fileops::readFile(path);
    std::vector<std::string> cleared;
    if (text) {
        try {
            // Entries that aren't strings, or that aren't mount points now, are skipped. A file
            // that can't be parsed is ignored, and it is removed after this either way.
            for (auto& mp : json::parse(*text))
                if (mp.is_string() && NetworkMounter::isMountPoint(mp.get<std::string>()) &&
                    NetworkMounter::forceUnmount(mp.get<std::string>()).success)
                    cleared.push_back(mp.get<std::string>());
        } catch (const std::exception&) {}
    }
    std::remove(path.c_str());
    if (!cleared.empty()) {
        std::string joined;
        for (auto& p : cleared) joined += (joined.empty() ? "" : ", ") + p;
        mountEngineLog("start: reclaimed mounts from a previous run — " + joined);
    }
}

// SFTP drives without rclone become unavailable. Drives whose host, port and share match a live
// network mount become connected at that path. All others become disconnected.
void MountEngineLocal::primeStates() {
    auto s = sink();
    if (!s) return;
    auto mounts = NetworkMounter::networkMounts();
    for (auto& c : s->connections()) {
        if (c.proto == MountProtocol::sftp && !RcloneService::isAvailable())
            s->setState(MountState::unavailable(kRcloneMissing), c.id);
        else if (auto mp = findMountPoint(c, mounts))
            s->setState(MountState::connected(*mp), c.id);
        else
            s->setState(MountState::disconnected(), c.id);
    }
}

// The exchange makes the teardown run only once. Processes and mount points are moved out under
// the lock, then unmounted together and signalled outside it: SIGTERM, a 3-second grace period,
// then SIGKILL.
void MountEngineLocal::stop() {
    if (stopped_.exchange(true)) return;
    cancel_.cancel();
    // Destroying the monitor first keeps path callbacks from starting sweeps during teardown.
    pathMonitor_.reset();
    std::vector<std::pair<std::unique_ptr<ChildProcess>, std::string>> all;
    {
        std::lock_guard l(mutex_);
        for (auto& [id, m] : mounted_) all.emplace_back(std::move(m.process), m.mountPoint);
        mounted_.clear();
    }
    std::vector<std::string> paths;
    for (auto& [p, mp] : all) paths.push_back(mp);
    NetworkMounter::umountAll(paths);
    for (auto& [p, mp] : all) {
        if (!p) continue;
        p->signal(SIGTERM);
        if (!p->wait(std::chrono::seconds(3))) p->signal(SIGKILL);
        unregisterOwnRclone(p->pid());
    }
    rclone_.stopAll();
    // The record is rewritten with the now-empty mounted_, so the next start finds nothing of this
    // run to reclaim.
    if (!all.empty()) recordActiveMounts();
}

// The list, password and state are set before the save, so the file and the autoConnect audit
// include the new connection. An autoConnect drive then connects on a detached thread that busy()
// counts.
void MountEngineLocal::addConnection(const MountConnection& c, const std::optional<std::string>& password) {
    auto s = sink();
    if (!s) return;
    auto list = s->connections();
    list.push_back(c);
    s->setConnections(list);
    o_.passwords->storePassword(password, c.id);
    if (c.proto == MountProtocol::sftp && !RcloneService::isAvailable())
        s->setState(MountState::unavailable(kRcloneMissing), c.id);
    else
        s->setState(MountState::disconnected(), c.id);
    saveConnections(s);
    if (c.autoConnect) {
        busy(1);
        std::thread([this, c] {
            connect(c, false);
            busy(-1);
        }).detach();
    }
}

// An unknown id is handled as an add. A given password replaces the stored one, and none keeps it.
// Resetting the failure count brings the sweep's wait back to the base throttle.
void MountEngineLocal::updateConnection(const MountConnection& c, const std::optional<std::string>& password) {
    auto s = sink();
    if (!s) return;
    auto list = s->connections();
    auto it = std::find_if(list.begin(), list.end(), [&](auto& x) { return x.id == c.id; });
    if (it == list.end()) {
        addConnection(c, password);
        return;
    }
    *it = c;
    s->setConnections(list);
    if (password) o_.passwords->storePassword(password, c.id);
    {
        std::lock_guard l(mutex_);
        mountFailures_[c.id] = 0;
    }
    if (c.proto == MountProtocol::sftp && !RcloneService::isAvailable())
        s->setState(MountState::unavailable(kRcloneMissing), c.id);
    else if (!currentState(c.id).is(MountState::Kind::connected))
        s->setState(MountState::disconnected(), c.id);
    saveConnections(s);
}

void MountEngineLocal::removeConnection(const Uuid& id) {
    auto s = sink();
    if (!s) return;
    auto c = find(id);
    // This is read before clearState below, which would otherwise make it read disconnected.
    bool wasMounted = currentState(id).is(MountState::Kind::connected);
    auto list = s->connections();
    list.erase(std::remove_if(list.begin(), list.end(), [&](auto& x) { return x.id == id; }), list.end());
    s->setConnections(list);
    s->clearState(id);
    {
        std::lock_guard l(mutex_);
        lastAttempt_.erase(id);
    }
    o_.passwords->deletePassword(id);
    saveConnections(s);
    // Unmounting and stopping the bridge can be slow, so they run on a detached thread counted by
    // busy(). The list, state, attempt time and password are already gone.
    if (wasMounted || c) {
        busy(1);
        std::thread([this, id] {
            dropMount(id, false);
            rclone_.stopBridge(id);
            busy(-1);
        }).detach();
    }
}

void MountEngineLocal::migratePassword(const Uuid& id, const std::string& password) {
    o_.passwords->storePassword(password, id);
}

std::vector<Uuid> MountEngineLocal::connectionsWithPasswords() {
    std::vector<Uuid> out;
    auto s = sink();
    if (!s) return out;
    for (auto& c : s->connections())
        if (o_.passwords->password(c.id)) out.push_back(c.id);
    return out;
}

void MountEngineLocal::connect(const Uuid& id, bool userInitiated) {
    if (auto c = find(id)) connect(*c, userInitiated);
}

void MountEngineLocal::disconnect(const Uuid& id) {
    if (auto c = find(id)) disconnect(*c);
}

// Uses the first component of the share, else the name, else the display address. ASCII letters,
// digits, space, '_', '.' and '-' are kept, and any other byte or UTF-8 sequence becomes one '_'.
// Example: share "/Fotos/2024" gives "Fotos", and the name "Café" gives "Caf_".
std::string MountEngineLocal::mountPointName(const MountConnection& c) {
    std::string rest = trimChars(c.share, "/ ");
    std::string piece = rest.substr(0, rest.find('/'));
    if (piece.empty()) piece = c.name;
    if (piece.empty()) piece = c.displayAddress();
    static const std::string allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 _.-";
    std::string out;
    for (size_t i = 0; i < piece.size();) {
        unsigned char ch = static_cast<unsigned char>(piece[i]);
        // The lead byte gives the sequence length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
        // Any other byte, a stray continuation byte included, advances by 1.
        size_t len = ch < 0x80 ? 1 : ch >> 5 == 6 ? 2 : ch >> 4 == 14 ? 3 : ch >> 3 == 30 ? 4 : 1;
        if (len == 1 && allowed.find(char(ch)) != std::string::npos)
            out += char(ch);
        else
            out += '_';
        i += len;
    }
    if (out.empty() || out == "." || out == "..") return "Mount";
    return out;
}

std::optional<std::string> MountEngineLocal::findMountPoint(const MountConnection& c,
                                                            const std::vector<MountInfo>& mounts) {
    std::string host = lower(trimBlanks(c.host));
    if (host.empty()) return std::nullopt;
    std::string rest = trimChars(c.share, "/ ");
    std::optional<std::string> shareName;
    if (!rest.empty()) shareName = lower(rest.substr(rest.rfind('/') == std::string::npos ? 0 : rest.rfind('/') + 1));
    for (auto& m : mounts) {
        // Only mounts that carry a remount URL can be matched.
        if (!m.remountURL) continue;
        auto [h, last, port] = addressParts(*m.remountURL);
        if (h.empty() || lower(h) != host) continue;
        // Another port of the same host is another server, with shares of its own.
        if (port.value_or(defaultPort(c.proto)) != c.port.value_or(defaultPort(c.proto))) continue;
        if (!shareName || lower(last) == *shareName) return m.mountPoint;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, int>> MountEngineLocal::probeEndpoint(const MountConnection& c) {
    auto host = trimBlanks(c.host);
    if (host.empty()) return std::nullopt;
    // A missing port falls back to the protocol default.
    return std::make_pair(host, int(c.port.value_or(defaultPort(c.proto))));
}

// Tests TCP reachability. The host is resolved, and each address gets a non-blocking connect, all
// sharing one deadline. The first address that connects ends the loop. An empty host, a port
// outside 1–65535 or a resolve failure gives false.
bool MountEngineLocal::canReach(const std::string& host, int port, std::chrono::milliseconds timeout) {
    if (port < 1 || port > 65535 || host.empty()) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return false;
    bool ok = false;
    for (auto* ai = res; ai && !ok; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            ok = true;
        else if (errno == EINPROGRESS) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLOUT, 0};
            // An in-progress connect waits for writability for the time left, and SO_ERROR then
            // tells whether it really connected. With no time left, this address counts as
            // unreachable.
            if (left.count() > 0 && poll(&p, 1, int(left.count())) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                ok = err == 0;
            }
        }
        close(fd);
    }
    freeaddrinfo(res);
    return ok;
}

std::string MountEngineLocal::rcloneLogPath(const Uuid& id) const {
    return places::joinPath(rclone_.workDirectory(), "mount-" + id.toString() + ".log");
}

bool MountEngineLocal::mountProcessRunning(const Uuid& id) {
    std::lock_guard l(mutex_);
    auto it = mounted_.find(id);
    // A missing entry, no process, or a process that has exited all read false.
    return it != mounted_.end() && it->second.process && it->second.process->running();
}

// The entry is taken out under the lock first, so concurrent callers can't both tear down the same
// mount. lazy goes straight to a forced unmount; otherwise a normal unmount is tried and force is
// the fallback.
void MountEngineLocal::dropMount(const Uuid& id, bool lazy) {
    Mounted m;
    {
        std::lock_guard l(mutex_);
        auto it = mounted_.find(id);
        if (it == mounted_.end()) return;
        m = std::move(it->second);
        mounted_.erase(it);
    }
    if (NetworkMounter::isMountPoint(m.mountPoint)) {
        if (lazy)
            NetworkMounter::forceUnmount(m.mountPoint);
        else if (!NetworkMounter::unmount(m.mountPoint).success)
            NetworkMounter::forceUnmount(m.mountPoint);
    }
    if (m.process) {
        // After the unmount the process gets 2 seconds to exit by itself. It then gets SIGTERM, 3
        // more seconds, and SIGKILL, and a final wait reaps it before it is unregistered.
        if (!m.process->wait(std::chrono::seconds(2))) {
            m.process->signal(SIGTERM);
            if (!m.process->wait(std::chrono::seconds(3))) m.process->signal(SIGKILL);
        }
        m.process->wait(std::chrono::seconds(3));
        unregisterOwnRclone(m.process->pid());
    }
    std::remove(rcloneLogPath(id).c_str());
    recordActiveMounts();
}

// Tries name, then "name 2" up to "name 20". The agent asks the helper to create each candidate;
// the app uses a folder under application support's Volumes. A candidate is taken when another
// connection shows connected at that path, or another mounted_ entry uses it. A helper failure
// returns none at once, and so do 20 taken names.
std::optional<std::string> MountEngineLocal::claimMountPoint(const MountConnection& c, const std::string& name) {
    // Each drive gets a mount point of its own: a path another drive of ours is using is skipped.
    auto s = sink();
    for (int n = 1; n <= 20; ++n) {
        std::string candidate = n == 1 ? name : name + " " + std::to_string(n);
        auto mp = o_.isAgent ? o_.helper->createMountpoint(candidate, int64_t(getuid()), std::chrono::seconds(10))
                             : std::optional<std::string>(places::joinPath(
                                   places::joinPath(places::applicationSupportDirectory(), "Volumes"), candidate));
        if (!mp) return std::nullopt;
        if (!o_.isAgent) fileops::createDirectories(*mp);
        bool taken = false;
        if (s)
            for (auto& other : s->connections()) {
                if (other.id == c.id) continue;
                auto st = s->state(other.id);
                if (st && st->is(MountState::Kind::connected) && st->text == *mp) taken = true;
            }
        {
            std::lock_guard l(mutex_);
            for (auto& [id, m] : mounted_)
                if (id != c.id && m.mountPoint == *mp) taken = true;
        }
        if (!taken) return mp;
    }
    return std::nullopt;
}

void MountEngineLocal::applyResult(const std::shared_ptr<MountStateSink>& s, const MountConnection& c,
                                   const MountResult& r, std::unique_ptr<ChildProcess> process,
                                   const std::string& fallback) {
    // The connection was deleted while mounting. A successful mount is recorded only so dropMount
    // can take it down, and the bridge is stopped either way.
    if (!stillSaved(s, c.id)) {
        if (r.success) {
            {
                std::lock_guard l(mutex_);
                // fallback is the claimed path, used when the result names no mount point.
                mounted_[c.id] = Mounted{std::move(process), r.mountPoint.value_or(fallback)};
            }
            dropMount(c.id, false);
        }
        rclone_.stopBridge(c.id);
        return;
    }
    if (r.success) {
        {
            std::lock_guard l(mutex_);
            mounted_[c.id] = Mounted{std::move(process), r.mountPoint.value_or(fallback)};
            mountFailures_[c.id] = 0;
        }
        recordActiveMounts();
        s->setState(MountState::connected(r.mountPoint.value_or(fallback)), c.id);
    } else {
        // After a failed SFTP mount, the bridge has nothing using it and is stopped.
        if (c.proto == MountProtocol::sftp) rclone_.stopBridge(c.id);
        s->setState(MountState::failed(r.message), c.id);
    }
}

// A drive already connected or connecting is left alone. AFP, or SFTP without rclone, becomes
// unavailable. The lock is released before connectRclone, so the slow mount work runs without
// holding mutex_.
void MountEngineLocal::connect(const MountConnection& c, bool userInitiated) {
    BusyGuard g([this](int d) { busy(d); });
    auto s = sink();
    if (!s) return;
    std::unique_lock lock(mutex_);
    auto st = currentState(c.id);
    if (st.is(MountState::Kind::connected) || st.is(MountState::Kind::connecting)) return;
    if (c.proto == MountProtocol::afp) {
        s->setState(MountState::unavailable("AFP background mounting needs the app open"), c.id);
        return;
    }
    if (c.proto == MountProtocol::sftp && !RcloneService::isAvailable()) {
        s->setState(MountState::unavailable(kRcloneMissing), c.id);
        return;
    }
    // Starting an attempt: at most one per drive, since the state check and this are one step.
    s->setState(MountState::connecting(), c.id);
    // Recording the attempt here means the sweep's throttle also counts from connects started by a
    // request.
    lastAttempt_[c.id] = clock_ ? clock_->uptime() : Clock::shared().uptime();
    lock.unlock();
    connectRclone(c);
}

// The steps are: build the remote spec (not for SFTP), claim a mount point, clear stale mounts on
// it, start the SFTP bridge, then mount. stillSaved is checked again after each slow step, so a
// connection removed meanwhile stops without getting a new state.
void MountEngineLocal::connectRclone(const MountConnection& c) {
    auto s = sink();
    if (!s) return;
    const std::string op = c.proto == MountProtocol::sftp ? "connectSFTP " : "connect ";
    auto password = o_.passwords->password(c.id);
    // SFTP drives take their mount point name from RcloneService::volumeName; other protocols use
    // mountPointName.
    std::string name = c.proto == MountProtocol::sftp ? RcloneService::volumeName(c) : mountPointName(c);
    mountEngineLog(op + c.name + " proto=" + std::string(rawValue(c.proto)) + " host=" + c.host + " mpName=" + name +
                   " hasPassword=" + tf(password.has_value()));

    std::optional<RemoteSpec> spec;
    if (c.proto != MountProtocol::sftp) {
        std::string message;
        try {
            spec = NetworkMounter::remoteFor(c, password, &message);
        } catch (const RcloneError& e) {
            message = e.message;
        }
        if (!spec) {
            mountEngineLog(op + c.name + ": " + message);
            if (stillSaved(s, c.id)) s->setState(MountState::failed(message), c.id);
            return;
        }
    }

    auto mp = claimMountPoint(c, name);
    if (!stillSaved(s, c.id)) return;
    if (!mp) {
        mountEngineLog(op + c.name + ": helper did not create mountpoint");
        s->setState(MountState::unavailable(kHelperMissing), c.id);
        return;
    }

    // Whatever an earlier mount left on this path goes first; a mount is never stacked.
    for (int layer = 1; layer <= 8 && NetworkMounter::isMountPoint(*mp); ++layer) {
        auto r = NetworkMounter::unmount(*mp);
        bool ok = r.success;
        std::string text = r.success ? "Disconnected." : r.message;
        if (!ok && c.proto == MountProtocol::sftp) {
            auto f = NetworkMounter::forceUnmount(*mp);
            ok = f.success;
            text = f.message;
        }
        mountEngineLog("clearStaleMount " + *mp + ": layer " + std::to_string(layer) + " success=" + tf(ok) + " " +
                       text);
        if (!ok) break;
    }
    if (!stillSaved(s, c.id)) return;
    if (NetworkMounter::isMountPoint(*mp)) {
        mountEngineLog(op + c.name + ": " + *mp + " still mounted — refusing to stack");
        // A waiting state lets the next sweep try again once the path is free.
        s->setState(MountState::waiting(*mp + " is in use — retrying"), c.id);
        return;
    }

    bool checkFirst = true;
    // SFTP is served through a local rclone WebDAV bridge, and the mount points at that bridge.
    // checkFirst is turned off for this mount.
    if (c.proto == MountProtocol::sftp) {
        try {
            auto lb = rclone_.startWebDAV(c, password);
            mountEngineLog(op + c.name + ": rclone webdav up port=" + std::to_string(lb.port) +
                           " baseURL=" + lb.baseURL);
            spec = NetworkMounter::remoteForBridge(lb);
            checkFirst = false;
        } catch (const RcloneError& e) {
            rclone_.stopBridge(c.id);
            mountEngineLog(op + c.name + ": rclone start FAILED — " + e.message);
            if (stillSaved(s, c.id)) s->setState(MountState::failed(e.message), c.id);
            return;
        }
        if (!stillSaved(s, c.id)) {
            rclone_.stopBridge(c.id);
            return;
        }
    }

    std::unique_ptr<ChildProcess> process;
    // process receives the mount's child process, if one is started, and applyResult takes
    // ownership of it.
    auto r = NetworkMounter::mountRclone(*spec, *mp, rclone_.workDirectory(), rcloneLogPath(c.id), c.readOnly,
                                         checkFirst, process);
    mountEngineLog(op + c.name + ": mount success=" + tf(r.success) + " mp=" + r.mountPoint.value_or("nil") +
                   " msg=" + r.message);
    applyResult(s, c, r, std::move(process), *mp);
}

void MountEngineLocal::disconnect(const MountConnection& c) {
    BusyGuard g([this](int d) { busy(d); });
    auto s = sink();
    if (!s) return;
    auto st = currentState(c.id);
    // Not connected, for example failed or waiting: the state goes to disconnected first, then any
    // leftover entry is force-unmounted and the SFTP bridge is stopped.
    if (!st.is(MountState::Kind::connected)) {
        s->setState(MountState::disconnected(), c.id);
        dropMount(c.id, true);
        if (c.proto == MountProtocol::sftp) rclone_.stopBridge(c.id);
        return;
    }
    std::string mp = st.text;
    // Connecting is shown while the unmount runs, so a sweep or connect treats the drive as busy.
    s->setState(MountState::connecting(), c.id);
    auto r = NetworkMounter::unmount(mp);
    // A path that is no longer mounted counts as success even when the unmount itself reported
    // failure.
    if (r.success || !NetworkMounter::isMountPoint(mp)) {
        dropMount(c.id, false);
        s->setState(MountState::disconnected(), c.id);
        if (c.proto == MountProtocol::sftp) rclone_.stopBridge(c.id);
        return;
    }
    // Still mounted (busy, or the unmount did not finish in time): not disconnected.
    s->setState(MountState::failed(r.message), c.id);
}

// When the network goes down, only the flag changes. When it comes back, attempt times and failure
// counts are cleared so every autoConnect drive is due at once. After networkReturnDelay, which
// stop can cancel, a reconcile and a sweep run on a thread counted by busy().
void MountEngineLocal::onPathChanged(bool satisfied) {
    if (auto s = sink()) s->setNetworkSatisfied(satisfied);
    mountEngineLog("onPathChanged satisfied=" + tf(satisfied));
    if (!satisfied) return;
    {
        std::lock_guard l(mutex_);
        lastAttempt_.clear();
        mountFailures_.clear();
    }
    busy(1);
    std::thread([this] {
        Clock& clock = clock_ ? *clock_ : Clock::shared();
        clock.sleepFor(o_.networkReturnDelay, cancel_);
        if (!cancel_.isCancelled()) {
            reconcileStates();
            reconnectSweep();
        }
        busy(-1);
    }).detach();
}

void MountEngineLocal::reconcileStates() {
    auto s = sink();
    if (!s) return;
    auto mounts = NetworkMounter::networkMounts();
    std::set<std::string> paths;
    for (auto& m : mounts) paths.insert(m.mountPoint);
    for (auto& c : s->connections()) {
        auto st = s->state(c.id);
        // Unavailable and connecting drives are skipped. A drive not shown connected takes up a
        // matching mount found in the table, for example one made outside this engine.
        if (st && (st->is(MountState::Kind::unavailable) || st->is(MountState::Kind::connecting))) continue;
        if (!st || !st->is(MountState::Kind::connected)) {
            if (auto mp = findMountPoint(c, mounts)) s->setState(MountState::connected(*mp), c.id);
            continue;
        }
        std::string mp = st->text;
        bool ours;
        bool dead = false;
        {
            std::lock_guard l(mutex_);
            auto it = mounted_.find(c.id);
            ours = it != mounted_.end();
            // One of our mounts is dead when its process is gone. An SFTP drive is also dead when
            // its bridge isn't running.
            if (ours && (!it->second.process || !it->second.process->running())) dead = true;
        }
        if (c.proto == MountProtocol::sftp && !rclone_.bridgeRunning(c.id)) dead = true;
        // A mount of ours whose server stopped answering is lost too: it is taken down so that
        // the drive can be mounted afresh when the server is back.
        if (ours && !dead) {
            auto ep = probeEndpoint(c);
            // Only our own live mounts are probed, with a 1.5-second timeout. Mounts taken up from
            // the table aren't probed.
            if (ep && !canReach(ep->first, ep->second, std::chrono::milliseconds(1500))) dead = true;
        }
        // A mount is kept only while its path is in the mount table and nothing marked it dead.
        // Otherwise it is force-unmounted and set to disconnected, so the sweep can mount it
        // afresh.
        if (paths.count(mp) && !dead) continue;
        mountEngineLog("reconcile " + c.name + ": " + mp + " lost");
        s->setState(MountState::disconnected(), c.id);
        dropMount(c.id, true);
        if (c.proto == MountProtocol::sftp) rclone_.stopBridge(c.id);
    }
}

int MountEngineLocal::failureCount(const Uuid& id) {
    std::lock_guard l(mutex_);
    auto it = mountFailures_.find(id);
    return it == mountFailures_.end() ? 0 : it->second;
}

// Does nothing without a sink or while the network isn't satisfied. Each due autoConnect drive is
// tried inline, one after another, on the calling thread.
void MountEngineLocal::reconnectSweep() {
    auto s = sink();
    if (!s || !s->networkSatisfied()) return;
    for (auto& c : s->connections()) {
        if (cancel_.isCancelled()) return;
        if (!c.autoConnect) continue;
        auto st = s->state(c.id);
        if (st && (st->is(MountState::Kind::connected) || st->is(MountState::Kind::connecting))) continue;
        bool attempt = true;
        {
            std::lock_guard l(mutex_);
            auto it = lastAttempt_.find(c.id);
            if (it != lastAttempt_.end()) {
                double elapsed = secondsSince(it->second);
                int n = mountFailures_.count(c.id) ? mountFailures_[c.id] : 0;
                double wait = o_.reconnectThrottle;
                // With n failures the wait is throttle·2^(n−1), capped at maxRetryInterval.
                // Example with throttle 10 and cap 300: 0 or 1 failures wait 10 s, 3 failures 40
                // s, and 6 failures 300 s instead of 320 s. A drive with no recorded attempt is
                // due at once.
                if (n > 0) wait = std::min(o_.reconnectThrottle * std::pow(2.0, n - 1), o_.maxRetryInterval);
                attempt = elapsed >= wait;
            }
        }
        if (attempt) attemptAutoMount(c);
    }
}

// The answer is cached for 30 seconds with the time it was taken, so a sweep over many drives
// doesn't ask the helper once per drive. No configured helper reads as not ready.
bool MountEngineLocal::helperReady() {
    {
        std::lock_guard l(mutex_);
        if (helperReadyCache_ && secondsSince(helperReadyCache_->second) < 30) return helperReadyCache_->first;
    }
    bool ready = o_.helper && o_.helper->isReady(std::chrono::seconds(3));
    std::lock_guard l(mutex_);
    helperReadyCache_ = std::make_pair(ready, clock_ ? clock_->uptime() : Clock::shared().uptime());
    mountEngineLog("helperReady: " + tf(ready));
    return ready;
}

void MountEngineLocal::attemptAutoMount(const MountConnection& c) {
    BusyGuard g([this](int d) { busy(d); });
    auto s = sink();
    if (!s) return;
    {
        std::lock_guard l(mutex_);
        // The attempt time is set before any check, so every early return below still counts
        // toward the throttle.
        lastAttempt_[c.id] = clock_ ? clock_->uptime() : Clock::shared().uptime();
    }
    // Only the agent role needs the helper, and it can't mount AFP in the background. Both cases
    // become unavailable, which leaves the failure count untouched.
    if (o_.isAgent) {
        if (c.proto == MountProtocol::afp) {
            s->setState(MountState::unavailable("AFP background mounting needs the app open"), c.id);
            return;
        }
        if (!helperReady()) {
            s->setState(MountState::unavailable(kHelperMissing), c.id);
            return;
        }
    }
    auto ep = probeEndpoint(c);
    if (!ep) {
        if (stillSaved(s, c.id)) s->setState(MountState::waiting(c.host + " isn’t reachable — retrying"), c.id);
        return;
    }
    // The reachability probe uses probeTimeout. An unreachable server shows a waiting state, and
    // the sweep tries again later.
    bool reachable = canReach(ep->first, ep->second, o_.probeTimeout);
    if (!reachable)
        mountEngineLog("attempt " + c.name + ": " + ep->first + ":" + std::to_string(ep->second) + " unreachable");
    if (!stillSaved(s, c.id)) return;
    if (!reachable) {
        s->setState(MountState::waiting(ep->first + " isn’t reachable — retrying"), c.id);
        return;
    }
    connect(c, false);
    auto st = currentState(c.id);
    std::lock_guard l(mutex_);
    // After connect, connected resets the count and unavailable leaves it alone. Any other
    // outcome, such as failed or still disconnected, adds a failure and shows a waiting message
    // that reuses the failure text when there is one.
    if (st.is(MountState::Kind::connected))
        mountFailures_[c.id] = 0;
    else if (!st.is(MountState::Kind::unavailable)) {
        mountFailures_[c.id] += 1;
        std::string message = st.is(MountState::Kind::failed) ? st.text : "Couldn’t mount";
        if (stillSaved(s, c.id)) s->setState(MountState::waiting(message + " — retrying"), c.id);
    }
}

} // namespace velmora::mount
