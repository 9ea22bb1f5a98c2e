// The disk imaging and First Aid screens driven through the real QML with clicks, against the real
// helper (started by the real launcher) and loop devices made here.
#include <QQuickItem>
#include <QQuickWindow>
#include <QCoro/QCoroTask>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "Velmora/App/AppState.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/DriveTools/FirstAidModel.h"
#include "Velmora/DriveTools/ImagingModel.h"
#include "tests/App/AppFixture.h"
#include "tests/SystemScreens/ScreenFixture.h"
#include "tests/helper/LoopDisk.h"
#include "tests/support/HelperLauncher.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Screen tests backed by a launched helper; each test calls withHelper before open(), so the
// helper factory is in place when the screen opens.
class DriveToolsScreen : public ScreenFixture {
protected:
    // A ready helper that counts `loopName` as external.
    void withHelper(const std::string& loopName) {
        // Starts the real launcher with the helper, told that `loopName` is an external disk, and
        // approves it; a failed approval is a fatal failure.
        launcher = std::make_unique<HelperLauncher>(VELMORA_LAUNCHER_EXE, VELMORA_HELPER_EXE,
                                                    std::vector<std::string>{"--external-disk", loopName});
        ASSERT_TRUE(launcher->approve());
        HelperLauncher* l = launcher.get();
        // The factory keeps a raw pointer to the launcher, so the launcher must outlive every
        // HelperManager it builds; TearDown resets it last.
        services.helper = [l] {
            auto h = std::make_unique<HelperManager>(
                HelperManager::Options{l->serviceManager(), l->helperSocket, l->serverRequirement(), {}});
            h->registerHelper();
            return h;
        };
    }
    template <typename T>
    T* model(Destination section, const char* name) {
        // Reads the screen's "item" property, empty until the page is loaded, then searches that
        // page's children by objectName; null if the screen, the page or the child is missing.
        QObject* loaded = screen(section) ? screen(section)->property("item").value<QObject*>() : nullptr;
        return loaded ? loaded->findChild<T*>(name) : nullptr;
    }
    QString textOf(Destination section, const QString& name) {
        auto items = visible(section, name);
        // Text of the first visible item with that objectName, or an empty string when none is
        // visible.
        return items.isEmpty() ? QString() : items.front()->property("text").toString();
    }
    void TearDown() override {
        // Stops the helper while the app and the launcher still exist, tears down the fixture, and
        // only then drops the launcher.
        if (app) QCoro::waitFor(app->appState().helper().shutdownHelper(6));
        ScreenFixture::TearDown();
        launcher.reset();
    }

    AppHome world;
    std::unique_ptr<HelperLauncher> launcher;
};

} // namespace

TEST_F(DriveToolsScreen, FlashesAnImageOntoTheChosenDriveAfterTheEraseConfirmation) {
    TempDir dir{"velmora-imaging"};
    std::string target = dir / "stick", image = dir / "debian.img";
    // A 64 MiB sparse file as the drive and a 20 MiB image of 'd' bytes to flash onto it.
    ASSERT_TRUE(makeSparseFile(target, 64ll << 20));
    writeFile(image, std::string(20u << 20, 'd'));
    LoopDisk loop(target);
    ASSERT_TRUE(loop.ok());
    withHelper(loop.name());
    open(Destination::diskImaging);
    ASSERT_TRUE(app->appState().helper().isHelperReady());
    auto* imaging = model<ImagingModel>(Destination::diskImaging, "imagingModel");
    ASSERT_TRUE(imaging);
    EXPECT_TRUE(visible(Destination::diskImaging, "helperCard").isEmpty());

    DriveProbeRoots roots;
    roots.externalDisks = {loop.name()};
    // The listers are given the same external disk the helper was started with, so this loop
    // device can be offered as a target.
    imaging->setDriveListers([roots] { return listExternalDrives(roots); },
                             [roots] { return listPhysicalDrives(roots); });
    QCoro::waitFor(imaging->refreshNow());
    // The file chooser hands its file to the model; the rest is clicks.
    imaging->takeImage(image);
    settle(60);
    EXPECT_EQ(textOf(Destination::diskImaging, "imageName"), "debian.img");
    // Target buttons are named "target_" followed by the device name.
    click(visible(Destination::diskImaging, "target_" + QString::fromStdString(loop.name())).value(0));
    EXPECT_EQ(imaging->selectedTarget(), loop.name());
    auto* start = visible(Destination::diskImaging, "startButton").value(0);
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->isEnabled());
    click(start);
    // Start writes nothing yet: it opens the "eraseConfirm" popup, and only its erase button
    // starts the flash.
    ASSERT_TRUE(popupUp("eraseConfirm"));
    EXPECT_EQ(popupItem("eraseConfirm", "eraseTitle")->property("text").toString(),
              QString::fromStdString("Erase \u201C" + imaging->target()->name + "\u201D?"));
    click(popupItem("eraseConfirm", "eraseButton"));
    EXPECT_FALSE(popupUp("eraseConfirm"));
    // Allows up to two minutes for the run to end and the outcome card to appear.
    ASSERT_TRUE(waitFor([&] { return !visible(Destination::diskImaging, "outcomeCard").isEmpty(); }, 120000));
    EXPECT_EQ(textOf(Destination::diskImaging, "outcomeText"), "Flashed successfully.");
    ASSERT_FALSE(app->appState().audit().entries().empty());
    // entries()[0] is the latest entry, as the repeated runs in these tests show.
    EXPECT_EQ(app->appState().audit().entries()[0].outcome, "Flashed");
    // The mode button returns the page to idle.
    click(visible(Destination::diskImaging, "mode_restore").value(0));
    EXPECT_TRUE(visible(Destination::diskImaging, "outcomeCard").isEmpty());
}

