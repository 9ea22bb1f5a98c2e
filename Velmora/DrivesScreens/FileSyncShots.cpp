// Pictures of the File Sync screen for velmora-shots: rules idle, running with progress and
// failed, the rule editor and the schedule line, on the app's sync mirror fed with fixture rules.
#include <QQuickItem>
#include <QQuickWindow>

#include "Velmora/App/AppState.h"
#include "Velmora/App/Shots.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/DrivesScreens/FileSyncModel.h"
#include "Velmora/Services/MountManager.h"
#include "Velmora/Services/SyncManager.h"
#include "platform/Clock.h"
#include "platform/Places.h"

using namespace velmora;
using namespace velmora::sync;

namespace {

// Depth-first search by objectName that checks root itself first, then each child in childItems()
// order; returns the first match, or null when no item in the tree has that name.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

// The slot item named "screen-fileSync" holds the loaded screen in its "item" property; the result
// is null when the slot is absent or that property holds no QObject.
QObject* loadedScreen(QQuickWindow* window) {
    auto* slot = findItem(window->contentItem(), QStringLiteral("screen-fileSync"));
    return slot ? slot->property("item").value<QObject*>() : nullptr;
}

// Builds a fixture rule whose local path lies under the real home directory; the id "vol-1" gets
// the name "Backup" and any other id gets "Archive", matching the two fixture volumes. Every
// fixture rule excludes hidden files.
SyncJob rule(const std::string& name, const std::string& folder, SyncDirection direction, const std::string& volume,
             const std::string& subpath, SyncSchedule schedule) {
    SyncJob j;
    j.name = name;
    j.localPath = places::realHomeDirectory() + "/" + folder;
    j.direction = direction;
    j.volumeID = volume;
    j.volumeName = volume == "vol-1" ? "Backup" : "Archive";
    j.remoteSubpath = subpath;
    j.schedule = schedule;
    j.excludeHidden = true;
    return j;
}

// Returns false at once without a window or model; after that, each picture's result is ANDed into
// ok, so one failed save or a missing editor sheet makes the whole scene report false.
bool fileSyncScenes(ShotContext& c) {
    AppState& state = c.app.appState();
    const Date now = Clock::shared().now();
    state.setSelection(Destination::fileSync);
    QQuickWindow* window = c.openMainWindow();
    if (!window) return false;
    QObject* screen = loadedScreen(window);
    auto* model = screen ? screen->findChild<FileSyncModel*>("syncModel") : nullptr;
    if (!model) return false;
    // Forces the agent-ready state and swaps in two fixed volumes, so the screen shows its normal
    // rule cards whatever this machine has installed or mounted.
    model->setAgentReadyForPictures(true);
    model->setVolumeSource([] {
        return std::vector<AttachedVolume>{{"vol-1", "Backup", "/media/user/Backup"},
                                           {"vol-2", "Archive", "/media/user/Archive"}};
    });

    auto photos =
        rule("Photos", "Pictures", SyncDirection::toRemote, "vol-1", "Photos", {SyncUnit::days, 1, 2, 30, 2, 1});
    // Last run three hours before the clock's current time, so the card has a recent run to show.
    photos.lastRun = now.adding(-3 * 3600);
    photos.lastOutcome = SyncOutcome{true, 214, 3, {}, "", 42, std::nullopt, false, false};
    auto work =
        rule("", "Documents/Work", SyncDirection::bidirectional, "vol-2", "", {SyncUnit::weeks, 2, 7, 30, 2, 1});
    auto music = rule("Music", "Music", SyncDirection::fromRemote, "vol-1", "Music", {std::nullopt, 1, 2, 0, 2, 1});
    music.enabled = false;
    music.lastRun = now.adding(-9 * 86400);
    music.lastOutcome = SyncOutcome{true, 0, 0, {}, "", 3, std::nullopt, false, false};
    // One rule running with progress, one whose last run failed, one idle with conflicts.
    SyncProgress progress;
    // Worked numbers: 1.24 of 3.1 GB is 40 % of the bytes, 38 of 96 transfers and 410 of 1200
    // checks; the first active file is 2.1 of 3.4 MB, about 62 %.
    progress.bytes = 1'240'000'000;
    progress.totalBytes = 3'100'000'000;
    progress.transfers = 38;
    progress.totalTransfers = 96;
    progress.checks = 410;
    progress.totalChecks = 1200;
    progress.elapsed = 95;
    progress.bytesPerSecond = 18'400'000;
    progress.eta = 101;
    progress.active = {{"Pictures/2024/Iceland/IMG_4410.heic", 2'100'000, 3'400'000},
                       {"Pictures/2024/Iceland/IMG_4411.heic", 0, 3'100'000}};
    // A copy of work, so it carries work's id and stands in for that rule in the snapshot with a
    // failed last run.
    auto failed = work;
    failed.lastRun = now.adding(-26 * 3600);
    failed.lastOutcome = SyncOutcome{
        false, 0, 0, {}, "Archive was unplugged while the sync was copying.", 12, std::nullopt, false, false};
    // A copy of music, switched on, made two-way and put on a monthly schedule with day 31.
    auto conflicted = music;
    conflicted.enabled = true;
    conflicted.direction = SyncDirection::bidirectional;
    conflicted.schedule = {SyncUnit::months, 1, 3, 0, 2, 31};
    conflicted.lastOutcome = SyncOutcome{
        true, 12, 0, {"Mix.m4a", "Live.flac", "Notes.txt", "Cover.jpg"}, "", 30, std::nullopt, false, false};
    // The snapshot holds the job list, then states and progress keyed by job id; only photos has
    // an entry in each, so it alone shows as running.
    SyncSnapshot busy{
        {photos, failed, conflicted}, {{photos.id, SyncState::running("Copying 96 files")}}, {{photos.id, progress}}};
    state.sync().applySnapshot(busy);
    bool ok = c.save(window, "file-sync.png");

    // The editor, open on the running rule.
    QObject* sheet = screen->findChild<QObject*>("syncEditor");
    if (sheet) {
        // Opens the editor sheet on the running rule by its id string, and only then sets the
        // exclude text on the model's editor.
        QMetaObject::invokeMethod(sheet, "present", Q_ARG(QString, QString::fromStdString(photos.id.toString())));
        model->editor().setExcludeText("node_modules\n*.tmp");
        ok &= c.save(window, "sync-editor.png");
        QMetaObject::invokeMethod(sheet, "close");
    } else {
        // A screen without the editor sheet counts as a failed scene.
        ok = false;
    }

    // The schedule line of custom schedules: every 3 days at 09:00, every 2 weeks on a weekday.
    auto custom = photos;
    custom.schedule = {SyncUnit::days, 3, 9, 0, 2, 1};
    auto fortnight = work;
    fortnight.schedule = {SyncUnit::weeks, 2, 7, 30, 6, 1};
    auto monthly = music;
    monthly.enabled = true;
    monthly.schedule = {SyncUnit::months, 2, 2, 0, 2, 15};
    // A snapshot with empty state and progress maps, so none of these three rules shows as
    // running.
    state.sync().applySnapshot({{custom, fortnight, monthly}, {}, {}});
    ok &= c.save(window, "sync-schedule-editor.png");

    // An empty snapshot leaves the mirror with no fixture rules before the window closes.
    state.sync().applySnapshot({});
    c.closeMainWindow();
    return ok;
}

// Namespace-scope object that pairs the scene name "file-sync" with fileSyncScenes.
ShotScene fileSync("file-sync", fileSyncScenes);

} // namespace
