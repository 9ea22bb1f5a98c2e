/*
 * Works around rclone bisync runs in a work folder that holds two baseline listings. Before a run,
 * protectBeforeRun compares each listed file with its current size and nanosecond mtime and copies
 * aside the other side's version that the run would overwrite or delete. With no listings, or on a
 * resync, it instead compares every local file with the drive's version byte for byte. After the
 * run, settleConflicts turns each "..path1"/"..path2" pair back into one plain name plus, when
 * they differ, a numbered conflict copy, then rewrites both listings to match. goQuote and
 * goUnquote write and read the listings' quoted names.
 */
#include "VelmoraSync/BisyncGuard.h"

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "VelmoraSync/SyncRclone.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora::sync::bisync {

namespace fs = std::filesystem;

// Backslash-escapes the quote, the backslash, \n, \t and \r, and writes other control bytes and
// DEL as \xHH. Bytes of 0x80 and up pass through unchanged, so UTF-8 names keep their bytes.
// Example: a"b becomes "a\"b".
std::string goQuote(const std::string& text) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // Byte 0x1b becomes \x1b: its high nibble gives '1' and its low nibble gives 'b'.
            if (c < 0x20 || c == 0x7f)
                out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
            else
                out += char(c);
        }
    }
    return out + "\"";
}

