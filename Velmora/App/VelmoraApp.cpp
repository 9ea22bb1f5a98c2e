#include "Velmora/App/VelmoraApp.h"

#include "Velmora/App/SplitViewRepair.h"
#include "Velmora/Shell/UserDefaults.h"

namespace velmora {

VelmoraApp::VelmoraApp(QObject* parent) : QObject(parent) {
    appState_ = std::make_unique<AppState>();
    updater_ = std::make_unique<UpdateManager>();
    settingsRouter_ = std::make_unique<SettingsRouter>();
    // The application delegate (Dock menu, background-services switch) is installed here once it
    // exists.
    repairSplitViewState(UserDefaults::standard(), tallestScreenHeight());

    prepareGraphics();
    engine_ = std::make_unique<QQmlEngine>();
    setUpEngine(*engine_);
    host_ = std::make_unique<MainWindowHost>(*engine_, *appState_);
}

VelmoraApp::~VelmoraApp() {
    host_.reset();
    engine_.reset();
}

void VelmoraApp::aboutVelmora() {
    settingsRouter_->setSelected(SettingsRouter::Tab::about);
    if (openSettings_) openSettings_();
}

void VelmoraApp::checkForUpdates() { updater_->checkForUpdates(); }

void VelmoraApp::showMainWindow() { host_->show(); }

} // namespace velmora
