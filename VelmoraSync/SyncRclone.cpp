/*
 * Wraps the rclone executable: it learns which flags the installed binary accepts, builds bisync
 * or copy command lines for a SyncJob, runs them while reading rclone's JSON log from stderr, and
 * turns the result into a SyncOutcome. RunHandle is the state shared by the worker running rclone
 * and whoever cancels it or reads progress; each of its members takes the same lock. runRclone
 * passes every stderr line to handleLogLine, which publishes stats to the handle and collects
 * counts and messages in an RcloneRunTally. outcomeOfRun then judges that tally. setAside moves
 * files aside under new numbered names, so none is overwritten.
 */
#include "VelmoraSync/SyncRclone.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VelmoraSync/BisyncGuard.h"
#include "platform/FileOps.h"
#include "platform/Format.h"
#include "platform/Places.h"
#include "platform/Utf8.h"

namespace velmora::sync {

namespace fs = std::filesystem;

// ---- flags of the installed rclone ----

namespace {

// These are the flags whose next argument is their value. adapt drops that value together with the
// flag, and keeps it paired when the flag stays.
const std::set<std::string> kValueFlags = {"--compare", "--conflict-resolve", "--conflict-loser",  "--conflict-suffix",
                                           "--workdir", "--suffix",           "--partial-suffix",  "--exclude",
                                           "--include", "--files-from-raw",   "--stats-log-level", "--stats"};

// Collects every lowercase double-dash token in a help text. Any such word in the text counts as a
// known flag.
std::set<std::string> flagsIn(const std::string& text) {
    static const std::regex flag("--[a-z][a-z0-9-]*");
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), flag), end; it != end; ++it) out.insert(it->str());
    return out;
}

} // namespace

// Probes each binary once per process and caches the result. The lock is held during probing, so
// concurrent callers for the same binary wait rather than probe twice. References into the
// std::map stay valid as more binaries are added.
const RcloneFlags& RcloneFlags::installed(const std::string& rclone) {
    static std::mutex m;
    static std::map<std::string, RcloneFlags> probed;
    std::lock_guard l(m);
    if (auto it = probed.find(rclone); it != probed.end()) return it->second;
    auto run = [&](std::vector<std::string> args) {
        ProcessOptions o;
        static_cast<SpawnOptions&>(o) = rcloneSpawnOptions(places::applicationSupportDirectory());
        // Each help command gets 20 seconds, and only its stdout is read.
        o.timeout = std::chrono::seconds(20);
        return runProcess(rclone, args, o).out;
    };
    auto global = flagsIn(run({"help", "flags"}));
    std::map<std::string, std::set<std::string>> per;
    for (const char* command : {"bisync", "copy"}) per[command] = flagsIn(run({command, "--help"}));
    // Empty global help output means the probe failed, so the fixed debian160 flag set is used
    // instead of per-command sets that would likely be empty too.
    if (global.empty()) return probed.emplace(rclone, debian160()).first->second;
    return probed.emplace(rclone, RcloneFlags(std::move(global), std::move(per))).first->second;
}

// A fixed list of flags, used when the installed binary's help cannot be read.
RcloneFlags RcloneFlags::debian160() {
    std::set<std::string> global = {
        "--suffix",       "--suffix-keep-extension", "--exclude",         "--include", "--files-from-raw",
        "--ignore-times", "--use-json-log",          "--stats-log-level", "--stats",   "--verbose"};
    return RcloneFlags(
        global, {{"bisync",
                  {"--check-access", "--check-filename", "--check-sync", "--dry-run", "--filters-file", "--force",
                   "--localtime", "--max-delete", "--no-cleanup", "--remove-empty-dirs", "--resync", "--workdir"}},
                 {"copy", {"--create-empty-src-dirs", "--dry-run"}}});
}

// A flag is known when the global help lists it or the help for this command does.
bool RcloneFlags::knows(const std::string& command, const std::string& flag) const {
    if (global_.count(flag)) return true;
    auto it = perCommand_.find(command);
    return it != perCommand_.end() && it->second.count(flag);
}

