// The usage screens as the user meets them: real QML in an offscreen window, real walks of a
// loop-mounted ext4 fixture, synthetic clicks.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include <filesystem>

#include <QElapsedTimer>
#include <unistd.h>

#include "Velmora/App/VelmoraApp.h"
#include <QQmlComponent>

#include "Velmora/UsageScreens/DashboardUsage.h"
#include "Velmora/UsageScreens/DiskUsageScreen.h"
#include "Velmora/UsageScreens/MemoryUsageScreen.h"
#include "Velmora/UsageScreens/ChartMarks.h"
#include "Velmora/UsageScreens/HoneycombChart.h"
#include "tests/DiskModel/Mounts.h"
#include "tests/support/TestSupport.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"
#include "tests/Shell/QmlFileCheck.h"

using namespace velmora;

TEST(UsageScreensQml, EveryFileLoadsWithoutWarnings) {
    test::AppHome home;
    UserDefaults::standard().set("onboardingComplete", true);
    // Nothing is granted in a test world: no permissions sheet over the screen.
    UserDefaults::standard().set("permissionsRemindSuppressed", true);
    VelmoraApp app;
    const QVariantMap properties{{"appState", QVariant::fromValue(&app.appState())}};
    const QStringList files = test::qmlFilesUnder(":/Velmora/UsageScreens");
    ASSERT_GE(files.size(), 8);
    for (const QString& file : files) {
        if (file.endsWith("DrivePicker.qml") || file.endsWith("UsageBrowserView.qml") ||
            file.endsWith("UsageRow.qml") || file.endsWith("UsageMiniCard.qml") || file.endsWith("PulseRailChart.qml"))
            continue; // parts, made by the screens with their required values
        QStringList problems = test::loadQmlFile(app.engine(), file, properties);
        EXPECT_TRUE(problems.isEmpty()) << file.toStdString() << ":\n" << problems.join("\n").toStdString();
    }
}

namespace {

namespace fs = std::filesystem;

QStringList warnings;
void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (test::isViewFault(type, text)) warnings << text;
}

void writeBytes(const fs::path& p, size_t size) {
    fs::create_directories(p.parent_path());
    test::writeFile(p.string(), std::string(size, 'u'));
}

class DiskUsageScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        warnings.clear();
        previous_ = qInstallMessageHandler(collect);
        UserDefaults::standard().set("onboardingComplete", true);
        // Nothing is granted in a test world: no permissions sheet over the screen.
        UserDefaults::standard().set("permissionsRemindSuppressed", true);
        app = std::make_unique<VelmoraApp>();
        app->mainWindow().show();
        test::settle(30);
        window = app->mainWindow().window();
    }
    void TearDown() override {
        // Tool tips fade out before the window goes.
        QTest::mouseMove(window, QPoint(2, 2));
        test::settle(600);
        app.reset();
        test::settle(10);
        qInstallMessageHandler(previous_);
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
    }
    static QQuickItem* find(QQuickItem* root, const QString& name) {
        if (root->objectName() == name) return root;
        for (QQuickItem* child : root->childItems())
            if (QQuickItem* found = find(child, name)) return found;
        return nullptr;
    }
    // Popups (the drive menu) live beside the content, so the search starts at the root item.
    QQuickItem* item(const QString& name) {
        QQuickItem* root = window->contentItem();
        while (root->parentItem()) root = root->parentItem();
        if (!scope.isEmpty() && name != "screen-" + scope)
            if (QQuickItem* screenItem = find(root, "screen-" + scope))
                if (QQuickItem* found = find(screenItem, name)) return found;
        return find(root, name);
    }
    QString scope; // the section searched first
    bool shown(const QString& name) {
        QQuickItem* i = item(name);
        return i && i->isVisible() && i->width() > 0;
    }
    void click(QQuickItem* target, QPointF at = {-1, -1}) {
        ASSERT_TRUE(target);
        test::clickItem(window, target, at);
    }
    void click(const QString& name) { click(item(name)); }
    template <class F>
    bool waitFor(F done, int ms = 60000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            test::settle(20);
        }
        return true;
    }
    DiskUsageScreen* screen() {
        auto* loader = item("screen-diskUsage");
        auto* view = loader ? loader->property("item").value<QQuickItem*>() : nullptr;
        return view ? view->property("model").value<DiskUsageScreen*>() : nullptr;
    }
    HoneycombChart* honeycomb() { return qobject_cast<HoneycombChart*>(item("honeycomb")); }
    std::vector<std::string> drawnTitles() {
        std::vector<std::string> out;
        for (const auto& s : honeycomb()->drawnLevel().slices) out.push_back(s.node.title);
        return out;
    }
    // Where a slice's first cell lies, in the honeycomb's coordinates, once layout has run.
    QPointF cellAt(const QString& title) {
        HoneycombChart* h = honeycomb();
        if (!h) return {-1, -1};
        test::waitForLayout(window);
        return h->cellCenterOf(title);
    }
    void clickCell(const QString& title) {
        const QPointF at = cellAt(title);
        ASSERT_GE(at.x(), 0) << title.toStdString();
        click(honeycomb(), at);
    }
    // Two quick clicks on a cell, as a double click arrives: press, release, press, double click, release.
    void doubleClickCell(const QString& title) {
        const QPointF at = cellAt(title);
        ASSERT_GE(at.x(), 0) << title.toStdString();
        QTest::mouseDClick(window, Qt::LeftButton, {}, honeycomb()->mapToScene(at).toPoint());
        test::settle(30);
    }
    // Opens the drive picker's menu and chooses an entry once the menu has finished opening.
    // Other tests mount and unmount volumes meanwhile, and the menu's rows move with them: a click
    // that landed on another row is made again.
    void chooseDrive(const QString& entry, const std::string& mountPoint) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            click("drivePicker");
            QObject* menu = item("drivePicker")->findChild<QObject*>("driveMenu");
            ASSERT_TRUE(menu);
            ASSERT_TRUE(waitFor([&] { return shown(entry) && menu->property("opened").toBool(); }, 5000));
            click(entry);
            if (waitFor([&] { return screen()->selected().toStdString() == mountPoint; }, 3000)) return;
        }
        FAIL() << "could not choose " << mountPoint;
    }
    bool finished() {
        DiskExplorer* e = screen()->explorer();
        return e && e->didFinishRoot() && !e->scanningPath() && screen()->hasCapacity();
    }

    test::AppHome home;
    std::unique_ptr<VelmoraApp> app;
    QQuickWindow* window = nullptr;
    QtMessageHandler previous_ = nullptr;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

