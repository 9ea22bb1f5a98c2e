// The File Sync screen through the window: the app's sync mirror talks to the real agent process,
// which syncs a local folder onto an ext4 loop volume with rclone.
#include <QTest>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Velmora/App/AppState.h"
#include "Velmora/DrivesScreens/FileSyncModel.h"
#include "Velmora/Services/SyncManager.h"
#include "platform/FileOps.h"
#include "platform/Process.h"
#include "platform/ipc/Connection.h"
#include "shared/Identity.h"
#include "tests/App/AppFixture.h"
#include "tests/App/ServicesFixture.h"
#include "tests/DiskModel/Mounts.h"
#include "tests/MountAgent/AgentProcess.h"
#include "tests/SystemScreens/ScreenFixture.h"

using namespace velmora;
using namespace velmora::test;
using namespace velmora::sync;

namespace {

class FileSyncScreen : public ScreenFixture {
protected:
    FileSyncModel* model() {
        auto* loaded = screen(Destination::fileSync)->property("item").value<QObject*>();
        return loaded ? loaded->findChild<FileSyncModel*>("syncModel") : nullptr;
    }
    QQuickItem* row() {
        auto rows = visible(Destination::fileSync, "syncRow");
        return rows.size() == 1 ? rows.first() : nullptr;
    }
    QString rowText(const char* name) {
        QQuickItem* t = row() ? find(row(), name) : nullptr;
        return t ? t->property("text").toString() : QString();
    }
    const std::vector<SyncJob>& jobs() { return app->appState().sync().jobs(); }
    // Chooses an item of a menu the way a pick from its list does.
    void pick(QQuickItem* combo, int index) {
        ASSERT_TRUE(combo);
        ASSERT_TRUE(QMetaObject::invokeMethod(combo, "activated", Q_ARG(int, index)));
        settle(30);
    }
    void picked(const char* function, const std::string& path) {
        ASSERT_TRUE(QMetaObject::invokeMethod(popupObject("syncEditor"), function,
                                              Q_ARG(QUrl, QUrl::fromLocalFile(QString::fromStdString(path)))));
        settle(20);
    }
    // The menu row of the volume mounted at `mountPoint`: volumes come first, in the menu's order.
    // By place, not by label: another test's volume may carry the same label.
    int targetIndex(const std::string& mountPoint) {
        auto& volumes = model()->volumes();
        for (size_t i = 0; i < volumes.size(); ++i)
            if (volumes[i].path == mountPoint) return int(i);
        return -1;
    }
};

TEST_F(FileSyncScreen, WithoutTheAgentOnlyItsCardShows) {
    open(Destination::fileSync);
    ASSERT_TRUE(model());
    EXPECT_FALSE(model()->agentReady());
    EXPECT_EQ(visible(Destination::fileSync, "agentCard").size(), 1);
    EXPECT_TRUE(visible(Destination::fileSync, "addSyncButton").isEmpty());
    EXPECT_TRUE(visible(Destination::fileSync, "syncAllButton").isEmpty());
    EXPECT_TRUE(visible(Destination::fileSync, "syncEmpty").isEmpty());
    // Its button leads to the network drives page.
    auto tick = app->appState().navigationTick();
    click(find(visible(Destination::fileSync, "agentCard").first(), "openDiskMountButton"));
    EXPECT_EQ(app->appState().selection(), Destination::diskMount);
    EXPECT_EQ(app->appState().navigationTick(), tick + 1);
}

TEST_F(FileSyncScreen, AddScheduleRunPauseEditRemoveThroughTheWindow) {
    TempDir dir("velmora-filesync");
    makeDirs(dir / "mnt");
    LoopVolume volume(dir / "vol.img", dir / "mnt", "SyncDrive");
    ASSERT_TRUE(volume.ok());
    makeDirs(dir / "mnt/Backups/Work");
    makeDirs(dir / "mnt/Other");
    makeDirs(dir / "elsewhere");
    const std::string local = dir / "Reports";
    makeDirs(local);
    writeFile(local + "/q3.txt", "quarterly numbers\n");

    AgentProcess agent(VELMORA_AGENT_EXE, dir);
    ServicesWorld world(VELMORA_FAKE_HELPER_EXE);
    auto manager = world.serviceManager();
    manager->registerService(std::string(identity::agentPlistName));
    world.approve("agent");
    auto services = world.appServices();
    services.syncAgent = [&] { return SyncAgent{[] { return true; }, agent.connectionSource()}; };
    open(Destination::fileSync, {}, services);
    ASSERT_TRUE(waitFor([&] { return model() && model()->agentReady(); }));
    ASSERT_TRUE(waitFor([&] { return !visible(Destination::fileSync, "syncEmpty").isEmpty(); }));
    EXPECT_TRUE(visible(Destination::fileSync, "syncAllButton").isEmpty());
    EXPECT_TRUE(app->appState().sync().isPolling());

    // Add Sync: a local folder names the rule; a folder on the volume is kept relative to it.
    click(visible(Destination::fileSync, "addSyncButton").first());
    ASSERT_TRUE(popupUp("syncEditor"));
    EXPECT_EQ(popupItem("syncEditor", "syncEditorTitle")->property("text").toString(), "Add Sync");
    QQuickItem* save = popupItem("syncEditor", "saveSyncButton");
    EXPECT_FALSE(save->isEnabled());
    picked("localFolderPicked", local);
    EXPECT_EQ(model()->editor().name(), "Reports");
    EXPECT_TRUE(save->isEnabled());
    int ours = targetIndex(dir / "mnt");
    ASSERT_GE(ours, 0);
    pick(popupItem("syncEditor", "drivePicker"), ours);
    EXPECT_EQ(model()->editor().mountPoint(), QString::fromStdString(dir / "mnt"));
    picked("driveFolderPicked", dir / "elsewhere");
    EXPECT_EQ(popupItem("syncEditor", "driveNote")->property("text").toString(),
              "That folder isn’t on this drive. Pick one inside mnt, or choose a different drive above.");
    picked("driveFolderPicked", dir / "mnt/Backups/Work");
    EXPECT_EQ(model()->editor().remoteSubpath(), "Backups/Work");
    EXPECT_FALSE(popupItem("syncEditor", "driveNote")->isVisible());
    click(save);
    EXPECT_FALSE(popupUp("syncEditor"));

    ASSERT_TRUE(waitFor([&] { return row() != nullptr; }));
    EXPECT_EQ(rowText("syncTitle"), "Reports");
    EXPECT_TRUE(rowText("driveLine").endsWith(" → SyncDrive/Backups/Work")) << rowText("driveLine").toStdString();
    EXPECT_EQ(rowText("stateText"), "Not run yet");
    ASSERT_EQ(jobs().size(), 1u);
    const Uuid id = jobs()[0].id;
    EXPECT_EQ(jobs()[0].localPath, local);
    EXPECT_EQ(jobs()[0].direction, SyncDirection::toRemote);
    EXPECT_EQ(jobs()[0].schedule, (SyncSchedule{SyncUnit::hours, 1, 2, 0, 2, 1}));

    // "Custom…" from "Every hour" gives every 2 hours; the detail line then makes it every 3 days
    // at 07:30. Each change reaches the agent.
    auto agentSchedule = [&] { return jobs().size() == 1 ? jobs()[0].schedule : SyncSchedule{}; };
    EXPECT_FALSE(find(row(), "scheduleDetail")->isVisible());
    pick(find(row(), "presetMenu"), 8);
    ASSERT_TRUE(waitFor([&] { return agentSchedule() == SyncSchedule{SyncUnit::hours, 2, 2, 0, 2, 1}; }));
    EXPECT_EQ(find(row(), "presetMenu")->property("currentText").toString(), "Custom…");
    ASSERT_TRUE(find(row(), "scheduleDetail")->isVisible());
    EXPECT_EQ(find(row(), "everyStepper")->property("value").toInt(), 2);
    EXPECT_FALSE(find(row(), "timeField")->isVisible());
    pick(find(row(), "unitPicker"), 2);
    ASSERT_TRUE(waitFor([&] { return agentSchedule().unit == SyncUnit::days; }));
    QQuickItem* stepper = find(row(), "everyStepper");
    QMetaObject::invokeMethod(stepper, "increase");
    QMetaObject::invokeMethod(stepper, "valueModified");
    ASSERT_TRUE(waitFor([&] { return agentSchedule().every == 3; }));
    QQuickItem* time = find(row(), "timeField");
    ASSERT_TRUE(time->isVisible());
    click(time);
    QTest::keyClick(window(), Qt::Key_Home);
    for (char ch : std::string("0730")) QTest::keyClick(window(), ch);
    QTest::keyClick(window(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return agentSchedule() == SyncSchedule{SyncUnit::days, 3, 7, 30, 2, 1}; }));
    EXPECT_EQ(find(row(), "timeField")->property("text").toString(), "07:30");

