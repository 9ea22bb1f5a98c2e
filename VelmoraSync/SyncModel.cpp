/*
 * Converts sync rules, schedules, outcomes, progress and snapshots to and from JSON, and works out
 * when a schedule next fires in the local time zone. Every decoder reports a bad field through
 * fail, which throws json::DecodeError naming the key. Schedule arithmetic runs in three steps:
 * wallOf splits an instant into local calendar fields, wallSeconds rebuilds fields (even
 * out-of-range ones) as seconds read as UTC, and resolveWall turns those back into a real instant,
 * dealing with daylight-saving overlaps and gaps. timeOfDay and nextRun call tzset first, so the
 * current zone rules are used.
 */
#include "VelmoraSync/SyncModel.h"

#include <algorithm>
#include <cmath>

namespace velmora::sync {

namespace {

// The message quotes the key and then says what was wrong, for example "unit": not a unit.
[[noreturn]] void fail(const std::string& key, const std::string& what) {
    throw json::DecodeError("\"" + key + "\": " + what);
}

// Expects lo <= hi; if lo were above hi the result would be hi.
int64_t clampValue(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

// ---- calendar arithmetic in the local time zone ----

long gmtOffset(time_t t) {
    // Seconds east of UTC in effect at t, read from the tm_gmtoff field that glibc and BSD
    // provide.
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

struct Wall {
    int year, month, day, hour, minute; // month 1…12
};

// tm counts years from 1900 and months from 0; this shifts both to plain calendar numbers.
Wall wallOf(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

// The wall time as if it were UTC, with day and month overflow normalised.
time_t wallSeconds(int year, int month, int day, int hour, int minute) {
    // timegm normalises out-of-range fields, so day 32 of month 1 becomes 1 February and month 13
    // becomes January of the next year; daysInMonth and nextRun depend on this.
    struct tm u {};
    u.tm_year = year - 1900;
    u.tm_mon = month - 1;
    u.tm_mday = day;
    u.tm_hour = hour;
    u.tm_min = minute;
    return timegm(&u);
}

// The first moment whose local wall time is the given one; when that wall time does not exist
// (clocks going forward), the moment the clocks jump, whose wall time is the next that exists.
std::optional<time_t> resolveWall(int year, int month, int day, int hour, int minute) {
    // w is the wall time read as UTC, and the real instant is w minus the zone offset; the offsets
    // one day before and one day after are the only candidates tried.
    time_t w = wallSeconds(year, month, day, hour, minute);
    if (w == time_t(-1)) return std::nullopt;
    long before = gmtOffset(w - 86400), after = gmtOffset(w + 86400);
    std::optional<time_t> best;
    // A candidate instant counts only if the zone really uses that offset there; when both fit,
    // the wall time occurs twice (clocks going back) and the earlier instant wins. Example:
    // offsets +2h then +1h, so 02:30 fits both and the +2h reading is kept.
    for (long off : {before, after}) {
        time_t t = w - off;
        if (gmtOffset(t) == off && (!best || t < *best)) best = t;
    }
    if (best) return best;
    // With a single offset there is no gap to search, so a wall time that still fits neither
    // candidate gives no result.
    if (before == after) return std::nullopt;
    // In a gap: find the first instant that already has the later offset.
    time_t lo = w - std::max(before, after), hi = w - std::min(before, after);
    if (gmtOffset(hi) != after) std::swap(lo, hi);
    // Bisection keeps lo before the change and hi after it until they are one second apart.
    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        if (gmtOffset(mid) == after)
            hi = mid;
        else
            lo = mid;
    }
    // Gives the first second on the later offset. Example: clocks jump from 02:00 to 03:00, so
    // 02:30 resolves to the jump, which reads 03:00 locally.
    return gmtOffset(lo) == after ? lo : hi;
}

int daysInMonth(int year, int month) {
    // Noon on the first of this month and of the next, with month + 1 = 13 normalised by timegm;
    // adding half a day before dividing rounds to whole days, so February 2024 gives 29.
    time_t first = wallSeconds(year, month, 1, 12, 0), next = wallSeconds(year, month + 1, 1, 12, 0);
    return int((next - first + 43200) / 86400);
}

// Day of the week of a civil date: 1 Sunday … 7 Saturday.
int weekdayOf(int year, int month, int day) {
    // Noon keeps gmtime_r on the same civil date; tm_wday counts 0 for Sunday, shifted to the
    // schedule's 1 to 7.
    time_t t = wallSeconds(year, month, day, 12, 0);
    struct tm u {};
    gmtime_r(&t, &u);
    return u.tm_wday + 1;
}

Date toDate(time_t t) { return Date::fromUnix(double(t)); }

} // namespace

// ---- enumerations ----

std::string_view rawValue(SyncUnit unit) {
    switch (unit) {
    case SyncUnit::minutes: return "minutes";
    case SyncUnit::hours: return "hours";
    case SyncUnit::days: return "days";
    case SyncUnit::weeks: return "weeks";
    case SyncUnit::months: return "months";
    }
    // Reached only for a value outside the enum.
    return "";
}

std::optional<SyncUnit> syncUnitFromRaw(std::string_view raw) {
    // Inverts rawValue by trying each unit in turn; an unknown string gives nullopt.
    for (auto u : {SyncUnit::minutes, SyncUnit::hours, SyncUnit::days, SyncUnit::weeks, SyncUnit::months})
        if (rawValue(u) == raw) return u;
    return std::nullopt;
}

std::string_view rawValue(SyncDirection d) {
    switch (d) {
    case SyncDirection::toRemote: return "toRemote";
    case SyncDirection::bidirectional: return "bidirectional";
    case SyncDirection::fromRemote: return "fromRemote";
    }
    return "";
}

std::optional<SyncDirection> syncDirectionFromRaw(std::string_view raw) {
    for (auto d : {SyncDirection::toRemote, SyncDirection::bidirectional, SyncDirection::fromRemote})
        if (rawValue(d) == raw) return d;
    return std::nullopt;
}

std::string_view rawValue(SyncState::Kind k) {
    switch (k) {
    case SyncState::Kind::idle: return "idle";
    case SyncState::Kind::running: return "running";
    case SyncState::Kind::queued: return "queued";
    case SyncState::Kind::waitingForMount: return "waitingForMount";
    case SyncState::Kind::blocked: return "blocked";
    }
    return "";
}

// ---- schedules ----

IntervalBounds intervalBounds(SyncUnit unit) {
    switch (unit) {
    // Inclusive limits for every; minutes run from 5 up to 720, that is twelve hours.
    case SyncUnit::minutes: return {5, 720};
    case SyncUnit::hours: return {1, 23};
    case SyncUnit::days: return {1, 31};
    case SyncUnit::weeks: return {1, 52};
    case SyncUnit::months: return {1, 24};
    }
    return {1, 1};
}

int64_t clampEvery(SyncUnit unit, int64_t every) {
    auto b = intervalBounds(unit);
    // Examples: every 2 in minutes becomes 5, every 100 in hours becomes 23, every 40 in weeks
    // stays 40.
    return clampValue(every, b.lowest, b.highest);
}

std::optional<Date> SyncSchedule::timeOfDay(Date day) const {
    tzset();
    Wall w = wallOf(time_t(std::floor(day.unixTime())));
    // The configured time on the local date containing day; hour and minute are clamped so
    // out-of-range stored values still give a time.
    auto t = resolveWall(w.year, w.month, w.day, int(clampValue(hour, 0, 23)), int(clampValue(minute, 0, 59)));
    return t ? std::optional(toDate(*t)) : std::nullopt;
}

std::optional<Date> SyncSchedule::nextRun(Date after) const {
    // No unit means a manual rule, which has no next run.
    if (!unit) return std::nullopt;
    tzset();
    int h = int(clampValue(hour, 0, 23)), mi = int(clampValue(minute, 0, 59));
    time_t base = time_t(std::floor(after.unixTime()));
    switch (*unit) {
    // Minute and hour units are elapsed durations from after, ignoring the configured hour and
    // minute and any clock change; every 90 minutes gives after plus 5400 seconds.
    case SyncUnit::minutes: return after.adding(double(clampEvery(*unit, every) * 60));
    case SyncUnit::hours: return after.adding(double(clampEvery(*unit, every) * 3600));
    case SyncUnit::days: {
        Wall w = wallOf(base);
        // Adds every days to after's local date and uses the configured time, so the result is
        // never on after's own date, even when that day's time is still ahead.
        auto t = resolveWall(w.year, w.month, w.day + int(clampEvery(*unit, every)), h, mi);
        return t ? std::optional(toDate(*t)) : std::nullopt;
    }
    case SyncUnit::weeks: {
        int n = int(clampEvery(*unit, every)), wd = int(clampValue(weekday, 1, 7));
        Wall w = wallOf(base);
        // Searches today and the next eight days for the configured weekday whose time is still
        // later than after; nine days always include one such occurrence.
        for (int k = 0; k <= 8; ++k) {
            if (weekdayOf(w.year, w.month, w.day + k) != wd) continue;
            auto t = resolveWall(w.year, w.month, w.day + k, h, mi);
            if (!t || toDate(*t) <= after) continue;
            if (n == 1) return toDate(*t);
            Wall m = wallOf(*t);
            // For every n above 1, adds 7 × (n − 1) days to that first match at the same wall
            // time; every 2 weeks yields the first upcoming match plus one week.
            auto later = resolveWall(m.year, m.month, m.day + 7 * (n - 1), m.hour, m.minute);
            return later ? std::optional(toDate(*later)) : std::nullopt;
        }
        return std::nullopt;
    }
    case SyncUnit::months: {
        int n = int(clampEvery(*unit, every));
        Wall w = wallOf(base);
        // Tries one interval ahead, then two, up to twelve intervals, and returns the first that
        // is later than after; the day is clamped to the month's length, so dayOfMonth 31 gives 30
        // April or the last day of February.
        for (int k = n; k <= 12 * n; k += n) {
            int index = (w.month - 1) + k;
            // index counts months from January of w's year: November plus 3 gives index 13, which
            // is February of the next year.
            int year = w.year + index / 12, month = index % 12 + 1;
            int day = int(clampValue(dayOfMonth, 1, daysInMonth(year, month)));
            auto t = resolveWall(year, month, day, h, mi);
            if (t && toDate(*t) > after) return toDate(*t);
        }
        return std::nullopt;
    }
    }
    return std::nullopt;
}

Json toJson(const SyncSchedule& v) {
    Json j = Json::object();
    // A manual schedule writes no unit key, and scheduleFromJson reads an object without one as
    // manual only if SyncSchedule's default unit is empty.
    if (v.unit) j["unit"] = std::string(rawValue(*v.unit));
    j["every"] = v.every;
    j["hour"] = v.hour;
    j["minute"] = v.minute;
    j["weekday"] = v.weekday;
    j["dayOfMonth"] = v.dayOfMonth;
    return j;
}

SyncSchedule scheduleFromJson(const Json& j) {
    SyncSchedule s;
    // The string form names a preset; any unrecognised name becomes an hourly rule, and each
    // preset leaves unset fields at SyncSchedule's defaults.
    if (j.is_string()) {
        auto name = j.get<std::string>();
        if (name == "manual")
            s.unit = std::nullopt;
        else if (name == "quarterHour")
            s.unit = SyncUnit::minutes, s.every = 15;
        else if (name == "halfHour")
            s.unit = SyncUnit::minutes, s.every = 30;
        else if (name == "sixHourly")
            s.unit = SyncUnit::hours, s.every = 6;
        else if (name == "daily")
            s.unit = SyncUnit::days;
        else
            s.unit = SyncUnit::hours;
        return s;
    }
    if (!j.is_object()) fail("interval", "not an object");
    // A present but unknown unit is an error, not a fallback.
    if (auto u = json::optionalString(j, "unit")) {
        s.unit = syncUnitFromRaw(*u);
        if (!s.unit) fail("unit", "not a unit");
    }
    // Missing fields default to every 1 at 02:00, weekday 2 (Monday in weekdayOf's numbering) and
    // day 1; nothing is clamped here, since nextRun clamps.
    s.every = json::optionalInt64(j, "every").value_or(1);
    s.hour = json::optionalInt64(j, "hour").value_or(2);
    s.minute = json::optionalInt64(j, "minute").value_or(0);
    s.weekday = json::optionalInt64(j, "weekday").value_or(2);
    s.dayOfMonth = json::optionalInt64(j, "dayOfMonth").value_or(1);
    return s;
}

// ---- values ----

SyncTarget SyncJob::target() const {
    // A volume ID, when set, takes precedence over the connection.
    return volumeID ? SyncTarget::forVolume(*volumeID) : SyncTarget::forConnection(connectionID);
}

std::string lastPathComponent(const std::string& path) {
    // Trailing slashes are dropped but a lone "/" survives: "/a/b/" gives "b", "/" gives "/", and
    // "" gives "", which displayName turns into "Untitled sync".
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::string trimmed = path.substr(0, end);
    if (trimmed == "/") return "/";
    auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string SyncJob::displayName() const {
    if (!name.empty()) return name;
    auto last = lastPathComponent(localPath);
    return last.empty() ? "Untitled sync" : last;
}

std::string SyncOutcome::summary() const {
    if (!succeeded) return message;
    // Conflicts are listed only when something was copied or set aside; 3 copied, 1 set aside and
    // two conflicts read "3 copied, 1 kept as .velmora-old, 2 changed on both sides".
    if (transferred == 0 && setAside == 0) return "Already in step";
    std::vector<std::string> parts;
    if (transferred > 0) parts.push_back(std::to_string(transferred) + " copied");
    if (setAside > 0) parts.push_back(std::to_string(setAside) + " kept as .velmora-old");
    if (!conflicts.empty()) parts.push_back(std::to_string(conflicts.size()) + " changed on both sides");
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
}

SyncOutcome SyncOutcome::early(std::string message, bool cancelled) {
    // Only the message and cancelled flag are set; every other field keeps SyncOutcome's defaults.
    SyncOutcome o;
    o.message = std::move(message);
    o.wasCancelled = cancelled;
    return o;
}

// ---- JSON ----

namespace {

std::vector<std::string> stringList(const Json& o, const char* key) {
    const Json& v = json::require(o, key);
    if (!v.is_array()) fail(key, "not an array");
    std::vector<std::string> out;
    for (auto& e : v) {
        // One non-string element rejects the whole list.
        if (!e.is_string()) fail(key, "not an array of strings");
        out.push_back(e.get<std::string>());
    }
    return out;
}

template <class T, class F>
std::map<Uuid, T> uuidMap(const Json& o, const char* key, F decode) {
    // Unlike stringList, a missing key is allowed and gives an empty map; each key must parse as a
    // UUID, and decode may throw for its value.
    std::map<Uuid, T> out;
    auto it = o.find(key);
    if (it == o.end()) return out;
    if (!it->is_object()) fail(key, "not an object");
    for (auto& [k, v] : it->items()) {
        auto id = Uuid::parse(k);
        if (!id) fail(key, "a key is not a UUID");
        out[*id] = decode(v);
    }
    return out;
}

} // namespace

Json toJson(const SyncOutcome& v) {
    Json j = {{"succeeded", v.succeeded}, {"transferred", v.transferred}, {"setAside", v.setAside},
              {"conflicts", v.conflicts}, {"message", v.message},         {"duration", v.duration}};
    // clockSkewSeconds is written only when present, matching its optional read in
    // outcomeFromJson; every other field is required there, so an outcome missing one fails to
    // decode.
    json::putIfPresent(j, "clockSkewSeconds", v.clockSkewSeconds);
    j["needsBaselineRebuild"] = v.needsBaselineRebuild;
    j["wasCancelled"] = v.wasCancelled;
    return j;
}

SyncOutcome outcomeFromJson(const Json& j) {
    if (!j.is_object()) fail("lastOutcome", "not an object");
    SyncOutcome o;
    o.succeeded = json::requireBool(j, "succeeded");
    o.transferred = json::requireInt64(j, "transferred");
    o.setAside = json::requireInt64(j, "setAside");
    o.conflicts = stringList(j, "conflicts");
    o.message = json::requireString(j, "message");
    o.duration = json::requireDouble(j, "duration");
    o.clockSkewSeconds = json::optionalDouble(j, "clockSkewSeconds");
    o.needsBaselineRebuild = json::requireBool(j, "needsBaselineRebuild");
    o.wasCancelled = json::requireBool(j, "wasCancelled");
    return o;
}

Json toJson(const SyncTransfer& v) { return {{"name", v.name}, {"bytes", v.bytes}, {"size", v.size}}; }

SyncTransfer transferFromJson(const Json& j) {
    if (!j.is_object()) fail("active", "not an object");
    return {json::requireString(j, "name"), json::requireInt64(j, "bytes"), json::requireInt64(j, "size")};
}

Json toJson(const SyncProgress& v) {
    Json active = Json::array();
    for (auto& t : v.active) active.push_back(toJson(t));
    Json j = {{"bytes", v.bytes},         {"totalBytes", v.totalBytes},
              {"transfers", v.transfers}, {"totalTransfers", v.totalTransfers},
              {"checks", v.checks},       {"totalChecks", v.totalChecks},
              {"elapsed", v.elapsed},     {"bytesPerSecond", v.bytesPerSecond}};
    // eta is likewise written only when present and read back as optional.
    json::putIfPresent(j, "eta", v.eta);
    j["active"] = active;
    j["setAside"] = v.setAside;
    j["errors"] = v.errors;
    j["note"] = v.note;
    return j;
}

SyncProgress progressFromJson(const Json& j) {
    if (!j.is_object()) fail("progress", "not an object");
    SyncProgress p;
    p.bytes = json::requireInt64(j, "bytes");
    p.totalBytes = json::requireInt64(j, "totalBytes");
    p.transfers = json::requireInt64(j, "transfers");
    p.totalTransfers = json::requireInt64(j, "totalTransfers");
    p.checks = json::requireInt64(j, "checks");
    p.totalChecks = json::requireInt64(j, "totalChecks");
    p.elapsed = json::requireDouble(j, "elapsed");
    p.bytesPerSecond = json::requireDouble(j, "bytesPerSecond");
    p.eta = json::optionalDouble(j, "eta");
    const Json& a = json::require(j, "active");
    if (!a.is_array()) fail("active", "not an array");
    for (auto& e : a) p.active.push_back(transferFromJson(e));
    p.setAside = json::requireInt64(j, "setAside");
    p.errors = json::requireInt64(j, "errors");
    p.note = json::requireString(j, "note");
    return p;
}

Json toJson(const SyncState& v) {
    Json j = {{"kind", std::string(rawValue(v.kind))}};
    // Idle states carry no message; stateFromJson accepts a missing or non-string message and
    // rebuilds idle through SyncState::idle(), dropping any message.
    if (v.kind != SyncState::Kind::idle) j["message"] = v.message;
    return j;
}

SyncState stateFromJson(const Json& j) {
    if (!j.is_object()) fail("state", "not an object");
    std::string message;
    if (auto it = j.find("message"); it != j.end() && it->is_string()) message = it->get<std::string>();
    auto kind = json::requireString(j, "kind");
    for (auto k : {SyncState::Kind::idle, SyncState::Kind::running, SyncState::Kind::queued,
                   SyncState::Kind::waitingForMount, SyncState::Kind::blocked})
        if (rawValue(k) == kind) return k == SyncState::Kind::idle ? SyncState::idle() : SyncState{k, message};
    // fail never returns, so the function needs no return after the loop.
    fail("kind", "not a state kind");
}

Json toJson(const SyncJob& v) {
    Json j = {
        {"id", v.id.toString()}, {"name", v.name}, {"enabled", v.enabled}, {"connectionID", v.connectionID.toString()}};
    // Optional fields are left out when empty; jobFromJson accepts lastOutcome either absent or
    // null.
    json::putIfPresent(j, "volumeID", v.volumeID);
    json::putIfPresent(j, "volumeName", v.volumeName);
    j["localPath"] = v.localPath;
    j["remoteSubpath"] = v.remoteSubpath;
    j["direction"] = std::string(rawValue(v.direction));
    j["excludeHidden"] = v.excludeHidden;
    j["excludes"] = v.excludes;
    j["interval"] = toJson(v.schedule);
    json::putIfPresent(j, "lastRun", v.lastRun);
    if (v.lastOutcome) j["lastOutcome"] = toJson(*v.lastOutcome);
    j["hasBaseline"] = v.hasBaseline;
    return j;
}

SyncJob jobFromJson(const Json& j) {
    if (!j.is_object()) fail("job", "not an object");
    SyncJob r;
    r.id = json::requireUuid(j, "id");
    r.name = json::requireString(j, "name");
    r.enabled = json::requireBool(j, "enabled");
    r.connectionID = json::requireUuid(j, "connectionID");
    r.volumeID = json::optionalString(j, "volumeID");
    r.volumeName = json::optionalString(j, "volumeName");
    r.localPath = json::requireString(j, "localPath");
    r.remoteSubpath = json::requireString(j, "remoteSubpath");
    auto dir = syncDirectionFromRaw(json::requireString(j, "direction"));
    if (!dir) fail("direction", "not a direction");
    r.direction = *dir;
    r.excludeHidden = json::requireBool(j, "excludeHidden");
    r.excludes = stringList(j, "excludes");
    // interval may be a preset string or an object.
    r.schedule = scheduleFromJson(json::require(j, "interval"));
    r.lastRun = json::optionalDate(j, "lastRun");
    if (auto it = j.find("lastOutcome"); it != j.end() && !it->is_null()) r.lastOutcome = outcomeFromJson(*it);
    r.hasBaseline = json::requireBool(j, "hasBaseline");
    return r;
}

Json toJson(const std::vector<SyncJob>& v) {
    Json a = Json::array();
    for (auto& job : v) a.push_back(toJson(job));
    return a;
}

std::vector<SyncJob> jobsFromJson(const Json& j) {
    // A single malformed rule makes the whole array fail to decode.
    if (!j.is_array()) fail("jobs", "not an array");
    std::vector<SyncJob> out;
    for (auto& e : j) out.push_back(jobFromJson(e));
    return out;
}

Json toJson(const SyncSnapshot& v) {
    Json states = Json::object(), progress = Json::object();
    for (auto& [id, s] : v.stateByID) states[id.toString()] = toJson(s);
    for (auto& [id, p] : v.progressByID) progress[id.toString()] = toJson(p);
    return {{"jobs", toJson(v.jobs)}, {"stateByID", states}, {"progressByID", progress}};
}

SyncSnapshot snapshotFromJson(const Json& j) {
    if (!j.is_object()) fail("snapshot", "not an object");
    SyncSnapshot s;
    // Each part of a snapshot is optional, and a missing part decodes as empty.
    if (j.contains("jobs")) s.jobs = jobsFromJson(j["jobs"]);
    s.stateByID = uuidMap<SyncState>(j, "stateByID", stateFromJson);
    s.progressByID = uuidMap<SyncProgress>(j, "progressByID", progressFromJson);
    return s;
}

} // namespace velmora::sync
