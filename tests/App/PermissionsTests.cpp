// The permission centre: what each grant answers from, the ledger, the launch decision.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Velmora/App/AppState.h"
#include "Velmora/App/MountAgentRegistration.h"
#include "Velmora/App/Permissions.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"
#include "tests/App/ServicesFixture.h"
#include "shared/Identity.h"

using namespace velmora;

namespace {

// Turns permissions into raw names, so failed comparisons print readable strings.
std::vector<std::string> raws(const std::vector<Permission>& list) {
    std::vector<std::string> out;
    for (auto p : list) out.emplace_back(rawValue(p));
    return out;
}

// Every grant really given: both services registered and approved, the protected folder
// listable and an X display up.
struct AllGranted {
    test::AppHome home;
    test::ServicesWorld services{VELMORA_HELPER_EXE};
    test::FakeXDisplay display;
    std::unique_ptr<AppState> app;
    AllGranted() {
        // An existing Safari folder is enough for FullDiskAccess::probe to answer true, as the
        // probe tests below show.
        test::makeDirs(home.dir.path() + "/Library/Safari");
        services.registerAndApproveBoth();
        auto made = services.appServices();
        // The AppState gets the fixture's helper and mount agent, so the helper and background
        // grants follow the fixture's registration.
        app = std::make_unique<AppState>(nullptr, made.helper, made.mountAgent);
    }
};

} // namespace

TEST(FullDiskAccessProbe, AnswersFromWhatTheProcessCanRead) {
    struct Case {
        bool tccDatabase, safariFolder, expected;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const auto& c : cases) {
        test::AppHome home;
        const std::string h = home.dir.path();
        if (c.tccDatabase) test::writeFile(h + "/Library/Application Support/com.apple.TCC/TCC.db", "db");
        if (c.safariFolder) test::makeDirs(h + "/Library/Safari");
        EXPECT_EQ(FullDiskAccess::probe(), c.expected) << c.tccDatabase << c.safariFolder;
    }
}

TEST(FullDiskAccessProbe, AFolderTheUserCannotListIsNotAccess) {
    test::AppHome home;
    test::makeDirs(home.dir.path() + "/Library/Safari");
    // Mode 0 makes the folder unlistable, while the home is opened to 0755 so an unprivileged user
    // can still reach it.
    chmod((home.dir.path() + "/Library/Safari").c_str(), 0);
    chmod(home.dir.path().c_str(), 0755);
    // Root reads everything: the probe runs as an unprivileged user.
    EXPECT_EQ(test::runAsNobody([] { return FullDiskAccess::probe() ? 1 : 0; }), 0);
    // Restoring the folder's mode turns the same probe true, so whether the folder can be listed
    // is what decides.
    chmod((home.dir.path() + "/Library/Safari").c_str(), 0755);
    EXPECT_EQ(test::runAsNobody([] { return FullDiskAccess::probe() ? 1 : 0; }), 1);
}

TEST(AccessibilityProbe, AnXDisplayMustAnswer) {
    // An empty name, a name without a display number and a non-numeric display number are all
    // unreachable.
    EXPECT_FALSE(xDisplayReachable(""));
    EXPECT_FALSE(xDisplayReachable("nonsense"));
    EXPECT_FALSE(xDisplayReachable(":abc"));
    test::FakeXDisplay display;
    EXPECT_TRUE(xDisplayReachable(display.display));
    // A screen suffix and a "unix" host prefix still reach the same display.
    EXPECT_TRUE(xDisplayReachable(display.display + ".0"));
    EXPECT_TRUE(xDisplayReachable("unix" + display.display));
    // The next display number is not served.
    EXPECT_FALSE(xDisplayReachable(":" + std::to_string(std::stoi(display.display.substr(1)) + 40000)));
}

TEST(AccessibilityProbe, AServerThatStopsAcceptingIsStillThereAndNeverBlocks) {
    // The fake display never accepts: its backlog fills after a few probes. Each further probe
    // would block for good on a blocking connect.
    test::FakeXDisplay display;
    // 64 probes outrun the backlog, and each must still answer true without hanging: a connection
    // that is never accepted still counts as a display that is there.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(xDisplayReachable(display.display)) << i;
}

TEST(PermissionCenter, EverythingGrantedJoinsTheLedgerSorted) {
    AllGranted world;
    auto& center = world.app->permissions();
    QSignalSpy missing(&center, &PermissionCenter::missingChanged);
    center.refresh();
    EXPECT_TRUE(center.missing().empty());
    EXPECT_TRUE(center.lost().empty());
    // missingChanged did not fire because the missing list was already empty.
    EXPECT_EQ(missing.count(), 0); // it was empty already
    // The ledger stores raw names in sorted order.
    EXPECT_EQ(*UserDefaults::standard().value("permissionsEverGranted"),
              nlohmann::json::array({"accessibility", "background", "fullDisk", "helper"}));
    for (auto p : allPermissions) EXPECT_TRUE(permission::isGranted(p, *world.app)) << rawValue(p);
}