// Treats arguments[0] as the command and drops every double-dash flag it does not know, with the
// flag's value when the flag takes one. For example, {"copy", "--stats", "1s"} becomes {"copy"}
// when copy's help lacks "--stats". Single-dash options such as "-v" and plain arguments are
// always kept.
std::vector<std::string> RcloneFlags::adapt(const std::vector<std::string>& arguments) const {
    if (arguments.empty()) return arguments;
    const std::string& command = arguments[0];
    std::vector<std::string> out;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const auto& a = arguments[i];
        bool takesValue = kValueFlags.count(a) > 0;
        // For bisync, both suffix flags are removed even when rclone knows them, because the
        // engine sets files aside itself.
        bool engineDoesIt = command == "bisync" && (a == "--suffix" || a == "--suffix-keep-extension");
        if (a.rfind("--", 0) == 0 && (engineDoesIt || !knows(command, a))) {
            if (takesValue) ++i;
            continue;
        }
        out.push_back(a);
        // A kept value flag at the very end is passed on without a value.
        if (takesValue && i + 1 < arguments.size()) out.push_back(arguments[++i]);
    }
    return out;
}

// rclone runs with a cleared environment: only HOME and TMPDIR pass through when set, PATH is
// fixed to the system folders, and RCLONE_CONFIG points to this app's own configuration file in
// supportFolder.
SpawnOptions rcloneSpawnOptions(const std::string& supportFolder) {
    SpawnOptions o;
    o.clearEnvironment = true;
    for (const char* name : {"HOME", "TMPDIR"})
        if (const char* v = std::getenv(name)) o.environment.emplace_back(name, v);
    o.environment.emplace_back("PATH", "/usr/bin:/bin");
    o.environment.emplace_back("RCLONE_CONFIG", places::joinPath(supportFolder, "rclone-sync.conf"));
    return o;
}

// ---- command lines ----

std::string workFolder(const std::string& supportFolder, const Uuid& id) {
    // Each rule's bisync working folder is a subfolder named by its UUID, under "bisync" in the
    // support folder.
    return places::joinPath(supportFolder, "bisync/" + id.toString());
}

// The three velmora set-aside and partial patterns are always excluded, so the files the engine
// leaves behind are never synced.
std::vector<std::string> excludeArguments(const SyncJob& job) {
    std::vector<std::string> out = {"--exclude",     "*.velmora-old.*", "--exclude",
                                    "*.velmora-old", "--exclude",       "*.velmora-part"};
    if (job.excludeHidden) out.insert(out.end(), {"--exclude", ".*", "--exclude", ".*/**"});
    for (auto pattern : job.excludes) {
        auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
        while (!pattern.empty() && isSpace(pattern.back())) pattern.pop_back();
        size_t start = 0;
        while (start < pattern.size() && isSpace(pattern[start])) ++start;
        // User patterns are trimmed of spaces, tabs, vertical tabs and form feeds at both ends.
        // Patterns that end up empty are skipped.
        pattern = pattern.substr(start);
        if (pattern.empty()) continue;
        if (pattern.find('/') != std::string::npos || pattern.find('*') != std::string::npos) {
            out.insert(out.end(), {"--exclude", pattern});
        } else {
            out.insert(out.end(), {"--exclude", "**/" + pattern + "/**", "--exclude", "**/" + pattern});
        }
    }
    return out;
}

// Puts a backslash before each glob metacharacter. "a[1].txt" becomes "a\[1\].txt", so the include
// filter matches only that literal name.
std::string escapeGlob(const std::string& name) {
    std::string out;
    for (char c : name) {
        // strchr also matches the string's terminating NUL, so the second test keeps a NUL byte
        // from being escaped.
        if (std::strchr("*?[]{}\\", c) && c != '\0') out += '\\';
        out += c;
    }
    return out;
}