TEST_F(DiskUsageScreenTest, ExploresTheMachineRootAndALoopMountedVolume) {
    // The screen walks only while it is shown.
    ASSERT_TRUE(screen());
    EXPECT_FALSE(screen()->shown());
    EXPECT_FALSE(screen()->hasExplorer());
    scope = "diskUsage"; // the dashboard's cards draw charts too

    app->appState().navigate(QStringLiteral("diskUsage"));
    ASSERT_TRUE(waitFor([&] { return screen()->hasCapacity(); }));
    // The machine's root: the volume level is Used and Free, drawn as cells.
    EXPECT_EQ(screen()->selected(), "/");
    ASSERT_TRUE(honeycomb());
    EXPECT_TRUE(contains(drawnTitles(), "Used"));
    EXPECT_TRUE(contains(drawnTitles(), "Free"));
    EXPECT_GT(honeycomb()->cellCount(), 20);
    EXPECT_TRUE(screen()->cardChips()[0].toMap()["text"] == "Startup Disk");
    DiskExplorer* rootExplorer = screen()->explorer();

    // A loop-mounted ext4 volume with a known tree.
    test::TempDir base("velmora-usage");
    const fs::path mp = fs::path(base.path()) / "UsageFixture";
    fs::create_directories(mp);
    test::LoopVolume volume(base / "fixture.img", mp.string(), "UsageFix");
    if (!volume.ok()) GTEST_SKIP() << "no loop device here";
    writeBytes(mp / "Alpha/Deep/big.bin", 3000000);
    writeBytes(mp / "Alpha/small.bin", 400000);
    writeBytes(mp / "Beta/b.bin", 2000000);
    writeBytes(mp / "Solo/Inner/only.bin", 1500000);
    for (int i = 0; i < 25; ++i) writeBytes(mp / "Gamma" / ("g" + std::to_string(i)), i == 0 ? 900000 : 4096);
    writeBytes(mp / "notes.txt", 300000);
    ::sync();

    // Choose it from the drive menu.
    const QString entry = "drive-" + QString::fromStdString(mp.string());
    ASSERT_TRUE(waitFor([&] {
        for (const QVariant& v : screen()->driveMenu())
            if (v.toMap()["mountPoint"].toString().toStdString() == mp.string()) return true;
        return false;
    }));
    ASSERT_NO_FATAL_FAILURE(chooseDrive(entry, mp.string()));
    EXPECT_EQ(screen()->selected().toStdString(), mp.string());
    // The root's walk is stopped; its worker may take a moment to see it on a loaded machine.
    EXPECT_TRUE(waitFor([&] { return !rootExplorer->scanningPath().has_value(); }, 20000));
    ASSERT_TRUE(waitFor([&] { return finished(); }));
    EXPECT_EQ(screen()->pickerTitle(), "UsageFix");
    EXPECT_TRUE(shown("volumeCard"));
    EXPECT_FALSE(shown("readingPlaceholder"));

    // Into "Used": the fixture's folders and loose file, each a run of cells.
    clickCell("Used");
    UsageBrowser* browser = screen()->browser();
    EXPECT_EQ(browser->path(), QStringList{"Used"});
    auto titles = drawnTitles();
    for (const char* t : {"Alpha", "Beta", "Gamma", "Solo", "notes.txt"}) EXPECT_TRUE(contains(titles, t)) << t;
    int cells = 0;
    for (const auto& run : honeycomb()->runs()) cells += run.cells;
    EXPECT_EQ(cells, honeycomb()->cellCount());
    EXPECT_EQ(browser->fieldCells(), honeycomb()->cellCount());
    EXPECT_TRUE(browser->crumbs().isEmpty()); // "Used" has no crumb of its own
    EXPECT_TRUE(shown("backButton"));

    // A chip marks itself while the pointer is over it, and lets go when it leaves.
    QQuickItem* chip = item("chip-Alpha");
    ASSERT_TRUE(chip);
    QQuickItem* chipHover = find(chip, "hoverBackground");
    ASSERT_TRUE(chipHover);
    EXPECT_EQ(chipHover->opacity(), 0);
    QTest::mouseMove(window, chip->mapToScene({chip->width() / 2, chip->height() / 2}).toPoint());
    EXPECT_TRUE(waitFor([&] { return chipHover->opacity() > 0.49; }, 3000));
    QTest::mouseMove(window, QPoint(2, 2));
    EXPECT_TRUE(waitFor([&] { return chipHover->opacity() < 0.01; }, 3000));
    // Pointing at a cell names its slice from the first position on; leaving clears it.
    QTest::mouseMove(window, honeycomb()->mapToScene(cellAt("Beta")).toPoint());
    EXPECT_TRUE(waitFor([&] { return honeycomb()->hovered() == "Beta"; }, 3000));
    QTest::mouseMove(window, QPoint(2, 2));
    EXPECT_TRUE(waitFor([&] { return honeycomb()->hovered().isEmpty(); }, 3000));

    // Step into Alpha, then Deep; crumbs lead back up, and so does Back. A double click on Alpha
    // opens it once: its second click does not act on the level it opened.
    doubleClickCell("Alpha");
    EXPECT_EQ(browser->path(), (QStringList{"Used", "Alpha"}));
    EXPECT_EQ(browser->selectedId(), "");
    ASSERT_TRUE(waitFor([&] { return contains(drawnTitles(), "Deep"); }));
    clickCell("Deep");
    EXPECT_EQ(browser->path(), (QStringList{"Used", "Alpha", "Deep"}));
    EXPECT_TRUE(shown("crumb-Alpha"));
    click("crumb-Alpha");
    EXPECT_EQ(browser->path(), (QStringList{"Used", "Alpha"}));
    click("backButton");
    EXPECT_EQ(browser->path(), QStringList{"Used"});

    // The same level as a pulse rail: a segment per slice, its tooltip, and clicks on a segment
    // and on a row open their folders.
    UserDefaults::standard().set("chartStyle", "pulseRail");
    test::settle(50);
    EXPECT_TRUE(shown("railChart"));
    EXPECT_FALSE(shown("honeycomb"));
    EXPECT_FALSE(shown("cellLegend"));
    auto* rail = qobject_cast<PulseRail*>(item("pulseRail"));
    ASSERT_TRUE(rail);
    test::waitForLayout(window);
    const QPointF alpha = rail->segmentCenterOf("Alpha");
    ASSERT_GE(alpha.x(), 0);
    QTest::mouseMove(window, rail->mapToScene(alpha).toPoint());
    EXPECT_TRUE(waitFor([&] { return rail->hovered() == "Alpha"; }, 3000));
    EXPECT_TRUE(rail->toolTip().startsWith(QStringLiteral("Alpha \u2014 ")));
    EXPECT_TRUE(rail->toolTip().endsWith(" MB"));
    // A double click opens the segment's folder once, as on the honeycomb.
    QTest::mouseDClick(window, Qt::LeftButton, {}, rail->mapToScene(alpha).toPoint());
    test::settle(30);
    EXPECT_EQ(browser->path(), (QStringList{"Used", "Alpha"}));
    ASSERT_TRUE(waitFor([&] { return shown("railRow-Deep"); }, 5000));
    click("railRow-Deep");
    EXPECT_EQ(browser->path(), (QStringList{"Used", "Alpha", "Deep"}));
    click("backButton");
    click("backButton");
    EXPECT_EQ(browser->path(), QStringList{"Used"});
    UserDefaults::standard().set("chartStyle", "honeycomb");
    test::settle(50);
    EXPECT_TRUE(shown("honeycomb"));

    // A folder that is almost all one child is stepped through, with a note that opens it anyway.
    clickCell("Solo");
    ASSERT_TRUE(waitFor([&] { return browser->path().size() == 3; }));
    EXPECT_EQ(browser->path(), (QStringList{"Used", "Solo", "Inner"}));
    EXPECT_TRUE(shown("noticeRow"));
    EXPECT_TRUE(browser->noticeMessage().startsWith("Skipped Solo \u2014 "));
    EXPECT_TRUE(browser->noticeMessage().endsWith("% of it is Inner."));
    click("noticeAction");
    EXPECT_EQ(browser->path(), (QStringList{"Used", "Solo"}));
    EXPECT_FALSE(shown("noticeRow"));
    click("backButton");

    // List mode: every child, largest first; a file row opens the detail card.
    click("mode-list");
    EXPECT_EQ(browser->effectiveMode(), "list");
    EXPECT_TRUE(shown("usageList"));
    EXPECT_EQ(browser->rows()->row(0).title, "Alpha");
    test::settle(50);
    ASSERT_TRUE(item("listRow-notes.txt"));
    click("listRow-notes.txt");
    EXPECT_EQ(browser->selectedId(), "notes.txt");
    EXPECT_TRUE(shown("detailCard"));
    EXPECT_EQ(item("detailTitle")->property("text").toString(), "notes.txt");
    EXPECT_EQ(item("detailPath")->property("text").toString().toStdString(), (mp / "notes.txt").string());
    click("detailClose");
    EXPECT_FALSE(shown("detailCard"));
    // A right click offers the row's path to copy.
    QQuickItem* notesRow = item("listRow-notes.txt");
    test::waitForLayout(window);
    QTest::mouseClick(window, Qt::RightButton, {}, notesRow->mapToScene({40, 10}).toPoint());
    QQuickItem* copy = find(notesRow, "copyPath");
    if (!copy) copy = item("copyPath");
    ASSERT_TRUE(copy);
    ASSERT_TRUE(waitFor([&] { return copy->isVisible() && copy->width() > 0; }, 5000));
    test::settle(300); // the menu takes clicks once it has opened
    click(copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), (mp / "notes.txt").string());
    EXPECT_EQ(browser->selectedId(), ""); // the right click inspected nothing
    click("mode-field");
    EXPECT_TRUE(shown("honeycomb"));

    // The pool of the many small files of Gamma opens as a list of them.
    clickCell("Gamma");
    ASSERT_TRUE(waitFor([&] {
        for (const auto& s : honeycomb()->drawnLevel().slices)
            if (s.node.kind == UsageNode::Kind::pool) return true;
        return false;
    }));
    std::string pool;
    for (const auto& s : honeycomb()->drawnLevel().slices)
        if (s.node.kind == UsageNode::Kind::pool) pool = s.node.title;
    clickCell(QString::fromStdString(pool));
    EXPECT_TRUE(browser->atPool());
    EXPECT_EQ(browser->effectiveMode(), "list");
    EXPECT_GT(browser->rows()->count(), 10);
    EXPECT_FALSE(item("mode-field")->isEnabled());
    click("backButton");
    click("backButton");
    EXPECT_EQ(browser->path(), QStringList{"Used"});
    EXPECT_TRUE(screen()->atVolumeTop());

    // Choosing the volume already shown keeps its explorer and walk, and only goes back to its top.
    clickCell("Alpha");
    EXPECT_FALSE(screen()->atVolumeTop());
    DiskExplorer* fixtureExplorer = screen()->explorer();
    ASSERT_NO_FATAL_FAILURE(chooseDrive(entry, mp.string()));
    EXPECT_TRUE(browser->path().isEmpty());
    EXPECT_TRUE(screen()->atVolumeTop());
    EXPECT_EQ(screen()->explorer(), fixtureExplorer);
    EXPECT_TRUE(screen()->explorer()->didFinishRoot());
    clickCell("Used");

    // Measure Again sees what changed.
    const int64_t before = screen()->explorer()->root().find({"Used", "Beta"})->size;
    writeBytes(mp / "Beta/more.bin", 2000000);
    ::sync();
    click("measureAgain");
    ASSERT_TRUE(waitFor([&] { return finished() && screen()->explorer()->root().find({"Used", "Beta"}); }));
    EXPECT_GT(screen()->explorer()->root().find({"Used", "Beta"})->size, before + 1000000);

    // The notice about unmeasured space shows exactly when the model says so.
    EXPECT_EQ(shown("protectedNotice"), screen()->protectedNoticeShown());

    // Leaving the section stops the walks.
    click("measureAgain");
    app->appState().navigate(QStringLiteral("dashboard"));
    test::settle(50);
    EXPECT_FALSE(screen()->measuring());
    test::settle(800); // transitions end before the window goes
}

