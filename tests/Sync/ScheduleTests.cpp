/*
 * Checks SyncSchedule::nextRun and the schedule's JSON forms. local() turns a wall time into a
 * Date through mktime, and wall() formats a Date back with its zone abbreviation, so calendar
 * expectations read as local clock times. ScopedTimeZone fixes the zone for those cases. Interval
 * units add a clamped number of seconds to the last run, while calendar units step in local wall
 * time across clock changes.
 */
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

#include "VelmoraSync/SyncModel.h"
#include "tests/support/ThisProcess.h"

using namespace velmora;
using namespace velmora::sync;

namespace {

// A local wall time in the current zone (first occurrence).
Date local(int y, int mo, int d, int h, int mi, int isdst = -1) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    // A value of -1 leaves it to mktime to decide whether daylight time applies.
    t.tm_isdst = isdst;
    return Date::fromUnix(double(mktime(&t)));
}

std::string wall(std::optional<Date> d) {
    if (!d) return "none";
    // Fractions of a second are dropped by the time_t cast.
    time_t t = time_t(d->unixTime());
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return buf;
}

// The defaults match what scheduleFromJson fills in for a legacy string: 02:00, weekday 2, day 1.
SyncSchedule sched(SyncUnit u, int64_t every, int64_t hour = 2, int64_t minute = 0, int64_t weekday = 2,
                   int64_t dayOfMonth = 1) {
    return SyncSchedule{u, every, hour, minute, weekday, dayOfMonth};
}

} // namespace

TEST(SyncSchedule, IntervalsAreClampedAndCountedInSeconds) {
    Date t{800000000.5};
    struct Case {
        SyncSchedule s;
        double seconds;
    } cases[] = {
        {sched(SyncUnit::minutes, 1), 300},    {sched(SyncUnit::minutes, 1000), 720 * 60},
        {sched(SyncUnit::minutes, 15), 900},   {sched(SyncUnit::hours, 24), 23 * 3600},
        {sched(SyncUnit::hours, 0), 3600},     {sched(SyncUnit::hours, -4), 3600},
        {sched(SyncUnit::hours, 6), 6 * 3600},
    };
    // Minutes clamp to 5–720 and hours to 1–23. So 1 minute gives 300 s, 1000 minutes give 43,200
    // s, 24 hours give 82,800 s, and 0 or −4 hours give one hour; the half second of t is kept.
    for (auto& c : cases) EXPECT_EQ(c.s.nextRun(t), t.adding(c.seconds));
    // Without a unit the schedule is manual and has no next run.
    EXPECT_FALSE((SyncSchedule{std::nullopt, 3, 1, 1, 1, 1}).nextRun(t));
}

TEST(SyncSchedule, CalendarUnitsInTheLocalZoneAcrossClockChanges) {
    test::ScopedTimeZone zone("Europe/Berlin");
    struct Case {
        SyncSchedule s;
        Date after;
        const char* expected;
    } cases[] = {
        // Every day at 02:00, last run 01:00: the following day, never the same day.
        {sched(SyncUnit::days, 1), local(2025, 6, 10, 1, 0), "2025-06-11 02:00:00 CEST"},
        {sched(SyncUnit::days, 0), local(2025, 6, 10, 1, 0), "2025-06-11 02:00:00 CEST"},
        {sched(SyncUnit::days, 1, 25, 75), local(2025, 6, 10, 1, 0), "2025-06-11 23:59:00 CEST"},
        {sched(SyncUnit::days, 1, -3), local(2025, 6, 10, 1, 0), "2025-06-11 00:00:00 CEST"},
        // Clocks go forward on 30 March 2025 at 02:00: 02:30 does not exist, 03:00 follows.
        {sched(SyncUnit::days, 1, 2, 30), local(2025, 3, 29, 2, 30), "2025-03-30 03:00:00 CEST"},
        // The day after keeps the wall time (calendar days, not 86,400 s).
        {sched(SyncUnit::days, 1, 2, 30), local(2025, 3, 30, 4, 0), "2025-03-31 02:30:00 CEST"},
        // Clocks go back on 26 October 2025 at 03:00: 02:30 happens twice, the first counts.
        {sched(SyncUnit::days, 1, 2, 30), local(2025, 10, 25, 9, 0), "2025-10-26 02:30:00 CEST"},
        {sched(SyncUnit::days, 2, 12, 0), local(2025, 10, 25, 13, 0), "2025-10-27 12:00:00 CET"},
        // Weeks: Monday 02:00, last run Monday 01:00 → the same day; every 2 → one week later.
        {sched(SyncUnit::weeks, 1), local(2025, 6, 9, 1, 0), "2025-06-09 02:00:00 CEST"},
        {sched(SyncUnit::weeks, 2), local(2025, 6, 9, 1, 0), "2025-06-16 02:00:00 CEST"},
        {sched(SyncUnit::weeks, 1, 2, 0, 0), local(2025, 6, 9, 1, 0), "2025-06-15 02:00:00 CEST"},
        {sched(SyncUnit::weeks, 1, 2, 0, 9), local(2025, 6, 9, 1, 0), "2025-06-14 02:00:00 CEST"},
        {sched(SyncUnit::weeks, 1, 2, 30, 1), local(2025, 3, 29, 12, 0), "2025-03-30 03:00:00 CEST"},
        {sched(SyncUnit::weeks, 1, 2, 30, 1), local(2025, 10, 20, 12, 0), "2025-10-26 02:30:00 CEST"},
        // Months.
        {sched(SyncUnit::months, 1, 10, 0, 2, 31), local(2025, 1, 31, 10, 0), "2025-02-28 10:00:00 CET"},
        {sched(SyncUnit::months, 1, 10, 0, 2, 0), local(2025, 1, 31, 10, 0), "2025-02-01 10:00:00 CET"},
        {sched(SyncUnit::months, 1, 2, 0, 2, 20), local(2025, 1, 15, 10, 0), "2025-02-20 02:00:00 CET"},
        {sched(SyncUnit::months, 3, 2, 0, 2, 1), local(2025, 1, 15, 10, 0), "2025-04-01 02:00:00 CEST"},
        {sched(SyncUnit::months, 1, 2, 0, 2, 31), local(2024, 1, 31, 10, 0), "2024-02-29 02:00:00 CET"},
        {sched(SyncUnit::months, 1, 12, 0, 2, 31), local(2025, 3, 10, 10, 0), "2025-04-30 12:00:00 CEST"},
    };
    // An every of 0 counts as 1, hour 25 with minute 75 clamps to 23:59, and hour −3 clamps to
    // 00:00. Weekday 2 is Monday here, 0 clamps to Sunday and 9 to Saturday. A missing day of the
    // month falls to the month's last day, and 0 falls to the 1st. A wall time skipped by the
    // clock moving forward runs at 03:00, the first time after the gap.
    for (auto& c : cases) EXPECT_EQ(wall(c.s.nextRun(c.after)), c.expected) << wall(c.after);
}

