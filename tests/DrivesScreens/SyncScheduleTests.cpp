// The schedule menu, the detail line's rules and the texts of a rule's card.
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

#include "Velmora/DrivesScreens/SchedulePresets.h"
#include "Velmora/DrivesScreens/SyncRowText.h"
#include "tests/support/ThisProcess.h"

using namespace velmora;
using namespace velmora::sync;

namespace {

// Builds a SyncSchedule in field order unit, every, hour, minute, weekday, day; the defaults let a
// case name only the unit and interval it is about.
SyncSchedule sched(std::optional<SyncUnit> unit, int64_t every, int64_t hour = 2, int64_t minute = 0,
                   int64_t weekday = 2, int64_t day = 1) {
    return SyncSchedule{unit, every, hour, minute, weekday, day};
}

// timegm reads the tm fields as UTC whatever the process time zone is, so these expected instants
// stay fixed while a test switches zones; tm_year counts from 1900 and tm_mon from zero, hence the
// offsets.
Date utc(int y, int mo, int d, int h, int mi) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return Date::fromUnix(double(timegm(&t)));
}

} // namespace

// The menu holds nine presets, manual first and custom last; every raw value must round-trip
// through syncPresetFromRaw, while an unknown string or a differently capitalised one gives
// nullopt.
TEST(SyncPresets, MenuOrderTitlesAndRawValues) {
    ASSERT_EQ(allSyncPresets.size(), 9u);
    EXPECT_EQ(allSyncPresets.front(), SyncPreset::manual);
    EXPECT_EQ(allSyncPresets.back(), SyncPreset::custom);
    EXPECT_EQ(title(SyncPreset::custom), "Custom\u2026");
    EXPECT_EQ(title(SyncPreset::sixHourly), "Every 6 hours");
    for (auto p : allSyncPresets) EXPECT_EQ(syncPresetFromRaw(rawValue(p)), p);
    EXPECT_EQ(syncPresetFromRaw("fortnightly"), std::nullopt);
    EXPECT_EQ(syncPresetFromRaw("Manual"), std::nullopt);
}

// Only unit and every decide the match: 09:45 still matches quarterHour, 18:30 still daily and day
// 31 still monthly. An absent unit is manual whatever the interval, hours 0 and 1 both give
// hourly, weeks -4 gives weekly, and intervals no preset covers (45 minutes, 2 or 12 hours, 3
// days, 2 weeks, 6 months) give custom.
TEST(SyncPresets, MatchingReadsOnlyUnitAndInterval) {
    using U = SyncUnit;
    struct Case {
        SyncSchedule s;
        SyncPreset expected;
    } cases[] = {
        {sched(std::nullopt, 7), SyncPreset::manual},
        {sched(U::minutes, 15, 9, 45), SyncPreset::quarterHour},
        {sched(U::minutes, 30), SyncPreset::halfHour},
        {sched(U::minutes, 45), SyncPreset::custom},
        {sched(U::hours, 0), SyncPreset::hourly},
        {sched(U::hours, 1), SyncPreset::hourly},
        {sched(U::hours, 6), SyncPreset::sixHourly},
        {sched(U::hours, 2), SyncPreset::custom},
        {sched(U::hours, 12), SyncPreset::custom},
        {sched(U::days, 1, 2, 0), SyncPreset::daily},
        {sched(U::days, 1, 18, 30), SyncPreset::daily},
        {sched(U::days, 3), SyncPreset::custom},
        {sched(U::weeks, -4), SyncPreset::weekly},
        {sched(U::weeks, 2), SyncPreset::custom},
        {sched(U::months, 1, 2, 0, 2, 31), SyncPreset::monthly},
        {sched(U::months, 6), SyncPreset::custom},
    };
    // The streamed text names the unit, or "none", and the interval so a failing row can be told
    // apart.
    for (const auto& c : cases)
        EXPECT_EQ(matchingPreset(c.s), c.expected)
            << (c.s.unit ? rawValue(*c.s.unit) : "none") << " every " << c.s.every;
}

