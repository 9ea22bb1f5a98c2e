/*
 * Finds the Envelope Index database in each Mail folder whose name starts with V. It runs VACUUM
 * and REINDEX on each one in turn and reports the total size change as a user-facing message.
 */
#include "Velmora/System/MailOptimizer.h"

#include <algorithm>
#include <sqlite3.h>
#include <sys/stat.h>

#include "Velmora/Core/ScanModels.h"
#include "platform/FileOps.h"
#include "platform/Format.h"
#include "platform/Places.h"

namespace velmora::MailOptimizer {

namespace {

int64_t fileSize(const std::string& path) {
    struct stat st {};
    // A file that can't be stat'ed counts as 0 bytes.
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

// VACUUM then REINDEX on one database, in this process; false when it can't be opened or a
// statement fails (for instance because Mail holds the database).
bool vacuumAndReindex(const std::string& path) {
    sqlite3* db = nullptr;
    // The database must already exist, since nothing is created, and its path may not go through a
    // symbolic link.
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK;
    if (ok) ok = sqlite3_exec(db, "VACUUM; REINDEX;", nullptr, nullptr, nullptr) == SQLITE_OK;
    // Called even when opening failed, because sqlite3_open_v2 can hand back a handle then too;
    // closing a null handle does nothing.
    sqlite3_close_v2(db);
    return ok;
}

} // namespace

std::vector<std::string> envelopeIndexes() {
    std::vector<std::string> out;
    for (auto& entry : directoryChildren(places::joinPath(places::userLibraryDirectory(), "Mail"), true)) {
        // rfind at position 0 is a prefix test, so only folders whose name starts with V are
        // searched.
        if (places::lastComponent(entry).rfind('V', 0) != 0) continue;
        std::string db = places::joinPath(entry, "MailData/Envelope Index");
        if (fileops::exists(db)) out.push_back(db);
    }
    return out;
}

Result optimize() {
    auto databases = envelopeIndexes();
    if (databases.empty()) return {false, "No Mail database found — Mail may not be set up on this Mac."};
    int64_t before = 0, after = 0;
    for (auto& db : databases) {
        before += fileSize(db);
        // The first failure ends the run, and databases handled before it stay compacted.
        if (!vacuumAndReindex(db))
            return {false, "Couldn’t optimize the Mail database — make sure Mail is fully quit, then try again."};
        after += fileSize(db);
    }
    int64_t freed = before - after;
    std::string noun = databases.size() == 1 ? "database" : std::to_string(databases.size()) + " databases";
    // Less than one byte saved, including a file that grew, reads as already compact. The noun is
    // "database" for one file and, for example, "2 databases" for two.
    if (freed < 1) return {true, "Mail " + noun + " reindexed — already compact."};
    return {true, "Mail " + noun + " compacted — freed " + format::bytes(freed) + "."};
}

} // namespace velmora::MailOptimizer