TEST(PermissionCenter, DebugSwitchForcesMissingAndLostFromTheLedger) {
    AllGranted world;
    auto& defaults = UserDefaults::standard();
    defaults.set("debugMissingPermissions", nlohmann::json::array({"accessibility", "nonsense"}));
    auto& center = world.app->permissions();
    center.refresh();
    // The unknown name is dropped, so only accessibility is forced missing.
    EXPECT_EQ(raws(center.missing()), (std::vector<std::string>{"accessibility"}));
    // Nothing is lost yet: accessibility was never in the ledger, and a forced-missing permission
    // does not join it.
    EXPECT_TRUE(center.lost().empty());
    EXPECT_EQ(*defaults.value("permissionsEverGranted"), nlohmann::json::array({"background", "fullDisk", "helper"}));
    // Once granted, then forced missing: lost.
    defaults.set("permissionsEverGranted", nlohmann::json::array({"accessibility"}));
    center.refresh();
    // Now that accessibility is in the ledger and forced missing, it counts as lost.
    EXPECT_EQ(raws(center.lost()), (std::vector<std::string>{"accessibility"}));
    EXPECT_FALSE(permission::isGranted(Permission::accessibility, *world.app));
}

TEST(PermissionCenter, ActionTitlesAndRequestsFollowTheServices) {
    test::AppHome home;
    test::ServicesWorld services(VELMORA_HELPER_EXE);
    auto made = services.appServices();
    AppState app(nullptr, made.helper, made.mountAgent);
    QString openedAt = "none";
    app.setSettingsOpener([&](const QString& tab) { openedAt = tab; });
    EXPECT_EQ(permission::actionTitle(Permission::helper, app), "Set Up");
    EXPECT_EQ(permission::actionTitle(Permission::fullDisk, app), "Open Settings");
    // Set Up registers; the administrator has not approved yet.
    permission::request(Permission::helper, app);
    permission::request(Permission::background, app);
    // A first request for each service registers it, and the state becomes needsApproval.
    EXPECT_EQ(app.helper().state().kind, HelperManager::State::needsApproval);
    EXPECT_EQ(app.mountAgent().state().kind, HelperManager::State::needsApproval);
    EXPECT_EQ(permission::actionTitle(Permission::helper, app), "Approve");
    EXPECT_EQ(permission::actionTitle(Permission::background, app), "Approve");
    EXPECT_EQ(openedAt, "none");
    // Approval, full disk access and accessibility are given outside: the settings window opens
    // at its services tab.
    permission::request(Permission::helper, app);
    // A request made while the helper waits for approval opens the settings window at the services
    // tab instead of registering again.
    EXPECT_EQ(openedAt, "services");
    openedAt = "none";
    permission::request(Permission::accessibility, app);
    EXPECT_EQ(openedAt, "services");
    EXPECT_TRUE(permission::isGrantedInSystemSettings(Permission::fullDisk));
    EXPECT_FALSE(permission::isGrantedInSystemSettings(Permission::background));
}

TEST(PermissionCenter, LaunchDecision) {
    struct Case {
        const char* name;
        nlohmann::json ledger;
        bool suppressed;
        bool grantBackDuringWait;
        bool expected;
        size_t waits;
    } cases[] = {
        {"never granted", nlohmann::json::array(), false, false, true, 0},
        {"never granted, reminder off", nlohmann::json::array(), true, false, false, 0},
        {"lost stays lost, reminder off", nlohmann::json::array({"fullDisk"}), true, false, true, 1},
        {"lost comes back, reminder off", nlohmann::json::array({"fullDisk"}), true, true, false, 1},
    };
    for (const auto& c : cases) {
        test::AppHome home;
        AppState app;
        auto& defaults = UserDefaults::standard();
        defaults.set("permissionsEverGranted", c.ledger);
        defaults.set("permissionsRemindSuppressed", c.suppressed);
        auto waits = std::make_shared<std::vector<std::chrono::nanoseconds>>();
        bool grantBack = c.grantBackDuringWait;
        std::string safari = home.dir.path() + "/Library/Safari";
        app.permissions().setSleeper(
            [waits, grantBack, safari](std::chrono::nanoseconds d, CancellationToken) -> QCoro::Task<bool> {
                waits->push_back(d);
                // Making the Safari folder during the wait lets the full disk probe pass again, so
                // the lost permission comes back before the recheck.
                if (grantBack) test::makeDirs(safari);
                co_return true;
            });
        // test::run drives the coroutine to its end, with a delay of 1.5 seconds.
        bool present = test::run(app.shouldPresentPermissionsAtLaunch(1.5));
        EXPECT_EQ(present, c.expected) << c.name;
        ASSERT_EQ(waits->size(), c.waits) << c.name;
        if (c.waits) {
            // The 1.5-second delay reaches the sleeper as 1500 ms.
            EXPECT_EQ(waits->front(), std::chrono::milliseconds(1500)) << c.name;
        }
    }
}