// Choosing a preset replaces only unit and every: daily from this six-hourly schedule keeps 09:30,
// weekday 3 and day 15, and manual drops the unit but keeps every and the time fields.
TEST(SyncPresets, ChoosingAPresetKeepsTheTimeFieldsAndClampsCustom) {
    using U = SyncUnit;
    const SyncSchedule timed = sched(U::hours, 6, 9, 30, 3, 15);
    auto daily = scheduleFrom(SyncPreset::daily, timed);
    EXPECT_EQ(daily, sched(U::days, 1, 9, 30, 3, 15));
    EXPECT_EQ(scheduleFrom(SyncPreset::manual, timed), sched(std::nullopt, 1, 9, 30, 3, 15));

    // "Custom…" from a schedule: (unit, every) before and after.
    struct Case {
        SyncSchedule from;
        std::optional<SyncUnit> unit;
        int64_t every;
    } cases[] = {
        {sched(std::nullopt, 1), U::days, 2},    {sched(U::days, 1), U::days, 2},
        {sched(U::hours, 1), U::hours, 2},       {sched(U::hours, 6), U::hours, 2},
        {sched(U::weeks, 1), U::weeks, 2},       {sched(U::months, 1), U::months, 2},
        {sched(U::minutes, 15), U::minutes, 5},  {sched(U::minutes, 30), U::minutes, 5},
        {sched(U::minutes, 90), U::minutes, 90}, {sched(U::days, 40), U::days, 31},
        {sched(U::minutes, 3), U::minutes, 5},   {sched(U::months, 99), U::months, 24},
    };
    // For custom, a manual schedule becomes every 2 days, an interval that a preset already covers
    // is moved off it (1 or 6 hours to 2, 15 or 30 minutes to 5), and out-of-range values are
    // clamped (40 days to 31, 3 minutes to 5, 99 months to 24) while 90 minutes stays; each result
    // must keep its hour and read back as custom.
    for (const auto& c : cases) {
        auto out = scheduleFrom(SyncPreset::custom, c.from);
        EXPECT_EQ(out.unit, c.unit);
        EXPECT_EQ(out.every, c.every) << "from every " << c.from.every;
        EXPECT_EQ(out.hour, c.from.hour);
        EXPECT_EQ(matchingPreset(out), SyncPreset::custom);
    }
}

// withUnit keeps the interval number and clamps it to the new unit's range: 40 days as weeks stays
// 40 but as hours becomes 23, 90 minutes as hours becomes 23, 2 hours as minutes rises to 5, and
// 60 weeks as months falls to 24; the time fields carry over unchanged.
TEST(SyncScheduleDetail, UnitChangesClampAndThePartsFollowTheSchedule) {
    using U = SyncUnit;
    struct Clamp {
        SyncSchedule from;
        SyncUnit to;
        int64_t every;
    } clamps[] = {
        {sched(U::days, 40), U::weeks, 40},  {sched(U::days, 40), U::hours, 23},
        {sched(U::hours, 23), U::days, 23},  {sched(U::minutes, 90), U::hours, 23},
        {sched(U::hours, 2), U::minutes, 5}, {sched(U::weeks, 60), U::months, 24},
    };
    for (const auto& c : clamps) EXPECT_EQ(withUnit(c.from, c.to).every, c.every);
    EXPECT_EQ(withUnit(sched(U::days, 3, 7, 15, 4, 9), U::weeks), sched(U::weeks, 3, 7, 15, 4, 9));

    // Which pieces the detail line shows: the time of day appears for days, weeks and months, the
    // weekday for weeks only, the day of month for months only, and the interval only when it is
    // not the interval of a preset, so every 1 day, week, month or hour, 15 minutes and a manual
    // rule show none.
    struct Parts {
        SyncSchedule s;
        bool interval, weekday, day, time;
    } parts[] = {
        {sched(U::minutes, 45), true, false, false, false},   {sched(U::hours, 2), true, false, false, false},
        {sched(U::days, 3), true, false, false, true},        {sched(U::weeks, 2), true, true, false, true},
        {sched(U::months, 2), true, false, true, true},       {sched(U::days, 1), false, false, false, true},
        {sched(U::weeks, 1), false, true, false, true},       {sched(U::months, 1), false, false, true, true},
        {sched(U::hours, 1), false, false, false, false},     {sched(U::minutes, 15), false, false, false, false},
        {sched(std::nullopt, 1), false, false, false, false},
    };
    for (const auto& p : parts) {
        auto d = detailParts(p.s);
        EXPECT_EQ(d.interval, p.interval) << rawValue(*p.s.unit) << " " << p.s.every;
        EXPECT_EQ(d.weekday, p.weekday);
        EXPECT_EQ(d.dayOfMonth, p.day);
        EXPECT_EQ(d.timeOfDay, p.time);
    }
    struct Ord {
        int n;
        const char* text;
    } ords[] = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {11, "11th"}, {12, "12th"},
                {13, "13th"}, {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {31, "31st"}};
    // 11, 12 and 13 take "th" although they end in 1, 2 and 3, while 21, 22 and 23 follow their
    // last digit.
    for (const auto& o : ords) EXPECT_EQ(ordinal(o.n), o.text);
}

