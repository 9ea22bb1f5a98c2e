/*
 * Checks the small app-wide models: when SidebarCounts notifies and how it maps raw names,
 * SettingsRouter's tab selection, UpdateManager mirroring an Updater's can-check state, and
 * VelmoraApp's About action. Signal spies count notifications, and settle turns the event loop so
 * updates queued to the main thread are applied before the next assertion.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Velmora/App/SettingsRouter.h"
#include "Velmora/App/SidebarCounts.h"
#include "Velmora/App/UpdateManager.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"

using namespace velmora;

TEST(SidebarCounts, WholeDictionaryNotifiesOnChangeOneEntryAlways) {
    SidebarCounts counts;
    QSignalSpy spy(&counts, &SidebarCounts::countsChanged);
    counts.setCounts({{Destination::browsers, 2}});
    counts.setCounts({{Destination::browsers, 2}});
    // Setting the whole dictionary compares it with the current one, so the second identical call
    // does not notify.
    EXPECT_EQ(spy.count(), 1);
    counts.setCount(Destination::leftovers, 0);
    counts.setCount(Destination::leftovers, 0);
    // setCount notifies on every call, even when the value is unchanged, so the two calls add two
    // to make 3.
    EXPECT_EQ(spy.count(), 3);
    counts.setCount(QStringLiteral("duplicates"), 1234);
    counts.setCount(QStringLiteral("nothing"), 1);
    // "nothing" is no destination name, so it is dropped without a notification and only the
    // duplicates call adds one.
    EXPECT_EQ(spy.count(), 4);
    QVariantMap map = counts.countsMap();
    // The map is keyed by raw names and holds only the three accepted entries.
    EXPECT_EQ(map, (QVariantMap{{"browsers", 2}, {"leftovers", 0}, {"duplicates", 1234}}));
}

TEST(SettingsRouter, StartsOnChartsAndNotifiesOnlyOnChange) {
    SettingsRouter router;
    QSignalSpy spy(&router, &SettingsRouter::selectedChanged);
    EXPECT_EQ(router.selected(), SettingsRouter::Tab::charts);
    router.setSelected(SettingsRouter::Tab::charts);
    router.setSelectedRaw("about");
    router.setSelectedRaw("about");
    router.setSelectedRaw("About");
    // Only the first "about" notifies: charts is already selected, the repeat is unchanged, and
    // "About" fails the case-sensitive match.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(router.selectedRaw(), "about");
}

namespace {
// An updater whose can-check state the test moves.
struct ScriptedUpdater : Updater {
    bool can = true;
    int checks = 0;
    bool canCheckForUpdates() const override { return can; }
    void checkForUpdates() override { ++checks; }
    // Pushes the current value through the base class observer, the path a real updater uses to
    // report its state.
    void announce() { canCheckObserver_(can); }
};
} // namespace

TEST(UpdateManager, ThisBuildCannotCheckOnceTheFirstValueArrives) {
    test::AppHome home;
    UpdateManager manager;
    // Before the event loop turns, the manager still holds its initial true.
    EXPECT_TRUE(manager.canCheck()); // until the observation delivers the first value
    test::settle(10);
    EXPECT_FALSE(manager.canCheck());
    EXPECT_FALSE(manager.updater().automaticallyChecksForUpdates());
    manager.updater().setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(UserDefaults::standard().boolValue(Updater::automaticChecksKey));
}

TEST(UpdateManager, MirrorsTheUpdaterAndChecksOnlyWhenItCan) {
    auto owned = std::make_unique<ScriptedUpdater>();
    ScriptedUpdater* updater = owned.get();
    UpdateManager manager(std::move(owned));
    QSignalSpy spy(&manager, &UpdateManager::canCheckChanged);
    test::settle(10);
    EXPECT_TRUE(manager.canCheck());
    EXPECT_EQ(spy.count(), 0);
    manager.checkForUpdates();
    EXPECT_EQ(updater->checks, 1);

    updater->can = false;
    updater->announce();
    // announce() only queues the new value, so it is not seen until the next settle.
    EXPECT_TRUE(manager.canCheck()); // taken over on the main thread's next turn
    test::settle(10);
    EXPECT_FALSE(manager.canCheck());
    manager.checkForUpdates();
    // While the updater cannot check, checkForUpdates does not reach it, so the count stays 1.
    EXPECT_EQ(updater->checks, 1);
}

TEST(UpdateManager, VersionText) {
    // With no version, the text is an em dash.
    EXPECT_EQ(UpdateManager::currentVersion(std::nullopt), "\u2014");
    EXPECT_EQ(UpdateManager::currentVersion(), "1.0.1");
}

TEST(VelmoraApp, AboutSwitchesTheSettingsTabAndOpensSettings) {
    test::AppHome home;
    VelmoraApp app;
    QSignalSpy spy(&app.settingsRouter(), &SettingsRouter::selectedChanged);
    QSignalSpy opened(&app.settingsWindow(), &SettingsWindowHost::windowOpened);
    app.aboutVelmora();
    // The second call finds the about tab already selected, so the router does not notify again.
    app.aboutVelmora();
    EXPECT_EQ(app.settingsRouter().selected(), SettingsRouter::Tab::about);
    EXPECT_EQ(spy.count(), 1);
    // Made once, brought forward the second time.
    EXPECT_EQ(opened.count(), 1);
    ASSERT_TRUE(app.settingsWindow().window());
    EXPECT_TRUE(app.settingsWindow().window()->isVisible());
}
