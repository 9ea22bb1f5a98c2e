// Kept apart from Qt's headers: GLib's use the word "signals".
#include <gio/gio.h>

namespace velmora::mount::keychain {

// GLib's shared session-bus connection raises SIGTERM in the process when the bus goes away; the
// keyring's client must not end the program that uses it.
void keepProcessWhenSessionBusCloses() {
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!c) return;
    g_dbus_connection_set_exit_on_close(c, FALSE);
    g_object_unref(c);
}

} // namespace velmora::mount::keychain
