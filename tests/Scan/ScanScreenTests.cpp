// Smart Scan, Leftovers and the dashboard through the real QML of the main window, over a
// macOS-like home: pressed with synthetic clicks, checked against the session, the Trash and the
// activity log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "Velmora/App/AppState.h"
#include "Velmora/App/SidebarCounts.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Scan/DashboardModel.h"
#include "Velmora/Scan/ScanSession.h"
#include "Velmora/Shell/UserDefaults.h"
#include "Velmora/Trash/TrashPutBack.h"
#include "Velmora/UsageScreens/HoneycombChart.h"
#include "platform/FileOps.h"
#include "tests/App/AppFixture.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

const std::string kUnprovenTitle = "Unproven \u2014 nothing on this Mac claims these";
// Keeps only the messages that isViewFault picks out; TearDown fails the test if any were
// collected.
QStringList warnings;
void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (isViewFault(type, text)) warnings << text;
}

// Processes events in 10 ms slices until done() holds or ms passes, then returns done() once more,
// so a condition met right at the deadline still counts.
bool waitUntil(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// A depth-first search that returns the first visible item with the name; a hidden match is
// skipped, but its children are still searched.
QQuickItem* find(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name && root->isVisible()) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = find(child, name)) return found;
    return nullptr;
}

class ScanScreens : public ::testing::Test {
protected:
    void SetUp() override {
        warnings.clear();
        // The handler is swapped in for each test and put back in TearDown, so warnings from one
        // test never reach another.
        previous_ = qInstallMessageHandler(collect);
    }
    void TearDown() override {
        // The app is destroyed and events are settled before the handler is restored, so faults
        // raised while tearing down the views are also caught.
        app.reset();
        settle(10);
        qInstallMessageHandler(previous_);
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
    }
    void open(const char* page) {
        UserDefaults::standard().set("onboardingComplete", true);
        // Nothing is granted in a test world: no permissions sheet over the screen.
        UserDefaults::standard().set("permissionsRemindSuppressed", true);
        // These defaults are set before VelmoraApp is constructed; the page named here is the
        // section that screen() later looks up.
        UserDefaults::standard().set("debugStartPage", std::string(page));
        app = std::make_unique<VelmoraApp>();
        app->mainWindow().show();
        auto& inventory = app->appState().inventory();
        // The test waits for the inventory's first completed scan, so the screens see the
        // installed apps before anything is clicked.
        waitUntil([&] { return inventory.lastScan().has_value() && !inventory.isLoading(); });
        settle(30);
    }
    QQuickWindow* window() { return app->mainWindow().window(); }
    QQuickItem* screen(const QString& section) {
        auto* loader = find(window()->contentItem(), "screen-" + section);
        // The loader is named "screen-<section>", and the screen is its first child; the result is
        // null when either is missing.
        return loader ? loader->childItems().value(0) : nullptr;
    }
    // Searches the window and its overlay (sheets live there).
    QQuickItem* item(const QString& name) { return find(window()->contentItem(), name); }
    void click(QQuickItem* target) {
        ASSERT_TRUE(target);
        waitForLayout(window());
        QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        // The center has to lie inside the window's content, so a click on an item that is laid
        // out off screen fails the test instead of hitting nothing.
        ASSERT_TRUE(window()->contentItem()->contains(at)) << target->objectName().toStdString() << " is off screen";
        clickItem(window(), target);
    }
    void clickCell(HoneycombChart* chart, const QString& title) {
        waitForLayout(window());
        const QPointF c = chart->cellCenterOf(title);
        // cellCenterOf gives a negative x when no cell has the title.
        ASSERT_GE(c.x(), 0) << title.toStdString() << " has no cell";
        clickItem(window(), chart, c);
    }
    QString text(const QString& name) {
        auto* i = item(name);
        // A missing item yields a visible "<missing name>" text, so a failed comparison shows
        // which item was absent.
        return i ? i->property("text").toString() : QString("<missing " + name + ">");
    }

    MacFixture fx;
    std::unique_ptr<VelmoraApp> app;
    QtMessageHandler previous_ = nullptr;
};

} // namespace

