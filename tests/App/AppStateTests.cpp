#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Velmora/App/AppState.h"
#include "Velmora/App/SidebarCounts.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Duplicates/DuplicateVaultController.h"
#include "Velmora/Inventory/AppInventory.h"
#include "platform/FileOps.h"
#include "platform/Json.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"

#include <QCoro/QCoroTimer>

using namespace velmora;

TEST(AppState, StartSectionComesFromTheDebugDefault) {
    struct Case {
        std::optional<nlohmann::json> stored;
        Destination expected;
    } cases[] = {
        {std::nullopt, Destination::dashboard},
        {"auditLog", Destination::auditLog},
        {"memoryUsage", Destination::memoryUsage},
        {"AuditLog", Destination::dashboard},
        {"", Destination::dashboard},
        {42, Destination::dashboard},
    };
    for (const auto& c : cases) {
        test::AppHome home;
        if (c.stored) UserDefaults::standard().set("debugStartPage", *c.stored);
        AppState app;
        EXPECT_EQ(app.selection(), c.expected) << (c.stored ? c.stored->dump() : "missing");
        EXPECT_EQ(app.navigationTick(), 0);
    }
}

TEST(AppState, PressingARowSelectsItAndAlwaysBumpsTheTick) {
    test::AppHome home;
    AppState app;
    QSignalSpy selection(&app, &AppState::selectionChanged);
    QSignalSpy tick(&app, &AppState::navigationTickChanged);

    app.navigate(Destination::duplicates);
    EXPECT_EQ(app.selection(), Destination::duplicates);
    EXPECT_EQ(selection.count(), 1);
    EXPECT_EQ(app.navigationTick(), 1);

    // The row that is already selected: no selection change, the tick still moves.
    app.navigate(QStringLiteral("duplicates"));
    EXPECT_EQ(selection.count(), 1);
    EXPECT_EQ(app.navigationTick(), 2);
    EXPECT_EQ(tick.count(), 2);

    // Setting the same values again notifies nobody; unknown raw values change nothing.
    app.setSelection(Destination::duplicates);
    app.setNavigationTick(2);
    app.navigate(QStringLiteral("Duplicates"));
    EXPECT_EQ(selection.count(), 1);
    EXPECT_EQ(tick.count(), 2);
    EXPECT_EQ(app.selectionRaw(), "duplicates");
}

TEST(AppState, PeriodicCountsRefreshEveryFiveMinutesUntilCancelled) {
    test::AppHome home;
    AppState app;
    test::RecordingSleeper sleeper;
    sleeper.cancelOnCall = 3; // the third wait is cut short
    app.setSleeper(sleeper.sleeper());
    app.startBackgroundWork();
    // Each refresh counts on a worker thread before the next wait begins.
    for (int i = 0; i < 500 && app.counts().cleanerRefreshes() < 4; ++i) test::settle(10);
    test::settle();
    // One refresh at start, one after each of the two full waits, one last after the cut wait.
    EXPECT_EQ(app.counts().cleanerRefreshes(), 4);
    ASSERT_EQ(sleeper.waits->size(), 3u);
    for (auto w : *sleeper.waits) EXPECT_EQ(w, std::chrono::seconds(300));
}

TEST(AppState, StartingBackgroundWorkAgainReplacesThePeriodicTask) {
    test::AppHome home;
    AppState app;
    // A sleeper that never finishes on its own: the task waits until it is cancelled.
    auto cancelled = std::make_shared<int>(0);
    app.setSleeper([cancelled](std::chrono::nanoseconds, CancellationToken cancel) -> QCoro::Task<bool> {
        while (!cancel.isCancelled()) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        ++*cancelled;
        co_return false;
    });
    app.startBackgroundWork();
    test::settle(20);
    EXPECT_TRUE(app.hasCountsTask());
    app.startBackgroundWork();
    test::settle(40);
    EXPECT_EQ(*cancelled, 1); // the first loop was cancelled; the second one still waits
    app.cancelCountsTask();
    for (int i = 0; i < 500 && app.counts().cleanerRefreshes() < 4; ++i) test::settle(10);
    test::settle(40);
    EXPECT_EQ(*cancelled, 2);
    EXPECT_FALSE(app.hasCountsTask());
    // Two start-up refreshes and one last refresh for each cancelled wait.
    EXPECT_EQ(app.counts().cleanerRefreshes(), 4);
}

TEST(AppState, ManagersLoadWhatIsOnDisk) {
    test::AppHome home;
    // One copy held in the vault and one activity-log entry, left by an earlier run.
    VaultEntry held;
    held.originalPath = home.dir.path() + "/Documents/a.txt";
    held.vaultPath = home.dir.path() + "/vault/a.txt";
    held.size = 5;
    test::writeFile(held.vaultPath, "hello");
    json::saveStateFile(DuplicateVaultController::ledgerPath(), json::Json::array({held.toJson()}));
    {
        AuditLog log;
        AuditEntry entry;
        entry.path = "~/a.txt";
        entry.feature = "Duplicates";
        entry.outcome = "Moved to Trash";
        log.record({entry});
    }
    AppState app;
    EXPECT_EQ(app.vault().entries().size(), 1u);
    EXPECT_EQ(app.audit().count(), 1);
    EXPECT_EQ(app.inventory().appCount(), 0); // scanned by the start-up task, not here
}

TEST(AppState, StartupWorkSwitchesOffWhatLaunchesFromTheTrashAndCountsLoginItems) {
    test::AppHome home;
    const std::string h = home.dir.path();
    // One entry whose program the user threw away, one healthy entry, one already off.
    const std::string trashed = h + "/.local/share/Trash/files/Gone/gone";
    test::writeFile(trashed, "#!/bin/sh\n");
    test::writeFile(h + "/.config/autostart/gone.desktop", "[Desktop Entry]\nName=Gone\nExec=" + trashed + "\n");
    test::writeFile(h + "/.config/autostart/notes.desktop", "[Desktop Entry]\nName=Notes\nExec=/bin/sh\n");
    test::writeFile(h + "/.config/autostart/off.desktop",
                    "[Desktop Entry]\nName=Off\nExec=" + trashed + "\nHidden=true\n");
    AppState app;
    test::RecordingSleeper sleeper;
    sleeper.cancelOnCall = 1;
    app.setSleeper(sleeper.sleeper());
    app.startBackgroundWork();
    for (int i = 0; i < 500 && (app.audit().count() == 0 || !app.counts().counts().count(Destination::loginItems)); ++i)
        test::settle(20);

    ASSERT_EQ(app.audit().count(), 1);
    const auto& entry = app.audit().entries()[0];
    EXPECT_EQ(entry.path, trashed);
    EXPECT_EQ(entry.feature, "Login Items");
    EXPECT_EQ(entry.outcome, "Switched off — launching from the Trash");
    EXPECT_EQ(entry.size, 0);
    auto gone = fileops::readFile(h + "/.config/autostart/gone.desktop").value_or("");
    EXPECT_NE(gone.find("Hidden=true"), std::string::npos) << gone;
    EXPECT_EQ(app.counts().counts().at(Destination::loginItems), 3);
}
