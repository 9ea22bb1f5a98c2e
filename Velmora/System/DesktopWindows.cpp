/*
 * Talks to the X server over one xcb connection that holds the root window and the atoms interned
 * in open(). refreshWindows() maps each pid to its windows, using _NET_CLIENT_LIST or the root's
 * viewable children plus each window's _NET_WM_PID. applications() rebuilds this map on every
 * call, while ping() builds it only once and then reuses it. ping() sends _NET_WM_PING to that
 * pid's windows and waits on the connection's socket for a reply carrying its token.
 */
#include "Velmora/System/DesktopWindows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <xcb/xcb.h>

namespace velmora {

namespace {

// Frees, when it leaves scope, a reply that xcb allocated with malloc; a null pointer is allowed.
template <typename T>
struct Freed {
    T* p;
    explicit Freed(T* ptr) : p(ptr) {}
    ~Freed() { std::free(p); }
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

} // namespace

struct DesktopWindows::Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t clientList = 0, wmPid = 0, wmProtocols = 0, ping = 0, windowType = 0, typeNormal = 0, state = 0,
               skipTaskbar = 0;
    ~Connection() {
        if (xcb) xcb_disconnect(xcb);
    }

    xcb_atom_t atom(const char* name) {
        Freed<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(xcb, xcb_intern_atom(xcb, 0, uint16_t(std::strlen(name)), name), nullptr));
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // The 32-bit values of a window's property (at most 4096).
    std::vector<uint32_t> values(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        Freed<xcb_get_property_reply_t> r(
            xcb_get_property_reply(xcb, xcb_get_property(xcb, 0, window, property, type, 0, 4096), nullptr));
        // The length is counted in 32-bit units, so up to 4096 values come back. A property in any
        // other format reads as empty.
        if (!r || r->format != 32) return {};
        auto* data = static_cast<uint32_t*>(xcb_get_property_value(r.p));
        return std::vector<uint32_t>(data, data + xcb_get_property_value_length(r.p) / 4);
    }
};

DesktopWindows::DesktopWindows(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
DesktopWindows::~DesktopWindows() = default;

std::unique_ptr<DesktopWindows> DesktopWindows::open(const std::string& display) {
    // An empty display string means $DISPLAY, and if neither is set no connection is tried.
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (!name || !*name) return nullptr;
    auto c = std::make_unique<Connection>();
    int screen = 0;
    c->xcb = xcb_connect(name, &screen);
    // xcb_connect returns a connection object even when it fails. Returning here lets the
    // Connection destructor disconnect it.
    if (xcb_connection_has_error(c->xcb)) return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c->xcb));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return nullptr;
    c->root = it.data->root;
    c->clientList = c->atom("_NET_CLIENT_LIST");
    c->wmPid = c->atom("_NET_WM_PID");
    c->wmProtocols = c->atom("WM_PROTOCOLS");
    c->ping = c->atom("_NET_WM_PING");
    c->windowType = c->atom("_NET_WM_WINDOW_TYPE");
    c->typeNormal = c->atom("_NET_WM_WINDOW_TYPE_NORMAL");
    c->state = c->atom("_NET_WM_STATE");
    c->skipTaskbar = c->atom("_NET_WM_STATE_SKIP_TASKBAR");
    // Pongs come back to the root window, sent with the substructure masks.
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c->xcb, c->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c->xcb);
    return std::unique_ptr<DesktopWindows>(new DesktopWindows(std::move(c)));
}

void DesktopWindows::refreshWindows() {
    windowsByPid_.clear();
    // This is set before any request, so even a failed listing counts as listed and ping() will
    // not list again.
    listed_ = true;
    // The window manager's list of managed windows, or, without a window manager, the root's
    // mapped children.
    std::vector<uint32_t> windows = c_->values(c_->root, c_->clientList, XCB_ATOM_WINDOW);
    if (windows.empty()) {
        Freed<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_->xcb, xcb_query_tree(c_->xcb, c_->root), nullptr));
        if (!tree) return;
        xcb_window_t* children = xcb_query_tree_children(tree.p);
        int count = xcb_query_tree_children_length(tree.p);
        std::vector<xcb_get_window_attributes_cookie_t> cookies;
        // All the attribute requests go out before any reply is read, so the round trips overlap.
        // The pid requests below are batched the same way.
        for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(c_->xcb, children[i]));
        for (int i = 0; i < count; ++i) {
            Freed<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c_->xcb, cookies[size_t(i)], nullptr));
            if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect) windows.push_back(children[i]);
        }
    }
    std::vector<xcb_get_property_cookie_t> cookies;
    for (auto w : windows) cookies.push_back(xcb_get_property(c_->xcb, 0, w, c_->wmPid, XCB_ATOM_CARDINAL, 0, 1));
    for (size_t i = 0; i < windows.size(); ++i) {
        Freed<xcb_get_property_reply_t> r(xcb_get_property_reply(c_->xcb, cookies[i], nullptr));
        if (!r || r->format != 32 || xcb_get_property_value_length(r.p) < 4) continue;
        uint32_t pid = *static_cast<uint32_t*>(xcb_get_property_value(r.p));
        // A window with no pid, a pid of 0, or a pid above INT32_MAX is left out of the map.
        if (pid > 0 && pid <= uint32_t(INT32_MAX)) windowsByPid_[int32_t(pid)].push_back(windows[i]);
    }
}

