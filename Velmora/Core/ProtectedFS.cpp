/*
 * Sends container-folder queries to a privileged helper through one process-wide channel guarded
 * by a mutex. Each query fetches the shared transport, building it lazily from the installed
 * factory. It sends one operation with JSON arguments and unwraps the first value of the reply
 * array. A missing or malformed reply mutes the channel for a minute; during that time every query
 * answers nothing without calling out. suspend drops the transport and blocks queries until
 * resume.
 */
#include "Velmora/Core/ProtectedFS.h"

#include <mutex>

#include "platform/Clock.h"

namespace velmora {

namespace {
constexpr double kMuteSeconds = 60;

struct Channel {
    std::mutex lock;
    std::shared_ptr<ProtectedFS::Transport> connection;
    bool suspended = false;
    std::optional<Date> mutedUntil;
    ProtectedFS::TransportFactory factory;
};

Channel& channel() {
    static Channel* c = new Channel; // lives for the rest of the process
    return *c;
}

std::shared_ptr<ProtectedFS::Transport> obtainProxy() {
    auto& c = channel();
    std::lock_guard guard(c.lock);
    if (c.suspended) return nullptr;
    // An expired mute is cleared here, so the first query after the minute tries the helper again.
    if (c.mutedUntil) {
        if (Clock::shared().now() < *c.mutedUntil) return nullptr;
        c.mutedUntil.reset();
    }
    // The transport is built on first use after a factory is installed or the connection is
    // dropped. Returning the shared pointer lets query make its call after the lock is released,
    // while suspend may reset the channel's copy.
    if (!c.connection && c.factory) c.connection = std::shared_ptr<ProtectedFS::Transport>(c.factory());
    return c.connection;
}

void mute() {
    auto& c = channel();
    std::lock_guard guard(c.lock);
    c.mutedUntil = Clock::shared().now().adding(kMuteSeconds);
}

// One query: none when there is no proxy; none and a mute when the helper did not answer.
std::optional<nlohmann::json> query(std::string_view op, const nlohmann::json& args) {
    auto proxy = obtainProxy();
    if (!proxy) return std::nullopt;
    auto reply = proxy->call(op, args);
    if (!reply || !reply->is_array() || reply->empty()) {
        mute();
        return std::nullopt;
    }
    // The reply is an array of values; only element 0 is used.
    return (*reply)[0];
}
} // namespace

bool ProtectedFS::isContainer(std::string_view path) {
    for (std::string_view area : {"/Library/Containers", "/Library/Group Containers"}) {
        // "~/Library/Containers" matches by its ending and "/x/Library/Containers/app/Data" by the
        // slash form; "/x/Library/ContainersOld" matches neither.
        if (path.size() >= area.size() && path.substr(path.size() - area.size()) == area) return true;
        if (path.find(std::string(area) + "/") != std::string_view::npos) return true;
    }
    return false;
}

std::optional<int64_t> ProtectedFS::size(const std::string& path) {
    auto v = query("sizesOfPaths:reply:", nlohmann::json::array({nlohmann::json::array({path})}));
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find(path);
    if (it == v->end() || !it->is_number()) return std::nullopt;
    // The reply maps each asked path to its size; a floating-point size is truncated to whole
    // bytes.
    return it->is_number_integer() ? it->get<int64_t>() : int64_t(it->get<double>());
}

std::optional<std::vector<std::string>> ProtectedFS::children(const std::string& folder, bool includeHidden) {
    auto v = query("listChildren:includeHidden:reply:", nlohmann::json::array({folder, includeHidden}));
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (auto& p : *v)
        if (p.is_string()) out.push_back(p.get<std::string>());
    return out;
}

std::optional<bool> ProtectedFS::exists(const std::string& path) {
    auto v = query("existing:reply:", nlohmann::json::array({nlohmann::json::array({path})}));
    if (!v || !v->is_array()) return std::nullopt;
    for (auto& p : *v)
        if (p.is_string() && p.get<std::string>() == path) return true;
    return false;
}

std::optional<std::string> ProtectedFS::backgroundItemsText() {
    auto v = query("backgroundItemsWithReply:", nlohmann::json::array());
    // Empty text counts the same as no answer.
    if (!v || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
    return v->get<std::string>();
}

void ProtectedFS::suspend() {
    auto& c = channel();
    std::lock_guard guard(c.lock);
    c.suspended = true;
    if (c.connection) c.connection->invalidate();
    c.connection.reset();
}

// This only clears the flag; the next query builds a fresh transport from the factory, since
// suspend dropped the old one.
void ProtectedFS::resume() {
    auto& c = channel();
    std::lock_guard guard(c.lock);
    c.suspended = false;
}

void ProtectedFS::setTransportFactory(TransportFactory factory) {
    auto& c = channel();
    std::lock_guard guard(c.lock);
    c.factory = std::move(factory);
    // Dropping the connection and the mute lets the very next query use the new factory.
    c.connection.reset();
    c.mutedUntil.reset();
}

} // namespace velmora