TEST_F(DiskUsageScreenTest, MemoryScreenSamplesAndDrawsTheCategories) {
    auto memoryModel = [&]() -> MemoryUsageScreen* {
        auto* loader = item("screen-memoryUsage");
        auto* view = loader ? loader->property("item").value<QQuickItem*>() : nullptr;
        return view ? view->property("model").value<MemoryUsageScreen*>() : nullptr;
    };
    ASSERT_TRUE(memoryModel());
    EXPECT_FALSE(memoryModel()->shown());
    scope = "memoryUsage";
    app->appState().navigate(QStringLiteral("memoryUsage"));
    ASSERT_TRUE(waitFor([&] { return memoryModel()->hasSample(); }, 10000));
    EXPECT_FALSE(shown("memoryWaiting"));
    EXPECT_TRUE(shown("memoryBrowser"));
    EXPECT_TRUE(memoryModel()->subtitle().contains(" pressure"));
    // The process list of the system screens sits below the chart.
    EXPECT_TRUE(shown("processList"));
    ASSERT_TRUE(honeycomb());
    test::settle(50);
    const auto titles = drawnTitles();
    for (const char* t : {"App Memory", "Wired", "Cached Files", "Free"}) EXPECT_TRUE(contains(titles, t)) << t;
    // A category never opens: a click inspects it.
    clickCell("Free");
    UsageBrowser* browser = memoryModel()->browser();
    EXPECT_TRUE(browser->path().isEmpty());
    EXPECT_EQ(browser->selectedId(), "Free");
    EXPECT_TRUE(shown("detailCard"));
    // The rail look, with the history once two samples exist.
    memoryModel()->sample();
    ASSERT_TRUE(waitFor([&] { return memoryModel()->historyCount() >= 2; }, 10000));
    UserDefaults::standard().set("chartStyle", "pulseRail");
    test::settle(50);
    EXPECT_TRUE(shown("railChart"));
    EXPECT_FALSE(shown("honeycomb"));
    EXPECT_FALSE(shown("cellLegend"));
    EXPECT_EQ(browser->historyCaption(), "Last 1 min");
    UserDefaults::standard().set("chartStyle", "nonsense");
    test::settle(50);
    EXPECT_TRUE(shown("honeycomb"));
    // Hidden, it stops sampling.
    app->appState().navigate(QStringLiteral("dashboard"));
    EXPECT_FALSE(memoryModel()->shown());
}