    // Run Now: the row shows the run at once, before any answer from the agent, then the outcome;
    // the file is on the volume.
    QQuickItem* runNow = find(row(), "runNowButton");
    clickItem(window(), runNow, {-1, -1}, 0);
    EXPECT_EQ(rowText("stateText"), "Starting…");
    EXPECT_TRUE(find(row(), "progressBlock")->isVisible());
    EXPECT_EQ(find(row(), "syncStatus")->property("text").toString(), "Starting…");
    EXPECT_FALSE(find(row(), "runNowButton")->isEnabled());
    EXPECT_EQ(find(find(row(), "nextRunColumn"), "runValue")->property("text").toString(), "Now");
    ASSERT_TRUE(waitFor([&] { return rowText("trailingText") == "1 copied"; }, 60000))
        << rowText("stateText").toStdString();
    EXPECT_EQ(rowText("stateText"), "Ready");
    EXPECT_FALSE(find(row(), "progressBlock")->isVisible());
    EXPECT_EQ(fileops::readFile(dir / "mnt/Backups/Work/q3.txt"), std::optional<std::string>("quarterly numbers\n"));

    // Pause: the rule stays and says so; it can still be run by hand.
    click(find(row(), "scheduleSwitch"));
    ASSERT_TRUE(waitFor([&] { return jobs().size() == 1 && !jobs()[0].enabled; }));
    EXPECT_TRUE(find(row(), "pausedChip")->isVisible());
    EXPECT_EQ(rowText("stateText"), "Paused");
    EXPECT_EQ(find(find(row(), "nextRunColumn"), "runValue")->property("text").toString(), "Paused");
    EXPECT_FALSE(find(row(), "scheduleDetail")->isEnabled());
    EXPECT_TRUE(find(row(), "runNowButton")->isEnabled());

