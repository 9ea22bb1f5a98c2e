/*
 * The process-wide clock sits in one static slot that starts as a SystemClock and is swapped under
 * a mutex. SystemClock reads the kernel's real-time and boot-time clocks, while ManualClock keeps
 * both values behind its own mutex and moves them only through advance(), which sleepFor() calls.
 */
#include "platform/Clock.h"

#include <atomic>
#include <time.h>

namespace velmora {

namespace {
std::shared_ptr<Clock>& sharedSlot() {
    static std::shared_ptr<Clock> slot = std::make_shared<SystemClock>();
    return slot;
}
std::mutex sharedMutex;
} // namespace

Clock& Clock::shared() {
    std::lock_guard lock(sharedMutex);
    return *sharedSlot();
}

void Clock::setShared(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(sharedMutex);
    sharedSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

Date SystemClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Fractional Unix seconds, rebased by Date: tv_sec 978307200 with tv_nsec 500000000 gives
    // sinceReference 0.5.
    return Date::fromUnix(double(ts.tv_sec) + double(ts.tv_nsec) / 1e9);
}

std::chrono::nanoseconds SystemClock::uptime() const {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// waitFor() answers true on cancellation, so the negation is true only when the whole duration
// passed.
bool SystemClock::sleepFor(std::chrono::nanoseconds d, const CancellationToken& cancel) { return !cancel.waitFor(d); }

ManualClock::ManualClock(Date start) : now_(start) {}

Date ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::chrono::nanoseconds ManualClock::uptime() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

bool ManualClock::sleepFor(std::chrono::nanoseconds d, const CancellationToken& cancel) {
    // A cancelled token lets no time pass.
    if (cancel.isCancelled()) return false;
    advance(d);
    return true;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    // Converted to seconds as a double, so 1500 ms adds 1.5.
    now_.sinceReference += std::chrono::duration<double>(d).count();
    uptime_ += d;
}

} // namespace velmora
