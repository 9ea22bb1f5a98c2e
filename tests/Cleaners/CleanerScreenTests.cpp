// Browser privacy, web extensions and the chat sweep through the real QML of the main window, over
// a macOS-like home: pressed with synthetic clicks, checked against the models, the Trash and the
// activity log. Running browsers are real processes started from a folder the monitor watches.
#include <gtest/gtest.h>

#include <filesystem>

#include <QElapsedTimer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "Velmora/App/AppState.h"
#include "Velmora/App/Permissions.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Cleaners/CleanerModels.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Scan/RunningMonitor.h"
#include "Velmora/Scan/ScanSession.h"
#include "Velmora/Shell/UserDefaults.h"
#include "platform/FileOps.h"
#include "tests/App/AppFixture.h"
#include "tests/Cleaners/ScreenDriver.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// A stand-in browser: a copy of sleep(1) in its own folder, which the running monitor is told
// belongs to `id`.
struct FakeBrowser {
    // Each instance gets its own folder, so the folder-to-id mapping given to the monitor matches
    // only this process.
    TempDir dir{"velmora-browser"};
    QProcess process;
    // The folder is registered before the process starts, and `refresh` runs after the start, so
    // the monitor already lists the process as running when the constructor returns.
    FakeBrowser(RunningMonitor& monitor, const std::string& id) {
        std::filesystem::copy_file("/bin/sleep", dir.path() + "/browser");
        monitor.addPrograms({{dir.path(), id}});
        // `sleep 600` outlives any test; the destructor or the test itself ends it.
        process.start(QString::fromStdString(dir.path() + "/browser"), {"600"});
        process.waitForStarted();
        monitor.refresh();
    }
    // Tests may already have ended the process through the app's quit button or by `kill`; only a
    // live one is killed. The wait reaps it so the next test starts without it.
    ~FakeBrowser() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
};

// Collects the outcome of every audit entry for the feature, in log order. Comparing with N copies
// of "Moved to Trash" checks both the count and each outcome.
std::vector<std::string> trashedFeatures(AuditLog& log, const std::string& feature) {
    std::vector<std::string> out;
    for (auto& e : log.entries())
        if (e.feature == feature) out.push_back(e.outcome);
    return out;
}

// Adds nothing to ScreenDriver, so each TEST_F gets a fresh home and a fresh app.
class CleanerScreens : public ScreenDriver {};

} // namespace

// Four files exist, but only three are selected in the end: the first browser's History plus both
// files of the second profile. Login Data stays because its passwords chip was unticked when the
// sensitive toggle went off.
TEST_F(CleanerScreens, BrowserPrivacyTicksCollectsCleansToTheTrashAndKeepsTheChips) {
    const std::string chrome = fx.lib("Application Support/Google/Chrome/Default/");
    writeFileOfSize(chrome + "History", 9000);
    writeFileOfSize(chrome + "Login Data", 5000);
    writeFileOfSize(fx.lib("Application Support/Firefox/Profiles/p1/places.sqlite"), 7000);
    writeFileOfSize(fx.lib("Application Support/Firefox/Profiles/p1/favicons.sqlite"), 3000);
    open("browsers");
    auto* screen = this->screen("browsers");
    ASSERT_TRUE(screen);
    auto* model = qvariant_cast<BrowserPrivacyModel*>(screen->property("model"));
    auto* session = qvariant_cast<ScanSession*>(screen->property("session"));
    ASSERT_TRUE(model && session);
    // Only the two profile folders written above make cards.
    EXPECT_EQ(model->browsers().size(), 2);
    // Without full disk access, Safari's card explains why it is missing.
    EXPECT_EQ(item("safariCard") != nullptr, !app->appState().fullDisk().isGranted());
    // With no chip ticked there is nothing to preview.
    EXPECT_FALSE(item("previewClean")->isEnabled());

    // One chip enables Preview Clean; the Firefox warning follows its History chip.
    click(item("chip-com.google.Chrome-history"));
    EXPECT_TRUE(item("previewClean")->isEnabled());
    EXPECT_FALSE(item("firefoxWarning"));
    click(item("chip-org.mozilla.firefox-history"));
    EXPECT_TRUE(item("firefoxWarning"));

    // Sensitive chips appear only with the option; turning it off drops their ticks.
    EXPECT_FALSE(item("chip-com.google.Chrome-passwords"));
    click(item("sensitiveToggle"));
    click(item("chip-com.google.Chrome-passwords"));
    EXPECT_TRUE(model->isTicked("com.google.Chrome", "passwords"));
    click(item("sensitiveToggle"));
    EXPECT_FALSE(model->isTicked("com.google.Chrome", "passwords"));
    EXPECT_FALSE(item("chip-com.google.Chrome-passwords"));

    // Collection is asynchronous, so the test waits for both the phase and the final count of 3.
    click(item("previewClean"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "results" && session->selectedCount() == 3; }))
        << session->phaseName().toStdString() << " " << session->selectedCount();
    std::vector<std::string> titles;
    for (auto& g : session->groups()) titles.push_back(g.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Google Chrome", "Firefox"}));
    // The bookmarks database is sensitive and ticked with the rest.
    EXPECT_EQ(session->groups()[1].items[0].risk, RiskLevel::sensitive);
    EXPECT_FALSE(item("quitBanner"));

    // `cleanButton` opens the confirmation sheet; the files move only on `confirmButton`.
    click(item("cleanButton"));
    click(item("confirmButton"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "done"; }));
    EXPECT_FALSE(fileops::exists(chrome + "History"));
    EXPECT_TRUE(fileops::exists(chrome + "Login Data"));
    EXPECT_FALSE(fileops::exists(fx.lib("Application Support/Firefox/Profiles/p1/places.sqlite")));
    // One entry per selected file: 3.
    EXPECT_EQ(trashedFeatures(app->appState().audit(), "Browser Privacy"),
              std::vector<std::string>(3, "Moved to Trash"));
    EXPECT_EQ(text("doneTitle"), "Browsers cleaned");

    // Continue returns to the cards with the same chips ticked.
    click(item("doneButton"));
    EXPECT_EQ(session->phaseName(), "idle");
    EXPECT_TRUE(model->isTicked("com.google.Chrome", "history"));
    EXPECT_TRUE(model->isTicked("org.mozilla.firefox", "history"));
}

