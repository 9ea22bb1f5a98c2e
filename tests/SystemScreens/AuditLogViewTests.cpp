// The activity log screen over the real log: a cleaning run as an unprivileged user leaves one
// failure, which Retry moves; Put back restores the other item byte for byte; Clear Log asks first.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Velmora/App/AppState.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/SystemScreens/AuditLogModel.h"
#include "Velmora/Trash/Trasher.h"
#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "tests/App/AppFixture.h"
#include "tests/App/ServicesFixture.h"
#include "tests/SystemScreens/ScreenFixture.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Drives the activity log screen against a log written by a real cleaning run. SetUp builds a home
// owned by the unprivileged user and re-runs this test binary as that user, selecting only
// AuditScenario.Child. That run trashes the user's file and fails on the root-owned one, so the
// parent finds two entries. The window tests then press Retry, Put back and Clear Log, checking
// both the rows and the AuditLog behind them. The rules test at the end drives AuditLogModel
// directly, with no window.
ScanItem scanItem(const std::string& path, int64_t size) {
    ScanItem i;
    i.path = path;
    i.size = size;
    i.risk = RiskLevel::safe;
    return i;
}

// Changes the owner of this one path only, without following a symlink. The ASSERT_EQ returns only
// from this helper, so the calling SetUp goes on after a failure.
void chownTree(const std::string& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

} // namespace

// The scenario child: a cleaning run of the listed paths, recorded in the log of the given home.
TEST(AuditScenario, Child) {
    // The variable is set only by AuditLogScreen::SetUp, so a plain run of the suite skips this
    // test.
    const char* home = std::getenv("VELMORA_AUDIT_SCENARIO_HOME");
    if (!home) GTEST_SKIP() << "run by the screen tests";
    // Points the home at the parent's folder, so the log lands where the parent later opens it.
    places::setHomeForTesting(std::string(home));
    AuditLog log;
    std::vector<ScanItem> items;
    // The first variable names the user's own file and the second the root-owned one, and both
    // items claim a size of 6.
    for (const char* p : {"VELMORA_AUDIT_A", "VELMORA_AUDIT_B"}) items.push_back(scanItem(std::getenv(p), 6));
    auto result = run(trashItemsAndRecord(items, "Smart Scan", log, nullptr));
    // These expectations decide the child's result, which SetUp checks through r.succeeded().
    EXPECT_EQ(result.succeeded.size(), 1u);
    EXPECT_EQ(result.failed.size(), 1u);
}

class AuditLogScreen : public ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        home = dir.path() + "/home";
        // The empty suffix is the home itself. Every level down to .local/share and Documents is
        // handed to the unprivileged user so the child can write there.
        for (auto sub : {"", "/.local", "/.local/share", "/Documents"}) {
            makeDirs(home + sub);
            chownTree(home + sub, nobodyUid(), nobodyGid());
        }
        mine = home + "/Documents/report.txt";
        // The content mixes text with non-UTF-8 bytes, so the put-back check compares exact bytes,
        // not just text.
        writeFile(mine, content);
        chownTree(mine, nobodyUid(), nobodyGid());
        // Root's file in root's folder: the unprivileged run can't move it.
        makeDirs(dir.path() + "/rootdir");
        locked = dir.path() + "/rootdir/locked.log";
        writeFile(locked, "locked");
        ::chmod(dir.path().c_str(), 0755);

        // dir.path() was just opened to 0755 so the child can reach both trees, while rootdir and
        // locked.log stay root's.
        ProcessOptions options;
        options.uid = nobodyUid();
        options.gid = nobodyGid();
        options.environment = {
            {"VELMORA_AUDIT_SCENARIO_HOME", home}, {"VELMORA_AUDIT_A", mine}, {"VELMORA_AUDIT_B", locked}};
        options.timeout = std::chrono::seconds(120);
        // /proc/self/exe runs this same binary again, and the filter limits it to the scenario
        // child.
        auto r = runProcess("/proc/self/exe", {"--gtest_filter=AuditScenario.Child"}, options);
        ASSERT_TRUE(r.succeeded()) << r.out << r.err;
        // The home is switched only after the child exits, so the app opened by the test reads the
        // log the child wrote.
        scopedHome = std::make_unique<ScopedHome>(home);
    }
    // The screen is torn down while the scoped home is still in place, and only then is the home
    // restored.
    void TearDown() override {
        ScreenFixture::TearDown();
        scopedHome.reset();
    }

    AuditLogModel* model() { return screen(Destination::auditLog)->findChild<AuditLogModel*>("auditLogModel"); }
    // Matches the row's path property exactly and returns null when no visible row has it.
    QQuickItem* rowOf(const std::string& path) {
        for (QQuickItem* row : visible(Destination::auditLog, "auditRow"))
            if (row->property("path").toString().toStdString() == path) return row;
        return nullptr;
    }

    TempDir dir{"velmora-auditview"};
    std::string home, mine, locked;
    const std::string content = "quarterly figures\n\x01\x02\xff binary tail";
    std::unique_ptr<ScopedHome> scopedHome;
};