TEST(SyncSchedule, AnotherZoneGivesItsOwnWallTimes) {
    // The same rules apply here: a skipped 02:15 moves to 03:00, and a repeated 01:30 takes its
    // first, daylight-time occurrence.
    test::ScopedTimeZone zone("America/New_York");
    // 9 March 2025: 02:00 → 03:00 in New York.
    EXPECT_EQ(wall(sched(SyncUnit::days, 1, 2, 15).nextRun(local(2025, 3, 8, 6, 0))), "2025-03-09 03:00:00 EDT");
    EXPECT_EQ(wall(sched(SyncUnit::days, 1, 1, 30).nextRun(local(2025, 11, 1, 6, 0))), "2025-11-02 01:30:00 EDT");
}

TEST(SyncSchedule, JsonFormsOldAndNew) {
    struct Case {
        Json in;
        std::optional<SyncUnit> unit;
        int64_t every;
    } cases[] = {
        {"hourly", SyncUnit::hours, 1},
        {"weekly", SyncUnit::hours, 1},
        {"", SyncUnit::hours, 1},
        {"manual", std::nullopt, 1},
        {"quarterHour", SyncUnit::minutes, 15},
        {"halfHour", SyncUnit::minutes, 30},
        {"sixHourly", SyncUnit::hours, 6},
        {"daily", SyncUnit::days, 1},
        {Json{{"unit", "days"}}, SyncUnit::days, 1},
        {Json{{"unit", nullptr}, {"every", nullptr}}, std::nullopt, 1},
    };
    // Unknown legacy strings, the empty one included, fall back to hourly, and manual gives no
    // unit. Object forms fill missing or null fields with the defaults.
    for (auto& c : cases) {
        auto s = scheduleFromJson(c.in);
        EXPECT_EQ(s.unit, c.unit) << c.in.dump();
        EXPECT_EQ(s.every, c.every) << c.in.dump();
        EXPECT_EQ(s.hour, 2);
        EXPECT_EQ(s.minute, 0);
        EXPECT_EQ(s.weekday, 2);
        EXPECT_EQ(s.dayOfMonth, 1);
    }
    // An unknown unit or a non-numeric every throws.
    EXPECT_THROW(scheduleFromJson(Json{{"unit", "fortnights"}}), json::DecodeError);
    EXPECT_THROW(scheduleFromJson(Json{{"every", "2"}}), json::DecodeError);
    EXPECT_EQ(toJson(scheduleFromJson("hourly")),
              (Json{{"unit", "hours"}, {"every", 1}, {"hour", 2}, {"minute", 0}, {"weekday", 2}, {"dayOfMonth", 1}}));
    // With no unit only five keys are written, one fewer than the six of an hourly schedule.
    EXPECT_EQ(toJson(scheduleFromJson("manual")).size(), 5u);
}