// A bisync baseline exists when the work folder holds any file ending in ".path1.lst". A missing
// folder sets `ec`, yields no entries and answers false.
bool hasBisyncListing(const std::string& supportFolder, const Uuid& id) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(workFolder(supportFolder, id), ec)) {
        auto name = e.path().filename().string();
        if (name.size() >= 10 && name.compare(name.size() - 10, 10, ".path1.lst") == 0) return true;
    }
    return false;
}

std::optional<Invocation> makeInvocation(const std::optional<std::string>& rclone, const SyncJob& job,
                                         const std::string& remotePath, bool resync,
                                         const std::optional<std::vector<std::string>>& files,
                                         const std::string& work) {
    // No rclone binary means no invocation.
    if (!rclone) return std::nullopt;
    std::string localFolder = job.localPath, remoteFile = remotePath;
    std::optional<std::string> fileName;
    struct stat st {};
    // A local path that exists and is not a folder makes this a single-file rule. rclone then
    // works on its parent folder and on the file's path within the remote. When stat fails, the
    // path is treated as a folder.
    if (::stat(job.localPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        fileName = lastPathComponent(job.localPath);
        localFolder = fs::path(job.localPath).parent_path().string();
        remoteFile = places::joinPath(remotePath, *fileName);
    }
    std::vector<std::string> a;
    if (job.direction == SyncDirection::bidirectional) {
        a = {"bisync", localFolder, remotePath};
        // For a single file, bisync includes only that name, anchored at the root, and excludes
        // everything else. "--force" is added as well.
        if (fileName) a.insert(a.end(), {"--include", "/" + escapeGlob(*fileName), "--exclude", "**", "--force"});
        a.insert(a.end(), {"--compare", "size,checksum", "--conflict-resolve", "path1", "--conflict-loser", "num",
                           "--conflict-suffix", kConflictSuffix, "--resilient", "--recover", "--workdir", work});
        // A resync rebuilds the bisync baseline instead of comparing against it.
        if (resync) a.push_back("--resync");
        a.push_back("-v");
    } else {
        // One-way runs use copy with an explicit list of files. Without `files` the list is empty.
        a = {"copy"};
        if (job.direction == SyncDirection::toRemote)
            a.insert(a.end(), {job.localPath, remotePath});
        else
            a.insert(a.end(), {remoteFile, localFolder});
        fileops::createDirectories(work);
        std::string list = places::joinPath(work, "transfer-" + Uuid::create().toString() + ".txt");
        std::string text;
        for (auto& f : files.value_or(std::vector<std::string>{})) text += f + "\n";
        fileops::writeFileAtomically(list, text);
        // "--ignore-times" makes copy transfer every listed file whatever its size and time, since
        // the planner has already decided by hash what must go.
        a.insert(a.end(), {"--files-from-raw", list, "--ignore-times"});
    }
    a.insert(a.end(), {"--suffix", kSetAsideSuffix, "--suffix-keep-extension", "--partial-suffix", kPartialSuffix,
                       "--create-empty-src-dirs"});
    // Excludes are added only for bisync. copy is limited by its file list instead.
    if (job.direction == SyncDirection::bidirectional) {
        auto ex = excludeArguments(job);
        a.insert(a.end(), ex.begin(), ex.end());
    }
    // Asks for JSON log lines and a stats object every second at NOTICE level, which handleLogLine
    // relies on.
    a.insert(a.end(), {"--use-json-log", "--stats-log-level", "NOTICE", "--stats", "1s"});
    return Invocation{*rclone, a};
}

// ---- run handle ----

bool RunHandle::attach(ChildProcess* process) {
    // Refuses to attach once cancelled, so a process started after cancel() is never left running
    // unseen.
    std::lock_guard l(lock_);
    if (cancelled_) return false;
    process_ = process;
    return true;
}

void RunHandle::detach() {
    std::lock_guard l(lock_);
    process_ = nullptr;
}

void RunHandle::cancel() {
    // The signal is sent under the lock: the worker detaches the process before it goes away.
    std::lock_guard l(lock_);
    cancelled_ = true;
    token_.cancel();
    // Only SIGTERM is sent here. runRclone escalates to SIGKILL after its grace period.
    if (process_ && process_->running()) process_->signal(SIGTERM);
}

bool RunHandle::cancelled() const {
    std::lock_guard l(lock_);
    return cancelled_;
}

// Only the newest progress is kept. latest() answers a copy, or nothing before the first publish.
void RunHandle::publish(SyncProgress progress) {
    std::lock_guard l(lock_);
    latest_ = std::move(progress);
}

std::optional<SyncProgress> RunHandle::latest() const {
    std::lock_guard l(lock_);
    return latest_;
}

// ---- log parsing ----

namespace {

// Accepts JSON integers, and floats that are finite and whole and below about 9.2e18 in size, so
// they fit in int64_t. A value like 3.5 gives nothing.
std::optional<int64_t> integerOf(const Json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return int64_t(d);
    }
    return std::nullopt;
}

std::optional<double> numberOf(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// Unlike integerOf, this truncates fractions and clamps large values. Missing, non-numeric and
// non-finite values become 0.
int64_t truncated(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return 0;
    auto n = numberOf(*it);
    if (!n || !std::isfinite(*n)) return 0;
    return int64_t(std::clamp(*n, -9.2e18, 9.2e18));
}

// Missing keys and values that are not whole numbers both read as 0.
int64_t integerAt(const Json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? 0 : integerOf(*it).value_or(0);
}

double numberAt(const Json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? 0 : numberOf(*it).value_or(0);
}

std::string trimBlanks(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Compares ASCII case-insensitively on lowered copies of both strings.
bool containsCaseInsensitive(std::string hay, std::string needle) {
    auto lower = [](std::string& s) {
        for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    };
    lower(hay);
    lower(needle);
    return hay.find(needle) != std::string::npos;
}

} // namespace

// Maps rclone's stats object onto SyncProgress. Its "renames" count is taken as files set aside.
SyncProgress parseStats(const Json& s) {
    SyncProgress p;
    p.bytes = truncated(s, "bytes");
    p.totalBytes = truncated(s, "totalBytes");
    p.transfers = integerAt(s, "transfers");
    p.totalTransfers = integerAt(s, "totalTransfers");
    p.checks = integerAt(s, "checks");
    p.totalChecks = integerAt(s, "totalChecks");
    p.elapsed = numberAt(s, "elapsedTime");
    p.setAside = integerAt(s, "renames");
    p.errors = integerAt(s, "errors");
    double speed = numberAt(s, "speed");
    // rclone's own speed is used when positive. Otherwise the speed is computed from bytes and
    // elapsed time, but only after half a second, so a tiny elapsed time cannot give a huge rate.
    p.bytesPerSecond = speed > 0 ? speed : (p.elapsed > 0.5 ? double(p.bytes) / p.elapsed : 0);
    double eta = numberAt(s, "eta");
    // A reported ETA is used when positive. Otherwise the ETA is derived: with 1000 total bytes,
    // 400 done and 100 bytes per second, it is 6 seconds.
    if (eta > 0)
        p.eta = eta;
    else if (p.totalBytes > p.bytes && p.bytesPerSecond > 0)
        p.eta = double(p.totalBytes - p.bytes) / p.bytesPerSecond;
    if (auto it = s.find("transferring"); it != s.end() && it->is_array()) {
        for (auto& e : *it) {
            if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
            p.active.push_back({e["name"].get<std::string>(), truncated(e, "bytes"), truncated(e, "size")});
        }
        // The largest active transfers come first, and the stable sort keeps rclone's order among
        // files of equal size.
        std::stable_sort(p.active.begin(), p.active.end(),
                         [](const SyncTransfer& a, const SyncTransfer& b) { return a.size > b.size; });
    }
    return p;
}

// Drops each escape sequence from the ESC byte through the next letter, which is where terminal
// color codes end. Text without an ESC is returned unchanged.
std::string stripEscapes(const std::string& text) {
    if (text.find('\x1b') == std::string::npos) return text;
    std::string out;
    bool inside = false;
    for (char c : text) {
        if (!inside) {
            if (c == '\x1b')
                inside = true;
            else
                out += c;
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            inside = false;
        }
    }
    return out;
}

// Reads a Go-style duration from the start of the text and sums its parts, so "1m30s" gives 90 and
// "1h2m3.5s" gives 3723.5. Reading stops at the first character that does not belong, and a number
// without a unit is ignored. Without any unit the result is nothing.
std::optional<double> parseDuration(const std::string& text) {
    std::string buffer;
    double total = 0;
    bool unitSeen = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            buffer += c;
            continue;
        }
        if (buffer.empty()) break;
        char* end = nullptr;
        double value = std::strtod(buffer.c_str(), &end);
        if (end != buffer.c_str() + buffer.size()) break;
        // Sub-second units: "ms", "µs", "ns".
        if (c == 'm' && i + 1 < text.size() && text[i + 1] == 's')
            value /= 1000, ++i;
        else if (c == 'n' && i + 1 < text.size() && text[i + 1] == 's')
            value /= 1e9, ++i;
        else if (text.compare(i, 3, "\xc2\xb5s") == 0)
            value /= 1e6, i += 2;
        else if (c == 'h')
            value *= 3600;
        else if (c == 'm')
            value *= 60;
        else if (c != 's')
            break;
        total += value;
        buffer.clear();
        unitSeen = true;
    }
    return unitSeen ? std::optional(total) : std::nullopt;
}