TEST_F(CleanerScreens, ARunningTickedBrowserBlocksCleaningUntilItQuits) {
    writeFileOfSize(fx.lib("Application Support/Google/Chrome/Default/Cookies"), 9000);
    writeFileOfSize(fx.lib("Application Support/BraveSoftware/Brave-Browser/Default/Cookies"), 9000);
    open("browsers");
    auto* screen = this->screen("browsers");
    auto* model = qvariant_cast<BrowserPrivacyModel*>(screen->property("model"));
    auto* session = qvariant_cast<ScanSession*>(screen->property("session"));
    // The processes start after `open`, so they register with the monitor owned by this app's
    // state. The settle lets the QML pick up the running state.
    FakeBrowser chrome(app->appState().running(), "com.google.Chrome");
    FakeBrowser brave(app->appState().running(), "com.brave.Browser");
    settle(50);
    EXPECT_TRUE(item("runningChip"));

    click(item("chip-com.google.Chrome-cookies"));
    click(item("chip-com.brave.Browser-cookies"));
    click(item("previewClean"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "results" && session->selectedCount() == 2; }));
    // Only browsers that are both running and ticked are named, joined with ", ".
    EXPECT_EQ(text("quitBannerText"),
              "Google Chrome, Brave must be quit before cleaning \u2014 open files would corrupt.");
    EXPECT_EQ(text("quitBrowsers"), "Quit All");

    // Clean does nothing while they run: no sheet.
    click(item("cleanButton"));
    // While a ticked browser runs, the Clean button opens no sheet.
    EXPECT_FALSE(item("confirmButton"));

    // Unticking Brave's item leaves only Chrome in the banner.
    session->clickGroupTick(1);
    settle(30);
    EXPECT_EQ(model->runningSelectedNames(), QStringList{"Google Chrome"});
    // With one name left, the button names that browser instead of reading "Quit All".
    EXPECT_EQ(text("quitBrowsers"), "Quit Google Chrome");

    click(item("quitBrowsers"));
    // Quitting is asynchronous; `quitting()` turns false once the quit request has finished.
    ASSERT_TRUE(waitUntil([&] { return !model->quitting(); }));
    EXPECT_EQ(chrome.process.state(), QProcess::NotRunning);
    EXPECT_EQ(brave.process.state(), QProcess::Running); // not ticked: not asked
    EXPECT_FALSE(item("quitBanner"));
    click(item("cleanButton"));
    // With no ticked browser running, the sheet opens again.
    EXPECT_TRUE(item("confirmButton"));
}