// durationText rounds to whole seconds and shows negatives as 0s: 59.4 gives 59s but 59.6 rounds
// to 60 and gives 1 min. From a minute on, leftover seconds are dropped (61 is 1 min, 725 is 12
// min, 3659 is 1 hr), and minutes follow hours only when non-zero (3725 is 1 hr 2 min).
TEST(SyncRowTexts, DurationsProgressAndConflicts) {
    struct Dur {
        double s;
        const char* text;
    } durs[] = {{-3, "0s"},     {45, "45s"},    {59.4, "59s"},        {59.6, "1 min"}, {61, "1 min"},
                {3600, "1 hr"}, {3659, "1 hr"}, {3725, "1 hr 2 min"}, {725, "12 min"}};
    for (const auto& d : durs) EXPECT_EQ(syncrow::durationText(d.s), d.text) << d.s;

    // With only checks counted, fraction is checks over totalChecks, 3 / 10 = 0.3, and the detail
    // line names the comparing step with the elapsed time.
    SyncProgress checking;
    checking.totalChecks = 10;
    checking.checks = 3;
    checking.elapsed = 12;
    EXPECT_EQ(syncrow::fraction(checking), 0.3);
    EXPECT_EQ(syncrow::countsText(checking), "3 of 10 checked");
    EXPECT_EQ(syncrow::detailText(checking), "Comparing what's changed \u00B7 12s elapsed");

    // Bytes past the total cap the fraction at 1.0 (6 MB of 4 MB); an infinite eta leaves out the
    // time-left part, and the rate, the file counts with a grouping comma, the set-aside count and
    // the elapsed time are joined by middle dots.
    SyncProgress copying;
    copying.bytes = 6'000'000;
    copying.totalBytes = 4'000'000;
    copying.bytesPerSecond = 1'500'000;
    copying.eta = std::numeric_limits<double>::infinity();
    copying.transfers = 2;
    copying.totalTransfers = 1200;
    copying.setAside = 1;
    copying.elapsed = 3725;
    EXPECT_EQ(syncrow::fraction(copying), 1.0) << "never past the end";
    EXPECT_EQ(syncrow::detailText(copying),
              "1.5 MB/s \u00B7 2 of 1,200 files \u00B7 1 kept as .velmora-old \u00B7 1 hr 2 min elapsed");
    // A finite eta of 125 s, two whole minutes and five seconds, adds "about 2 min left".
    copying.eta = 125;
    EXPECT_NE(syncrow::detailText(copying).find("about 2 min left"), std::string::npos);

    // A default SyncProgress has no fraction and reads as starting; transferPercent caps 150 of
    // 100 at 100 and gives nullopt for a zero total instead of dividing by it.
    SyncProgress starting;
    EXPECT_EQ(syncrow::fraction(starting), std::nullopt);
    EXPECT_EQ(syncrow::detailText(starting), "Starting\u2026 \u00B7 0s elapsed");
    EXPECT_EQ(syncrow::statusText(std::nullopt), "Starting\u2026");
    EXPECT_EQ(syncrow::transferPercent({"a", 150, 100}), 100);
    EXPECT_EQ(syncrow::transferPercent({"a", 1, 0}), std::nullopt);

    // conflictsNote names at most three conflicts and counts the rest as "and N more"; with
    // exactly three there is no such tail.
    SyncJob job;
    job.lastOutcome = SyncOutcome{};
    job.lastOutcome->succeeded = true;
    job.lastOutcome->conflicts = {"a", "b", "c", "d"};
    EXPECT_TRUE(syncrow::conflictsNote(job).ends_with(": a, b, c and 1 more"));
    job.lastOutcome->conflicts.pop_back();
    EXPECT_TRUE(syncrow::conflictsNote(job).ends_with(": a, b, c"));
}

// driveLine replaces the home prefix with ~, drops the trailing slash, picks the arrow from the
// direction, and says "missing drive" when no drive name is given.
TEST(SyncRowTexts, StateLineAndDriveLine) {
    SyncJob job;
    job.localPath = "/home/user/Documents/Work/";
    job.direction = SyncDirection::bidirectional;
    job.remoteSubpath = "Backups/Work";
    EXPECT_EQ(syncrow::driveLine(job, "NAS", "/home/user"), "~/Documents/Work \u21C4 NAS/Backups/Work");
    job.direction = SyncDirection::fromRemote;
    EXPECT_EQ(syncrow::driveLine(job, std::nullopt, "/home/user"), "~/Documents/Work \u2190 missing drive");

    SyncOutcome failed;
    failed.message = "The drive went away";
    SyncOutcome cancelled = failed;
    cancelled.wasCancelled = true;
    // State cases: a failed run shows its message in the danger tone, a cancelled one reads
    // "Ready" yet keeps the danger tone, a paused job reads "Paused" even after a failure, and a
    // running state shows its own text in the accent tone even when the job is disabled.
    struct Case {
        bool enabled;
        std::optional<SyncOutcome> outcome;
        bool ran;
        SyncState state;
        const char* text;
        const char* tone;
    } cases[] = {
        {true, std::nullopt, false, SyncState::idle(), "Not run yet", "secondary"},
        {true, failed, true, SyncState::idle(), "The drive went away", "danger"},
        {true, cancelled, true, SyncState::idle(), "Ready", "danger"},
        {false, failed, true, SyncState::idle(), "Paused", "tertiary"},
        {true, std::nullopt, false, SyncState::queued("Waiting behind Photos"), "Waiting behind Photos", "tertiary"},
        {true, std::nullopt, false, SyncState::waitingForMount("Waiting for NAS"), "Waiting for NAS", "warning"},
        {true, std::nullopt, false, SyncState::blocked("Folder is gone"), "Folder is gone", "danger"},
        {false, std::nullopt, false, SyncState::running("Copying"), "Copying", "accent"},
    };
    for (const auto& c : cases) {
        job.enabled = c.enabled;
        job.lastOutcome = c.outcome;
        // Each case sets lastRun from its own flag, so no run time carries over from the row
        // before.
        job.lastRun = c.ran ? std::optional(Date{1000}) : std::nullopt;
        EXPECT_EQ(syncrow::stateText(job, c.state), c.text);
        EXPECT_EQ(syncrow::stateTone(job, c.state), c.tone) << c.text;
    }
}

