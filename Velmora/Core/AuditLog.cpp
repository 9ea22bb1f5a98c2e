/*
 * Keeps the activity log and its cleaned-byte totals in memory and saves both as JSON state files.
 * record puts new entries at the front, adds each moved-to-Trash entry to the session and lifetime
 * totals, and saves. markRecovered takes one entry's size back off those totals. clear empties the
 * log and the session total but keeps the lifetime total. Entries stay newest first, so
 * saveEntries writes only the newest kMaxSavedEntries. When the constructor loads no total, it
 * rebuilds the lifetime total from the loaded log's moved-to-Trash sizes and saves it.
 */
#include "Velmora/Core/AuditLog.h"

#include <algorithm>

#include "platform/Places.h"

namespace velmora {

namespace {
// Byte totals stop at the largest value instead of wrapping.
int64_t saturatingAdd(int64_t a, int64_t b) {
    // Overflow is only possible when a and b share a sign, so the sign of b picks the bound:
    // INT64_MAX - 10 plus 20 yields INT64_MAX, not a negative wrap.
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}
// A size below zero is no size: it is recorded and counted as 0.
int64_t acceptedSize(int64_t size) { return std::max<int64_t>(size, 0); }
} // namespace

bool AuditEntry::isRetryableFailure() const {
    // rfind from position 0 can only match at the start, so this is a prefix test: "Failed to
    // move" qualifies and "Not Failed" does not.
    if (outcome.rfind("Failed", 0) != 0) return false;
    if (subjectKind) return *subjectKind == Subject::file;
    // With no kind recorded, a path starting with '/' or '~' counts as a file; an empty path, or
    // any other text such as an action name, is not retryable.
    return !path.empty() && (path[0] == '/' || path[0] == '~');
}

json::Json AuditEntry::toJson() const {
    json::Json o = json::Json::object();
    o["id"] = id.toString();
    o["date"] = date.sinceReference;
    o["path"] = path;
    o["size"] = size;
    o["feature"] = feature;
    o["outcome"] = outcome;
    json::putIfPresent(o, "trashPath", trashPath);
    // The kind is written only when set, and as one of the two words fromJson accepts, so it
    // survives a round trip.
    if (subjectKind) o["subjectKind"] = *subjectKind == Subject::file ? "file" : "action";
    return o;
}

AuditEntry AuditEntry::fromJson(const json::Json& o) {
    AuditEntry e;
    e.id = json::requireUuid(o, "id");
    e.date = json::requireDate(o, "date");
    e.path = json::requireString(o, "path");
    e.size = json::requireInt64(o, "size");
    if (e.size < 0) throw json::DecodeError("negative size");
    e.feature = json::requireString(o, "feature");
    e.outcome = json::requireString(o, "outcome");
    e.trashPath = json::optionalString(o, "trashPath");
    // A missing kind stays unset; any word other than "file" or "action" rejects the whole entry.
    if (auto kind = json::optionalString(o, "subjectKind")) {
        if (*kind == "file")
            e.subjectKind = Subject::file;
        else if (*kind == "action")
            e.subjectKind = Subject::action;
        else
            throw json::DecodeError("unknown subjectKind");
    }
    return e;
}

std::string AuditLog::logFilePath() {
    return places::joinPath(places::applicationSupportDirectory(), "audit-log.json");
}
std::string AuditLog::totalsFilePath() {
    return places::joinPath(places::applicationSupportDirectory(), "audit-totals.json");
}

AuditLog::AuditLog(QObject* parent) : QObject(parent) {
    auto log = json::loadStateFile<std::vector<AuditEntry>>(logFilePath(), [](const json::Json& j) {
        if (!j.is_array()) throw json::DecodeError("not an array");
        std::vector<AuditEntry> out;
        out.reserve(j.size());
        // One undecodable entry throws out of this decoder, so it never returns a partial list.
        for (auto& o : j) out.push_back(AuditEntry::fromJson(o));
        return out;
    });
    if (log.value) entries_ = std::move(*log.value);

    auto totals = json::loadStateFile<int64_t>(totalsFilePath(), [](const json::Json& j) {
        int64_t total = json::requireInt64(j, "lifetimeCleaned");
        if (total < 0) throw json::DecodeError("negative total");
        return total;
    });
    // Without a loaded total, the total is rebuilt from the bytes the log still lists as moved to
    // the Trash and written out, so the next launch can load it.
    if (totals.value) {
        lifetimeCleaned_ = *totals.value;
    } else {
        lifetimeCleaned_ = movedToTrashBytes();
        saveTotals();
    }
}

void AuditLog::setSessionCleaned(int64_t v) {
    if (v == sessionCleaned_) return;
    sessionCleaned_ = v;
    emit sessionCleanedChanged();
}

void AuditLog::setLifetimeCleaned(int64_t v) {
    if (v == lifetimeCleaned_) return;
    lifetimeCleaned_ = v;
    emit lifetimeCleanedChanged();
}

void AuditLog::countMovedToTrash(const AuditEntry& entry) {
    const int64_t size = acceptedSize(entry.size);
    // Both totals grow by the same clamped size; the id is remembered so markRecovered can later
    // take the size off the session total too.
    setSessionCleaned(saturatingAdd(sessionCleaned_, size));
    setLifetimeCleaned(saturatingAdd(lifetimeCleaned_, size));
    recordedThisSession_.insert(entry.id);
    saveTotals();
}

void AuditLog::record(const std::vector<AuditEntry>& newEntries) {
    // A copy is needed because sizes are clamped before anything is stored or counted.
    std::vector<AuditEntry> accepted = newEntries;
    for (auto& e : accepted) e.size = acceptedSize(e.size);
    // Inserting the whole range at begin keeps the given order, so newEntries[0] ends at index 0
    // as the newest.
    entries_.insert(entries_.begin(), accepted.begin(), accepted.end());
    // Counting runs after the insert; each counted entry writes the totals file once through
    // countMovedToTrash.
    for (auto& e : accepted)
        if (e.outcome == kOutcomeMovedToTrash) countMovedToTrash(e);
    saveEntries();
    emit entriesChanged();
}

void AuditLog::clear() {
    entries_.clear();
    // The lifetime total is left alone; only this session's count and its id set are reset.
    setSessionCleaned(0);
    recordedThisSession_.clear();
    saveEntries();
    emit entriesChanged();
}

AuditEntry* AuditLog::findEntry(const Uuid& id) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const AuditEntry& e) { return e.id == id; });
    // The pointer points into entries_ and stays valid only until the vector is resized, for
    // example by record or clear.
    return it == entries_.end() ? nullptr : &*it;
}