// An empty profile folder still makes a card, but collection finds no file. The back button
// returns to idle with the tick kept, so Preview Clean stays enabled.
TEST_F(CleanerScreens, NothingFoundOffersBackAndCancelTicksNothing) {
    makeDirs(fx.lib("Application Support/Vivaldi"));
    open("browsers");
    auto* session = qvariant_cast<ScanSession*>(screen("browsers")->property("session"));
    click(item("chip-com.vivaldi.Vivaldi-history"));
    click(item("previewClean"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "results"; }));
    ASSERT_TRUE(item("nothingFound"));
    EXPECT_EQ(item("nothingFound")->property("title").toString(), "Nothing to clean");
    click(item("nothingFoundBack"));
    EXPECT_EQ(session->phaseName(), "idle");
    EXPECT_TRUE(item("previewClean")->isEnabled());
}

TEST_F(CleanerScreens, ExtensionsListRemoveThroughTheSheetAndWaitForTheBrowser) {
    const std::string ext = fx.lib("Application Support/Google/Chrome/Default/Extensions/abcdef/1.0_0");
    writeFile(ext + "/manifest.json", R"({"name":"Example Blocker","version":"1.0"})");
    writeFileOfSize(fx.lib("Application Support/Firefox/Profiles/p1/extensions/tool@example.org.xpi"), 4000);
    open("webExtensions");
    auto* model = qvariant_cast<WebExtensionsModel*>(screen("webExtensions")->property("model"));
    ASSERT_TRUE(waitUntil([&] { return model->loaded(); }));
    // One Chromium-style manifest and one Firefox .xpi; the list is ordered by browser name, so
    // Firefox is first.
    ASSERT_EQ(model->extensions().size(), 2u);
    // An .xpi with no extensions.json entry is named after its file without the extension, and its
    // version is shown as an em dash.
    EXPECT_EQ(model->extensions()[0].name, "tool@example.org");
    EXPECT_EQ(model->extensions()[0].version, "\u2014");
    settle(50);

    {
        FakeBrowser chrome(app->appState().running(), "com.google.Chrome");
        settle(50);
        auto buttons = items("removeExtension");
        ASSERT_EQ(buttons.size(), 2u);
        EXPECT_TRUE(buttons[0]->isEnabled());  // Firefox
        // A remove button is disabled while its own browser runs; the Firefox row is unaffected.
        EXPECT_FALSE(buttons[1]->isEnabled()); // Google Chrome runs
        chrome.process.kill();
        chrome.process.waitForFinished();
        // After the kill, a refresh alone updates the monitor, and the button re-enables from that
        // state.
        app->appState().running().refresh();
        settle(50);
        EXPECT_TRUE(buttons[1]->isEnabled()); // no rescan needed
    }

    // Cancel changes nothing; Remove Extension moves the folder and logs it.
    click(items("removeExtension")[1]);
    click(item("confirmCancel"));
    // Cancelling the sheet writes no audit entry.
    EXPECT_TRUE(trashedFeatures(app->appState().audit(), "Extensions").empty());
    click(items("removeExtension")[1]);
    EXPECT_EQ(text("confirmButton"), "Remove Extension");
    click(item("confirmButton"));
    // Removal is asynchronous; the list shrinks once the whole extension folder, not just its
    // version folder, is moved.
    ASSERT_TRUE(waitUntil([&] { return model->extensions().size() == 1; }));
    EXPECT_FALSE(fileops::exists(fx.lib("Application Support/Google/Chrome/Default/Extensions/abcdef")));
    EXPECT_EQ(trashedFeatures(app->appState().audit(), "Extensions"), std::vector<std::string>{"Moved to Trash"});
}

TEST_F(CleanerScreens, ExtensionsEmptyStateAfterTheFirstScan) {
    open("webExtensions");
    auto* model = qvariant_cast<WebExtensionsModel*>(screen("webExtensions")->property("model"));
    ASSERT_TRUE(waitUntil([&] { return model->loaded(); }));
    // `loaded()` turning true marks the end of the first scan; the settle lets the empty state
    // appear.
    settle(30);
    EXPECT_TRUE(item("noExtensions"));
}

