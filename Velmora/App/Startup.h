#pragma once
#include <QCoro/QCoroTask>
#include <QPointer>

#include "Velmora/App/AppState.h"

namespace velmora {

// The main window's start-up task, each step to its end before the next: the first inventory
// scan, watching the application folders, the helper and the mount agent brought up to date
// (once their clients exist), the password hand-over started without waiting, and the app-wide
// background work. Ends early when the window goes away (`cancel`) or the state is gone.
QCoro::Task<void> runStartupTask(QPointer<AppState> app, CancellationToken cancel);

} // namespace velmora
