/*
 * Builds a one-way transfer plan by listing both folders with rclone lsjson, refreshing each
 * side's SHA-256 fingerprints, and comparing the two sides by hash. plan drives the sequence: it
 * takes both listings, narrows them with keepOnly and setApartUnlistable, rehashes through refresh
 * only the entries whose size or modification time differs from the index, and compares the
 * result. capture is the common way to run rclone here, turning its last stderr line into a
 * readable error. The FingerprintIndex passed to plan is changed in place; load and save keep it
 * as one JSON file per rule under the data folder.
 */
#include "VelmoraSync/SyncPlanner.h"

#include <algorithm>
#include <regex>

#include "platform/FileOps.h"
#include "platform/Format.h"
#include "platform/Places.h"

namespace velmora::sync {

// ---- the index file ----

std::string FingerprintIndex::path(const Uuid& rule, const std::string& dataFolder) {
    // Each rule gets its own index file, named by the rule's UUID, inside a "fingerprints" folder
    // of the data folder.
    return places::joinPath(dataFolder, "fingerprints/" + rule.toString() + ".json");
}

namespace {

// Writes one object per path holding the size, modification time string and hash of that file.
Json sideToJson(const std::unordered_map<std::string, FileFingerprint>& side) {
    Json o = Json::object();
    for (auto& [p, f] : side) o[p] = {{"size", f.size}, {"modTime", f.modTime}, {"sha256", f.sha256}};
    return o;
}

// Any shape error on this side (the key missing, not an object, or an entry that is not an object
// or lacks a field) throws a DecodeError naming the side's key.
std::unordered_map<std::string, FileFingerprint> sideFromJson(const Json& o, const char* key) {
    const Json& side = json::require(o, key);
    if (!side.is_object()) throw json::DecodeError(key);
    std::unordered_map<std::string, FileFingerprint> out;
    out.reserve(side.size());
    for (auto& [p, f] : side.items()) {
        if (!f.is_object()) throw json::DecodeError(key);
        out[p] = {json::requireInt64(f, "size"), json::requireString(f, "modTime"), json::requireString(f, "sha256")};
    }
    return out;
}

} // namespace

// Answers an empty index when the file is missing, is not JSON, or has a bad shape. An empty index
// then makes refresh rehash every listed file.
FingerprintIndex FingerprintIndex::load(const Uuid& rule, const std::string& dataFolder) {
    auto text = fileops::readFile(path(rule, dataFolder));
    if (!text) return {};
    try {
        Json j = json::parse(*text);
        // A top-level value that is not an object counts as no index, not as an error.
        if (!j.is_object()) return {};
        FingerprintIndex index;
        index.local = sideFromJson(j, "local");
        index.remote = sideFromJson(j, "remote");
        return index;
    } catch (const std::exception&) {
        return {};
    }
}

// The folder is created first because writeFileAtomically writes into it. The atomic write keeps a
// crash from leaving a half-written index.
void FingerprintIndex::save(const FingerprintIndex& index, const Uuid& rule, const std::string& dataFolder) {
    fileops::createDirectories(places::joinPath(dataFolder, "fingerprints"));
    Json j = {{"local", sideToJson(index.local)}, {"remote", sideToJson(index.remote)}};
    fileops::writeFileAtomically(path(rule, dataFolder), json::encode(j));
}

// The result of unlink is ignored, so removing an index that was never saved does nothing.
void FingerprintIndex::remove(const Uuid& rule, const std::string& dataFolder) {
    ::unlink(path(rule, dataFolder).c_str());
}

namespace planner {

namespace {

// rcloneMissing and interrupted have fixed texts and leave the detail out. The other kinds append
// the detail to their lead-in.
std::string describe(PlanError::Kind k, const std::string& d) {
    switch (k) {
    case PlanError::Kind::listFailed: return "Couldn’t list the folders: " + d;
    case PlanError::Kind::hashFailed: return "Couldn’t read file contents: " + d;
    case PlanError::Kind::rcloneMissing: return "rclone is missing from the app bundle";
    case PlanError::Kind::interrupted: return "Interrupted before it finished — nothing was changed.";
    }
    return d;
}

// Trims only spaces and tabs. A string made only of those becomes empty, because find_first_not_of
// then gives npos.
std::string trimHorizontal(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

} // namespace

PlanError::PlanError(Kind k, std::string d) : std::runtime_error(describe(k, d)), kind(k), detail(std::move(d)) {}

// Removes, in this order, a leading timestamp-and-level prefix, a "Failed to <word>:" prefix, and
// an empty-directory-open prefix. Each pattern is tried once on what the previous one left, and
// the remainder is trimmed again.
std::string cleanErrorLine(const std::string& line) {
    static const std::regex patterns[] = {
        std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\s+[A-Z]+\s*:\s*)"),
        std::regex(R"(^Failed to \w+:\s*)"),
        std::regex(R"(^failed to open directory "":\s*)"),
    };
    std::string s = trimHorizontal(line);
    for (auto& re : patterns) {
        std::smatch m;
        if (std::regex_search(s, m, re)) s = trimHorizontal(m.suffix().str());
    }
    return s;
}

// The process runs with the same environment as every other rclone run, taking its configuration
// from supportFolder.
Captured capture(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::string& supportFolder, const CancellationToken& cancel) {
    ProcessOptions o;
    static_cast<SpawnOptions&>(o) = rcloneSpawnOptions(supportFolder);
    o.cancel = cancel;
    // The capture limit is 2^34 bytes (16 GiB), so large listings and hash outputs are kept whole.
    o.maxCapture = size_t(1) << 34;
    auto r = runProcess(executable, arguments, o);
    Captured c;
    // If rclone never started, status stays -1 and errorText carries the system error for the
    // start failure.
    if (!r.started) {
        c.errorText = std::strerror(r.startError);
        return c;
    }
    c.status = r.exitCode;
    // A cancelled run counts as signalled even when rclone exited on its own, so callers report it
    // as interrupted.
    c.wasSignalled = r.termSignal != 0 || r.cancelled;
    c.output = std::move(r.out);
    std::string err = lossyUtf8(r.err), last;
    size_t start = 0;
    // Keeps the last non-blank stderr line. The `<=` bound still visits the piece after a trailing
    // newline, which is empty and so ignored.
    while (start <= err.size()) {
        size_t nl = err.find('\n', start);
        std::string piece = err.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!trimHorizontal(piece).empty()) last = piece;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (!last.empty()) c.errorText = cleanErrorLine(last);
    return c;
}

// A root missing by both checks fails before rclone is run. existsNoFollow still accepts a symlink
// that points nowhere.
Listing listing(const PlanRequest& request, const std::string& root, const CancellationToken& cancel) {
    if (!fileops::existsNoFollow(root) && !fileops::exists(root))
        throw PlanError(PlanError::Kind::listFailed, root + " isn’t there any more");
    // Only files are listed, recursively, and the rule's filter arguments follow the root.
    std::vector<std::string> args = {"lsjson", "--recursive", "--files-only", root};
    args.insert(args.end(), request.filterArguments.begin(), request.filterArguments.end());
    auto c = capture(request.rclone, args, request.supportFolder, cancel);
    if (c.status != 0) {
        // A signalled or cancelled listing is reported as interrupted rather than as a listing
        // failure.
        if (c.wasSignalled) throw PlanError(PlanError::Kind::interrupted);
        throw PlanError(PlanError::Kind::listFailed,
                        !c.errorText.empty() ? c.errorText : "rclone exited with code " + std::to_string(c.status));
    }
    Listing out;
    Json j;
    try {
        j = json::parse(c.output);
    } catch (const std::exception&) {
        // Output that is only whitespace means an empty listing. Any other output that is not JSON
        // is an error.
        if (c.output.find_first_not_of(" \t\r\n") == std::string::npos) return out;
        throw PlanError(PlanError::Kind::listFailed, "rclone's listing couldn’t be read");
    }
    if (!j.is_array()) throw PlanError(PlanError::Kind::listFailed, "rclone's listing couldn’t be read");
    out.reserve(j.size());
    for (auto& e : j) {
        if (!e.is_object()) throw PlanError(PlanError::Kind::listFailed, "rclone's listing couldn’t be read");
        auto p = e.find("Path"), m = e.find("ModTime"), s = e.find("Size");
        // Entries without a string Path or ModTime are skipped. A missing or non-numeric Size is
        // stored as -1, so it never matches a saved size.
        if (p == e.end() || m == e.end() || !p->is_string() || !m->is_string()) continue;
        out[p->get<std::string>()] = {s != e.end() && s->is_number() ? s->get<int64_t>() : -1, m->get<std::string>()};
    }
    return out;
}

namespace {

// On return, `side` holds fingerprints only for paths in `listed`. Entries whose size and
// modification time match keep their saved hash; the others are rehashed. Paths no longer listed
// are dropped.
void refresh(const PlanRequest& request, const std::string& root, const Listing& listed,
             std::unordered_map<std::string, FileFingerprint>& side, const std::string& label, Plan& plan,
             const Progress& progress, RunHandle& handle) {
    int64_t n = int64_t(listed.size());
    std::unordered_map<std::string, FileFingerprint> kept;
    kept.reserve(listed.size());
    std::vector<std::string> changed;
    for (auto& [path, entry] : listed) {
        auto it = side.find(path);
        if (it != side.end() && it->second.size == entry.size && it->second.modTime == entry.modTime)
            kept[path] = {entry.size, entry.modTime, it->second.sha256};
        else
            changed.push_back(path);
    }
    // Until the hashes arrive, changed paths have no entry, so a file that fails to hash stays
    // absent from this side.
    side = std::move(kept);
    if (changed.empty()) {
        if (progress) progress("Comparing " + label + "…", n, n);
        return;
    }
    int64_t k = int64_t(changed.size());
    plan.rehashed += k;
    // Progress counts files already settled: with 100 listed and 8 changed it reports 92 of 100.
    if (progress) progress("Reading " + format::count(k) + " changed file(s) on " + label + "…", n - k, n);
    if (handle.cancelled()) return;
    fileops::createDirectories(request.scratchFolder);
    // rclone reads the paths to hash from a raw list file with one path per line, so each refresh
    // writes its own uniquely named file into the scratch folder.
    std::string list = places::joinPath(request.scratchFolder, "rehash-" + Uuid::create().toString() + ".txt");
    std::string text;
    for (auto& p : changed) text += p + "\n";
    std::string error;
    if (!fileops::writeFileAtomically(list, text, &error))
        throw std::runtime_error("Couldn’t write the list of files to read: " + error);
    auto c = capture(request.rclone, {"hashsum", "sha256", root, "--files-from-raw", list}, request.supportFolder,
                     handle.token());
    std::string out = lossyUtf8(c.output);
    size_t start = 0;
    // Each hashsum line is 64 hex digits, two spaces, then the path. The path therefore starts at
    // offset 66, and lines shorter than 67 are skipped.
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view piece(out.data() + start, nl - start);
        if (piece.size() < 67) continue;
        std::string path(piece.substr(66));
        auto it = listed.find(path);
        // Only paths from this listing are stored, and they take the listed size and modification
        // time, so the next run can reuse the hash.
        if (it != listed.end()) side[path] = {it->second.size, it->second.modTime, std::string(piece.substr(0, 64))};
    }
    ::unlink(list.c_str());
    // Hashes read before a failure are already in `side`; the error is raised only after the list
    // file has been removed.
    if (c.status == 0) return;
    if (c.wasSignalled) throw PlanError(PlanError::Kind::interrupted);
    throw PlanError(PlanError::Kind::hashFailed,
                    !c.errorText.empty() ? c.errorText : "rclone exited with code " + std::to_string(c.status));
}

// Names with a line break can't travel in rclone's raw list files: they are left out and reported.
void setApartUnlistable(Listing& l, std::vector<std::string>& skipped) {
    // Both carriage return and line feed count, since either would split a path across lines of
    // the raw list.
    for (auto it = l.begin(); it != l.end();) {
        if (it->first.find('\n') != std::string::npos || it->first.find('\r') != std::string::npos) {
            skipped.push_back(it->first);
            it = l.erase(it);
        } else {
            ++it;
        }
    }
}

void keepOnly(Listing& l, const std::optional<std::string>& name) {
    if (!name) return;
    // With a single-file rule, every entry except that name is erased, so each listing holds at
    // most one path.
    for (auto it = l.begin(); it != l.end();) it = it->first == *name ? std::next(it) : l.erase(it);
}

} // namespace

// The checkpoints after each listing and each refresh return an empty Plan when the handle was
// cancelled, so a caller never acts on half a comparison.
Plan plan(const PlanRequest& request, FingerprintIndex& index, const Progress& progress, RunHandle& handle) {
    Plan out;
    if (progress) progress("Listing files…", 0, 0);
    Listing source = listing(request, request.sourceRoot, handle.token());
    if (handle.cancelled()) return {};
    Listing destination = listing(request, request.destinationRoot, handle.token());
    if (handle.cancelled()) return {};
    keepOnly(source, request.onlyName);
    keepOnly(destination, request.onlyName);
    // Filtering comes before refresh, so unlistable names are never written to a hash list and
    // never reach the index.
    setApartUnlistable(source, out.skipped);
    setApartUnlistable(destination, out.skipped);
    std::sort(out.skipped.begin(), out.skipped.end());
    // compared counts the source files after filtering, including any that later fail to hash.
    out.compared = int64_t(source.size());
    // The index is keyed by local and remote, not by source and destination, so the sides are
    // picked by the direction of this plan.
    auto& sourceSide = request.sourceIsRemote ? index.remote : index.local;
    auto& destinationSide = request.sourceIsRemote ? index.local : index.remote;
    std::string sourceLabel = request.sourceIsRemote ? "the drive" : "this Mac";
    std::string destinationLabel = request.sourceIsRemote ? "this Mac" : "the drive";
    refresh(request, request.sourceRoot, source, sourceSide, sourceLabel, out, progress, handle);
    if (handle.cancelled()) return {};
    refresh(request, request.destinationRoot, destination, destinationSide, destinationLabel, out, progress, handle);
    if (handle.cancelled()) return {};
    for (auto& [path, fp] : sourceSide) {
        auto it = destinationSide.find(path);
        // A source file is transferred when the destination lacks a hash for it or the hashes
        // differ. A source file that failed to hash has no entry and is not transferred.
        if (it == destinationSide.end() || it->second.sha256 != fp.sha256) out.transfers.push_back(path);
    }
    // Only what the source no longer lists is extra: a source file rclone failed to read stays.
    for (auto& [path, fp] : destinationSide)
        if (!source.count(path)) out.extras.push_back(path);
    // Both lists are sorted so the plan comes out in the same order from run to run.
    std::sort(out.transfers.begin(), out.transfers.end());
    std::sort(out.extras.begin(), out.extras.end());
    return out;
}

} // namespace planner
} // namespace velmora::sync