TEST_F(CleanerScreens, ChatSweepScansTicksEverythingAndSweepsToTheTrash) {
    // Two cache folders of two apps give two selected items after the scan.
    writeFileOfSize(fx.lib("Application Support/Slack/Cache/a"), 8000);
    writeFileOfSize(fx.lib("Application Support/discord/Code Cache/b"), 4000);
    open("chats");
    auto* screen = this->screen("chats");
    auto* session = qvariant_cast<ScanSession*>(screen->property("session"));
    auto* model = qvariant_cast<ChatSweepModel*>(screen->property("model"));
    ASSERT_TRUE(session && model);
    // Without full disk access the Messages card asks for it.
    EXPECT_TRUE(text("messagesText").startsWith("Messages keeps its attachments in a macOS-protected area."));

    // Started before the scan, so the results already show the running app.
    FakeBrowser slack(app->appState().running(), "com.tinyspeck.slackmacgap");
    click(item("heroButton"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "results"; }));
    EXPECT_EQ(session->selectedCount(), 2);
    EXPECT_EQ(text("chatRunningText"),
              "Slack is running. Quit before sweeping so open cache files aren\u2019t corrupted.");
    EXPECT_EQ(text("quitChats"), "Quit Slack");
    click(item("quitChats"));
    // Waits both for the quit request to end and for the monitor to list no running chat app.
    ASSERT_TRUE(waitUntil([&] { return !model->quitting() && model->runningNames().isEmpty(); }));

    click(item("cleanButton"));
    click(item("confirmButton"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "done"; }));
    // The cache folder itself is moved, not just the file inside it.
    EXPECT_FALSE(fileops::exists(fx.lib("Application Support/Slack/Cache")));
    EXPECT_EQ(trashedFeatures(app->appState().audit(), "Chat Apps"), std::vector<std::string>(2, "Moved to Trash"));
}

TEST_F(CleanerScreens, SidebarBadgesCountBrowsersChatAppsAndExtensions) {
    // Chrome with two extensions and a Linux Chromium; Safari is never counted.
    for (const char* id : {"aaa", "bbb"})
        writeFile(fx.lib("Application Support/Google/Chrome/Default/Extensions/") + id + "/1.0_0/manifest.json",
                  R"({"name":"Ext","version":"1.0"})");
    // The Linux Chromium profile counts as a browser next to Chrome; the Safari folder adds
    // nothing, giving 2.
    makeDirs(fx.home() + "/.config/chromium/Default");
    makeDirs(fx.lib("Safari"));
    // Slack counts once for its two caches; Discord's folder holds no cache.
    makeDirs(fx.lib("Application Support/Slack/Cache"));
    makeDirs(fx.lib("Application Support/Slack/Code Cache"));
    makeDirs(fx.lib("Application Support/discord/Preferences"));
    open("dashboard");
    auto& counts = app->appState().counts();
    // Counting runs in the background; the key for chats appears only once the counts are
    // published.
    ASSERT_TRUE(waitUntil([&] { return counts.counts().count(Destination::chats) > 0; }));
    settle(30);
    struct Case {
        const char* row;
        const char* badge;
    } cases[] = {{"browsers", "2"}, {"chats", "1"}, {"webExtensions", "2"}};
    for (const auto& c : cases) {
        // Rows are named "row-" plus the section. `findChild` searches the row's QObject children
        // whatever their visibility, so the visibility check is made separately.
        auto* row = item(QString("row-") + c.row);
        ASSERT_TRUE(row) << c.row;
        auto* badge = row->findChild<QQuickItem*>("badge");
        ASSERT_TRUE(badge) << c.row;
        EXPECT_TRUE(badge->isVisible()) << c.row;
        EXPECT_EQ(row->findChild<QQuickItem*>("badgeText")->property("text").toString(), c.badge) << c.row;
    }
}

namespace {

// Runs a real browser headless on a local page with the fixture's home; its exit code.
int runHeadless(const MacFixture& fx, const QString& program, const QStringList& args) {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    const QString home = QString::fromStdString(fx.home());
    // Chromium puts its singleton socket below TMPDIR, and a socket path must fit in 108 bytes:
    // a short folder of its own in the test's temporary folder, not one deep in the fixture.
    TempDir tmp{"b"};
    // Every profile and cache path the browsers use resolves inside the fixture's home, not the
    // real user's.
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_CACHE_HOME", home + "/.cache");
    env.insert("TMPDIR", QString::fromStdString(tmp.path()));
    p.setProcessEnvironment(env);
    // Both output streams are merged, so `readAll` shows everything when a run fails.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // Three minutes at most; after a timeout the process is killed and the result is -1.
    const bool finished = p.waitForFinished(180000);
    if (!finished) {
        p.kill();
        p.waitForFinished();
    }
    // A crash, like a timeout, gives -1 rather than whatever exit code was left.
    const int code = finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // ADD_FAILURE does not stop the test, so the caller's EXPECT_EQ reports the same run too.
    if (code != 0)
        ADD_FAILURE() << program.toStdString() << " ended with " << code << " (" << p.errorString().toStdString()
                      << "):\n"
                      << p.readAll().toStdString();
    return code;
}

} // namespace

