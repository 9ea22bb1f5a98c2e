/*
 * Retries the audit entries whose failure is retryable by moving their paths to the Trash again,
 * then records each result on the matching entry. It expands each path, measures its allocated
 * size on a worker thread, and passes the paths to trashItems as caution-level scan items. When
 * the result arrives, moved and failed paths are matched to entries by standardised path. Matched
 * entries get a new outcome and date, and moved ones also get a size and trash location. The log
 * is then saved and entriesChanged is emitted, unless the AuditLog was destroyed during the move.
 */
#include <algorithm>
#include <map>

#include <QCoro/QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Core/ScanModels.h"
#include "Velmora/Trash/Trasher.h"
#include "platform/Places.h"

namespace velmora {

QCoro::Task<void> AuditLog::retryFailed(std::vector<AuditEntry> entries, HelperTrashClient* helper) {
    std::vector<AuditEntry> kept;
    for (auto& e : entries)
        if (e.isRetryableFailure()) kept.push_back(e);
    // With nothing retryable, nothing is measured, trashed or saved, and no signal is emitted.
    if (kept.empty()) co_return;

    std::vector<std::string> paths;
    for (auto& e : kept) paths.push_back(places::expandHome(e.path));
    // Sizes are measured now, off the main thread.
    // Named, not temporaries in the co_await: g++ 12 destroys such temporaries twice.
    auto measure = [paths] {
        std::vector<int64_t> out;
        for (auto& p : paths) out.push_back(allocatedSize(p));
        return out;
    };
    auto measuring = QtConcurrent::run(measure);
    // The sizes come back in the same order as paths, so sizes[i] belongs to kept[i] and paths[i].
    std::vector<int64_t> sizes = co_await measuring;
    std::vector<ScanItem> items;
    for (size_t i = 0; i < kept.size(); ++i)
        items.push_back(ScanItem{Uuid::create(), paths[i], sizes[i], RiskLevel::caution, ""});

    QPointer<AuditLog> self(this);
    auto trashing = trashItems(items, helper);
    TrashResult result = co_await trashing;
    if (!self) co_return;

    std::map<std::string, int64_t> movedSize;
    std::map<std::string, std::string> failedReason;
    for (auto& item : result.succeeded) movedSize.emplace(places::standardizePath(item.path), item.size);
    for (auto& [path, reason] : result.failed) failedReason.emplace(places::standardizePath(path), reason);

    Date now = Clock::shared().now();
    for (size_t i = 0; i < kept.size(); ++i) {
        // The entry is looked up again by id rather than through kept, and an id no longer found
        // is skipped.
        AuditEntry* entry = findEntry(kept[i].id);
        if (!entry) continue;
        std::string key = places::standardizePath(paths[i]);
        // An entry found in neither map keeps its previous outcome and date.
        if (auto moved = movedSize.find(key); moved != movedSize.end()) {
            entry->outcome = std::string(kOutcomeMovedToTrash);
            // A negative reported size is stored as 0; for example, -1 becomes 0.
            entry->size = std::max<int64_t>(moved->second, 0);
            entry->date = now;
            // trashedURLs is looked up with the expanded path as given, not the standardised key.
            auto location = result.trashedURLs.find(paths[i]);
            entry->trashPath = location == result.trashedURLs.end() ? std::nullopt : std::optional(location->second);
            countMovedToTrash(*entry);
        } else if (auto failed = failedReason.find(key); failed != failedReason.end()) {
            entry->outcome = "Failed: " + failed->second;
            entry->date = now;
        }
    }
    saveEntries();
    emit entriesChanged();
}

} // namespace velmora
