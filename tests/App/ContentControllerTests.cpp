/*
 * Checks how the controller chooses the startup sheet (welcome, permissions or none) from two
 * stored defaults and an injected asynchronous permission check, and how it maps section names to
 * QML screen sources. Each test makes a fresh home and AppState, builds the controller around a
 * scripted check, calls shown() and then turns the event loop so the check's coroutine can answer.
 * The Check helper records every delay the controller hands it, so a test can assert both how
 * often the check ran and with what delay.
 */
#include <gtest/gtest.h>

#include <set>

#include <QFile>

#include "Velmora/App/ContentController.h"
#include "Velmora/App/ScreenTable.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"

#include <QCoro/QCoroTimer>

using namespace velmora;
using Step = ContentController::StartupStep;

namespace {
// A permission check that answers `present` and counts its calls and the delay it was given.
struct Check {
    bool present = false;
    // Shared so that the lambda from fn() and the test see one vector: pushes made inside the
    // check land where the test reads them.
    std::shared_ptr<std::vector<double>> delays = std::make_shared<std::vector<double>>();
    ContentController::PermissionCheck fn() const {
        // present is copied when fn() is called, so changing the field afterwards does not change
        // what an already made check answers.
        return [present = present, delays = delays](double delay) -> QCoro::Task<bool> {
            delays->push_back(delay);
            co_return present;
        };
    }
};
} // namespace

TEST(ContentController, StartupSheetDecision) {
    // checks is how many times the check must run: debug permissions and a first run decide
    // without asking it, while a completed onboarding asks exactly once.
    struct Case {
        const char* name;
        bool debugPermissions, onboardingComplete, checkAnswer;
        Step expected;
        size_t checks;
    } cases[] = {
        {"first run", false, false, true, Step::welcome, 0},
        {"debug permissions, even on a first run", true, false, false, Step::permissions, 0},
        {"debug permissions after onboarding", true, true, false, Step::permissions, 0},
        {"after onboarding, something missing", false, true, true, Step::permissions, 1},
        {"after onboarding, nothing missing", false, true, false, Step::none, 1},
    };
    for (const auto& c : cases) {
        test::AppHome home;
        UserDefaults::standard().set("debugPermissions", c.debugPermissions);
        UserDefaults::standard().set("onboardingComplete", c.onboardingComplete);
        AppState app;
        Check check{c.checkAnswer};
        ContentController controller(app, nullptr, check.fn());
        controller.shown();
        // The check is a coroutine, so its answer lands only after the event loop turns; reading
        // startup() before this could still see the earlier step.
        test::settle(10);
        EXPECT_EQ(controller.startup(), c.expected) << c.name;
        EXPECT_EQ(check.delays->size(), c.checks) << c.name;
        // Every call the controller makes passes a delay of 1.5.
        for (double d : *check.delays) EXPECT_EQ(d, 1.5) << c.name;
    }
}

TEST(ContentController, WelcomeContinuesToPermissionsOrCloses) {
    for (bool missing : {true, false}) {
        test::AppHome home;
        AppState app;
        Check check{missing};
        ContentController controller(app, nullptr, check.fn());
        controller.shown();
        ASSERT_EQ(controller.startup(), Step::welcome);
        // Continuing from the welcome runs the check, and an answer of true means something is
        // missing, so the sheet moves to permissions rather than closing.
        controller.onboardingContinued();
        test::settle(10);
        EXPECT_EQ(controller.startup(), missing ? Step::permissions : Step::none);
        // The none step has the empty string as its raw name.
        EXPECT_EQ(controller.startupRaw(), missing ? "permissions" : "");
        // Dismissing from either permissions or none leaves none.
        controller.dismissPermissions();
        EXPECT_EQ(controller.startup(), Step::none);
    }
}

TEST(ContentController, WelcomeStaysUpUntilTheCheckAnswers) {
    test::AppHome home;
    AppState app;
    auto answer = std::make_shared<bool>(false);
    // This check polls a shared flag every 5 ms, so it stays pending until the test sets the flag.
    ContentController controller(app, nullptr, [answer](double) -> QCoro::Task<bool> {
        while (!*answer) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return true;
    });
    controller.shown();
    controller.onboardingContinued();
    test::settle(30);
    // While the check is still pending, the welcome stays up rather than closing early.
    EXPECT_EQ(controller.startup(), Step::welcome);
    *answer = true;
    test::settle(30);
    EXPECT_EQ(controller.startup(), Step::permissions);
}

TEST(ContentController, DismissOnlyClosesThePermissionsSheet) {
    test::AppHome home;
    AppState app;
    ContentController controller(app);
    controller.shown();
    // Dismissing while the welcome is up changes nothing; only the permissions step closes this
    // way.
    controller.dismissPermissions();
    EXPECT_EQ(controller.startup(), Step::welcome);
}

TEST(ContentController, EveryNamedScreenIsAFileOfItsOwn) {
    test::AppHome home;
    AppState app;
    ContentController controller(app);
    std::set<QString> screens;
    for (auto d : allDestinations) {
        // The lookup by raw name must give the same URL as the lookup by Destination, for every
        // destination.
        QUrl url = controller.screenSource(QString::fromUtf8(rawValue(d).data()));
        EXPECT_EQ(url, screenSource(d)) << rawValue(d);
        // None yet: the section shows its placeholder (the main window tests see it made).
        if (url.isEmpty()) continue;
        // A named screen is a QML file of the app's resources, and no other section's.
        EXPECT_EQ(url.scheme(), "qrc") << rawValue(d);
        EXPECT_TRUE(url.path().endsWith(".qml")) << rawValue(d);
        // Prefixing ":" to the qrc path gives the Qt resource path that QFile can test.
        EXPECT_TRUE(QFile::exists(":" + url.path())) << url.toString().toStdString();
        // insert returns false for a URL already seen, which would mean two sections share one
        // screen file.
        EXPECT_TRUE(screens.insert(url.toString()).second) << "shared screen " << url.toString().toStdString();
    }
    QUrl sheet = controller.permissionsSheetSource();
    if (!sheet.isEmpty()) {
        EXPECT_TRUE(QFile::exists(":" + sheet.path())) << sheet.toString().toStdString();
    }
    // A name that is no destination gives an empty URL.
    EXPECT_TRUE(controller.screenSource("nowhere").isEmpty());
}
