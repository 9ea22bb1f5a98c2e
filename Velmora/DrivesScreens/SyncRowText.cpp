/*
 * Turns a sync rule, its live state and its progress into the strings and numbers its card shows.
 * durationText and relativeText share wholeSeconds for rounding. detailText builds on
 * durationText, and nextRunText and lastRunText build on relativeText.
 */
#include "Velmora/DrivesScreens/SyncRowText.h"

#include <cmath>
#include <limits>

#include "platform/Format.h"

namespace velmora::syncrow {

using namespace velmora::sync;

namespace {

const char* kDot = " \u00B7 ";

std::string plural(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Non-finite input gives 0. Rounded values are held within half the int64 range, so the conversion
// below stays defined for any double.
int64_t wholeSeconds(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    double r = std::round(seconds);
    if (r > double(std::numeric_limits<int64_t>::max() / 2)) return std::numeric_limits<int64_t>::max() / 2;
    if (r < double(std::numeric_limits<int64_t>::min() / 2)) return std::numeric_limits<int64_t>::min() / 2;
    return int64_t(r);
}

} // namespace

std::string withTilde(const std::string& path, const std::string& home) {
    std::string local = path;
    // As a file URL's path: no trailing slash beyond the root.
    while (local.size() > 1 && local.back() == '/') local.pop_back();
    // An empty or root home would match at every slash, so the path is left as it is. Each search
    // resumes after the previous match, so matches never overlap: /home/a/x with home /home/a
    // gives ~/x.
    if (home.empty() || home == "/") return local;
    std::string out;
    size_t from = 0;
    for (size_t at = local.find(home); at != std::string::npos; at = local.find(home, from)) {
        out.append(local, from, at - from);
        out += '~';
        from = at + home.size();
    }
    out.append(local, from, std::string::npos);
    return out;
}

std::string durationText(double seconds) {
    int64_t s = wholeSeconds(seconds);
    // Below a minute, negative values show as 0s. From an hour on, leftover seconds under 60 are
    // dropped and minutes truncate, so 3630 gives 1 hr and 3725 gives 1 hr 2 min.
    if (s < 60) return std::to_string(std::max<int64_t>(s, 0)) + "s";
    if (s >= 3600) {
        int64_t h = s / 3600, r = s % 3600;
        if (r < 60) return std::to_string(h) + " hr";
        return std::to_string(h) + " hr " + std::to_string(r / 60) + " min";
    }
    return std::to_string(s / 60) + " min";
}

std::string relativeText(Date date, Date now) {
    double delta = date.sinceReference - now.sinceReference;
    bool future = delta > 0;
    int64_t s = wholeSeconds(std::fabs(delta));
    // Under a minute in either direction is now. Each step truncates, a month is 30 days and a
    // year 365: 40 days ahead gives in 1 mo, 10 days back gives 1 wk ago, and 24 to 47 hours give
    // tomorrow or yesterday.
    if (s < 60) return "now";
    auto phrase = [&](const std::string& amount) { return future ? "in " + amount : amount + " ago"; };
    if (s < 3600) return phrase(std::to_string(s / 60) + " min");
    if (s < 86400) return phrase(std::to_string(s / 3600) + " hr");
    int64_t days = s / 86400;
    if (days == 1) return future ? "tomorrow" : "yesterday";
    if (days < 7) return phrase(plural(days, "day", "days"));
    if (days < 30) return phrase(std::to_string(days / 7) + " wk");
    if (days < 365) return phrase(std::to_string(days / 30) + " mo");
    return phrase(std::to_string(days / 365) + " yr");
}

std::string stateTone(const SyncJob& job, const SyncState& state) {
    switch (state.kind) {
    case SyncState::Kind::running: return "accent";
    case SyncState::Kind::queued: return "tertiary";
    case SyncState::Kind::waitingForMount: return "warning";
    case SyncState::Kind::blocked: return "danger";
    case SyncState::Kind::idle: break;
    }
    // Only an idle state looks at the rule. Paused is checked first, then any unsuccessful last
    // outcome, whether cancelled or not.
    if (!job.enabled) return "tertiary";
    if (job.lastOutcome && !job.lastOutcome->succeeded) return "danger";
    return "secondary";
}

std::string stateText(const SyncJob& job, const SyncState& state) {
    if (state.kind != SyncState::Kind::idle) return state.message;
    if (!job.enabled) return "Paused";
    // A cancelled run shows no message; it falls through to the checks below.
    if (job.lastOutcome && !job.lastOutcome->succeeded && !job.lastOutcome->wasCancelled)
        return job.lastOutcome->message;
    if (!job.lastRun) return "Not run yet";
    return "Ready";
}

std::string driveLine(const SyncJob& job, const std::optional<std::string>& driveName, const std::string& home) {
    std::string local = withTilde(job.localPath, home);
    // Any direction other than toRemote and bidirectional draws the leftward arrow.
    const char* arrow = job.direction == SyncDirection::toRemote        ? " \u2192 "
                        : job.direction == SyncDirection::bidirectional ? " \u21C4 "
                                                                        : " \u2190 ";
    std::string drive = "missing drive";
    if (driveName) {
        drive = *driveName;
        // Without a drive name, the subpath is not shown.
        if (!job.remoteSubpath.empty()) drive += "/" + job.remoteSubpath;
    }
    return local + arrow + drive;
}

bool showsCounts(const SyncProgress& p) { return p.totalBytes > 0 || p.totalChecks >= 1; }

std::string countsText(const SyncProgress& p) {
    // A note with a check total counts files. Checks with no byte total count checked files.
    // Anything else shows bytes, with negatives shown as 0.
    if (!p.note.empty() && p.totalChecks >= 1)
        return format::count(p.checks) + " of " + format::count(p.totalChecks) + " files";
    if (p.totalBytes == 0 && p.totalChecks >= 1)
        return format::count(p.checks) + " of " + format::count(p.totalChecks) + " checked";
    return format::bytes(std::max<int64_t>(p.bytes, 0)) + " of " + format::bytes(std::max<int64_t>(p.totalBytes, 0));
}

std::optional<double> fraction(const SyncProgress& p) {
    double f;
    // Bytes take precedence over checks when both have totals. The result is clamped, so 5 of 4
    // bytes gives 1.0.
    if (p.totalBytes >= 1)
        f = double(p.bytes) / double(p.totalBytes);
    else if (p.totalChecks >= 1)
        f = double(p.checks) / double(p.totalChecks);
    else
        return std::nullopt;
    return std::clamp(f, 0.0, 1.0);
}

std::string statusText(const std::optional<SyncProgress>& p) {
    if (!p) return "Starting\u2026";
    return std::to_string(p->checks) + " files checked";
}

std::string detailText(const SyncProgress& p) {
    std::vector<std::string> parts;
    // Only one of note, comparing and speed leads, and the speed is capped below the int64 range
    // before conversion. Starting… appears only when no earlier part was added, and elapsed time
    // always ends the line. For example, checks with no byte total, no eta and no transfers give
    // Comparing what's changed · 12s elapsed.
    if (!p.note.empty())
        parts.push_back(p.note);
    else if (p.totalBytes == 0 && p.totalChecks >= 1)
        parts.push_back("Comparing what's changed");
    else if (p.bytesPerSecond > 0 && std::isfinite(p.bytesPerSecond))
        parts.push_back(format::bytes(int64_t(std::min(p.bytesPerSecond, 9.0e18))) + "/s");
    if (p.eta && std::isfinite(*p.eta) && *p.eta > 0) parts.push_back("about " + durationText(*p.eta) + " left");
    if (p.totalTransfers >= 1)
        parts.push_back(format::count(p.transfers) + " of " + format::count(p.totalTransfers) + " files");
    if (p.setAside >= 1)
        parts.push_back(std::to_string(p.setAside) + " kept as .velmora-old");
    else if (parts.empty())
        parts.push_back("Starting\u2026");
    parts.push_back(durationText(p.elapsed) + " elapsed");
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? kDot : "") + parts[i];
    return out;
}

std::optional<int> transferPercent(const SyncTransfer& t) {
    if (t.size < 1) return std::nullopt;
    double f = std::clamp(double(t.bytes) / double(t.size), 0.0, 1.0);
    // The percentage truncates, so 999 of 1000 bytes gives 99.
    return int(f * 100);
}

std::string conflictsNote(const SyncJob& job) {
    if (!job.lastOutcome || job.lastOutcome->conflicts.empty()) return {};
    const auto& c = job.lastOutcome->conflicts;
    std::string out = "Changed on both sides \u2014 this computer's copy kept the name, the drive's copy is "
                      "beside it as .velmora-old: ";
    for (size_t i = 0; i < c.size() && i < 3; ++i) out += (i ? ", " : "") + c[i];
    // At most three names are listed: five conflicts give a, b, c and 2 more, while exactly three
    // give no tail.
    if (c.size() >= 4) out += " and " + std::to_string(c.size() - 3) + " more";
    return out;
}

std::string nextRunText(const SyncJob& job, const SyncState& state, Date now) {
    if (state.kind == SyncState::Kind::running) return "Now";
    if (!job.enabled) return "Paused";
    if (!job.schedule.unit) return "On demand";
    // A rule that never ran keeps minus infinity, so it is always due now. A schedule that yields
    // no run after the last one shows a dash.
    Date next{-std::numeric_limits<double>::infinity()};
    if (job.lastRun) {
        auto n = job.schedule.nextRun(*job.lastRun);
        if (!n) return "\u2014";
        next = *n;
    }
    if (next <= now) return "Due now";
    return relativeText(next, now);
}

std::string lastRunText(const SyncJob& job, Date now) {
    return job.lastRun ? relativeText(*job.lastRun, now) : "Never";
}

} // namespace velmora::syncrow
