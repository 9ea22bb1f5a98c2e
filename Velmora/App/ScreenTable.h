#pragma once
#include <QUrl>

#include "Velmora/Shell/Destination.h"

namespace velmora {

// The QML file of each section's screen; empty while the section has no screen of its own (the
// main window then shows the section's title on an empty state).
QUrl screenSource(Destination d);

// The QML file of the permissions sheet; empty when the build has none. It declares `required
// property AppState appState` and asks to be closed with its closeRequested() signal.
QUrl permissionsSheetSource();

} // namespace velmora