void AuditLog::markRecovered(const Uuid& id) {
    AuditEntry* e = findEntry(id);
    if (!e) return;
    int64_t size = acceptedSize(e->size);
    // This is read before the rewrite. An entry counted in this session comes off both totals, so
    // a lifetime of 100 and a size of 30 give 70. An entry from an earlier launch leaves the
    // session total alone.
    bool thisSession = recordedThisSession_.count(id) > 0;
    e->outcome = kOutcomeRecovered;
    e->trashPath.reset();
    e->date = Clock::shared().now();
    // Clamped at zero: a lifetime of 20 and a size of 30 give 0, not -10.
    setLifetimeCleaned(std::max<int64_t>(0, lifetimeCleaned_ - size));
    if (thisSession) {
        setSessionCleaned(std::max<int64_t>(0, sessionCleaned_ - size));
        recordedThisSession_.erase(id);
    }
    saveEntries();
    saveTotals();
    emit entriesChanged();
}

int64_t AuditLog::movedToTrashBytes() const {
    int64_t total = 0;
    for (auto& e : entries_)
        if (e.outcome == kOutcomeMovedToTrash) total = saturatingAdd(total, acceptedSize(e.size));
    return total;
}

std::vector<AuditEntry> AuditLog::retryableFailures() const {
    std::vector<AuditEntry> out;
    for (auto& e : entries_)
        if (e.isRetryableFailure()) out.push_back(e);
    return out;
}

bool AuditLog::hasRetryableFailures() const {
    return std::any_of(entries_.begin(), entries_.end(), [](auto& e) { return e.isRetryableFailure(); });
}

void AuditLog::saveEntries() {
    json::Json array = json::Json::array();
    // entries_ is newest first, so with 6000 entries only indexes 0 to 4999 are written and the
    // 1000 oldest are not saved.
    size_t n = std::min(entries_.size(), kMaxSavedEntries);
    for (size_t i = 0; i < n; ++i) array.push_back(entries_[i].toJson());
    json::saveStateFile(logFilePath(), array);
}

void AuditLog::saveTotals() {
    json::saveStateFile(totalsFilePath(), json::Json{{"lifetimeCleaned", lifetimeCleaned_}});
}

} // namespace velmora