// Also accepts \a, \b, \f and \v, and takes any other escaped character as itself. On malformed
// input it returns an empty string with *ok false, so an empty name can only be told apart from a
// failure through ok.
std::string goUnquote(const std::string& q, bool* ok) {
    if (ok) *ok = false;
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return {};
    std::string out;
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        char c = q[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash must be followed by a character before the closing quote; in "ab\" the
        // backslash escapes the final quote and the text is refused.
        if (++i + 1 >= q.size()) return {};
        switch (q[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'x':
            // \x needs two characters before the closing quote, which are read as a hexadecimal
            // byte.
            if (i + 2 >= q.size() - 1) return {};
            out += char(std::stoi(q.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        default: out += q[i];
        }
    }
    if (ok) *ok = true;
    return out;
}

namespace {

// The quoted name at the end of a listing line, and where it starts.
std::optional<std::pair<size_t, std::string>> nameOfLine(const std::string& line) {
    // Comment lines starting with '#' and lines that don't end in a quote carry no name.
    if (line.empty() || line[0] == '#' || line.back() != '"') return std::nullopt;
    // The name starts at the first quote after the fifth field.
    size_t pos = 0;
    // Each pass finds the next space and skips the run of spaces after it. After five passes
    // (flag, size, hash, dash, time) pos sits at the name's opening quote. The name is found by
    // position rather than split, because it may itself hold spaces.
    for (int field = 0; field < 5; ++field) {
        pos = line.find(' ', pos);
        if (pos == std::string::npos) return std::nullopt;
        while (pos < line.size() && line[pos] == ' ') ++pos;
    }
    if (pos >= line.size() || line[pos] != '"') return std::nullopt;
    bool ok = false;
    auto name = goUnquote(line.substr(pos), &ok);
    if (!ok) return std::nullopt;
    return std::pair{pos, name};
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    // A last line with no newline is kept, while a trailing newline adds no empty line.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// "2026-12-14T01:18:44.432845325+0000" → nanoseconds since 1970.
std::optional<int64_t> parseListingTime(const std::string& t) {
    struct tm tm {};
    const char* rest = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!rest) return std::nullopt;
    int64_t ns = 0;
    // Only the first nine fraction digits count, and fewer are scaled up: ".4328" gives 4328, then
    // ×10^5, which is 432800000 ns.
    if (*rest == '.') {
        int digits = 0;
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits)
            if (digits < 9) ns = ns * 10 + (*rest - '0');
        for (; digits < 9; ++digits) ns *= 10;
    }
    long offset = 0;
    if (*rest == '+' || *rest == '-') {
        int hh = 0, mm = 0;
        if (std::sscanf(rest + 1, "%2d%2d", &hh, &mm) != 2) return std::nullopt;
        // "+0130" gives hh 1 and mm 30, an offset of 5400 s, which is subtracted to reach UTC.
        offset = (hh * 3600 + mm * 60) * (*rest == '-' ? -1 : 1);
    }
    return (int64_t(timegm(&tm)) - offset) * 1000000000 + ns;
}

struct Now {
    bool exists = false;
    int64_t size = 0, mtime = 0;
};

Now statOf(const std::string& path) {
    struct stat st {};
    // lstat is used, so a symlink or directory counts as absent and never matches a listed file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return {true, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A file matches its listing only when its size and its mtime match to the nanosecond; a time that
// can't be parsed counts as changed.
bool sameAsListed(const Now& now, const ListedFile& listed) {
    if (!now.exists || now.size != listed.size) return false;
    auto t = parseListingTime(listed.modTime);
    return t && *t == now.mtime;
}

// Reads both files in 64 KiB chunks and answers false if either can't be opened.
bool sameBytes(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    char ba[65536], bb[65536];
    for (;;) {
        fa.read(ba, sizeof ba);
        fb.read(bb, sizeof bb);
        if (fa.gcount() != fb.gcount() || std::memcmp(ba, bb, size_t(fa.gcount())) != 0) return false;
        // Once either stream comes up short, the files are equal only if both reached their end on
        // the same read.
        if (!fa || !fb) return !fa && !fb;
    }
}

// A copy under a free set-aside name, with the original's times. (Not a hard link: rclone
// rewrites a file it replaces in place.)
bool keepCopy(const std::string& path) {
    std::string target = freeSetAsidePath(path);
    std::error_code ec;
    // With copy_options::none an existing target makes the copy fail, and the file then counts as
    // not kept.
    if (!fs::copy_file(path, target, fs::copy_options::none, ec) || ec) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
    return true;
}

// Excludes set-aside copies and partial transfers, whose names contain those suffixes anywhere.
// With excludeHidden it also excludes any path that has a component beginning with a dot.
bool ownFile(const std::string& relative, bool excludeHidden) {
    if (relative.find(kSetAsideSuffix) != std::string::npos || relative.find(kPartialSuffix) != std::string::npos)
        return false;
    if (excludeHidden)
        for (auto& part : fs::path(relative))
            if (!part.empty() && part.string()[0] == '.') return false;
    return true;
}

} // namespace

// Answers the first directory entry whose name is longer than the suffix and ends with it. A
// missing work folder sets ec and the loop runs no passes, so the answer is nullopt.
std::optional<std::string> listingPath(const std::string& workFolder, int side) {
    std::string suffix = side == 1 ? ".path1.lst" : ".path2.lst";
    std::error_code ec;
    for (auto& e : fs::directory_iterator(workFolder, ec)) {
        auto name = e.path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return e.path().string();
    }
    return std::nullopt;
}

std::map<std::string, ListedFile> readListing(const std::string& path) {
    std::map<std::string, ListedFile> out;
    auto text = fileops::readFile(path);
    if (!text) return out;
    for (auto& line : lines(*text)) {
        auto named = nameOfLine(line);
        if (!named) continue;
        char flag[8];
        long long size = -1;
        char hash[200], dash[8], time[64];
        // The name comes from nameOfLine, not from sscanf, because it may contain spaces. Lines
        // whose five leading fields don't parse are skipped, and a later line for the same name
        // replaces the earlier one.
        if (std::sscanf(line.c_str(), "%7s %lld %199s %7s %63s", flag, &size, hash, dash, time) != 5) continue;
        out[named->second] = {size, time};
    }
    return out;
}

int64_t protectBeforeRun(const Sides& sides, bool resync) {
    int64_t kept = 0;
    auto wanted = [&](const std::string& relative) {
        return (!sides.onlyName || relative == *sides.onlyName) && ownFile(relative, sides.excludeHidden);
    };
    auto p1 = listingPath(sides.workFolder, 1), p2 = listingPath(sides.workFolder, 2);
    // Without both listings there is no baseline to compare against, so the whole local tree is
    // checked against the drive.
    if (resync || !p1 || !p2) {
        // A resync copies every differing local file over the drive's version.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(sides.path1, ec); !ec && it != fs::end(it); it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            std::string relative = fs::relative(it->path(), sides.path1, ec).string();
            if (ec || !wanted(relative)) continue;
            std::string other = places::joinPath(sides.path2, relative);
            Now a = statOf(it->path().string()), b = statOf(other);
            // A drive file is copied aside only if it exists and differs: first by size, then by
            // bytes. keepCopy's bool adds 0 or 1 to the count.
            if (b.exists && (a.size != b.size || !sameBytes(it->path().string(), other))) kept += keepCopy(other);
        }
        return kept;
    }
    auto base1 = readListing(*p1), base2 = readListing(*p2);
    // Looks at each file listed on one side that has changed since the baseline. The other side's
    // copy of that file is what the run would overwrite or delete.
    auto guard = [&](const std::map<std::string, ListedFile>& changedBase, const std::string& changedRoot,
                     const std::map<std::string, ListedFile>& otherBase, const std::string& otherRoot) {
        for (auto& [relative, listed] : changedBase) {
            if (!wanted(relative)) continue;
            if (sameAsListed(statOf(places::joinPath(changedRoot, relative)), listed)) continue;
            auto other = otherBase.find(relative);
            std::string otherPath = places::joinPath(otherRoot, relative);
            Now b = statOf(otherPath);
            // The other side, unchanged as far as its size tells, would be replaced or deleted.
            if (other != otherBase.end() && b.exists && b.size == other->second.size) kept += keepCopy(otherPath);
        }
    };
    // The guard runs both ways: a local change protects the drive's copy, and a change on the
    // drive protects the local one.
    guard(base1, sides.path1, base2, sides.path2);
    guard(base2, sides.path2, base1, sides.path1);
    return kept;
}

std::string conflictName(const std::string& fileName, int number) {
    std::string aside = setAsideName(fileName);
    // The number goes right after the set-aside suffix inside setAsideName's result, so whatever
    // follows that suffix, such as the extension, stays last.
    size_t at = aside.find(kSetAsideSuffix) + std::strlen(kSetAsideSuffix);
    return aside.substr(0, at) + std::to_string(number) + aside.substr(at);
}

namespace {

// For each listing, drops the lines whose names are in drops. For a renamed name it keeps the text
// before the name (named->first) as written and replaces only the quoted name. Every other line is
// copied unchanged. Each listing is replaced atomically.
void rewriteListings(const std::string& workFolder, const std::map<std::string, std::string>& renames,
                     const std::set<std::string>& drops) {
    for (int side : {1, 2}) {
        auto path = listingPath(workFolder, side);
        if (!path) continue;
        auto text = fileops::readFile(*path);
        if (!text) continue;
        std::string out;
        for (auto& line : lines(*text)) {
            auto named = nameOfLine(line);
            if (named && drops.count(named->second)) continue;
            if (named)
                if (auto r = renames.find(named->second); r != renames.end()) {
                    out += line.substr(0, named->first) + goQuote(r->second) + "\n";
                    continue;
                }
            out += line + "\n";
        }
        fileops::writeFileAtomically(*path, out);
    }
}

} // namespace

std::vector<std::string> settleConflicts(const Sides& sides, const std::vector<std::string>& changedOnBoth) {
    std::vector<std::string> conflicts;
    std::map<std::string, std::string> renames;
    std::set<std::string> drops, seen;
    const std::string roots[2] = {sides.path1, sides.path2};
    // Names that appear more than once in changedOnBoth are handled once.
    for (auto& relative : changedOnBoth) {
        if (!seen.insert(relative).second) continue;
        std::string winner = relative + "..path1", loser = relative + "..path2";
        bool all = true;
        for (auto& root : roots)
            all = all && statOf(places::joinPath(root, winner)).exists &&
                  statOf(places::joinPath(root, loser)).exists &&
                  !fileops::existsNoFollow(places::joinPath(root, relative));
        // The pair is settled only if, on both roots, "..path1" and "..path2" exist as regular
        // files and the plain name is absent. Anything else is reported as a conflict and left
        // untouched.
        if (!all) {
            conflicts.push_back(relative);
            continue;
        }
        // The two versions are compared on path1 only, since each side is expected to hold the
        // same pair.
        bool same = sameBytes(places::joinPath(sides.path1, winner), places::joinPath(sides.path1, loser));
        std::string loserName;
        if (!same) {
            fs::path rel(relative);
            // Uses the lowest number free on both sides. With notes.velmora-old1.txt already
            // taken, notes.velmora-old2.txt is used.
            for (int n = 1;; ++n) {
                auto candidate = (rel.parent_path() / conflictName(rel.filename().string(), n)).string();
                if (!fileops::existsNoFollow(places::joinPath(sides.path1, candidate)) &&
                    !fileops::existsNoFollow(places::joinPath(sides.path2, candidate))) {
                    loserName = candidate;
                    break;
                }
            }
            conflicts.push_back(relative);
        }
        // Identical versions lose the "..path2" copy. Different ones move it to the conflict name.
        // Either way path1's version then takes the plain name, and moveNoReplace never overwrites
        // a file.
        for (auto& root : roots) {
            if (same)
                ::unlink(places::joinPath(root, loser).c_str());
            else
                fileops::moveNoReplace(places::joinPath(root, loser), places::joinPath(root, loserName));
            fileops::moveNoReplace(places::joinPath(root, winner), places::joinPath(root, relative));
        }
        // The listing entries are renamed the same way, so the next run finds its baseline
        // matching the files.
        renames[winner] = relative;
        if (same)
            drops.insert(loser);
        else
            renames[loser] = loserName;
    }
    // The listings are only rewritten when at least one pair was settled.
    if (!renames.empty() || !drops.empty()) rewriteListings(sides.workFolder, renames, drops);
    return conflicts;
}

} // namespace velmora::sync::bisync
