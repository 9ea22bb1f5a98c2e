// Pictures of the system screens for velmora-shots, on fixture data in the tool's throw-away home.
#include <QQuickItem>
#include <QQuickWindow>

#include "Velmora/App/AppState.h"
#include "Velmora/App/Shots.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Trash/TrashPutBack.h"
#include <sqlite3.h>

#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/SystemScreens/MaintenanceModel.h"
#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

using namespace velmora;

namespace {

AuditEntry entry(const std::string& path, int64_t size, const std::string& feature, const std::string& outcome,
                 double minutesAgo, std::optional<std::string> trashPath = std::nullopt,
                 AuditEntry::Subject kind = AuditEntry::Subject::file) {
    AuditEntry e;
    e.path = path;
    e.size = size;
    e.feature = feature;
    e.outcome = outcome;
    // Minutes become seconds in the past; 15 minutes ago gives -900.
    e.date = Clock::shared().now().adding(-60 * minutesAgo);
    e.trashPath = std::move(trashPath);
    e.subjectKind = kind;
    return e;
}

// A file standing in the user's Trash, so its row offers put back.
std::string inTrash(const std::string& name) {
    std::string folder = places::dataHome() + "/Trash/files";
    fileops::createDirectories(folder);
    std::string path = folder + "/" + name;
    // 4096 bytes of filler give the trashed file a size.
    fileops::writeFileAtomically(path, std::string(4096, 'x'));
    return path;
}

bool activityScenes(ShotContext& c) {
    AuditLog& log = c.app.appState().audit();
    // Clears the log so only the fixture entries appear in the pictures.
    log.clear();
    std::vector<AuditEntry> entries = {
        entry("~/Library/Caches/com.spotify.client", 412'300'000, "Smart Scan", "Moved to Trash", 2,
              inTrash("com.spotify.client")),
        entry("~/Downloads/Xcode_15.xip", 7'340'000'000, "Large Files", "Moved to Trash", 6, inTrash("Xcode_15.xip")),
        entry("~/Library/Logs/DiagnosticReports", 28'400'000, "System Junk", "Moved to Trash", 9),
        entry("Purge Inactive Memory", 1'240'000'000, "Maintenance", "Ran", 15, std::nullopt,
              AuditEntry::Subject::action),
        entry("~/Pictures/Trip/IMG_2041 copy.jpg", 3'100'000, "Duplicates", "Recovered", 40),
        entry("~/Library/LaunchAgents/com.example.updater.plist", 1'024, "Login Items", "Moved to Trash", 64,
              inTrash("com.example.updater.plist")),
    };
    log.record(entries);
    c.app.appState().setSelection(Destination::auditLog);
    QQuickWindow* window = c.openMainWindow();
    if (!window) return false;
    bool ok = c.save(window, "activity-log.png");

    // Adds two failed entries to the open window's log, for the retry picture.
    log.record(
        {entry("/var/lib/velmora-demo/cache.db", 52'000'000, "System Junk",
               "Failed: Needs “Full Disk Access” to reach this protected data. Turn it on for Velmora, then Retry.", 1),
         entry("~/Library/Application Support/Old App", 8'800'000, "Leftovers",
               "Failed: “Old App” couldn’t be moved to the Trash: Permission denied.", 1)});
    ok &= c.save(window, "activity-retry.png");
    c.closeMainWindow();
    return ok;
}

ShotScene activity("system-activity", activityScenes);

void plistFile(const std::string& path, const std::string& label, const std::string& program) {
    fileops::createDirectories(places::parentPath(path));
    // A minimal launchd-style entry with only a Label and ProgramArguments, written as XML.
    plist::Dictionary d{{"Label", label}, {"ProgramArguments", plist::Array{program}}};
    fileops::writeFileAtomically(path, plist::serialize(plist::Value(d), plist::Format::xml));
}

void desktopFile(const std::string& path, const std::string& name, const std::string& exec, bool hidden = false,
                 const std::string& icon = {}) {
    fileops::createDirectories(places::parentPath(path));
    // Hidden=true is added only when hidden is set, and an Icon line only when an icon name is
    // given.
    fileops::writeFileAtomically(path, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" +
                                           (hidden ? "Hidden=true\n" : "") +
                                           (icon.empty() ? "" : "Icon=" + icon + "\n"));
}

bool loginItemsScene(ShotContext& c) {
    std::string home = places::realHomeDirectory();
    // The parent of the app's config directory; the autostart entries are written under it.
    std::string config = places::parentPath(places::configDirectory());
    fileops::createDirectories(home + "/.local/bin");
    // Stub programs, so the autostart entries point at files that exist.
    for (auto tool : {"nextcloud", "redshift-gtk", "print-applet"})
        fileops::writeFileAtomically(home + "/.local/bin/" + tool, "#!/bin/sh\n");
    // Icons in the home's theme folder, as an installed application leaves them.
    const std::string icons = places::dataHome() + "/icons/hicolor/256x256/apps/";
    ShotContext::putIcon(icons + "velmora-shots-nextcloud.png", "#3fa7d6", "N");
    ShotContext::putIcon(icons + "velmora-shots-redshift.png", "#e0605a", "R");
    desktopFile(config + "/autostart/nextcloud.desktop", "Nextcloud", home + "/.local/bin/nextcloud --background",
                false, "velmora-shots-nextcloud");
    desktopFile(config + "/autostart/redshift.desktop", "Redshift", home + "/.local/bin/redshift-gtk", true,
                "velmora-shots-redshift");
    desktopFile(places::systemPath("/etc/xdg/autostart/print-applet.desktop"), "Print Queue Applet",
                home + "/.local/bin/print-applet");
    fileops::createDirectories(home + "/Applications/Updater.app/Contents/MacOS");
    fileops::writeFileAtomically(home + "/Applications/Updater.app/Contents/MacOS/updater", "#!/bin/sh\n");
    plistFile(home + "/Library/LaunchAgents/com.example.updater.plist", "com.example.updater",
              home + "/Applications/Updater.app/Contents/MacOS/updater");
    // The OldSync program is never written, unlike the updater, so this entry names a missing
    // program.
    plistFile(home + "/Library/LaunchAgents/com.oldvendor.sync.plist", "com.oldvendor.sync",
              "/Applications/OldSync.app/Contents/MacOS/OldSync");
    plistFile(places::systemPath("/Library/LaunchDaemons/com.example.backupd.plist"), "com.example.backupd",
              home + "/Applications/Updater.app/Contents/MacOS/updater");
    c.app.appState().setSelection(Destination::loginItems);
    QQuickWindow* window = c.openMainWindow();
    if (!window) return false;
    c.settle(800);
    bool ok = c.save(window, "login-items.png");
    c.closeMainWindow();
    return ok;
}

ShotScene loginItems("system-login-items", loginItemsScene);

} // namespace

namespace {

// A Mail database with room to give back: rows written, then most of them deleted.
void mailDatabase(const std::string& path) {
    fileops::createDirectories(places::parentPath(path));
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Writes 20000 rows, then deletes all but every tenth, leaving 2000 rows and freed pages in
    // the file.
    sqlite3_exec(db,
                 "CREATE TABLE messages(id INTEGER PRIMARY KEY, subject TEXT);"
                 "CREATE INDEX subjects ON messages(subject);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                 "INSERT INTO messages(subject) SELECT printf('Subject %08d and some padding text', i) FROM n;"
                 "DELETE FROM messages WHERE id % 10 != 0;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
    // Depth-first search by objectName; the first match is returned, or null when none matches.
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = itemNamed(child, name)) return found;
    return nullptr;
}

MaintenanceModel* maintenanceModel(QQuickWindow* window) {
    // Null when the window shows no maintenance screen or that screen holds no model under this
    // name.
    QObject* screen = ShotContext::screenOf(window, QStringLiteral("maintenance"));
    return screen ? screen->findChild<MaintenanceModel*>(QStringLiteral("maintenanceModel")) : nullptr;
}

bool maintenanceScenes(ShotContext& c) {
    // Creates the Mail database the optimiser finds on this run.
    mailDatabase(places::userLibraryDirectory() + "/Mail/V10/MailData/Envelope Index");
    c.app.appState().setSelection(Destination::maintenance);
    QQuickWindow* window = c.openMainWindow();
    if (!window) return false;
    c.settle(600);
    bool ok = c.save(window, "maintenance.png");
    auto* model = maintenanceModel(window);
    if (!model) return false;
    // Shows a purge at a fixed step with a start of 3.1e9 and a current reading of 1.9e9; purge
    // counts start minus current, a drop of 1.2e9.
    model->showRunning(MaintenanceTask::purgeMemory, {"Releasing cached file pages", 0, 0}, 3.1e9, 1.9e9);
    ok &= c.save(window, "maintenance-running.png");
    // Blocks until the Mail run on the database written above has finished.
    QCoro::waitFor(model->runMail());
    c.settle(300);
    // Scrolls the page to its end: contentY becomes contentHeight minus the page's height, or 0
    // when everything fits.
    if (auto* flick = itemNamed(window->contentItem(), QStringLiteral("maintenancePage")))
        flick->setProperty("contentY", std::max(0.0, flick->property("contentHeight").toDouble() - flick->height()));
    ok &= c.save(window, "mail-optimiser.png");
    c.closeMainWindow();
    return ok;
}

ShotScene maintenance("system-maintenance", maintenanceScenes);

} // namespace
