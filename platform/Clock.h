#pragma once
#include <chrono>
#include <compare>
#include <memory>
#include <mutex>

#include "platform/Cancellation.h"

namespace velmora {

// A point in time as seconds since 2001-01-01 00:00:00 UTC (the stored form of every date).
struct Date {
    static constexpr double kReferenceUnix = 978307200.0;
    double sinceReference = 0;

    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kReferenceUnix}; }
    double unixTime() const { return sinceReference + kReferenceUnix; }
    Date adding(double seconds) const { return Date{sinceReference + seconds}; }
    auto operator<=>(const Date&) const = default;
};

// The source of time for every timed rule, replaceable in tests.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    // Continuous time since boot (CLOCK_BOOTTIME): it keeps counting through sleep.
    virtual std::chrono::nanoseconds uptime() const = 0;
    // Sleeps for `d`; answers false when `cancel` fired first.
    virtual bool sleepFor(std::chrono::nanoseconds d,
                          const CancellationToken& cancel = CancellationToken::current()) = 0;

    // The process-wide clock: the system clock unless a test installed another.
    static Clock& shared();
    static void setShared(std::shared_ptr<Clock> clock); // nullptr restores the system clock
};

class SystemClock final : public Clock {
public:
    Date now() const override;
    std::chrono::nanoseconds uptime() const override;
    bool sleepFor(std::chrono::nanoseconds d, const CancellationToken& cancel) override;
};

// A clock that moves only when told to; sleeping advances it at once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date{700000000.0});
    Date now() const override;
    std::chrono::nanoseconds uptime() const override;
    bool sleepFor(std::chrono::nanoseconds d, const CancellationToken& cancel) override;
    void advance(std::chrono::nanoseconds d);

private:
    mutable std::mutex mutex_;
    Date now_;
    std::chrono::nanoseconds uptime_{std::chrono::hours(1)};
};

} // namespace velmora