TEST_F(AuditLogScreen, RetryPutBackAndClearThroughTheWindow) {
    open(Destination::auditLog);
    AuditLog& log = app->appState().audit();
    // The two entries are the child's success and its failure.
    ASSERT_EQ(log.entries().size(), 2u);
    // The user's file is already gone from its place, moved by the child.
    ASSERT_FALSE(fileops::exists(mine));

    // The unprivileged run left the root-owned file with a failure and a Retry button.
    auto* m = model();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->retryableCount(), 1);
    ASSERT_EQ(visible(Destination::auditLog, "retryCard").size(), 1);
    EXPECT_EQ(find(screen(Destination::auditLog), "retryTitle")->property("text").toString(),
              "1 item couldn’t be removed");
    QQuickItem* failedRow = rowOf(locked);
    ASSERT_TRUE(failedRow);
    EXPECT_EQ(failedRow->property("outcomeKind").toString(), "failed");
    // A failed row shows no size text.
    EXPECT_EQ(failedRow->property("sizeText").toString(), "");

    // Retry, as this (privileged) app: the entry is rewritten in place and offers put back.
    click(find(failedRow, "rowRetry"));
    // Polls until nothing is left to retry and the retry has finished.
    ASSERT_TRUE(waitFor([&] { return m->retryableCount() == 0 && !m->retrying(); }));
    EXPECT_FALSE(fileops::exists(locked));
    // The count stays at 2 because the failed entry is rewritten in place rather than appended.
    ASSERT_EQ(log.entries().size(), 2u);
    EXPECT_EQ(log.entries()[1].path, locked);
    EXPECT_EQ(log.entries()[1].outcome, "Moved to Trash");
    EXPECT_TRUE(waitFor([&] { return visible(Destination::auditLog, "retryCard").isEmpty(); }));
    EXPECT_EQ(rowOf(locked)->property("action").toString(), "putBack");

    // Put back the user's own file: the same bytes at the same place, the row reads "Put back".
    QQuickItem* mineRow = rowOf(places::abbreviateHome(mine, home));
    // The row may show the path shortened against the home or in full, so both forms are tried.
    if (!mineRow) mineRow = rowOf(mine);
    ASSERT_TRUE(mineRow);
    ASSERT_EQ(mineRow->property("action").toString(), "putBack");
    click(find(mineRow, "rowPutBack"));
    // The entry's path is read again on every poll because the rows can rebuild while waiting.
    ASSERT_TRUE(waitFor([&] {
        return fileops::exists(mine) && rowOf(log.entries()[0].path) &&
               rowOf(log.entries()[0].path)->property("action") == "recovered";
    }));
    EXPECT_EQ(*fileops::readFile(mine), content);
    EXPECT_EQ(log.entries()[0].outcome, "Recovered");
    // After recovery the entry no longer holds a Trash location.
    EXPECT_FALSE(log.entries()[0].trashPath);

    // Clear Log asks first; Cancel keeps everything.
    click(find(screen(Destination::auditLog), "clearLogButton"));
    ASSERT_TRUE(popupUp("confirmClear"));
    click(popupItem("confirmClear", "cancelClear"));
    EXPECT_TRUE(waitFor([&] { return !popupUp("confirmClear"); }));
    EXPECT_EQ(log.entries().size(), 2u);
    // The lifetime total is taken before confirming, to show that clearing resets the entries and
    // the session total but not the lifetime figure.
    int64_t lifetime = log.lifetimeCleaned();
    click(find(screen(Destination::auditLog), "clearLogButton"));
    click(popupItem("confirmClear", "confirmClearButton"));
    // No wait is needed here, because the confirm click empties the log at once.
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(log.sessionCleaned(), 0);
    EXPECT_EQ(log.lifetimeCleaned(), lifetime);
    EXPECT_TRUE(waitFor([&] { return visible(Destination::auditLog, "auditEmpty").size() == 1; }));
    // With nothing left to clear, the button is disabled.
    EXPECT_FALSE(find(screen(Destination::auditLog), "clearLogButton")->isEnabled());
}

TEST_F(AuditLogScreen, PutBackOntoAnOccupiedPlaceShowsTheAlert) {
    open(Destination::auditLog);
    // Occupies the original place before Put back, so recovery must refuse to overwrite it.
    writeFile(mine, "someone else's");
    QQuickItem* mineRow = rowOf(places::abbreviateHome(mine, home));
    if (!mineRow) mineRow = rowOf(mine);
    ASSERT_TRUE(mineRow);
    click(find(mineRow, "rowPutBack"));
    ASSERT_TRUE(waitFor([&] { return popupUp("recoveryAlert"); }));
    EXPECT_EQ(popupItem("recoveryAlert", "recoveryErrorText")->property("text").toString().toStdString(),
              "Something already exists at ~/Documents/report.txt. Move or rename it first, then try again.");
    // The refused recovery leaves both the entry's outcome and the occupying file unchanged.
    EXPECT_EQ(app->appState().audit().entries()[0].outcome, "Moved to Trash");
    EXPECT_EQ(*fileops::readFile(mine), "someone else's");
}