ProcessMonitor::Applications DesktopWindows::applications() {
    refreshWindows();
    ProcessMonitor::Applications out;
    for (auto& [pid, windows] : windowsByPid_) {
        ProcessMonitor::ApplicationRecord record;
        for (auto w : windows) {
            auto types = c_->values(w, c_->windowType, XCB_ATOM_ATOM);
            auto states = c_->values(w, c_->state, XCB_ATOM_ATOM);
            // A window with no type counts as normal. A pid is regular when any one of its windows
            // is normal and not marked skip-taskbar.
            bool normal = types.empty() || std::find(types.begin(), types.end(), c_->typeNormal) != types.end();
            bool skipped = std::find(states.begin(), states.end(), c_->skipTaskbar) != states.end();
            if (normal && !skipped) record.regular = true;
        }
        out[pid] = record;
    }
    return out;
}

std::optional<bool> DesktopWindows::ping(int32_t pid, std::chrono::milliseconds wait) {
    if (!listed_) refreshWindows();
    auto found = windowsByPid_.find(pid);
    if (found == windowsByPid_.end()) return std::nullopt;
    std::vector<xcb_window_t> pinged;
    // Each ping gets a fresh token, so a late reply to an earlier ping is not taken as an answer
    // to this one.
    const uint32_t token = token_++;
    for (auto w : found->second) {
        auto protocols = c_->values(w, c_->wmProtocols, XCB_ATOM_ATOM);
        // Only windows that list _NET_WM_PING in WM_PROTOCOLS are pinged; if none do, the result
        // is none.
        if (std::find(protocols.begin(), protocols.end(), c_->ping) == protocols.end()) continue;
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = c_->wmProtocols;
        event.data.data32[0] = c_->ping;
        // The client echoes data32 back, so the token and the window in data32[2] identify the
        // reply.
        event.data.data32[1] = token;
        event.data.data32[2] = w;
        // Sent to the window itself with an empty event mask, which delivers it to the client that
        // created the window.
        xcb_send_event(c_->xcb, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        pinged.push_back(w);
    }
    if (pinged.empty()) return std::nullopt;
    xcb_flush(c_->xcb);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_->xcb)) {
            Freed<xcb_generic_event_t> event(e);
            // Masking off the 0x80 bit keeps events that another client sent, as pongs are. Events
            // of any other kind are read and thrown away.
            if ((e->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
            auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
            if (m->type == c_->wmProtocols && m->data.data32[0] == c_->ping && m->data.data32[1] == token &&
                std::find(pinged.begin(), pinged.end(), m->data.data32[2]) != pinged.end())
                return true;
        }
        if (xcb_connection_has_error(c_->xcb)) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline passes with no matching reply, the pid counts as not responding.
        if (left.count() <= 0) return false;
        pollfd p{xcb_get_file_descriptor(c_->xcb), POLLIN, 0};
        // One millisecond is added because the remaining time was truncated to whole milliseconds.
        // Without it, poll could wake just short of the deadline and loop once more for nothing.
        poll(&p, 1, int(left.count()) + 1);
    }
}

std::unordered_map<int32_t, std::optional<bool>>
probeResponsiveness(const std::vector<int32_t>& pids, std::chrono::milliseconds wait, const std::string& display) {
    std::unordered_map<int32_t, std::optional<bool>> out;
    auto desktop = pids.empty() ? nullptr : DesktopWindows::open(display);
    // The pids are pinged one after another over a single connection, so silent processes can
    // stretch the probe to about pids.size() times wait. An empty pid list opens no connection.
    for (int32_t pid : pids) out[pid] = desktop ? desktop->ping(pid, wait) : std::nullopt;
    return out;
}

} // namespace velmora
