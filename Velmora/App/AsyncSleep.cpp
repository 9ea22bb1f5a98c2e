/*
 * Sleeps by polling the continuous clock in steps of at most 250 ms, so cancellation is noticed
 * quickly. It returns true once the deadline passes and false when cancelled first.
 */
#include "Velmora/App/AsyncSleep.h"

#include <QCoro/QCoroTimer>

#include "platform/Clock.h"

namespace velmora {

AsyncSleeper continuousClockSleeper() {
    return [](std::chrono::nanoseconds d, CancellationToken cancel) -> QCoro::Task<bool> {
        using namespace std::chrono;
        const auto end = Clock::shared().uptime() + d;
        while (!cancel.isCancelled()) {
            const auto left = end - Clock::shared().uptime();
            if (left <= nanoseconds::zero()) co_return true;
            // The extra millisecond prevents a zero sleep: with 0.4 ms left, the step is 0 + 1 = 1
            // ms. With 2 s left, the step is capped at 250 ms.
            const auto step = std::min(duration_cast<milliseconds>(left) + milliseconds(1), milliseconds(250));
            co_await QCoro::sleepFor(step);
        }
        co_return false;
    };
}

} // namespace velmora