TEST_F(DiskUsageScreenTest, ChartPaneStoresTheStyleAndCardsOpenTheirPages) {
    const QVariantMap props{{"appState", QVariant::fromValue(&app->appState())}};
    QQmlComponent pane(&app->engine(), QUrl("qrc:/Velmora/UsageScreens/ChartSettingsPane.qml"));
    std::unique_ptr<QObject> paneObject(pane.createWithInitialProperties(props));
    QQmlComponent cards(&app->engine(), QUrl("qrc:/Velmora/UsageScreens/DashboardUsageCards.qml"));
    std::unique_ptr<QObject> cardsObject(cards.createWithInitialProperties(props));
    auto* paneItem = qobject_cast<QQuickItem*>(paneObject.get());
    auto* cardsItem = qobject_cast<QQuickItem*>(cardsObject.get());
    ASSERT_TRUE(paneItem && cardsItem);
    paneItem->setParentItem(window->contentItem());
    paneItem->setSize({640, 400});
    paneItem->setZ(100);
    test::settle(50);
    // Nothing stored: the honeycomb card is the chosen one; pressing the rail card stores it.
    UserDefaults::standard().remove("chartStyle");
    click(find(paneItem, "style-pulseRail"));
    EXPECT_EQ(UserDefaults::standard().string("chartStyle"), std::optional<std::string>("pulseRail"));
    EXPECT_TRUE(find(paneItem, "style-pulseRail")->property("selected").toBool());
    click(find(paneItem, "style-honeycomb"));
    EXPECT_EQ(UserDefaults::standard().string("chartStyle"), std::optional<std::string>("honeycomb"));
    paneItem->setVisible(false);

    cardsItem->setParentItem(window->contentItem());
    cardsItem->setWidth(900);
    cardsItem->setZ(100);
    app->appState().navigate(QStringLiteral("dashboard"));
    auto* usage = cardsItem->property("model").value<DashboardUsage*>();
    ASSERT_TRUE(usage);
    ASSERT_TRUE(waitFor([&] { return usage->memoryHeadline() != QStringLiteral("\u2014"); }, 10000));
    EXPECT_TRUE(usage->storageHeadline().endsWith(" free"));
    test::settle(50);
    click(find(cardsItem, "storageCard"));
    EXPECT_EQ(app->appState().selectionRaw(), "diskUsage");
    app->appState().navigate(QStringLiteral("dashboard"));
    click(find(cardsItem, "memoryCard"), {30, 30});
    EXPECT_EQ(app->appState().selectionRaw(), "memoryUsage");
    cardsItem->setVisible(false);
}

