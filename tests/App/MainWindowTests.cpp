// The main window as the user meets it: rendered offscreen, pressed with synthetic clicks.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "Velmora/App/SidebarCounts.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Shell/Theme.h"
#include "Velmora/Shell/UserDefaults.h"
#include "Velmora/Shell/Sections.h"
#include "tests/App/AppFixture.h"
#include "tests/App/WindowDriver.h"
#include "tests/Shell/QmlFileCheck.h"

using namespace velmora;

namespace {

class MainWindow : public ::testing::Test, public test::WindowDriver {
protected:
    void SetUp() override {
        warnings_ = std::make_unique<test::WarningCollector>();
        // Nothing is granted in a test world: the permissions sheet comes up only where a test
        // asks for it.
        UserDefaults::standard().set("permissionsRemindSuppressed", true);
    }
    void TearDown() override {
        app.reset();
        test::settle(10);
        EXPECT_TRUE(warnings_->empty()) << warnings_->text();
        warnings_.reset();
    }

    // Opens the app's main window with these defaults.
    QQuickWindow*
    open(std::initializer_list<std::pair<const char*, nlohmann::json>> defaults = {{"onboardingComplete", true}},
         std::function<void()> beforeShow = {}) {
        for (const auto& [key, value] : defaults) UserDefaults::standard().set(key, value);
        app = std::make_unique<VelmoraApp>();
        if (beforeShow) beforeShow();
        app->mainWindow().show();
        test::settle(30);
        return app->mainWindow().window();
    }
    QQuickItem* item(const QString& name) { return find(app->mainWindow().window()->contentItem(), name); }
    void click(QQuickItem* target, QPointF at = {-1, -1}) {
        ASSERT_TRUE(target);
        test::clickItem(app->mainWindow().window(), target, at, 20);
    }
    // The sheet's content lives in the window's overlay, outside the content item.
    QQuickItem* sheetItem(const QString& name) {
        auto* sheet = app->mainWindow().window()->findChild<QObject*>("startupSheet");
        auto* content = sheet ? sheet->property("contentItem").value<QQuickItem*>() : nullptr;
        return content ? find(content, name) : nullptr;
    }
    bool sheetUp() {
        auto* sheet = app->mainWindow().window()->findChild<QObject*>("startupSheet");
        return sheet && sheet->property("visible").toBool();
    }

    test::AppHome home;
    std::unique_ptr<VelmoraApp> app;
    std::unique_ptr<test::WarningCollector> warnings_;
};

} // namespace

TEST_F(MainWindow, OpensDarkAtItsDefaultSize) {
    QQuickWindow* window = open();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->objectName(), "main");
    EXPECT_EQ(window->title(), "Velmora");
    EXPECT_EQ(window->size(), QSize(1120, 720));
    EXPECT_EQ(window->minimumSize(), QSize(1000, 660));
    EXPECT_EQ(window->color(), palette::background());
    EXPECT_FALSE(sheetUp());
}

TEST_F(MainWindow, EveryScreenIsAliveOnlyTheSelectedOneIsShown) {
    open({{"onboardingComplete", true}, {"debugStartPage", "memoryUsage"}});
    for (auto d : allDestinations) {
        auto* screen = item("screen-" + QString::fromUtf8(rawValue(d).data()));
        ASSERT_TRUE(screen) << rawValue(d);
        EXPECT_EQ(screen->property("status").toInt(), 1) << rawValue(d); // Loader.Ready
        bool selected = d == Destination::memoryUsage;
        EXPECT_EQ(screen->opacity(), selected ? 1.0 : 0.0) << rawValue(d);
        EXPECT_EQ(screen->isEnabled(), selected) << rawValue(d);
    }
    // No row stands for the memory screen, so none is highlighted.
    for (auto d : allDestinations)
        if (auto* row = item("row-" + QString::fromUtf8(rawValue(d).data()))) {
            EXPECT_FALSE(row->property("selected").toBool());
        }
    EXPECT_EQ(item("row-memoryUsage"), nullptr);
    EXPECT_EQ(item("row-diskUsage"), nullptr);
}

TEST_F(MainWindow, PressingRowsSelectsAndAlwaysBumpsTheTick) {
    open();
    AppState& state = app->appState();
    QSignalSpy selection(&state, &AppState::selectionChanged);
    click(item("row-duplicates"));
    EXPECT_EQ(state.selection(), Destination::duplicates);
    EXPECT_EQ(state.navigationTick(), 1);
    // Again, on the row's empty space near its trailing end.
    auto* row = item("row-duplicates");
    click(row, QPointF(row->width() - 4, row->height() / 2));
    EXPECT_EQ(selection.count(), 1);
    EXPECT_EQ(state.navigationTick(), 2);
    EXPECT_EQ(item("screen-duplicates")->opacity(), 1.0);
    EXPECT_EQ(item("screen-dashboard")->opacity(), 0.0);
    EXPECT_TRUE(item("row-duplicates")->property("selected").toBool());
}

