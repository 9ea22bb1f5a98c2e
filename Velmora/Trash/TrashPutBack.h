#pragma once
#include <optional>
#include <string>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Velmora/Core/AuditLog.h"

class QSocketNotifier;
class QTimer;

namespace velmora {

// Finds a logged item in the Trash and moves it back where it came from.
struct TrashRecovery {
    TrashRecovery() = delete;

    struct Failure {
        enum class Kind { destinationOccupied, couldNotCreateParent, moveFailed, notInTrash };
        Kind kind = Kind::notInTrash;
        std::string payload;
        std::string errorDescription() const;
        bool operator==(const Failure&) const = default;
    };

    struct PutBackResult {
        std::optional<std::string> restoredPath; // set on success
        std::optional<Failure> failure;          // set on failure
        bool ok() const { return restoredPath.has_value(); }
    };

    // The folder of the home trash that holds the items; none when it does not exist (never created).
    static std::optional<std::string> userTrashURL();
    // Where the entry's item lies in the Trash now.
    static std::optional<std::string> trashedItemURL(const AuditEntry& entry);
    // Moves the item back to the entry's path (recreating missing folders, never replacing anything).
    // The file work runs on a worker thread; the answer comes back on the caller's thread.
    static QCoro::Task<PutBackResult> putBack(AuditEntry entry);
};

// Watches the user's Trash folder (inotify, plus a re-check every 10 s) and bumps `revision`
// whenever its fingerprint (entry count and modification time) changes, so that put-back buttons
// ask again. Lives on the main thread.
class TrashWatcher : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
    Q_PROPERTY(bool isWatching READ isWatching NOTIFY isWatchingChanged)
    Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY fingerprintChanged)

public:
    static constexpr int kTickMilliseconds = 10'000;

    explicit TrashWatcher(QObject* parent = nullptr);
    ~TrashWatcher() override;

    int revision() const { return revision_; }
    bool isWatching() const { return isWatching_; }
    QString fingerprint() const { return fingerprint_; }
    int descriptor() const { return descriptor_; }
    const QTimer* ticker() const { return ticker_; }

    bool canPutBack(const AuditEntry& entry) const;
    void start();
    void stop();
    // Recomputes the fingerprint and bumps `revision` when it changed.
    void refreshFingerprint();
    // The periodic re-check (what the ticker runs).
    void tick() { refreshFingerprint(); }

    // "<entries in the folder>@<modification time in seconds since 1970>", -1 / 0 when unreadable.
    static QString fingerprintOf(const std::string& folder);

signals:
    void revisionChanged();
    void isWatchingChanged();
    void fingerprintChanged();

private:
    void setRevision(int v);
    void setIsWatching(bool v);
    void setFingerprint(const QString& v);
    void closeSource();

    int revision_ = 0;
    bool isWatching_ = false;
    QString fingerprint_;
    QSocketNotifier* source_ = nullptr;
    int descriptor_ = -1;
    QTimer* ticker_ = nullptr;
};

} // namespace velmora