// Non-JSON lines are kept only as error hints: the first non-blank line, and the first line
// starting with "Error:". outcomeOfRun uses them when no JSON error was logged.
void handleLogLine(const std::string& line, RcloneRunTally& tally, RunHandle& handle) {
    Json o;
    bool isObject = false;
    try {
        o = json::parse(line);
        isObject = o.is_object();
    } catch (const std::exception&) {}
    if (!isObject) {
        auto t = trimBlanks(line);
        if (t.empty()) return;
        if (tally.firstPlainLine.empty()) tally.firstPlainLine = t;
        if (tally.firstErrorPrefixedLine.empty() && t.rfind("Error:", 0) == 0) tally.firstErrorPrefixedLine = t;
        return;
    }
    // Each stats object is published as progress. rclone's counters are cumulative, so each later
    // value replaces the tally's one.
    if (auto it = o.find("stats"); it != o.end() && it->is_object()) {
        handle.publish(parseStats(*it));
        auto take = [&](const char* key, int64_t& field) {
            if (auto v = it->find(key); v != it->end())
                if (auto n = integerOf(*v)) field = *n;
        };
        take("transfers", tally.transfers);
        take("errors", tally.errors);
        take("renames", tally.renames);
        take("deletes", tally.deletes);
    }
    std::string msg;
    if (auto it = o.find("msg"); it != o.end() && it->is_string()) msg = it->get<std::string>();
    std::string cleaned = stripEscapes(msg);
    // A conflict is recorded under the log entry's "object" name.
    if (cleaned.find("The winner is") != std::string::npos)
        if (auto it = o.find("object"); it != o.end() && it->is_string())
            tally.conflicts.push_back(it->get<std::string>());
    // rclone 1.60's bisync renames both versions of a file changed on both sides ("..path1",
    // "..path2"); the engine settles those after the run.
    static const std::string both = "New or changed in both paths";
    // The name follows the first "- " after the message text. A quoted name is unquoted, and kept
    // as it stands if unquoting fails.
    if (auto p = cleaned.find(both); p != std::string::npos) {
        auto dash = cleaned.find("- ", p + both.size());
        if (dash != std::string::npos) {
            // Names with special characters come quoted, Go style.
            std::string name = cleaned.substr(dash + 2);
            bool ok = false;
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
                if (auto unquoted = bisync::goUnquote(name, &ok); ok) name = unquoted;
            tally.changedOnBoth.push_back(name);
        }
    }
    // The largest clock difference seen over the run is kept.
    if (auto p = cleaned.find("Difference: "); p != std::string::npos)
        if (auto d = parseDuration(cleaned.substr(p + 12))) tally.clockSkew = std::max(*d, tally.clockSkew.value_or(0));
    // Only the last error-level message survives, and only when it is non-empty after escapes are
    // stripped.
    if (auto it = o.find("level");
        it != o.end() && it->is_string() && it->get<std::string>() == "error" && !cleaned.empty())
        tally.lastError = cleaned;
}