TEST_F(ScanScreens, SmartScanFindsCleansToTheTrashAndEveryItemPutsBackByteForByte) {
    // An installed Editor makes its cache an installed app's cache and leaves com.goneware.tool as
    // a leftover.
    fx.makeApp(fx.sys("/Applications/Editor.app"), {.bundleID = "com.editorco.Editor", .bundleName = "Editor"});
    // The contents are kept so that, after the put-back, each file can be compared byte for byte.
    std::map<std::string, std::string> files = {
        {fx.lib("Caches/com.editorco.Editor/cache.db"), std::string(9000, 'c')},
        {fx.lib("Logs/DiagnosticReports/Editor-2024-05-01.ips"), "crash report"},
        {fx.lib("Logs/Editor/editor.log"), "log lines"},
        {fx.lib("Caches/com.apple.QuickLook.thumbnailcache/t"), std::string(5000, 't')},
        {fx.lib("Application Support/com.goneware.tool/data"), "left behind"},
        {fx.home() + "/.cache/thumbnails/normal/a.png", std::string(4100, 'p')},
    };
    for (auto& [path, content] : files) writeFile(path, content);
    open("dashboard");
    auto* dashboard = screen("dashboard");
    ASSERT_TRUE(dashboard);
    auto* session = qvariant_cast<ScanSession*>(dashboard->property("session"));
    ASSERT_TRUE(session);

    click(item("scanMyMac"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "results"; }));
    std::vector<std::string> titles;
    for (auto& g : session->groups()) titles.push_back(g.title);
    // The unproven group is expected last, after the leftover owner group.
    EXPECT_EQ(titles, (std::vector<std::string>{"App Caches", "QuickLook Thumbnails", "Logs", "Crash Reports",
                                                "com.goneware.tool", kUnprovenTitle}));
    // Safe items are ticked: the idle editor's cache, thumbnails, the crash report; not the log, the
    // leftover or the unproven Logs/DiagnosticReports folder (no Apple vocabulary on this fixture).
    EXPECT_EQ(session->selectedItems().size(), 4u);
    settle(100);
    EXPECT_TRUE(text("smartScanFound").startsWith("Smart Scan found "));

    // The chart shows the groups with their ticked cells: Logs has none, App Caches all of its own.
    auto* chart = item("smartScanBrowser");
    ASSERT_TRUE(chart);
    auto* honeycomb = qobject_cast<HoneycombChart*>(find(chart, "honeycomb"));
    ASSERT_TRUE(honeycomb);
    // The runs follow the drawn slices index by index. An empty CellRun is returned when no slice
    // has the title, and its counts are then expected to be 0.
    auto runOf = [&](const std::string& title) -> charts::CellRun {
        const auto& slices = honeycomb->drawnLevel().slices;
        for (size_t i = 0; i < slices.size(); ++i)
            if (slices[i].node.title == title) return honeycomb->runs()[i];
        return {};
    };
    EXPECT_EQ(runOf("Logs").queued, 0);
    EXPECT_GT(runOf("App Caches").cells, 0);
    EXPECT_EQ(runOf("App Caches").queued, runOf("App Caches").cells);
    // The chips' checkboxes: 0 none, 2 all (-1: no checkbox shown).
    auto tickOf = [&](const QString& title) {
        auto* box = item("tick-" + title);
        return box ? box->property("tick").toInt() : -1;
    };
    EXPECT_EQ(tickOf("Logs"), 0);
    EXPECT_EQ(tickOf("App Caches"), 2);

    // A click opens Crash Reports; a click on its one item inspects it and leaves the tick alone,
    // its checkbox unticks it, and the cells follow.
    clickCell(honeycomb, "Crash Reports");
    // Clicking a group cell zooms into it, so the drawn level holds just the group's one item.
    ASSERT_TRUE(waitUntil([&] { return honeycomb->drawnLevel().slices.size() == 1; }, 3000));
    const QString report = QString::fromStdString(honeycomb->drawnLevel().slices[0].node.title);
    clickCell(honeycomb, report);
    EXPECT_EQ(text("detailTitle"), report);
    // Inspecting the item leaves the selection at 4, and its cells stay fully queued.
    EXPECT_EQ(session->selectedItems().size(), 4u);
    EXPECT_EQ(honeycomb->runs()[0].queued, honeycomb->runs()[0].cells);
    click(item("tick-" + report));
    // Index 3 is Crash Reports in the group order checked above.
    EXPECT_EQ(session->groupTickState(3), 0);
    EXPECT_EQ(session->selectedItems().size(), 3u);
    EXPECT_EQ(honeycomb->runs()[0].queued, 0);
    EXPECT_EQ(tickOf(report), 0);
    EXPECT_EQ(text("cleanBarTitle"), "3 items ready to clean");

    click(item("cleanButton"));
    auto* sheet = qvariant_cast<QObject*>(dashboard->property("confirmSheet"));
    ASSERT_TRUE(sheet);
    // The sheet opens asynchronously, so the test waits on its opened property before reading its
    // title.
    ASSERT_TRUE(waitUntil([&] { return sheet->property("opened").toBool(); }, 3000));
    EXPECT_EQ(text("confirmTitle"), "Move 3 items to the Trash?");
    click(item("confirmButton"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "done"; }));
    settle(100);
    // No item failed, so the caller's "All clean" title is shown rather than an issue count.
    EXPECT_EQ(text("doneTitle"), "All clean");
    EXPECT_TRUE(text("doneMessage")
                    .endsWith(" moved to the Trash. Empty the Trash to reclaim the space — or restore "
                              "anything you change your mind about."));

    // Moved: the three ticked items; the crash report, the log and the leftover stay.
    std::vector<std::string> moved = {fx.lib("Caches/com.editorco.Editor"),
                                      fx.lib("Caches/com.apple.QuickLook.thumbnailcache"),
                                      fx.home() + "/.cache/thumbnails/normal"};
    for (auto& p : moved) EXPECT_FALSE(fileops::existsNoFollow(p)) << p;
    EXPECT_TRUE(fileops::exists(fx.lib("Logs/DiagnosticReports/Editor-2024-05-01.ips")));
    EXPECT_TRUE(fileops::exists(fx.lib("Logs/Editor/editor.log")));
    EXPECT_TRUE(fileops::exists(fx.lib("Application Support/com.goneware.tool/data")));
    auto& log = app->appState().audit();
    ASSERT_EQ(log.entries().size(), 3u);
    for (auto& e : log.entries()) {
        EXPECT_EQ(e.feature, "Smart Scan");
        EXPECT_EQ(e.outcome, kOutcomeMovedToTrash);
        ASSERT_TRUE(e.trashPath);
        // The .trashinfo file may sit beside the trashed item or in the Trash's info folder. For
        // example, ".../Trash/files/x" goes up two levels to ".../Trash", giving
        // ".../Trash/info/x.trashinfo".
        EXPECT_TRUE(fileops::exists(*e.trashPath + ".trashinfo") ||
                    fileops::exists(places::parentPath(places::parentPath(*e.trashPath)) + "/info/" +
                                    places::lastComponent(*e.trashPath) + ".trashinfo"));
    }

    // "Done" goes back to the start card; then every item comes back from the log.
    click(item("doneButton"));
    // The Done click is expected to return the session to idle at once, with no wait.
    EXPECT_EQ(session->phaseName(), "idle");
    EXPECT_TRUE(item("scanMyMac"));
    for (auto& e : log.entries()) {
        // waitFor runs each put-back to completion before the next one starts.
        auto r = QCoro::waitFor(TrashRecovery::putBack(e));
        EXPECT_TRUE(r.ok()) << e.path;
    }
    // Every file is compared, the moved ones and the untouched ones alike, so the put-back must
    // restore the exact contents at the original paths.
    for (auto& [path, content] : files) EXPECT_EQ(fileops::readFile(path), content) << path;
}