// The zone is set for this test only, so day schedules are worked out in Berlin wall time across
// the spring and autumn daylight-saving changes.
TEST(SyncRowTexts, NextRunAcrossDaylightSavingChanges) {
    test::ScopedTimeZone berlin("Europe/Berlin");
    SyncJob job;
    job.schedule = sched(SyncUnit::days, 1, 2, 30);
    // Never run: due now; paused, running and by-hand rules say so instead.
    const Date now = utc(2026, 3, 28, 12, 0);
    EXPECT_EQ(syncrow::nextRunText(job, SyncState::idle(), now), "Due now");
    EXPECT_EQ(syncrow::lastRunText(job, now), "Never");
    EXPECT_EQ(syncrow::nextRunText(job, SyncState::running("x"), now), "Now");
    job.enabled = false;
    EXPECT_EQ(syncrow::nextRunText(job, SyncState::idle(), now), "Paused");
    job.enabled = true;
    // Clearing the unit makes a by-hand rule; the unit is put back afterwards because the cases
    // below need the daily schedule.
    job.schedule.unit.reset();
    EXPECT_EQ(syncrow::nextRunText(job, SyncState::idle(), now), "On demand");
    job.schedule.unit = SyncUnit::days;

    struct Case {
        Date lastRun, now;
        const char* next;
        const char* last;
    } cases[] = {
        // 02:30 does not exist on 29 March: the run moves to the next wall time there is, 03:00
        // CEST (01:00 UTC), 23.5 hours on.
        {utc(2026, 3, 28, 1, 30), utc(2026, 3, 28, 2, 30), "in 22 hr", "1 hr ago"},
        {utc(2026, 3, 28, 1, 30), utc(2026, 3, 29, 0, 59), "in 1 min", "23 hr ago"},
        {utc(2026, 3, 28, 1, 30), utc(2026, 3, 29, 1, 31), "Due now", "yesterday"},
        // 02:30 happens twice on 25 October: the first one (00:30 UTC) counts, not 01:30 UTC.
        {utc(2026, 10, 24, 0, 30), utc(2026, 10, 24, 0, 31), "in 23 hr", "1 min ago"},
        {utc(2026, 10, 24, 0, 30), utc(2026, 10, 25, 0, 0), "in 30 min", "23 hr ago"},
    };
    // Spring trace: a run at 01:30 UTC (02:30 CET) is next due at 01:00 UTC the next day, so from
    // 02:30 UTC 22.5 hours remain and hours are shown rounded down as "in 22 hr"; at 01:31 UTC it
    // is overdue and the last run, over 24 hours back, reads "yesterday". Autumn: from 00:31 UTC
    // the first 02:30 of the next day is 23 h 59 min away, shown as "in 23 hr".
    for (const auto& c : cases) {
        job.lastRun = c.lastRun;
        EXPECT_EQ(syncrow::nextRunText(job, SyncState::idle(), c.now), c.next);
        EXPECT_EQ(syncrow::lastRunText(job, c.now), c.last);
    }
    // The time shown on the detail line is the wall time that day really has.
    auto shown = sched(SyncUnit::days, 1, 2, 30).timeOfDay(utc(2026, 3, 29, 10, 0));
    // Stops the test before dereferencing an empty result.
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, utc(2026, 3, 29, 1, 0));
    // Hour 25 and minute 75 are clamped to 23:59 local time, which in summer (UTC+2) is 21:59 UTC.
    auto clamped = sched(SyncUnit::days, 1, 25, 75).timeOfDay(utc(2026, 6, 1, 10, 0));
    EXPECT_EQ(*clamped, utc(2026, 6, 1, 21, 59)) << "23:59 CEST";
}
