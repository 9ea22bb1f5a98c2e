#pragma once
#include <QCoro/QCoroTask>
#include <QPointer>

#include "Velmora/App/AppState.h"

namespace velmora {

// The demonstration tour: with the "debugTour" default on, after 3 s it selects every section in
// turn, one every 4 s, then waits 4 s more. Off, it returns at once. A cancelled wait ends it.
QCoro::Task<void> runTour(QPointer<AppState> app, AsyncSleeper sleeper, CancellationToken cancel);

} // namespace velmora