TEST_F(DiskUsageScreenTest, AnotherDiskAtTheSameMountPointStartsANewWalk) {
    test::TempDir base("velmora-usage");
    const fs::path mp = fs::path(base.path()) / "Swap";
    fs::create_directories(mp);
    DiskUsageScreen disk;
    disk.setShown(true);
    std::optional<test::LoopVolume> first(std::in_place, base / "one.img", mp.string(), "DiskOne");
    if (!first->ok()) GTEST_SKIP() << "no loop device here";
    writeBytes(mp / "from-one.bin", 1000000);
    ASSERT_TRUE(waitFor([&] {
        for (const auto& v : disk.volumes())
            if (v.mountPoint == mp.string()) return true;
        return false;
    }));
    disk.selectVolume(QString::fromStdString(mp.string()));
    ASSERT_TRUE(waitFor([&] { return disk.explorer() && disk.explorer()->root().find({"Used", "from-one.bin"}); }));
    EXPECT_EQ(disk.pickerTitle(), "DiskOne");

    // Unmounted: the screen falls back to the first volume, and the explorer of the gone one ends.
    first.reset();
    ASSERT_TRUE(waitFor([&] { return disk.selected().toStdString() != mp.string(); }));
    EXPECT_EQ(disk.selected().toStdString(), disk.volumes().front().mountPoint);

    // Another disk at the same place is walked afresh, not shown from the old tree.
    test::LoopVolume second(base / "two.img", mp.string(), "DiskTwo");
    ASSERT_TRUE(second.ok());
    writeBytes(mp / "from-two.bin", 1000000);
    ASSERT_TRUE(waitFor([&] {
        for (const auto& v : disk.volumes())
            if (v.mountPoint == mp.string() && v.name == "DiskTwo") return true;
        return false;
    }));
    disk.selectVolume(QString::fromStdString(mp.string()));
    ASSERT_TRUE(waitFor([&] { return disk.explorer() && disk.explorer()->root().find({"Used", "from-two.bin"}); }));
    EXPECT_EQ(disk.pickerTitle(), "DiskTwo");
    EXPECT_FALSE(disk.explorer()->root().find({"Used", "from-one.bin"}));
    disk.setShown(false);
}
