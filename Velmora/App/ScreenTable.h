#pragma once
#include <QUrl>

#include "Velmora/Shell/Destination.h"

namespace velmora {

// The QML file of each section's screen; empty while the section has no screen of its own (the
// main window then shows the section's title on an empty state).
QUrl screenSource(Destination d);

// The QML file of the permissions sheet; empty until it exists. It declares `required property
// AppState appState` and `required property ContentController controller`, and closes itself
// with controller.dismissPermissions().
QUrl permissionsSheetSource();

} // namespace velmora