TEST_F(DriveToolsScreen, FirstAidVerifiesAVolumeAndRepairsItAfterConfirmation) {
    TempDir dir{"velmora-firstaid"};
    std::string image = dir / "volume.img";
    ASSERT_TRUE(makeSparseFile(image, 32 << 20));
    ASSERT_TRUE(run("/usr/sbin/mkfs.ext4", {"-q", "-F", "-L", "SPARE", image}));
    LoopDisk loop(image);
    ASSERT_TRUE(loop.ok());
    // debugfs writes a links count of 9 into inode 2, the ext4 root directory, so a check of the
    // volume finds an inconsistency for First Aid to report and repair.
    ASSERT_TRUE(run("/usr/sbin/debugfs", {"-w", "-R", "sif <2> links_count 9", loop.dev()}));
    // Mounted: the repair takes it off and puts it back.
    const std::string mountPoint = dir / "mnt";
    makeDirs(mountPoint);
    ASSERT_EQ(mount(loop.dev().c_str(), mountPoint.c_str(), "ext4", MS_NOSUID, nullptr), 0);
    withHelper(loop.name());
    open(Destination::firstAid);
    auto* aid = model<FirstAidModel>(Destination::firstAid, "firstAidModel");
    ASSERT_TRUE(aid);
    // Only this test's volume, of the machine's mounted ones.
    aid->setVolumeLister([&] {
        std::vector<DiskVolume> out;
        if (isMounted(loop.name())) out.push_back({loop.name(), "SPARE", mountPoint, false, false});
        return out;
    });
    aid->appear();
    settle(60);
    const QString row = "volume_" + QString::fromStdString(loop.name());
    ASSERT_EQ(visible(Destination::firstAid, row).size(), 1);

    click(visible(Destination::firstAid, "verifyButton").value(0));
    ASSERT_TRUE(waitFor([&] { return !visible(Destination::firstAid, "resultCard").isEmpty(); }, 60000));
    EXPECT_EQ(textOf(Destination::firstAid, "resultTitle"), "First Aid found problems");
    EXPECT_FALSE(textOf(Destination::firstAid, "reportText").isEmpty()) << "the report opens by itself";
    EXPECT_EQ(app->appState().audit().entries()[0].path, "First Aid verify: SPARE");
    EXPECT_EQ(app->appState().audit().entries()[0].outcome, "Problems found");

    click(visible(Destination::firstAid, "repairButton").value(0));
    ASSERT_TRUE(popupUp("repairConfirm"));
    click(popupItem("repairConfirm", "confirmRepairButton"));
    // Waits on the model rather than the screen: not running, and a successful result for this
    // volume, since results() is keyed by the device name.
    ASSERT_TRUE(waitFor(
        [&] { return !aid->running() && aid->results().count(loop.name()) && aid->results().at(loop.name()).success; },
        60000));
    settle(60);
    EXPECT_EQ(textOf(Destination::firstAid, "resultTitle"), "First Aid passed");
    EXPECT_EQ(app->appState().audit().entries()[0].outcome, "Passed");
    EXPECT_TRUE(isMounted(loop.name()));
    ASSERT_EQ(visible(Destination::firstAid, row).size(), 1) << "the volume is listed again, mounted";
    // Closing the report keeps the card; dismissing it drops the card.
    click(visible(Destination::firstAid, "reportToggle").value(0));
    EXPECT_TRUE(visible(Destination::firstAid, "reportText").isEmpty());
    click(visible(Destination::firstAid, "dismissButton").value(0));
    EXPECT_TRUE(visible(Destination::firstAid, "resultCard").isEmpty());
}