TEST_F(ScanScreens, CancelDuringSmartScanReturnsToTheDashboard) {
    // A cache big enough that its measuring is still under way when Cancel is pressed.
    std::string big = fx.lib("Caches/com.example.big");
    // 100 folders of 600 empty files each, 60000 files in all, keep the measuring busy.
    for (int d = 0; d < 100; ++d) {
        makeDirs(big + "/" + std::to_string(d));
        for (int i = 0; i < 600; ++i) {
            int fd = ::creat((big + "/" + std::to_string(d) + "/" + std::to_string(i)).c_str(), 0644);
            if (fd >= 0) ::close(fd);
        }
    }
    open("dashboard");
    auto* session = qvariant_cast<ScanSession*>(screen("dashboard")->property("session"));
    click(item("scanMyMac"));
    EXPECT_EQ(session->phaseName(), "scanning");
    auto* cancel = item("scanCancel");
    // The cancel is clicked only if the scan is still running, so a scan that already finished
    // fails the next check rather than clicking a missing button.
    if (session->phaseName() == "scanning") click(cancel);
    EXPECT_EQ(session->phaseName(), "idle");
    EXPECT_EQ(session->runningScanners(), 0);
    EXPECT_TRUE(session->groups().empty());
    // If the file count stays the same across 300 ms of event processing, no scanner is still
    // walking after the cancel.
    int64_t files = ScanPulse::shared().read().files;
    settle(300);
    EXPECT_EQ(ScanPulse::shared().read().files, files); // nothing is examined any more
    EXPECT_EQ(session->phaseName(), "idle");
    EXPECT_TRUE(item("scanMyMac"));
}

