#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "VelmoraSync/SyncModel.h"

namespace velmora {

// The schedule menu of a sync rule: fixed presets, and "Custom…" for any other unit and interval.
// A rule stores only its schedule; the preset is worked out from it each time.
enum class SyncPreset { manual, quarterHour, halfHour, hourly, sixHourly, daily, weekly, monthly, custom };

constexpr std::array<SyncPreset, 9> allSyncPresets = {SyncPreset::manual, SyncPreset::quarterHour, SyncPreset::halfHour,
                                                      SyncPreset::hourly, SyncPreset::sixHourly,   SyncPreset::daily,
                                                      SyncPreset::weekly, SyncPreset::monthly,     SyncPreset::custom};

std::string_view rawValue(SyncPreset preset);
std::optional<SyncPreset> syncPresetFromRaw(std::string_view raw);
std::string_view title(SyncPreset preset);

// The preset a schedule stands for; only its unit and interval count.
SyncPreset matchingPreset(const sync::SyncSchedule& schedule);
// The schedule a preset gives when chosen for a rule whose schedule is `current`: the time fields
// always carry over; "Custom…" also keeps the unit and a custom interval (clamped).
sync::SyncSchedule scheduleFrom(SyncPreset preset, const sync::SyncSchedule& current);

// The schedule with another unit, its interval clamped to that unit's bounds.
sync::SyncSchedule withUnit(const sync::SyncSchedule& schedule, sync::SyncUnit unit);

// Which controls the detail line under the menu shows for a schedule.
struct ScheduleDetailParts {
    bool interval = false;
    bool weekday = false;
    bool dayOfMonth = false;
    bool timeOfDay = false;
    bool any() const { return interval || weekday || dayOfMonth || timeOfDay; }
};
ScheduleDetailParts detailParts(const sync::SyncSchedule& schedule);

// "1st", "2nd", "3rd", "11th", "22nd" …
std::string ordinal(int64_t n);

} // namespace velmora