TEST_F(MainWindow, BadgesOnlyForPositiveCounts) {
    open();
    // The start-up work counts the cleaners' sections in the background; the counts below replace
    // what it found.
    auto& counts = app->appState().counts();
    for (int i = 0; i < 1000 && !counts.counts().count(Destination::chats); ++i) test::settle(10);
    // The screens that count for themselves (duplicates, login items) publish when shown, so the
    // counts here go to sections whose screens publish only after a scan or do not exist yet.
    app->appState().counts().setCounts({{Destination::browsers, 1234},
                                        {Destination::chats, -2},
                                        {Destination::leftovers, 27},
                                        {Destination::uninstaller, 0}});
    app->appState().setSelection(Destination::leftovers);
    test::settle(20);
    struct Case {
        const char* row;
        const char* badge; // none: no badge
    } cases[] = {{"browsers", "1234"}, {"chats", nullptr}, {"leftovers", "27"}};
    for (const auto& c : cases) {
        auto* badge = find(item(QString("row-") + c.row), "badge");
        ASSERT_TRUE(badge) << c.row;
        EXPECT_EQ(badge->isVisible(), c.badge != nullptr) << c.row;
        if (c.badge) {
            EXPECT_EQ(find(badge, "badgeText")->property("text").toString(), c.badge) << c.row;
        }
    }
    // The selected row's badge is the bright one.
    auto textColor = [&](const char* row) {
        return find(item(QString("row-") + row), "badgeText")->property("color").value<QColor>();
    };
    EXPECT_EQ(textColor("leftovers"), palette::textPrimary());
    EXPECT_EQ(textColor("browsers"), palette::textTertiary());
}

TEST_F(MainWindow, SectionHeadersInCapitals) {
    open();
    QStringList headers, expected;
    for (auto* text : findAll(app->mainWindow().window()->contentItem(), "sectionHeader"))
        if (text->isVisible()) headers << text->property("text").toString();
    for (const auto& section : sidebarSections())
        if (section.title)
            expected << QString::fromUtf8(section.title->data(), qsizetype(section.title->size())).toUpper();
    EXPECT_EQ(headers, expected);
}

TEST_F(MainWindow, FirstRunWelcomeGetStartedRecordsAndCloses) {
    open({});
    ASSERT_TRUE(sheetUp());
    click(sheetItem("getStarted"));
    EXPECT_TRUE(UserDefaults::standard().boolValue("onboardingComplete"));
    EXPECT_FALSE(sheetUp());
}

TEST_F(MainWindow, DebugPermissionsPresentsThePermissionsSheet) {
    open({{"debugPermissions", true}});
    ASSERT_TRUE(sheetUp());
    EXPECT_EQ(app->mainWindow().controller()->startupRaw(), "permissions");
    click(sheetItem("closeButton"));
    EXPECT_FALSE(sheetUp());
}

TEST_F(MainWindow, ClosedWindowReopensAndRunsStartupAgain) {
    std::unique_ptr<QSignalSpy> spy;
    open({{"onboardingComplete", true}},
         [&] { spy = std::make_unique<QSignalSpy>(&app->mainWindow(), &MainWindowHost::startupFinished); });
    QSignalSpy& finished = *spy;
    ASSERT_TRUE(finished.count() == 1 || finished.wait(5000));
    QQuickWindow* first = app->mainWindow().window();
    first->close();
    test::settle(20);
    EXPECT_EQ(app->mainWindow().window(), nullptr);
    app->showMainWindow();
    ASSERT_TRUE(app->mainWindow().window());
    // The task may already have run to its end inside show().
    EXPECT_TRUE(finished.count() == 2 || finished.wait(5000));
    EXPECT_EQ(finished.count(), 2);
    // A second "Velmora Window" brings the same window forward.
    QQuickWindow* second = app->mainWindow().window();
    app->showMainWindow();
    EXPECT_EQ(app->mainWindow().window(), second);
    app->appState().cancelCountsTask();
}

TEST_F(MainWindow, ScreensOfOtherModulesCanUseTheShellComponentsAndTheAppState) {
    open();
    // What a screen of another subsystem's module looks like to the app's engine: it declares the
    // app-wide state as a typed required property, as the router hands it over.
    QQmlComponent screen(&app->engine());
    screen.setData("import QtQuick\nimport Velmora.Shell\nimport Velmora.App\nItem {\n"
                   " required property AppState appState\n"
                   " SectionHeader { objectName: \"header\"; title: parent.appState.selection }\n"
                   " EmptyStateView { icon: \"trash\"; title: \"Nothing\"; message: \"\" }\n}",
                   QUrl("qrc:/Velmora/Elsewhere/SomeView.qml"));
    std::unique_ptr<QObject> object(
        screen.createWithInitialProperties({{"appState", QVariant::fromValue(&app->appState())}}));
    ASSERT_TRUE(object) << screen.errorString().toStdString();
    auto* header = object->findChild<QObject*>("header");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->property("title").toString(), "dashboard");
    // Without the state the screen cannot be made.
    std::unique_ptr<QObject> bare(screen.create());
    EXPECT_FALSE(bare);
    test::WarningCollector::warnings().clear(); // the engine says why, as it should
}

TEST_F(MainWindow, EveryFileOfTheAppModuleLoadsWithoutWarnings) {
    open();
    const QVariantMap properties{{"appState", QVariant::fromValue(&app->appState())},
                                 {"controller", QVariant::fromValue(app->mainWindow().controller())}};
    const QStringList files = test::qmlFilesUnder(":/Velmora/App");
    ASSERT_GE(files.size(), 4);
    for (const QString& file : files) {
        QStringList problems = test::loadQmlFile(app->engine(), file, properties);
        EXPECT_TRUE(problems.isEmpty()) << file.toStdString() << ":\n" << problems.join("\n").toStdString();
    }
}
