// The maintenance screen: purge memory for real through the helper (started by the real launcher
// on temporary sockets), the helper banner, and the Mail panel on a real SQLite database.
#include <filesystem>
#include <signal.h>
#include <sqlite3.h>
#include <thread>

#include <QCoro/QCoroTimer>
#include <gtest/gtest.h>

#include "Velmora/App/AppState.h"
#include "Velmora/App/Permissions.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/SystemScreens/MaintenanceModel.h"
#include "platform/FileOps.h"
#include "platform/Format.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "platform/ipc/ServiceManager.h"
#include "tests/App/AppFixture.h"
#include "tests/App/ServicesFixture.h"
#include "tests/SystemScreens/ScreenFixture.h"
#include "tests/helper/PageCache.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The same service name is used in the launcher's arguments and in every ServiceManager call.
const std::string kPlist = "us.orlent.Velmora.helper.plist";
// Resolves the link so the launcher is told this binary's real path to trust.
std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Builds a table with an index, then deletes every row whose id isn't a multiple of 10. With 20000
// rows, 2000 remain, leaving free pages so compaction can shrink the file.
void mailDatabase(const std::string& path, int rows) {
    makeDirs(places::parentPath(path));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TABLE m(id INTEGER PRIMARY KEY, s TEXT); CREATE INDEX si ON m(s);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(rows) +
                      ") INSERT INTO m(s) SELECT printf('subject %08d with padding', i) FROM n;"
                      "DELETE FROM m WHERE id % 10 != 0;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

} // namespace

TEST(MaintenanceThroughHelper, PurgeMemoryReportsTheFreedCachedBytes) {
    TempDir dir{"velmora-maint"};
    std::string control = dir.path() + "/launcher.sock", helperSocket = dir.path() + "/helper.sock";
    // The launcher gets a control socket, a registry file, one service mapped to its socket and
    // executable, and this binary as a trusted client.
    std::vector<std::string> args = {"--control",      control,
                                     "--registry",     dir.path() + "/registry.json",
                                     "--service",      kPlist + "=" + helperSocket + "=" + VELMORA_HELPER_EXE,
                                     "--trust-client", selfExe()};
    // Each value is passed on to the helper as its own service argument, including an idle-exit of
    // 5.
    for (const std::string& a : std::vector<std::string>{"--trust-client", selfExe(), "--idle-exit", "5"})
        args.insert(args.end(), {"--service-arg", kPlist + "=" + a});
    auto launcher = ChildProcess::start(VELMORA_LAUNCHER_EXE, args);
    ASSERT_TRUE(launcher);
    ipc::ServiceManager sm(control, ipc::PeerRequirement{{VELMORA_LAUNCHER_EXE}, uid_t(0)});
    // Polls up to 12000 times, 5 ms apart (about 60 s), until the launcher knows the service.
    for (int i = 0; i < 12000 && sm.status(kPlist) == ipc::ServiceStatus::notFound; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Registers and approves the helper up front, so the manager finds it ready.
    ASSERT_FALSE(sm.registerService(kPlist));
    ASSERT_FALSE(sm.setApproval(kPlist, true));

    {
        AppHome world;
        // The sleeper waits an hour, so no helper call times out during the test.
        ipc::Sleeper noTimeOut = [](std::chrono::nanoseconds) -> QCoro::Task<void> {
            co_await QCoro::sleepFor(std::chrono::hours(1));
        };
        HelperManager::Options options{
            std::make_shared<ipc::ServiceManager>(control, ipc::PeerRequirement{{VELMORA_LAUNCHER_EXE}, uid_t(0)}),
            helperSocket, ipc::PeerRequirement{{VELMORA_LAUNCHER_EXE, VELMORA_HELPER_EXE}, uid_t(0)}, noTimeOut};
        HelperManager manager(options);
        manager.refreshStatus();
        ASSERT_TRUE(manager.isHelperReady()) << manager.state().text();

        // 64 MiB of our own file in the page cache, for the purge to release.
        std::string file = dir.path() + "/cached";
        // Writes 64 << 20 = 67,108,864 bytes and reads them back, so the file's pages are in the
        // cache for the purge to drop.
        writeFileOfSize(file, 64u << 20);
        (void)fileops::readFile(file);

        AuditLog log;
        MaintenanceModel model;
        model.attach(&log, &manager);
        // With the helper ready, the purge row at index 1 offers Run instead of a set-up step.
        EXPECT_EQ(model.tasks()[1].toMap()["button"], "Run");
        run(model.run(MaintenanceTask::purgeMemory));
        auto result = model.results().at("purgeMemory");
        EXPECT_TRUE(result.success) << result.message;
        // Our own file left the page cache; the freed figure is the machine's, whatever else runs.
        EXPECT_LT(residentFraction(file), 0.1);
        EXPECT_GE(result.freedBytes, 0);
        // rfind at position 0 returning 0 means the message starts with the formatted freed size.
        EXPECT_EQ(result.message.rfind("Freed " + format::bytes(result.freedBytes), 0), 0u) << result.message;
        EXPECT_EQ(model.tasks()[1].toMap()["resultMessage"].toString().toStdString(), result.message);
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].path, "Purge Inactive Memory");
        EXPECT_EQ(log.entries()[0].feature, "Maintenance");
        EXPECT_EQ(log.entries()[0].outcome, "Ran");
        // The log entry's size is the freed figure.
        EXPECT_EQ(log.entries()[0].size, result.freedBytes);
        EXPECT_EQ(log.entries()[0].subjectKind, AuditEntry::Subject::action);

        // A task this system has no facility for fails with the helper's sentence, recorded as such.
        run(model.run(MaintenanceTask::rebuildSpotlight));
        // The newest entry is at index 0, so the failed rebuild now sits ahead of the purge.
        EXPECT_EQ(log.entries()[0].outcome, "Failed: This system has no search index that Velmora can rebuild.");
        run(manager.shutdownHelper(6));
    }
    // The launcher is stopped only after the block has destroyed the manager.
    launcher->signal(SIGTERM);
    launcher->wait(std::chrono::seconds(10));
}

