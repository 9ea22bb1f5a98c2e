#pragma once
#include <QObject>

namespace velmora {

// The system settings panes a screen offers (Login Items, Full Disk Access, App Management) are
// the app's own settings window at its background-services tab here: the helper, the agent and
// the access probes are set up there. `appState` is the app-wide state (its showSettings).
void openSettingsPane(QObject* appState);

} // namespace velmora
