#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "platform/Clock.h"
#include "platform/Json.h"
#include "platform/Uuid.h"

namespace velmora {

class HelperTrashClient;

// One activity-log record.
struct AuditEntry {
    enum class Subject { file, action };

    Uuid id = Uuid::create();
    Date date;
    std::string path;
    int64_t size = 0;
    std::string feature;
    std::string outcome;
    std::optional<std::string> trashPath;
    std::optional<Subject> subjectKind;

    // A failed removal of a file that can be tried again.
    bool isRetryableFailure() const;
    bool operator==(const AuditEntry&) const = default;

    json::Json toJson() const;
    static AuditEntry fromJson(const json::Json& object); // throws json::DecodeError, also on a negative size
};

inline constexpr std::string_view kOutcomeMovedToTrash = "Moved to Trash";
inline constexpr std::string_view kOutcomeRecovered = "Recovered";

// The activity log and its totals, kept in "audit-log.json" and "audit-totals.json" under the
// app's Application Support folder. Lives on the main thread.
class AuditLog : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 sessionCleaned READ sessionCleaned NOTIFY sessionCleanedChanged)
    Q_PROPERTY(qint64 lifetimeCleaned READ lifetimeCleaned NOTIFY lifetimeCleanedChanged)
    Q_PROPERTY(int count READ count NOTIFY entriesChanged)

public:
    static constexpr size_t kMaxSavedEntries = 5000;

    explicit AuditLog(QObject* parent = nullptr);

    const std::vector<AuditEntry>& entries() const { return entries_; }
    int count() const { return int(entries_.size()); }
    qint64 sessionCleaned() const { return sessionCleaned_; }
    qint64 lifetimeCleaned() const { return lifetimeCleaned_; }
    const std::unordered_set<Uuid>& recordedThisSession() const { return recordedThisSession_; }

    // Puts the entries at the head of the log (the first given becomes the newest), counts the
    // moves to the Trash, saves. A size below zero is taken as 0; the totals stop at the largest
    // value rather than wrap.
    void record(const std::vector<AuditEntry>& newEntries);
    void clear();
    void markRecovered(const Uuid& id);
    // Sends the retryable ones of `entries` through the Trasher again and rewrites them in place
    // with the new outcome. Defined in the Trash library (Velmora/Trash/AuditLogRetry.cpp).
    QCoro::Task<void> retryFailed(std::vector<AuditEntry> entries, HelperTrashClient* helper);

    int64_t movedToTrashBytes() const;
    std::vector<AuditEntry> retryableFailures() const;
    bool hasRetryableFailures() const;

    // For the retry of failures: the first entry with this id, rewritten in place.
    AuditEntry* findEntry(const Uuid& id);
    void countMovedToTrash(const AuditEntry& entry);
    void saveEntries();
    void saveTotals();
    void notifyEntriesChanged() { emit entriesChanged(); }

    static std::string logFilePath();
    static std::string totalsFilePath();

signals:
    void entriesChanged();
    void sessionCleanedChanged();
    void lifetimeCleanedChanged();

private:
    void setSessionCleaned(int64_t v);
    void setLifetimeCleaned(int64_t v);

    std::vector<AuditEntry> entries_;
    int64_t sessionCleaned_ = 0;
    int64_t lifetimeCleaned_ = 0;
    std::unordered_set<Uuid> recordedThisSession_;
};

} // namespace velmora