TEST(MaintenanceRules, PressureLevelsAndMeter) {
    // The boundaries fall at 0.6 for Elevated and 0.85 for High, with 0.59 still Normal.
    EXPECT_EQ(MaintenanceModel::pressureLevel(0.59), "Normal");
    EXPECT_EQ(MaintenanceModel::pressureLevel(0.6), "Elevated");
    EXPECT_EQ(MaintenanceModel::pressureLevel(0.85), "High");
    EXPECT_EQ(MaintenanceModel::pressureOf(MemoryStats{}), 0.0);
    MaintenanceModel::Meter meter;
    // Records 100 down to 51. The start stays at the first value, only the last 40 deltas are
    // kept, and each is -1.
    for (int i = 0; i < 50; ++i) meter.record(100 - i);
    EXPECT_EQ(*meter.start, 100);
    EXPECT_EQ(meter.deltas.size(), 40u);
    EXPECT_EQ(meter.deltas.back(), -1);
}

class MaintenanceScreen : public ScreenFixture {};

TEST_F(MaintenanceScreen, BannerMonitorsAndMailPanelThroughTheWindow) {
    AppHome world;
    std::string db = places::userLibraryDirectory() + "/Mail/V10/MailData/Envelope Index";
    mailDatabase(db, 20000);
    // The size before compaction, for the shrink check below.
    int64_t before = int64_t(std::filesystem::file_size(db));
    open(Destination::maintenance);
    auto* s = screen(Destination::maintenance);
    // No helper set up: the banner asks for it and every row offers "Set Up".
    EXPECT_EQ(find(s, "bannerTitle")->property("text").toString(), "Turn on one-click maintenance");
    auto buttons = visible(Destination::maintenance, "taskButton");
    // Without a helper, all five task buttons show Set Up.
    ASSERT_EQ(buttons.size(), 5);
    for (auto* b : buttons) EXPECT_EQ(b->property("text").toString(), "Set Up");
    // The monitors read the machine's figures.
    EXPECT_TRUE(waitFor([&] { return !find(s, "cachedFiles")->property("value").toString().isEmpty(); }));

    // The Mail panel compacts the database in place and logs it.
    ASSERT_EQ(visible(Destination::maintenance, "mailPanel").size(), 1);
    auto* page = find(s, "maintenancePage");
    // Scrolls the page to its bottom so the Mail panel's button is on screen for the click.
    page->setProperty("contentY", page->property("contentHeight").toDouble() - page->height());
    settle(50);
    click(find(s, "mailRun"));
    ASSERT_TRUE(waitFor([&] { return !find(s, "mailResult")->property("text").toString().isEmpty(); }));
    EXPECT_TRUE(find(s, "mailResult")->property("text").toString().startsWith("Mail database compacted — freed "));
    EXPECT_LT(int64_t(std::filesystem::file_size(db)), before);
    auto& log = app->appState().audit();
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].path, "Speed up Mail");
    EXPECT_EQ(log.entries()[0].outcome, "Ran");
}