// Valid UTF-8 is returned as is. Otherwise each sequence whose lead byte and length make valid
// UTF-8 is copied, and every other byte becomes one U+FFFD, so a lone 0xFF byte turns into a
// single replacement character.
std::string lossyUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len && i + len <= bytes.size() && isValidUtf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// ---- the run process ----

namespace {

SyncOutcome stoppedOutcome() { return SyncOutcome::early("Stopped", true); }

// Handles every complete line and leaves any unfinished tail in the buffer for the next read.
void drainLines(std::string& buffer, RcloneRunTally& tally, RunHandle& handle) {
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
        handleLogLine(lossyUtf8(buffer.substr(0, nl)), tally, handle);
        buffer.erase(0, nl + 1);
    }
}

} // namespace

// Starts rclone, reads its stderr log until both pipes close, and answers Stopped whenever the
// handle was cancelled, whatever rclone's exit status was.
SyncOutcome runRclone(const Invocation& inv, RunHandle& handle, const RunOptions& options) {
    if (handle.cancelled()) return stoppedOutcome();
    int err = 0;
    auto child = ChildProcess::start(inv.binary, inv.arguments, rcloneSpawnOptions(options.supportFolder), &err);
    if (!child) return SyncOutcome::early(std::string("Couldn’t start rclone: ") + std::strerror(err));
    // attach fails only when cancel() came between the check above and the start, so the new
    // process is ended at once.
    if (!handle.attach(child.get())) {
        child->signal(SIGTERM);
        child->wait();
        return stoppedOutcome();
    }
    RcloneRunTally tally;
    std::string buffer;
    int errFd = child->stderrFd(), outFd = child->stdoutFd();
    std::optional<std::chrono::steady_clock::time_point> cancelSeen;
    bool killed = false;
    char chunk[65536];
    while (errFd >= 0 || outFd >= 0) {
        pollfd fds[2] = {{errFd, POLLIN, 0}, {outFd, POLLIN, 0}};
        // The 200 ms timeout lets the loop check for cancellation even while rclone writes
        // nothing.
        int n = ::poll(fds, 2, 200);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && n > 0; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::read(fds[i].fd, chunk, sizeof chunk);
            // End of file or a read error closes that side. The loop ends once both are closed.
            if (r <= 0) {
                (i == 0 ? errFd : outFd) = -1;
                continue;
            }
            // Only stderr carries the JSON log. Stdout is read and discarded so rclone never
            // blocks on a full pipe.
            if (i == 0) {
                buffer.append(chunk, size_t(r));
                drainLines(buffer, tally, handle);
            }
        }
        // cancel() already sent SIGTERM. The first pass after it notes the time, and once
        // killGrace has passed SIGKILL is sent, only once.
        if (handle.cancelled() && !killed) {
            auto now = std::chrono::steady_clock::now();
            if (!cancelSeen)
                cancelSeen = now;
            else if (now - *cancelSeen >= options.killGrace)
                child->signal(SIGKILL), killed = true;
        }
    }
    // A last line without a newline is still handled.
    if (!buffer.empty()) handleLogLine(lossyUtf8(buffer), tally, handle);
    auto status = child->wait();
    // The process is detached before the ChildProcess goes away, so cancel() never signals a freed
    // process.
    handle.detach();
    if (options.tally) *options.tally = tally;
    if (handle.cancelled()) return stoppedOutcome();

    // A run that did not exit normally, for example one killed by a signal, is given code -1.
    int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return outcomeOfRun(code, tally, options.renamesBefore, options.log);
}

