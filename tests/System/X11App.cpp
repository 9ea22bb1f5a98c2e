// velmora-x11-app answer|silent|noping: a desktop program with one window on $DISPLAY that takes
// _NET_WM_PING and answers it, never answers it (hung), or doesn't take it; SIGUSR1 switches
// between answering and staying silent. Prints "ready" once the window is mapped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

// Interns an atom by name; gives 0 when no reply comes.
static xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

// Flipped by the SIGUSR1 handler, hence volatile sig_atomic_t.
static volatile sig_atomic_t answering = 0;

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "answer";
    // Only "answer" starts out answering; "silent" and "noping" start silent.
    answering = std::strcmp(mode, "answer") == 0;
    struct sigaction toggle {};
    toggle.sa_handler = [](int) { answering = !answering; };
    sigaction(SIGUSR1, &toggle, nullptr);
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), ping = atom(c, "_NET_WM_PING"), del = atom(c, "WM_DELETE_WINDOW"),
               pidAtom = atom(c, "_NET_WM_PID");
    // WM_DELETE_WINDOW is always taken; _NET_WM_PING is taken in every mode but "noping".
    std::vector<xcb_atom_t> taken = {del};
    if (std::strcmp(mode, "noping") != 0) taken.push_back(ping);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, uint32_t(taken.size()),
                        taken.data());
    uint32_t pid = uint32_t(getpid());
    // _NET_WM_PID lets the window be matched to this process.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // the server has it all
    std::printf("ready\n");
    std::fflush(stdout);
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        // Masking with 0x7f drops the sent-event bit, so pings forwarded by other clients are
        // matched too.
        if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
            // The reply is the ping itself, with its window set to the root and sent to the root
            // window, as EWMH asks of a pong.
            if (m->type == protocols && m->data.data32[0] == ping && answering) {
                xcb_client_message_event_t pong = *m;
                pong.response_type = XCB_CLIENT_MESSAGE;
                pong.window = screen->root;
                xcb_send_event(c, 0, screen->root,
                               XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                               reinterpret_cast<const char*>(&pong));
                xcb_flush(c);
            }
        }
        // Each event is freed, whether it was a ping or not.
        std::free(e);
    }
    return 0;
}
