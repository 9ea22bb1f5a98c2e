/*
 * Asks the app state to open its settings window at the services tab.
 */
#include "Velmora/SystemScreens/SettingsPane.h"

namespace velmora {

void openSettingsPane(QObject* appState) {
    if (appState) QMetaObject::invokeMethod(appState, "showSettings", Q_ARG(QString, QStringLiteral("services")));
}

} // namespace velmora