// A non-zero code becomes a failed outcome whose message is the best error found. A zero code is
// still checked for deletes that were not matched by renames, and for reported errors.
SyncOutcome outcomeOfRun(int code, const RcloneRunTally& tally, int64_t renamesBefore, const LogSink& log) {
    if (code != 0) {
        std::string message = !tally.lastError.empty()                ? tally.lastError
                              : !tally.firstErrorPrefixedLine.empty() ? tally.firstErrorPrefixedLine
                              : !tally.firstPlainLine.empty()         ? tally.firstPlainLine
                              : code >= 0 ? "rclone exited with code " + std::to_string(code)
                                          : "rclone ended unexpectedly";
        SyncOutcome o = SyncOutcome::early(message);
        // An error that mentions "--resync" marks the rule's baseline for rebuilding.
        o.needsBaselineRebuild = containsCaseInsensitive(message, "--resync");
        return o;
    }
    int64_t renames = tally.renames + renamesBefore;
    // Renames done before the run count too. With 5 deletes, 3 renames in the run and 1 before,
    // one delete is left over and the run is failed with a warning.
    int64_t excess = tally.deletes - renames;
    SyncOutcome o;
    if (excess > 0) {
        if (log) log("sync: WARNING " + std::to_string(excess) + " delete(s) were not converted to renames");
        o.message = std::to_string(excess) + " file(s) were deleted rather than renamed — please report this";
    } else if (tally.errors != 0) {
        o.message = !tally.lastError.empty() ? tally.lastError : std::to_string(tally.errors) + " error(s)";
    }
    // A run that reports errors has not done all it was asked to.
    o.succeeded = excess <= 0 && tally.errors == 0;
    o.transferred = tally.transfers;
    o.setAside = renames;
    o.conflicts = tally.conflicts;
    o.clockSkewSeconds = tally.clockSkew;
    return o;
}