TEST_F(MaintenanceScreen, ApprovalAndMailAccessOpenTheSettingsAndLookAgain) {
    AppHome world;
    ServicesWorld services(VELMORA_HELPER_EXE);
    // A Mail entry in the Library that the app can't list: the panel asks for access.
    const std::string mail = places::userLibraryDirectory() + "/Mail";
    // A plain file where the Mail folder should be, so listing it fails.
    writeFile(mail, "");
    open(Destination::maintenance, {}, services.appServices());
    QStringList opened;
    app->appState().setSettingsOpener([&](const QString& tab) { opened << tab; });
    auto* s = screen(Destination::maintenance);
    auto shown = [&](const char* name) { return visible(Destination::maintenance, name).size() == 1; };

    // Registered, not yet approved: the banner and every row lead to the settings.
    app->appState().helper().registerHelper();
    ASSERT_TRUE(waitFor(
        [&] { return find(s, "bannerTitle")->property("text").toString() == "One more step — approve the helper"; }));
    EXPECT_EQ(find(s, "bannerButton")->property("text").toString(), "Open Settings");
    click(find(s, "bannerButton"));
    auto rows = visible(Destination::maintenance, "taskButton");
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows[0]->property("text").toString(), "Approve");
    click(rows[0]);
    // Both the banner button and the first row opened the services tab.
    EXPECT_EQ(opened, (QStringList{"services", "services"}));
    EXPECT_FALSE(find(s, "taskElapsed")->isVisible());

    ASSERT_TRUE(shown("mailPanel"));
    EXPECT_TRUE(shown("mailAccessChip"));
    EXPECT_FALSE(shown("mailRun"));
    EXPECT_TRUE(find(s, "mailText")->property("text").toString().startsWith("Mail’s search database sits in"));
    auto* page = find(s, "maintenancePage");
    page->setProperty("contentY", page->property("contentHeight").toDouble() - page->height());
    settle(50);
    click(find(s, "mailOpenAccess"));
    // The access button is the third to open the settings.
    EXPECT_EQ(opened.size(), 3);

    // Back in the app with Mail's folder readable: the optimiser takes the card's place.
    ::unlink(mail.c_str());
    // Replaces the file with a real folder holding a database.
    mailDatabase(mail + "/V10/MailData/Envelope Index", 100);
    // Activating the app makes the panel check its access again.
    emit app->appState().permissions().applicationActivated();
    EXPECT_TRUE(waitFor([&] { return shown("mailRun"); }));
    EXPECT_FALSE(shown("mailAccessChip"));
    // The app goes before the launcher it talks to.
    settle(600);
    // The app is reset so it stops before the local ServicesWorld goes away.
    app.reset();
}
