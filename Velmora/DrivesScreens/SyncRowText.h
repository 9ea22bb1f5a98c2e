#pragma once
#include <optional>
#include <string>

#include "VelmoraSync/SyncModel.h"

// The words and numbers a sync rule's card shows, worked out from the rule, its state and its
// progress. Dates are relative to `now`; calendar rules use the process's time zone.
namespace velmora::syncrow {

// A local path as shown: every occurrence of the home folder's path as "~".
std::string withTilde(const std::string& path, const std::string& home);
// 45s, 12 min, 2 hr, 1 hr 5 min (rounded to whole seconds, halves away from zero).
std::string durationText(double seconds);
// "now", "in 5 min", "3 hr ago", "tomorrow", "in 4 days", "2 wk ago" …
std::string relativeText(Date date, Date now);

// The colour a state is drawn in: "accent", "tertiary", "warning", "danger" or "secondary".
std::string stateTone(const sync::SyncJob& job, const sync::SyncState& state);
std::string stateText(const sync::SyncJob& job, const sync::SyncState& state);

// "~/Documents → Backup/Photos"; "missing drive" when the drive is gone.
std::string driveLine(const sync::SyncJob& job, const std::optional<std::string>& driveName, const std::string& home);

// The counts at the end of the state line while running ("3 of 10 checked", "1.2 MB of 4 MB").
std::string countsText(const sync::SyncProgress& p);
bool showsCounts(const sync::SyncProgress& p);
// The bar's fraction (0…1), when the run has a total to measure against.
std::optional<double> fraction(const sync::SyncProgress& p);
// The text in place of the bar: "12 files checked", or "Starting…" without progress.
std::string statusText(const std::optional<sync::SyncProgress>& p);
// "1.2 MB/s · about 2 min left · 3 of 9 files · 12s elapsed".
std::string detailText(const sync::SyncProgress& p);
// The first active transfer's percentage, when its size is known.
std::optional<int> transferPercent(const sync::SyncTransfer& t);

// "Changed on both sides — …: a, b, c and 1 more"; empty without conflicts.
std::string conflictsNote(const sync::SyncJob& job);

std::string nextRunText(const sync::SyncJob& job, const sync::SyncState& state, Date now);
std::string lastRunText(const sync::SyncJob& job, Date now);

} // namespace velmora::syncrow