// ---- set-asides ----

std::string setAsideName(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name + kSetAsideSuffix;
    return name.substr(0, dot) + kSetAsideSuffix + name.substr(dot);
}

// Tries the plain set-aside name first. From the second try on, ".n" goes right after the suffix,
// before any extension, counting up until no file or link of that name exists.
std::string freeSetAsidePath(const std::string& path) {
    fs::path p(path);
    std::string folder = p.parent_path().string(), name = p.filename().string();
    std::string first = setAsideName(name);
    auto candidate = [&](int n) {
        if (n == 1) return places::joinPath(folder, first);
        size_t at = first.find(kSetAsideSuffix) + std::strlen(kSetAsideSuffix);
        return places::joinPath(folder, first.substr(0, at) + "." + std::to_string(n) + first.substr(at));
    };
    for (int n = 1;; ++n)
        if (!fileops::existsNoFollow(candidate(n))) return candidate(n);
}

// Moves each path under root to a free set-aside name without replacing anything, and answers how
// many moves succeeded. Failures are logged, with EIO when the move gives no error number. A
// cancel stops the loop before the next file.
int64_t setAside(const std::vector<std::string>& paths, const std::string& root, RunHandle& handle,
                 const LogSink& log) {
    int64_t count = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (handle.cancelled()) break;
        std::string source = places::joinPath(root, paths[i]);
        auto moved = fileops::moveNoReplace(source, freeSetAsidePath(source));
        if (moved.ok())
            ++count;
        else if (log)
            log("sync: couldn’t set aside " + paths[i] + " — " + std::strerror(moved.error ? moved.error : EIO));
        // Progress is published for the first file, every 25th file and the last one.
        if (i % 25 == 0 || i + 1 == paths.size()) {
            SyncProgress p;
            p.checks = int64_t(i + 1);
            p.totalChecks = int64_t(paths.size());
            p.setAside = count;
            p.note = "Setting aside " + format::count(int64_t(paths.size())) + " file(s)…";
            handle.publish(p);
        }
    }
    return count;
}

} // namespace velmora::sync
