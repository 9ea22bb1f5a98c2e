#pragma once
#include <chrono>
#include <functional>

#include <QCoro/QCoroTask>

#include "platform/Cancellation.h"

namespace velmora {

// Waits `d` on the main thread's event loop without blocking it; answers false when `cancel`
// fired first. Tests put in one that records the waits and returns at once.
using AsyncSleeper = std::function<QCoro::Task<bool>(std::chrono::nanoseconds d, CancellationToken cancel)>;

// The real sleeper: measures on the continuous clock (Clock::shared().uptime()), so time spent
// asleep counts, and looks at the token at least every quarter second.
AsyncSleeper continuousClockSleeper();

} // namespace velmora