    // Edit: re-point the folder on the drive; everything else stays.
    click(find(row(), "editSyncButton"));
    ASSERT_TRUE(popupUp("syncEditor"));
    EXPECT_EQ(popupItem("syncEditor", "syncEditorTitle")->property("text").toString(), "Edit Sync");
    EXPECT_EQ(model()->editor().remoteSubpath(), "Backups/Work");
    picked("driveFolderPicked", dir / "mnt/Other");
    click(popupItem("syncEditor", "saveSyncButton"));
    ASSERT_TRUE(waitFor([&] { return jobs().size() == 1 && jobs()[0].remoteSubpath == "Other"; }));
    EXPECT_EQ(jobs()[0].id, id);
    EXPECT_FALSE(jobs()[0].enabled);
    EXPECT_EQ(jobs()[0].schedule, (SyncSchedule{SyncUnit::days, 3, 7, 30, 2, 1}));
    EXPECT_TRUE(rowText("driveLine").endsWith("SyncDrive/Other"));

    // Remove asks first; Cancel keeps the rule, Remove Sync ends it and deletes no file.
    click(find(row(), "removeSyncButton"));
    ASSERT_TRUE(popupUp("removeSyncDialog"));
    EXPECT_EQ(popupItem("removeSyncDialog", "removeSyncMessage")->property("text").toString(),
              "“Reports” stops syncing. Nothing already copied is deleted — the files on both sides stay exactly as "
              "they are.");
    click(popupItem("removeSyncDialog", "cancelRemoveSyncButton"));
    settle(300);
    EXPECT_EQ(jobs().size(), 1u);
    click(find(row(), "removeSyncButton"));
    click(popupItem("removeSyncDialog", "confirmRemoveSyncButton"));
    ASSERT_TRUE(waitFor([&] { return jobs().empty() && !visible(Destination::fileSync, "syncEmpty").isEmpty(); }));
    settle(2500); // a snapshot from the agent confirms it
    EXPECT_TRUE(jobs().empty());
    EXPECT_TRUE(fileops::existsNoFollow(dir / "mnt/Backups/Work/q3.txt"));
    EXPECT_TRUE(fileops::existsNoFollow(local + "/q3.txt"));

    // Leaving the page ends the poll.
    app->appState().setSelection(Destination::dashboard);
    settle(50);
    EXPECT_FALSE(app->appState().sync().isPolling());
}

} // namespace
