/*
 * Checks the debug tour, which runs only when the "debugTour" default is set. It moves through
 * allDestinations in order, and each stop advances navigationTick. The sleeper records or scripts
 * the waits between stops, so no test waits in real time.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Velmora/App/Tour.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"

using namespace velmora;
using namespace std::chrono;

TEST(Tour, OffByDefaultAndReturnsAtOnce) {
    test::AppHome home;
    AppState app;
    test::RecordingSleeper sleeper;
    // With "debugTour" unset the tour neither waits nor navigates, leaving the dashboard selected.
    test::run(runTour(&app, sleeper.sleeper(), CancellationToken()));
    EXPECT_TRUE(sleeper.waits->empty());
    EXPECT_EQ(app.navigationTick(), 0);
    EXPECT_EQ(app.selection(), Destination::dashboard);
}

TEST(Tour, VisitsEverySectionInOrder) {
    test::AppHome home;
    UserDefaults::standard().set("debugTour", true);
    // A start page is set, yet the visits still equal allDestinations from its start.
    UserDefaults::standard().set("debugStartPage", "fileSync");
    AppState app;
    std::vector<Destination> visited;
    QObject::connect(&app, &AppState::navigationTickChanged, [&] { visited.push_back(app.selection()); });
    test::RecordingSleeper sleeper;
    test::run(runTour(&app, sleeper.sleeper(), CancellationToken()));

    EXPECT_EQ(visited, std::vector<Destination>(allDestinations.begin(), allDestinations.end()));
    // There are sixteen stops and seventeen waits, one more wait than stops; the first wait is 3
    // seconds and all of them sum to 67.
    EXPECT_EQ(app.navigationTick(), 16);
    EXPECT_EQ(app.selection(), Destination::auditLog);
    ASSERT_EQ(sleeper.waits->size(), 17u);
    EXPECT_EQ(sleeper.waits->front(), seconds(3));
    EXPECT_EQ(sleeper.totalSeconds(), 67);
}

TEST(Tour, NextStepWinsOverTheUsersOwnChoice) {
    test::AppHome home;
    UserDefaults::standard().set("debugTour", true);
    AppState app;
    // The user picks the activity log while the tour waits before its fifth stop (duplicates).
    auto waits = std::make_shared<int>(0);
    // On the fifth wait the user picks the activity log. It is recorded as the fourth selection,
    // the tour's next stop replaces it, and the tick reaches 17: sixteen stops plus the user's one
    // navigation.
    AsyncSleeper sleeper = [&app, waits](nanoseconds, CancellationToken) -> QCoro::Task<bool> {
        if (++*waits == 5) app.navigate(Destination::auditLog);
        co_return true;
    };
    std::vector<Destination> visited;
    QObject::connect(&app, &AppState::selectionChanged, [&] { visited.push_back(app.selection()); });
    test::run(runTour(&app, sleeper, CancellationToken()));
    ASSERT_GE(visited.size(), 5u);
    EXPECT_EQ(visited[3], Destination::auditLog);
    EXPECT_EQ(visited[4], Destination::duplicates);
    EXPECT_EQ(app.navigationTick(), 17);
}

TEST(Tour, EndsWhenItsWindowGoesAway) {
    test::AppHome home;
    UserDefaults::standard().set("debugTour", true);
    AppState app;
    test::RecordingSleeper sleeper;
    // Cancellation arrives on the fourth wait, after three stops have been made.
    sleeper.cancelOnCall = 4;
    test::run(runTour(&app, sleeper.sleeper(), CancellationToken()));
    EXPECT_EQ(app.navigationTick(), 3); // dashboard, diskUsage, memoryUsage
    EXPECT_EQ(sleeper.waits->size(), 4u);
}