// The retry card's buttons for an app bundle and a file: the helper's set-up follows its state, and
// the panes open the app's own settings.
class RetryCardScreen : public ScreenFixture {};

// The block records the two failures before the screen opens, and the retry card's count of 2
// shows they reach the app's log.
TEST_F(RetryCardScreen, HelperAndSettingsButtonsDoTheirStep) {
    AppHome world;
    ServicesWorld services(VELMORA_HELPER_EXE);
    {
        AuditLog log;
        std::vector<AuditEntry> failures;
        // One app bundle under /Applications and one file in the home. Both are file subjects, so
        // both are retryable.
        for (const char* path : {"/Applications/Foo.app", "~/Documents/locked.txt"}) {
            AuditEntry e;
            e.path = path;
            e.size = 10;
            e.feature = "Uninstaller";
            e.outcome = "Failed: Permission denied.";
            e.subjectKind = AuditEntry::Subject::file;
            failures.push_back(e);
        }
        log.record(failures);
    }
    open(Destination::auditLog, {}, services.appServices());
    QStringList opened;
    app->appState().setSettingsOpener([&](const QString& tab) { opened << tab; });
    auto shown = [&](const char* name) { return visible(Destination::auditLog, name).size() == 1; };
    ASSERT_TRUE(shown("retryCard"));
    EXPECT_EQ(find(screen(Destination::auditLog), "retryTitle")->property("text").toString(),
              "2 items couldn’t be removed");
    EXPECT_TRUE(shown("appManagementButton"));
    EXPECT_TRUE(shown("fullDiskButton"));
    // Approval is offered only once the helper is registered.
    EXPECT_FALSE(shown("approveHelperButton"));

    // Not installed: the primary button registers the helper, which then waits for approval.
    click(visible(Destination::auditLog, "enableHelperButton").value(0));
    ASSERT_TRUE(waitFor([&] { return shown("approveHelperButton"); }));
    EXPECT_EQ(app->appState().helper().state().kind, HelperManager::State::needsApproval);
    EXPECT_FALSE(shown("enableHelperButton"));
    // Registering the helper opens no settings.
    EXPECT_TRUE(opened.isEmpty());

    for (const char* button : {"approveHelperButton", "appManagementButton", "fullDiskButton"})
        click(visible(Destination::auditLog, button).value(0));
    // All three buttons open the same services tab.
    EXPECT_EQ(opened, (QStringList{"services", "services", "services"}));
    // The app goes before the launcher it talks to.
    settle(600);
    // The app is reset here so it stops while the local ServicesWorld still exists.
    app.reset();
}

// The rules of the page that the window doesn't show at a glance.
TEST(AuditLogModelRules, OutcomesAndRetryCard) {
    struct Case {
        std::string outcome, kind;
    };
    // Only the exact word Recovered maps to recovered: with a trailing space it falls back to
    // done. Both failed cases begin with Failed.
    for (const Case& c : std::vector<Case>{{"Failed: Permission denied.", "failed"},
                                           {"Failed", "failed"},
                                           {"Recovered", "recovered"},
                                           {"Recovered ", "done"},
                                           {"Backed up", "backedUp"},
                                           {"Moved to Trash", "done"},
                                           {"Ran", "done"}})
        EXPECT_EQ(AuditLogModel::outcomeKind(c.outcome).toStdString(), c.kind) << c.outcome;

    AppHome world;
    AuditLog log;
    AuditLogModel model;
    model.attach(&log, nullptr);
    EXPECT_EQ(model.count(), 0);
    // An empty log reads "0 bytes" rather than a blank.
    EXPECT_EQ(model.sessionCleanedText(), "0 bytes");
    auto failure = [](std::string path, std::optional<AuditEntry::Subject> kind = AuditEntry::Subject::file) {
        AuditEntry e;
        e.path = std::move(path);
        e.size = 500;
        e.feature = "Uninstaller";
        e.outcome = "Failed: no";
        e.subjectKind = kind;
        return e;
    };
    // A path under the home's own Applications folder asks for full disk access, not app
    // management.
    log.record({failure("~/Applications/Foo.app")});
    EXPECT_EQ(model.retryTitle(), "1 item couldn’t be removed");
    EXPECT_TRUE(model.needsFullDiskAccess());
    EXPECT_FALSE(model.needsAppManagement());
    // Three failures are now logged, but the title counts 2 because the action failure isn't
    // retryable.
    log.record({failure("/Applications/Foo.app"), failure("Empty Trash", AuditEntry::Subject::action)});
    EXPECT_EQ(model.retryTitle(), "2 items couldn’t be removed");
    EXPECT_TRUE(model.needsAppManagement());
    EXPECT_EQ(model.count(), 3);
    EXPECT_EQ(model.data(0, AuditLogModel::ActionRole).toString(), "retry");
    EXPECT_EQ(model.data(1, AuditLogModel::ActionRole).toString(), "none"); // an action
    // A failed row shows no size even though the entry records 500.
    EXPECT_EQ(model.data(0, AuditLogModel::SizeRole).toString(), "");
    EXPECT_TRUE(model.retryHint().startsWith("Deleting an app in /Applications needs elevated rights."));
}
