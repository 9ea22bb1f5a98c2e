/*
 * Keeps the ledger of held copies and their check results, and runs each vault operation (move in,
 * verify, restore, empty) as a coroutine on the main thread. Every operation first waits for its
 * turn and marks the work as started. It then hands the file work to a QtConcurrent worker and
 * resumes on the main thread to apply the result through setters that signal only on change.
 * Finally it queues a ledger save, records audit entries, and ends the work, which releases the
 * turn. load reconciles the ledger with journals left behind by moves that never reached it.
 */
#include "Velmora/Duplicates/DuplicateVaultController.h"

#include <algorithm>
#include <dirent.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>

#include "Velmora/Core/AuditLog.h"
#include "platform/Places.h"

namespace velmora {

namespace {

const char* kFeature = "Duplicates";

// Builds one audit record stamped with the shared clock's current time under the "Duplicates"
// feature; only emptyVault passes a trashPath.
AuditEntry logEntry(std::string path, int64_t size, std::string outcome, std::optional<std::string> trashPath = {}) {
    AuditEntry e;
    e.date = Clock::shared().now();
    e.path = std::move(path);
    e.size = size;
    e.feature = kFeature;
    e.outcome = std::move(outcome);
    e.trashPath = std::move(trashPath);
    e.subjectKind = AuditEntry::Subject::file;
    return e;
}

// For example, reason "busy" yields the outcome "Failed: busy".
std::string failed(const std::string& reason) { return "Failed: " + reason; }

const std::string kJournalPrefix = "duplicates-vault-";
const std::string kJournalSuffix = ".journal";

// The journals of moves whose entries may not have reached the ledger yet.
std::vector<std::string> journalFiles() {
    std::vector<std::string> out;
    const std::string folder = places::applicationSupportDirectory();
    DIR* listing = ::opendir(folder.c_str());
    // An unreadable support folder yields no journals, so load falls back to the ledger alone.
    if (!listing) return out;
    while (dirent* e = ::readdir(listing)) {
        std::string_view name = e->d_name;
        // The strict size check skips a name that is only prefix plus suffix with nothing between,
        // such as "duplicates-vault-.journal".
        if (name.size() > kJournalPrefix.size() + kJournalSuffix.size() && name.starts_with(kJournalPrefix) &&
            name.ends_with(kJournalSuffix))
            out.push_back(places::joinPath(folder, std::string(name)));
    }
    ::closedir(listing);
    // readdir order is unspecified; sorting makes load process journals in the same order on every
    // run.
    std::sort(out.begin(), out.end());
    return out;
}

// Whether the copy a journal names was really moved into the vault: the file at its vault path
// is the one that was ticked (a rename keeps the inode).
bool isHeldCopy(const VaultEntry& e) {
    struct stat st {};
    // lstat rather than stat, so a symlink at the vault path never counts; the path must be a
    // regular file whose inode equals the recorded fileID.
    return ::lstat(e.vaultPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_ino) == e.fileID;
}

// Shared by verify's worker, which writes it, and its poll timer, which reads it; total starts at
// 1 so a tick before the worker's first write divides safely.
struct ProgressBox {
    std::mutex lock;
    int done = 0;
    int total = 1;
};

} // namespace

int64_t DuplicateVaultController::Batch::heldBytes() const {
    int64_t sum = 0;
    for (const auto& e : entries) sum += e.reclaimable;
    return sum;
}

// One thread only, so each save's snapshot is written after the one queued before it.
DuplicateVaultController::DuplicateVaultController(QObject* parent) : QObject(parent) { saves_.setMaxThreadCount(1); }

// Blocks until every queued ledger write has run, so the last snapshot reaches disk before the
// controller goes.
DuplicateVaultController::~DuplicateVaultController() { waitForSaves(); }

// Like the other setters below, this emits only when the value really changes, so bound views do
// not refresh needlessly.
void DuplicateVaultController::setNotice(std::optional<std::string> notice) {
    if (notice_ == notice) return;
    notice_ = std::move(notice);
    emit noticeChanged();
}

void DuplicateVaultController::setEntries(std::vector<VaultEntry> entries) {
    if (entries_ == entries) return;
    entries_ = std::move(entries);
    emit entriesChanged();
}

void DuplicateVaultController::setVerifications(std::map<Uuid, VaultVerification::Result> verifications) {
    if (verifications_ == verifications) return;
    verifications_ = std::move(verifications);
    emit verificationsChanged();
}

void DuplicateVaultController::setVerifyProgress(double value) {
    if (verifyProgress_ == value) return;
    verifyProgress_ = value;
    emit verifyProgressChanged();
}

void DuplicateVaultController::beginWork(const char* label) {
    if (!isWorking_) {
        isWorking_ = true;
        emit isWorkingChanged();
    }
    if (workLabel_ != label) {
        workLabel_ = label;
        emit workLabelChanged();
    }
}

// Clearing busy_ and emitting turnFinished releases the turn taken in waitTurn; every vault
// operation must end here or later operations wait forever.
void DuplicateVaultController::endWork() {
    if (isWorking_) {
        isWorking_ = false;
        emit isWorkingChanged();
    }
    if (!workLabel_.empty()) {
        workLabel_.clear();
        emit workLabelChanged();
    }
    busy_ = false;
    emit turnFinished();
}

// Vault operations touch the same folders: each waits until the one before has finished.
QCoro::Task<> DuplicateVaultController::waitTurn() {
    while (busy_) co_await qCoro(this, &DuplicateVaultController::turnFinished);
    // Every waiter wakes on the same turnFinished, hence the while: the first to resume claims the
    // turn here and the rest see busy_ and wait again. No lock is needed because all of this runs
    // on the main thread.
    busy_ = true;
}

int64_t DuplicateVaultController::heldBytes() const {
    int64_t sum = 0;
    for (const auto& e : entries_) sum += e.reclaimable;
    return sum;
}

// Groups entries by batchID with a linear search; a batch's movedAt is the earliest of its
// entries. Entries are ordered largest reclaimable first and batches newest first, and stable
// sorts keep ledger order for ties.
std::vector<DuplicateVaultController::Batch> DuplicateVaultController::batches() const {
    std::vector<Batch> out;
    for (const auto& e : entries_) {
        auto it = std::find_if(out.begin(), out.end(), [&](const Batch& b) { return b.id == e.batchID; });
        if (it == out.end()) {
            out.push_back(Batch{e.batchID, e.movedAt, {}});
            it = out.end() - 1;
        }
        it->movedAt = std::min(it->movedAt, e.movedAt);
        it->entries.push_back(e);
    }
    for (auto& b : out)
        std::stable_sort(b.entries.begin(), b.entries.end(),
                         [](const VaultEntry& x, const VaultEntry& y) { return x.reclaimable > y.reclaimable; });
    std::stable_sort(out.begin(), out.end(), [](const Batch& a, const Batch& b) { return a.movedAt > b.movedAt; });
    return out;
}

// Only entries that have a check count; an entry never verified counts here and in problemCount as
// neither.
int DuplicateVaultController::intactCount() const {
    int n = 0;
    for (const auto& e : entries_)
        if (auto it = verifications_.find(e.id); it != verifications_.end())
            n += it->second == VaultVerification::Result{VaultVerification::Kind::keeperIntact};
    return n;
}

// Any result other than keeperIntact counts as a problem, so a listed entry with a result lands in
// exactly one of the two counts.
int DuplicateVaultController::problemCount() const {
    int n = 0;
    for (const auto& e : entries_)
        if (auto it = verifications_.find(e.id); it != verifications_.end())
            n += !(it->second == VaultVerification::Result{VaultVerification::Kind::keeperIntact});
    return n;
}

std::string DuplicateVaultController::ledgerPath() {
    return places::joinPath(places::applicationSupportDirectory(), "duplicates-vault.json");
}

std::string DuplicateVaultController::newJournalPath() {
    return places::joinPath(places::applicationSupportDirectory(),
                            kJournalPrefix + Uuid::create().toString() + kJournalSuffix);
}

void DuplicateVaultController::load() {
    auto loaded = json::loadStateFile<std::vector<VaultEntry>>(ledgerPath(), [](const json::Json& j) {
        // A ledger whose top level is not an array fails to decode rather than being read as
        // empty.
        if (!j.is_array()) throw json::DecodeError("not an array");
        std::vector<VaultEntry> out;
        for (const auto& e : j) out.push_back(VaultEntry::fromJson(e));
        return out;
    });
    const std::vector<std::string> journals = journalFiles();
    // With neither a ledger nor journals, the entries in memory are left exactly as they are.
    if (!loaded.value && journals.empty()) return;

    std::vector<VaultEntry> listed = loaded.value ? std::move(*loaded.value) : std::vector<VaultEntry>{};
    std::vector<VaultEntry> kept;
    bool changed = false;
    for (auto& e : listed) {
        // A ledger entry survives when its held copy still exists, or when its volume is not
        // mounted and so cannot confirm the copy is gone.
        if (fileops::exists(e.vaultPath) || !isVolumePresent(e))
            kept.push_back(std::move(e));
        else
            changed = true;
    }
    // Moves killed before their ledger was saved: their journals name every copy they may have
    // moved. A copy is taken up when it is in the vault, or when its volume is away and cannot
    // tell (should it not be there once the volume is back, that load drops it).
    std::unordered_set<Uuid> known;
    std::set<std::string> heldAt;
    for (const auto& e : kept) {
        known.insert(e.id);
        heldAt.insert(e.vaultPath);
    }
    for (const auto& journal : journals)
        for (auto& e : readJournal(journal)) {
            // Skips journal entries already listed, by id or by vault path, whether from the
            // ledger or from an earlier journal.
            if (known.count(e.id) || heldAt.count(e.vaultPath)) continue;
            // A copy whose volume is mounted but which is not the recorded file at its vault path
            // was never moved, so it is not taken up.
            if (!isHeldCopy(e) && isVolumePresent(e)) continue;
            known.insert(e.id);
            heldAt.insert(e.vaultPath);
            kept.push_back(std::move(e));
            changed = true;
        }
    setEntries(std::move(kept));
    if (changed) {
        // The journals are removed only after this save lands, so a failed write leaves them for
        // the next load.
        save(journals);
    } else {
        // Nothing changed, so the journals add nothing beyond the ledger and can go at once.
        for (const auto& journal : journals) ::unlink(journal.c_str());
    }
}

void DuplicateVaultController::save() { save({}); }

void DuplicateVaultController::save(std::vector<std::string> coveredJournals) {
    json::Json array = json::Json::array();
    // The ledger is serialized here on the main thread; the pool only writes the finished
    // snapshot, so later edits to entries_ cannot leak into it.
    for (const auto& e : entries_) array.push_back(e.toJson());
    std::string path = ledgerPath();
    saves_.start([path, array = std::move(array), journals = std::move(coveredJournals)] {
        if (!json::saveStateFile(path, array)) return; // the journals stay until a save lands
        for (const auto& journal : journals) ::unlink(journal.c_str());
    });
}

void DuplicateVaultController::waitForSaves() { saves_.waitForDone(); }

QCoro::Task<VaultMoveResult> DuplicateVaultController::moveToVault(std::vector<DuplicateGroup> groups, AuditLog& log) {
    co_await waitTurn();
    beginWork("Moving copies to the vault…");
    auto groupsCopy = std::make_shared<std::vector<DuplicateGroup>>(std::move(groups));
    // Each move gets its own journal, so concurrent leftovers from several killed moves never
    // share a file.
    const std::string journal = newJournalPath();
    QFuture<VaultMoveResult> work =
        QtConcurrent::run([groupsCopy, journal] { return moveTickedCopies(*groupsCopy, journal); });
    VaultMoveResult result = co_await work;

    // The changes are built on copies and then set once each, so the views see one entriesChanged
    // and one verificationsChanged.
    auto entries = entries_;
    auto verifications = verifications_;
    for (const auto& e : result.moved) {
        entries.push_back(e);
        // A newly held copy has not been checked, so any stale result under its id is dropped.
        verifications.erase(e.id);
    }
    setEntries(std::move(entries));
    setVerifications(std::move(verifications));
    // This save covers the move's journal, so the journal is deleted once the ledger holding these
    // entries is on disk.
    save({journal});

    std::vector<AuditEntry> records;
    for (const auto& e : result.moved)
        records.push_back(logEntry(shortenedPath(e.originalPath), e.reclaimable, "Moved to vault"));
    for (const auto& [path, reason] : result.failed) records.push_back(logEntry(path, 0, failed(reason)));
    if (!records.empty()) log.record(records);
    // A notice is set only when the move stopped early; otherwise any earlier notice stays.
    if (result.abortedBecause) setNotice(result.abortedBecause);
    endWork();
    co_return result;
}

QCoro::Task<> DuplicateVaultController::verify(std::vector<VaultEntry> entries) {
    // Returning before waitTurn means an empty request never takes or releases a turn.
    if (entries.empty()) co_return;
    co_await waitTurn();
    beginWork("Checking the copies that were kept…");
    setVerifyProgress(0);
    auto box = std::make_shared<ProgressBox>();
    QTimer poll;
    poll.setInterval(120);
    QPointer<DuplicateVaultController> self(this);
    // The QPointer check keeps a tick from touching a destroyed controller.
    connect(&poll, &QTimer::timeout, this, [self, box] {
        if (!self) return;
        std::lock_guard g(box->lock);
        self->setVerifyProgress(double(box->done) / double(box->total));
    });
    poll.start();
    auto shared = std::make_shared<std::vector<VaultEntry>>(std::move(entries));
    QFuture<std::vector<VaultVerification>> work = QtConcurrent::run([shared, box] {
        std::vector<VaultVerification> out;
        const int count = int(shared->size());
        for (int i = 0; i < count; ++i) {
            {
                std::lock_guard g(box->lock);
                // done counts the entries finished before this one; for example, while checking
                // the third of four entries the bar reads 2/4 = 0.5.
                box->done = i;
                box->total = count;
            }
            const auto& e = (*shared)[size_t(i)];
            out.push_back(VaultVerification{Uuid::create(), e, VaultVerification::check(e)});
        }
        std::lock_guard g(box->lock);
        box->done = count;
        box->total = std::max(count, 1);
        return out;
    });
    auto results = co_await work;
    auto verifications = verifications_;
    for (const auto& v : results) verifications[v.entry.id] = v.result;
    setVerifications(std::move(verifications));
    setVerifyProgress(1);
    poll.stop();
    // The bar is reset to 0 so the next verify starts empty.
    setVerifyProgress(0);
    endWork();
}

QCoro::Task<> DuplicateVaultController::restore(std::vector<VaultEntry> entries, AuditLog& log) {
    if (entries.empty()) co_return;
    co_await waitTurn();
    beginWork("Putting files back…");
    auto shared = std::make_shared<std::vector<VaultEntry>>(std::move(entries));
    QFuture<VaultRestoreResult> work = QtConcurrent::run([shared] { return putBack(*shared); });
    VaultRestoreResult result = co_await work;

    std::unordered_set<Uuid> back;
    for (const auto& e : result.restored) back.insert(e.id);
    // A copy that went back under a new name has also left the vault, so it is removed from the
    // ledger like a plain restore.
    for (const auto& [e, landed] : result.renamed) back.insert(e.id);
    auto remaining = entries_;
    std::erase_if(remaining, [&](const VaultEntry& e) { return back.count(e.id) > 0; });
    auto verifications = verifications_;
    for (const auto& id : back) verifications.erase(id);
    setEntries(std::move(remaining));
    setVerifications(std::move(verifications));
    save();

    std::vector<AuditEntry> records;
    for (const auto& e : result.restored)
        records.push_back(logEntry(shortenedPath(e.originalPath), e.reclaimable, "Restored from vault"));
    for (const auto& [e, landed] : result.renamed)
        records.push_back(logEntry(shortenedPath(landed), e.reclaimable, "Restored from vault"));
    for (const auto& [e, reason] : result.failed)
        records.push_back(logEntry(shortenedPath(e.originalPath), 0, failed(reason)));
    if (!records.empty()) log.record(records);

    // One rename names both paths; several only give a count.
    if (result.renamed.size() == 1) {
        const auto& [e, landed] = result.renamed.front();
        setNotice("Something was already at " + shortenedPath(e.originalPath) + ", so the file went back as " +
                  shortenedPath(landed) + " instead. Nothing was overwritten.");
    } else if (result.renamed.size() > 1) {
        setNotice(std::to_string(result.renamed.size()) +
                  " files had something already at their original path, so they went back under new names beside "
                  "them. Nothing was overwritten.");
    }
    endWork();
}

QCoro::Task<std::pair<int64_t, int>> DuplicateVaultController::emptyVault(AuditLog& log, HelperTrashClient* helper,
                                                                          VaultTrasher trasher) {
    co_await waitTurn();
    beginWork("Moving the vault to the Trash…");
    auto snapshot = std::make_shared<std::vector<VaultEntry>>(entries_);
    QFuture<std::vector<std::string>> listing = QtConcurrent::run([snapshot] { return vaultFolders(*snapshot); });
    std::vector<std::string> folders = co_await listing;
    // With no vault folders left, nothing is held, so the ledger is cleared without calling the
    // trasher.
    if (folders.empty()) {
        setEntries({});
        setVerifications({});
        save();
        endWork();
        co_return std::pair<int64_t, int>{0, 0};
    }
    // Integer division splits the held bytes evenly across folders for the audit log; for example,
    // 10 bytes over 3 folders logs 3 each and the remaining byte is dropped.
    const int64_t share = heldBytes() / int64_t(folders.size());
    std::vector<ScanItem> items;
    for (const auto& folder : folders) {
        ScanItem item;
        item.path = folder;
        item.size = share;
        item.risk = RiskLevel::caution;
        item.detail = "Duplicates Vault";
        items.push_back(std::move(item));
    }
    // Without an injected trasher, folders go through trashItems, with the helper for what the
    // user cannot move.
    if (!trasher) trasher = [helper](std::vector<ScanItem> folders) { return trashItems(std::move(folders), helper); };
    QCoro::Task<TrashResult> release = trasher(std::move(items));
    TrashResult outcome = co_await std::move(release);

    std::vector<AuditEntry> records;
    for (const auto& item : outcome.succeeded) {
        std::optional<std::string> trashPath;
        if (auto it = outcome.trashedURLs.find(item.path); it != outcome.trashedURLs.end()) trashPath = it->second;
        records.push_back(logEntry(shortenedPath(item.path), item.size, std::string(kOutcomeMovedToTrash), trashPath));
    }
    for (const auto& [path, reason] : outcome.failed) records.push_back(logEntry(path, 0, failed(reason)));
    if (!records.empty()) log.record(records);
    // The ledger is cleared only when every folder was released; after any failure all entries
    // stay listed.
    if (outcome.failed.empty()) {
        setEntries({});
        setVerifications({});
        save();
    }
    endWork();
    co_return std::pair<int64_t, int>{outcome.freed, int(outcome.failed.size())};
}

} // namespace velmora
