/*
 * Chooses the main window's start-up sheet and maps section names to screen URLs. shown() forces
 * the permissions sheet under the debug flag. After onboarding it runs the permission check, and
 * otherwise it shows the welcome sheet. onboardingContinued runs the same check but also closes
 * the sheet when nothing is missing. The check awaits the injected function, or the app state's
 * check if none was given.
 */
#include "Velmora/App/ContentController.h"

#include "Velmora/App/ScreenTable.h"
#include "Velmora/Shell/SetIfChanged.h"
#include "Velmora/Shell/UserDefaults.h"

namespace velmora {

ContentController::ContentController(AppState& app, QObject* parent, PermissionCheck check)
    : QObject(parent), app_(&app), check_(std::move(check)) {}

QString ContentController::startupRaw() const {
    switch (startup_) {
    case StartupStep::none: return {};
    case StartupStep::welcome: return QStringLiteral("welcome");
    case StartupStep::permissions: return QStringLiteral("permissions");
    }
    // Reached only for a value outside the enum.
    return {};
}

void ContentController::setStartup(StartupStep step) {
    setIfChanged(startup_, step, this, &ContentController::startupChanged);
}

void ContentController::shown() {
    auto& defaults = UserDefaults::standard();
    if (defaults.boolValue("debugPermissions")) {
        // Refreshes first so the forced sheet shows the current grants.
        app_->refreshPermissions();
        setStartup(StartupStep::permissions);
    } else if (defaults.boolValue("onboardingComplete")) {
        // With no sheet showing, a negative answer leaves none.
        checkPermissions(false);
    } else {
        setStartup(StartupStep::welcome);
    }
}

void ContentController::onboardingContinued() { checkPermissions(true); }

// Not cancelled with the view: the sheet changes only once the answer has arrived.
QCoro::Task<void> ContentController::checkPermissions(bool closeWhenNothingMissing) {
    QPointer<ContentController> self(this);
    QPointer<AppState> app = app_;
    if (!app) co_return;
    bool present = false;
    if (check_)
        present = co_await check_(launchCheckDelay);
    else
        present = co_await app->shouldPresentPermissionsAtLaunch(launchCheckDelay);
    // The window may have gone during the delay; nothing is set then.
    if (!self) co_return;
    if (present)
        self->setStartup(StartupStep::permissions);
    else if (closeWhenNothingMissing)
        self->setStartup(StartupStep::none);
}

void ContentController::dismissPermissions() {
    // Only the permissions sheet closes here; the welcome sheet stays.
    if (startup_ == StartupStep::permissions) setStartup(StartupStep::none);
}

QUrl ContentController::screenSource(const QString& raw) const {
    auto d = destinationFromRaw(raw.toStdString());
    // An unknown name gives an empty URL.
    return d ? velmora::screenSource(*d) : QUrl();
}

QUrl ContentController::permissionsSheetSource() const { return velmora::permissionsSheetSource(); }

} // namespace velmora
