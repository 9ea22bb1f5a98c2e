/*
 * Supplies the scan model rules: risk levels and labels, default pre-ticking, totals over scan
 * groups, a process-wide progress counter, and the file-system probes that scans use.
 * allocatedSize and directoryChildren first ask the privileged helper about container paths and
 * fall back to local calls when it answers nothing. Both feed ScanPulse, whose counters any thread
 * can read as a copied snapshot while a scan runs. brokenSymlinks builds on directoryChildren and
 * reports each dangling link as a safe, zero-size item.
 */
#include "Velmora/Core/ScanModels.h"

#include <cerrno>
#include <dirent.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Velmora/Core/ProtectedFS.h"
#include "platform/Places.h"

namespace velmora {

std::optional<RiskLevel> riskLevelFromRaw(int raw) {
    // Only 0 to 3 map to a level; -1 or 4 give none.
    if (raw < 0 || raw > 3) return std::nullopt;
    return RiskLevel(raw);
}

std::optional<std::string> riskLabel(RiskLevel level) {
    switch (level) {
    case RiskLevel::safe: return std::nullopt;
    case RiskLevel::caution: return "Review";
    case RiskLevel::sensitive: return "Sensitive";
    case RiskLevel::unproven: return "Unproven";
    }
    // This is reached only for a value outside the four enumerators.
    return std::nullopt;
}

std::optional<RiskLevel> defaultTickCeiling(PreSelection selection) {
    switch (selection) {
    case PreSelection::none: return std::nullopt;
    case PreSelection::safe: return RiskLevel::safe;
    // Even with all, unproven (3) lies above the ceiling sensitive (2), so it is never pre-ticked;
    // exceptSensitive ticks only safe and caution.
    case PreSelection::all: return RiskLevel::sensitive;
    case PreSelection::exceptSensitive: return RiskLevel::caution;
    }
    return std::nullopt;
}

bool isTickedByDefault(RiskLevel risk, PreSelection selection) {
    auto ceiling = defaultTickCeiling(selection);
    return ceiling && risk <= *ceiling;
}

int64_t scanGroupsTotalSize(const std::vector<ScanGroup>& groups) {
    int64_t total = 0;
    for (auto& g : groups)
        for (auto& i : g.items) total += i.size;
    return total;
}

std::vector<ScanItem> scanGroupsItems(const std::vector<ScanGroup>& groups) {
    std::vector<ScanItem> out;
    for (auto& g : groups) out.insert(out.end(), g.items.begin(), g.items.end());
    return out;
}

ScanPulse& ScanPulse::shared() {
    static ScanPulse* pulse = new ScanPulse;
    return *pulse;
}

void ScanPulse::add(int64_t files, int64_t bytes) {
    // Counts accumulate under the mutex; allocatedSize batches them into one call per 512 entries
    // rather than one per file.
    std::lock_guard g(lock_);
    s_.files += files;
    s_.bytes += bytes;
}

void ScanPulse::setLocation(std::string location) {
    std::lock_guard g(lock_);
    s_.location = std::move(location);
}

void ScanPulse::reset() {
    std::lock_guard g(lock_);
    s_ = {};
}

ScanPulse::Snapshot ScanPulse::read() const {
    std::lock_guard g(lock_);
    return s_;
}

int64_t allocatedSize(const std::string& path) {
    if (ProtectedFS::isContainer(path))
        if (auto answer = ProtectedFS::size(path)) return *answer;

    // Something must be there (following links); a link is measured as itself, never its target.
    struct stat st = {};
    struct stat own = {};
    // stat must also succeed, so a link whose target is gone measures 0 even though the link
    // itself exists.
    if (stat(path.c_str(), &st) != 0 || lstat(path.c_str(), &own) != 0) return 0;
    // A non-folder counts its own 512-byte blocks, so 3 blocks give 1536. A link to a folder also
    // lands here, because own describes the link.
    if (!S_ISDIR(own.st_mode)) return int64_t(own.st_blocks) * 512;

    char* roots[] = {const_cast<char*>(path.c_str()), nullptr};
    // FTS_PHYSICAL visits links as themselves instead of entering their targets; FTS_NOCHDIR
    // leaves the process working directory unchanged.
    FTS* fts = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!fts) return 0;
    auto cancel = CancellationToken::current();
    auto& pulse = ScanPulse::shared();
    int64_t total = 0, count = 0, pendingFiles = 0, pendingBytes = 0;
    auto flush = [&] {
        if (pendingFiles > 0 || pendingBytes > 0) pulse.add(pendingFiles, pendingBytes);
        pendingFiles = pendingBytes = 0;
    };
    while (FTSENT* e = fts_read(fts)) {
        if (e->fts_level == 0 || e->fts_info == FTS_DP) continue; // the root itself; post-order visits
        ++count;
        ++pendingFiles;
        // Only regular files add bytes. Folders' own blocks, links and entries without stat data
        // still count toward progress but add nothing.
        if ((e->fts_info == FTS_F || e->fts_info == FTS_NSOK) && e->fts_statp && S_ISREG(e->fts_statp->st_mode)) {
            int64_t bytes = int64_t(e->fts_statp->st_blocks) * 512;
            total += bytes;
            pendingBytes += bytes;
        }
        // Every 512 entries the batch is published and cancellation checked; a cancelled walk
        // returns the total gathered so far.
        if (count % 512 == 0) {
            flush();
            if (cancel.isCancelled()) break;
        }
    }
    fts_close(fts);
    // Publishes the final partial batch, for example the 300 entries left after the last multiple
    // of 512.
    flush();
    return total;
}

std::vector<std::string> directoryChildren(const std::string& folder, bool includeHidden) {
    if (ProtectedFS::isContainer(folder))
        if (auto answer = ProtectedFS::children(folder, includeHidden)) return *answer;
    // The location is reported only for local listings, not helper answers.
    ScanPulse::shared().setLocation(places::lastComponent(folder));
    std::vector<std::string> out;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return out;
    // readdir returns null both at the end and on error, so errno is cleared first and checked
    // after the loop; any read error discards the partial list.
    errno = 0;
    while (dirent* d = readdir(dir)) {
        std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        if (!includeHidden && name.front() == '.') continue;
        out.push_back(places::joinPath(folder, name));
    }
    bool failed = errno != 0;
    closedir(dir);
    if (failed) out.clear();
    return out;
}

std::vector<ScanItem> brokenSymlinks(const std::vector<std::string>& folders) {
    std::vector<ScanItem> out;
    auto cancel = CancellationToken::current();
    for (auto& folder : folders) {
        for (auto& child : directoryChildren(folder, true)) {
            // Cancellation is checked before each child, returning the items found so far.
            if (cancel.isCancelled()) return out;
            struct stat st {};
            if (lstat(child.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
            // The buffer is sized from the link's stored length (4096 when lstat reports 0) plus
            // one byte. readlink writes no terminator, so the string is cut to the count it
            // returns, or to empty on failure.
            std::string target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            ssize_t n = readlink(child.c_str(), target.data(), target.size());
            target.resize(n > 0 ? size_t(n) : 0);
            std::string resolved =
                (!target.empty() && target[0] == '/') ? target : places::joinPath(places::parentPath(child), target);
            struct stat tst {};
            // stat follows the whole chain; any failure there marks the link broken.
            if (stat(resolved.c_str(), &tst) == 0) continue;
            ScanItem item;
            item.path = child;
            item.size = 0;
            item.risk = RiskLevel::safe;
            item.detail = "Broken symlink → " + target;
            out.push_back(std::move(item));
        }
    }
    return out;
}

} // namespace velmora