TEST_F(CleanerScreens, RealChromiumAndFirefoxProfilesAreListedCleanedAndStartAgain) {
    // The test is skipped unless both binaries exist at these paths.
    const QString chromium = "/usr/bin/chromium", firefox = "/usr/bin/firefox-esr";
    if (!fileops::exists(chromium.toStdString()) || !fileops::exists(firefox.toStdString()))
        GTEST_SKIP() << "chromium and firefox-esr are not installed";
    // The script sets a cookie with a max-age, so it is persistent and reaches the cookie
    // database.
    writeFile(fx.scratch("page.html"),
              "<html><head><title>Velmora</title></head><body>page<script>document.cookie='v=1; "
              "max-age=99999'</script></body></html>");
    const QString url = QString::fromStdString("file://" + fx.scratch("page.html"));
    // Passed explicitly so the profile lands in .config/chromium below the fixture's home, where
    // the scanner looks on Linux.
    const QString userData = QString::fromStdString(fx.home() + "/.config/chromium");
    auto runBoth = [&] {
        EXPECT_EQ(runHeadless(fx, chromium,
                              {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                               "--user-data-dir=" + userData, "--dump-dom", url}),
                  0);
        EXPECT_EQ(runHeadless(fx, firefox,
                              {"--headless", "--screenshot", QString::fromStdString(fx.scratch("shot.png")), url}),
                  0);
    };
    runBoth();
    const std::string chromeHistory = fx.home() + "/.config/chromium/Default/History";
    // Proves the first run wrote a real profile before anything is cleaned.
    ASSERT_TRUE(fileops::exists(chromeHistory));

    open("browsers");
    auto* screen = this->screen("browsers");
    auto* model = qvariant_cast<BrowserPrivacyModel*>(screen->property("model"));
    auto* session = qvariant_cast<ScanSession*>(screen->property("session"));
    QStringList ids;
    for (auto& b : model->browsers()) ids << b.toMap()["id"].toString();
    // Linux browsers are listed by their Linux ids.
    EXPECT_EQ(ids, (QStringList{"chromium", "firefox"}));

    click(item("chip-chromium-history"));
    click(item("chip-firefox-history"));
    click(item("chip-firefox-cookies"));
    click(item("previewClean"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "results"; }));
    ASSERT_EQ(session->groups().size(), 2u);
    EXPECT_EQ(session->groups()[0].title, "Chromium");
    EXPECT_EQ(session->groups()[1].title, "Firefox");
    std::vector<std::string> firefoxFiles;
    // Only the main databases must be non-empty; other listed files may be 0 bytes.
    for (auto& g : session->groups())
        for (auto& i : g.items) {
            const std::string name = places::lastComponent(i.path);
            // The databases have sizes; an empty journal is listed at 0 bytes.
            if (name == "History" || name == "places.sqlite" || name == "cookies.sqlite") {
                EXPECT_GT(i.size, 0) << i.path;
            }
            if (g.title == "Firefox") firefoxFiles.push_back(name);
        }
    EXPECT_NE(std::find(firefoxFiles.begin(), firefoxFiles.end(), "places.sqlite"), firefoxFiles.end());
    EXPECT_NE(std::find(firefoxFiles.begin(), firefoxFiles.end(), "cookies.sqlite"), firefoxFiles.end());
    // Taken before cleaning, because every selected file should produce exactly one audit entry.
    const int count = session->selectedCount();

    click(item("cleanButton"));
    click(item("confirmButton"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "done"; }));
    EXPECT_EQ(session->failedCount(), 0);
    EXPECT_FALSE(fileops::exists(chromeHistory));
    EXPECT_EQ(trashedFeatures(app->appState().audit(), "Browser Privacy"),
              std::vector<std::string>(size_t(count), "Moved to Trash"));

    // Both start again cleanly and write fresh databases.
    runBoth();
    EXPECT_TRUE(fileops::exists(chromeHistory));
}
