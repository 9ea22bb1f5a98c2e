// Pictures of the network drives screen for velmora-shots: the empty list, drives in each state
// and the editor, on the real mount manager fed with fixture drives.
#include <QQuickItem>
#include <QQuickWindow>

#include "Velmora/App/AppState.h"
#include "Velmora/App/Shots.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Services/MountManager.h"

using namespace velmora;

namespace {

// Builds one fixture connection with a fixed user name; autoConnect and readOnly default to off.
mount::MountConnection drive(const std::string& name, mount::MountProtocol proto, const std::string& host,
                             const std::string& share, bool autoConnect = false, bool readOnly = false) {
    mount::MountConnection c;
    c.name = name;
    c.proto = proto;
    c.host = host;
    c.share = share;
    c.username = "alice";
    c.autoConnect = autoConnect;
    c.readOnly = readOnly;
    return c;
}

// Depth-first search that checks the item itself before its children and returns the first match;
// it returns null when nothing in the subtree carries the name.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

// The loaded screen's object of that name (popups belong to the screen, not to the window's items).
QObject* inScreen(QQuickWindow* window, const char* name) {
    // Three steps, each of which can end in null: the slot item in the window's tree, the screen
    // object in its item property, then a recursive child search in that screen.
    auto* slot = findItem(window->contentItem(), QStringLiteral("screen-diskMount"));
    auto* screen = slot ? slot->property("item").value<QObject*>() : nullptr;
    return screen ? screen->findChild<QObject*>(name) : nullptr;
}

bool drivesScenes(ShotContext& c) {
    MountManager& mounts = c.app.appState().mounts();
    // Cleared first so the empty picture shows nothing left over from earlier scenes.
    mounts.setConnections({});
    mounts.replaceStates({});
    c.app.appState().setSelection(Destination::diskMount);
    QQuickWindow* window = c.openMainWindow();
    if (!window) return false;
    // ok collects every save through &=, so one failed picture fails the scene while the rest are
    // still taken.
    bool ok = c.save(window, "network-drives-empty.png");

    using P = mount::MountProtocol;
    // One drive per protocol; the second has no name, the fifth has no share, and the fifth gets
    // no state below.
    std::vector<mount::MountConnection> list = {
        drive("Media", P::smb, "nas.local", "/Media/", true),
        drive("", P::sftp, "build.example.net", "/srv/builds"),
        drive("Team files", P::webdav, "dav.example.org", "dav/team", false, true),
        drive("Archive", P::nfs, "192.168.1.20", "/export/archive", true),
        drive("Scans", P::ftp, "printer.local", ""),
    };
    mounts.setConnections(list);
    mounts.replaceStates({
        {list[0].id, mount::MountState::connected("/run/user/1000/velmora/mounts/Media")},
        {list[1].id, mount::MountState::failed("The server refused the user name or password.")},
        {list[2].id, mount::MountState::connecting()},
        {list[3].id, mount::MountState::waiting("Waiting for the network to come back.")},
    });
    ok &= c.save(window, "network-drives.png");

    // The editor over the list, open on the first drive.
    QObject* editor = inScreen(window, "connectionEditor");
    if (editor) {
        // present is called with an empty string before the fields are set, so the fields pictured
        // are the ones set here.
        QMetaObject::invokeMethod(editor, "present", Q_ARG(QString, QString()));
        editor->setProperty("name", "Media");
        editor->setProperty("host", "nas.local");
        editor->setProperty("share", "Media");
        editor->setProperty("username", "alice");
        editor->setProperty("autoConnect", true);
        ok &= c.save(window, "network-drive-editor.png");
        QMetaObject::invokeMethod(editor, "close");
    } else {
        // A missing editor fails the scene but still falls through to the clean-up.
        ok = false;
    }
    // Leaves the manager empty again for whatever runs next.
    mounts.setConnections({});
    mounts.replaceStates({});
    c.closeMainWindow();
    return ok;
}

// A file-scope object, built at static initialisation, that ties the scene name to drivesScenes.
ShotScene drives("network-drives", drivesScenes);

} // namespace
