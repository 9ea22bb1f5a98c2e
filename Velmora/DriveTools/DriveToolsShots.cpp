// Pictures of the disk imaging and First Aid screens for velmora-shots, on fixture drives.
#include <QQuickItem>
#include <QQuickWindow>
#include <QCoro/QCoroTask>

#include "Velmora/App/AppState.h"
#include "Velmora/App/Shots.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/DriveTools/FirstAidModel.h"
#include "Velmora/DriveTools/ImagingModel.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

using namespace velmora;

namespace {

// Fixture drives for the target list. There are two of them, so applyDrives picks neither on its
// own.
std::vector<FlashDrive> externalDrives() {
    return {{"sdb", "SanDisk Ultra", 64'023'257'088, true, "usb", false},
            {"sdc", "Samsung T7", 500'107'862'016, true, "usb", false}};
}

// Fixture drives for the clone source list: the same two plus an nvme drive, which is the one
// chosen as the source below.
std::vector<FlashDrive> physicalDrives() {
    return {{"nvme0n1", "WD Black SN850X", 1'000'204'886'016, false, "nvme", true},
            {"sdb", "SanDisk Ultra", 64'023'257'088, true, "usb", false},
            {"sdc", "Samsung T7", 500'107'862'016, true, "usb", false}};
}

bool imagingScenes(ShotContext& c) {
    std::string image = places::realHomeDirectory() + "/Downloads/debian-12.8.0-amd64-netinst.iso";
    fileops::createDirectories(places::parentPath(image));
    // A file of 661,651 bytes at that path, so the stat in takeImage yields a size for the screen.
    fileops::writeFileAtomically(image, std::string(661'651, 'i'));
    c.app.appState().setSelection(Destination::diskImaging);
    QQuickWindow* window = c.openMainWindow();
    if (!window) return false;
    QObject* screen = ShotContext::screenOf(window, QStringLiteral("diskImaging"));
    auto* model = screen ? screen->findChild<ImagingModel*>(QStringLiteral("imagingModel")) : nullptr;
    if (!model) return false;
    model->setDriveListers(externalDrives, physicalDrives);
    // Waits for the drive lists to be applied before the choices below; target() only finds drives
    // that are listed.
    QCoro::waitFor(model->refreshNow());
    model->takeImage(image);
    model->setSelectedTarget("sdb");
    bool ok = c.save(window, "disk-imaging.png");

    // The screen's confirm dialog is opened for one picture and then closed again.
    screen->setProperty("showConfirm", true);
    ok &= c.save(window, "disk-imaging-confirm.png");
    screen->setProperty("showConfirm", false);

    // Progress is set without the helper: 264,241,152 of 661,651,456 bytes, which phaseMap renders
    // as 39%.
    model->setPhase({ImagingModel::Phase::working, "writing", 264'241'152, 661'651'456, {}});
    ok &= c.save(window, "disk-imaging-progress.png");
    model->setPhase({ImagingModel::Phase::failed, {}, 0, 0, "Write error at 41943040 bytes (errno 5)."});
    ok &= c.save(window, "disk-imaging-failed.png");

    // selectMode already starts a refresh. Waiting on a second one puts the clone lists in place
    // before choosing, and the earlier refresh is dropped as older.
    model->selectMode("clone");
    QCoro::waitFor(model->refreshNow());
    // The source is larger than sdc, so choosing it starts the contents plan check; settle waits
    // on it before the picture.
    model->setSelectedSource("nvme0n1");
    model->setSelectedTarget("sdc");
    c.settle(300);
    ok &= c.save(window, "disk-imaging-clone.png");
    c.closeMainWindow();
    return ok;
}

// A scene named drive-imaging whose body is imagingScenes; a false return means a missing window
// or model, or a failed save.
ShotScene imaging("drive-imaging", imagingScenes);

bool firstAidScenes(ShotContext& c) {
    c.app.appState().setSelection(Destination::firstAid);
    QQuickWindow* window = c.openMainWindow();
    if (!window) return false;
    QObject* screen = ShotContext::screenOf(window, QStringLiteral("firstAid"));
    auto* model = screen ? screen->findChild<FirstAidModel*>(QStringLiteral("firstAidModel")) : nullptr;
    if (!model) return false;
    // The lister returns three fixed volumes. appear() reads them, so the lister is set first.
    model->setVolumeLister([] {
        return std::vector<DiskVolume>{{"nvme0n1p2", "System", "/", true, true},
                                       {"nvme0n1p3", "Home", "/home", false, true},
                                       {"sdb1", "BACKUP", "/run/media/anna/BACKUP", false, false}};
    });
    model->appear();
    bool ok = c.save(window, "first-aid.png");
    // One picture holds a run in progress on one volume and an expanded failed report on another.
    model->showRunning("nvme0n1p3", false, "Pass 2: Checking directory structure");
    model->showResult("sdb1",
                      {false,
                       "e2fsck 1.47.0 (5-Feb-2023)\nPass 1: Checking inodes, blocks, and sizes\nPass 2: "
                       "Checking directory structure\nPass 3: Checking directory connectivity\nPass 4: Checking "
                       "reference counts\nInode 13 ref count is 7, should be 1.  Fix? no\n\nPass 5: Checking "
                       "group summary information\n\nBACKUP: ********** WARNING: Filesystem still has errors "
                       "**********\n\nBACKUP: 15/8192 files (0.0% non-contiguous), 1606/32768 blocks",
                       0});
    ok &= c.save(window, "first-aid-report.png");
    // A repair of a mounted volume: it comes off, is repaired and goes back.
    model->showResult("nvme0n1p3", {true,
                                    "e2fsck 1.47.0 (5-Feb-2023)\nPass 1: Checking inodes, blocks, and sizes\nPass 2: "
                                    "Checking directory structure\nPass 3: Checking directory connectivity\nPass 4: "
                                    "Checking reference counts\nPass 5: Checking group summary information\nHome: "
                                    "412/65536 files (0.2% non-contiguous), 9012/262144 blocks\n\nMounted again at "
                                    "/home.",
                                    0});
    // Moves the running row from nvme0n1p3 to sdb1. rows() hides a stored result only on the
    // running volume, so nvme0n1p3's new report shows while sdb1's earlier one stays hidden.
    model->showRunning("sdb1", true, "Unmounting /dev/sdb1 from /run/media/anna/BACKUP…");
    ok &= c.save(window, "first-aid-repair.png");
    c.closeMainWindow();
    return ok;
}

// A scene named drive-first-aid whose body is firstAidScenes.
ShotScene firstAid("drive-first-aid", firstAidScenes);

} // namespace