TEST_F(ScanScreens, LeftoversScanTicksUpToCautionAndSetsTheBadge) {
    writeFileOfSize(fx.lib("Application Support/com.goneware.tool/data"), 8192);
    writeFileOfSize(fx.lib("Application Support/Mystery Maker/data"), 4096);
    open("leftovers");
    auto* session = screen("leftovers")->findChild<ScanSession*>("leftoversSession");
    ASSERT_TRUE(session);
    click(item("heroButton"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "results"; }));
    settle(50);
    // The two groups are the leftover owner group and the unproven group for Mystery Maker.
    ASSERT_EQ(session->groups().size(), 2u);
    EXPECT_EQ(session->groups()[0].title, "com.goneware.tool");
    EXPECT_EQ(session->selectedItems().size(), 1u); // the unproven folder is not ticked
    // The sidebar badge counts both found items; after the one ticked item is cleaned it drops to
    // 1.
    EXPECT_EQ(app->appState().counts().counts().at(Destination::leftovers), 2);
    // Return does not confirm; Escape closes the sheet without cleaning.
    click(item("cleanButton"));
    EXPECT_EQ(text("confirmTitle"), "Move 1 item to the Trash?");
    // Return is pressed with the sheet open; the phase stays "results", so nothing was cleaned.
    QTest::keyClick(window(), Qt::Key_Return);
    settle(50);
    EXPECT_EQ(session->phaseName(), "results");
    QTest::keyClick(window(), Qt::Key_Escape);
    settle(300);
    // After Escape the confirm button is no longer visible, so find() returns null for it.
    EXPECT_EQ(item("confirmButton"), nullptr);
    EXPECT_EQ(session->phaseName(), "results");
    click(item("cleanButton"));
    click(item("confirmButton"));
    ASSERT_TRUE(waitUntil([&] { return session->phaseName() == "done"; }));
    EXPECT_EQ(app->appState().counts().counts().at(Destination::leftovers), 1);
    EXPECT_EQ(app->appState().audit().entries().front().feature, "Leftovers");
}

TEST_F(ScanScreens, DashboardShowsRealMemoryAndStorage) {
    open("dashboard");
    auto* model = qvariant_cast<DashboardModel*>(screen("dashboard")->property("model"));
    ASSERT_TRUE(model);
    // The test waits for at least one stats refresh and a known trash count before reading the
    // cards.
    ASSERT_TRUE(waitUntil([&] { return model->statsRefreshes() > 0 && model->trashKnown(); }));
    settle(50);
    EXPECT_TRUE(model->hasMemory());
    // The usage module's cards when it is built in, else the dashboard's own plain cards.
    auto* memory = item("memoryCard");
    auto* storage = item("storageCard");
    ASSERT_TRUE(memory && storage);
    auto headline = [&](QQuickItem* card) {
        QQuickItem* text = find(card, "cardHeadline");
        // The headline is looked up under both names because each of the two card variants names
        // it differently.
        if (!text) text = find(card, "headline");
        return text ? text->property("text").toString() : QString();
    };
    // "—" is the memory headline before figures exist, so waiting for another value and a " free"
    // storage headline means real figures are shown.
    EXPECT_TRUE(waitUntil([&] { return headline(memory) != "—" && headline(storage).endsWith(" free"); }))
        << headline(memory).toStdString() << " / " << headline(storage).toStdString();
    // Explore goes to the usage screen and bumps the tick.
    int64_t tick = app->appState().navigationTick();
    QQuickItem* explore = find(memory, "exploreButton");
    click(explore ? explore : memory);
    EXPECT_EQ(app->appState().selection(), Destination::memoryUsage);
    // The tick rises by exactly one for the single navigation.
    EXPECT_EQ(app->appState().navigationTick(), tick + 1);
}
