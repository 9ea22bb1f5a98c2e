/*
 * Maps the schedule menu's presets to and from schedules through one table indexed by the enum. It
 * works out which preset a stored schedule stands for and builds the schedule that a menu choice
 * or a unit change gives. The detail flags and ordinal words feed the controls shown under the
 * menu.
 */
#include "Velmora/DrivesScreens/SchedulePresets.h"

namespace velmora {

using sync::SyncSchedule;
using sync::SyncUnit;

namespace {

struct PresetRow {
    SyncPreset preset;
    std::string_view raw;
    std::string_view title;
    std::optional<SyncUnit> unit;
    int64_t every;
};

// Row k must describe the enumerator whose value is k, because row() indexes by the enum's value
// rather than searching. Manual and Custom carry no unit of their own.
constexpr PresetRow kPresets[] = {
    {SyncPreset::manual, "manual", "Manually", std::nullopt, 1},
    {SyncPreset::quarterHour, "quarterHour", "Every 15 minutes", SyncUnit::minutes, 15},
    {SyncPreset::halfHour, "halfHour", "Every 30 minutes", SyncUnit::minutes, 30},
    {SyncPreset::hourly, "hourly", "Every hour", SyncUnit::hours, 1},
    {SyncPreset::sixHourly, "sixHourly", "Every 6 hours", SyncUnit::hours, 6},
    {SyncPreset::daily, "daily", "Once a day", SyncUnit::days, 1},
    {SyncPreset::weekly, "weekly", "Once a week", SyncUnit::weeks, 1},
    {SyncPreset::monthly, "monthly", "Once a month", SyncUnit::months, 1},
    {SyncPreset::custom, "custom", "Custom\u2026", std::nullopt, 1},
};

const PresetRow& row(SyncPreset p) { return kPresets[size_t(p)]; }

} // namespace

std::string_view rawValue(SyncPreset preset) { return row(preset).raw; }

std::optional<SyncPreset> syncPresetFromRaw(std::string_view raw) {
    for (const auto& r : kPresets)
        if (r.raw == raw) return r.preset;
    return std::nullopt;
}

std::string_view title(SyncPreset preset) { return row(preset).title; }

SyncPreset matchingPreset(const SyncSchedule& s) {
    if (!s.unit) return SyncPreset::manual;
    switch (*s.unit) {
    case SyncUnit::minutes:
        // Minutes match only 15 and 30 exactly. Hours, days, weeks and months treat any interval
        // of 1 or less as their single-step preset, so (minutes, 1) is Custom while (hours, 0) is
        // Every hour.
        return s.every == 15 ? SyncPreset::quarterHour : s.every == 30 ? SyncPreset::halfHour : SyncPreset::custom;
    case SyncUnit::hours:
        return s.every <= 1 ? SyncPreset::hourly : s.every == 6 ? SyncPreset::sixHourly : SyncPreset::custom;
    case SyncUnit::days: return s.every <= 1 ? SyncPreset::daily : SyncPreset::custom;
    case SyncUnit::weeks: return s.every <= 1 ? SyncPreset::weekly : SyncPreset::custom;
    case SyncUnit::months: return s.every <= 1 ? SyncPreset::monthly : SyncPreset::custom;
    }
    return SyncPreset::custom;
}

SyncSchedule scheduleFrom(SyncPreset preset, const SyncSchedule& current) {
    SyncSchedule out = current;
    if (preset != SyncPreset::custom) {
        out.unit = row(preset).unit;
        out.every = row(preset).every;
        return out;
    }
    // With no unit (Manual), Custom starts from days. An interval that would still read as a
    // preset becomes 2, so the menu shows Custom. From (days, 1) the probe matches Once a day and
    // the result is every 2 days; from (hours, 3) the probe is custom and 3 is kept.
    SyncUnit unit = current.unit.value_or(SyncUnit::days);
    SyncSchedule probe = current;
    probe.unit = unit;
    int64_t every = matchingPreset(probe) == SyncPreset::custom ? current.every : 2;
    out.unit = unit;
    out.every = sync::clampEvery(unit, every);
    return out;
}

SyncSchedule withUnit(const SyncSchedule& schedule, SyncUnit unit) {
    SyncSchedule out = schedule;
    out.unit = unit;
    out.every = sync::clampEvery(unit, schedule.every);
    return out;
}

ScheduleDetailParts detailParts(const SyncSchedule& s) {
    ScheduleDetailParts parts;
    if (!s.unit) return parts;
    // Only a custom schedule shows its interval: (weeks, 1) shows weekday and time of day, while
    // (hours, 3) shows only the interval.
    bool custom = matchingPreset(s) == SyncPreset::custom;
    parts.interval = custom;
    parts.weekday = *s.unit == SyncUnit::weeks;
    parts.dayOfMonth = *s.unit == SyncUnit::months;
    parts.timeOfDay = *s.unit == SyncUnit::days || *s.unit == SyncUnit::weeks || *s.unit == SyncUnit::months;
    return parts;
}

std::string ordinal(int64_t n) {
    // Remainders 11 to 13 of 100 always take th, so 112 gives 112th and 22 gives 22nd.
    int64_t tens = n % 100, ones = n % 10;
    const char* suffix = "th";
    if (tens < 11 || tens > 13) {
        if (ones == 1)
            suffix = "st";
        else if (ones == 2)
            suffix = "nd";
        else if (ones == 3)
            suffix = "rd";
    }
    return std::to_string(n) + suffix;
}

} // namespace velmora
