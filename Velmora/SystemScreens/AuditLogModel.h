#pragma once
#include <QAbstractListModel>
#include <QPointer>
#include <QSet>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Trash/TrashPutBack.h"

namespace velmora {

class HelperManager;
class AuditLogModel;

// The rows of the page, for the list view (the page object itself is a plain QObject, so QML
// tooling needs no item-model types).
class AuditLogRows : public QAbstractListModel {
public:
    explicit AuditLogRows(AuditLogModel& page) : QAbstractListModel(nullptr), page_(page) {}
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void reset() {
        beginResetModel();
        endResetModel();
    }
    void changed(QList<int> roles) {
        if (rowCount() > 0) emit dataChanged(index(0), index(rowCount() - 1), roles);
    }

private:
    AuditLogModel& page_;
};

// The activity log as the log screen shows it: one row per entry in the log's order, the header
// figures, the retry card's figures, and the two ways back (retry a failed removal, put an item
// back from the Trash). Reads the app-wide state's `audit` and `helper`. Lives on the main thread.
class AuditLogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QObject* rows READ rows CONSTANT)
    // True while the log's section is selected: the Trash watcher runs only then.
    Q_PROPERTY(bool watching READ watching WRITE setWatching NOTIFY watchingChanged)
    Q_PROPERTY(int count READ count NOTIFY figuresChanged)
    Q_PROPERTY(QString sessionCleanedText READ sessionCleanedText NOTIFY figuresChanged)
    Q_PROPERTY(QString lifetimeCleanedText READ lifetimeCleanedText NOTIFY figuresChanged)
    Q_PROPERTY(QString inThisLogText READ inThisLogText NOTIFY figuresChanged)
    Q_PROPERTY(int retryableCount READ retryableCount NOTIFY figuresChanged)
    Q_PROPERTY(bool needsAppManagement READ needsAppManagement NOTIFY figuresChanged)
    Q_PROPERTY(bool needsFullDiskAccess READ needsFullDiskAccess NOTIFY figuresChanged)
    Q_PROPERTY(QString retryTitle READ retryTitle NOTIFY figuresChanged)
    Q_PROPERTY(QString retryHint READ retryHint NOTIFY figuresChanged)
    Q_PROPERTY(int helperState READ helperState NOTIFY figuresChanged)
    Q_PROPERTY(bool retrying READ retrying NOTIFY retryingChanged)
    Q_PROPERTY(QString recoveryError READ recoveryError NOTIFY recoveryErrorChanged)

public:
    enum Role {
        PathRole = Qt::UserRole + 1,
        FeatureRole,
        DateRole,
        OutcomeRole,
        OutcomeKindRole, // "failed", "recovered", "backedUp", "done"
        SizeRole,        // formatted, empty when no size is shown
        ActionRole,      // "retry", "recovered", "gone", "putBack", "none"
        RecoveringRole,
        DimmedRole,
    };

    explicit AuditLogModel(QObject* parent = nullptr);
    ~AuditLogModel() override;

    int rowCount() const;
    QVariant data(int row, int role) const;
    QObject* rows() { return &rows_; }
    AuditLogRows& rowModel() { return rows_; }

    QObject* appState() const { return appState_; }
    void setAppState(QObject* state);
    // Direct wiring, for callers without an AppState.
    void attach(AuditLog* log, HelperManager* helper);
    bool watching() const { return watching_; }
    void setWatching(bool on);

    int count() const;
    QString sessionCleanedText() const;
    QString lifetimeCleanedText() const;
    QString inThisLogText() const;
    int retryableCount() const;
    bool needsAppManagement() const;
    bool needsFullDiskAccess() const;
    QString retryTitle() const;
    QString retryHint() const;
    int helperState() const;
    bool retrying() const { return retrying_; }
    QString recoveryError() const { return recoveryError_; }

    Q_INVOKABLE void retryAll();
    Q_INVOKABLE void retryRow(int row);
    Q_INVOKABLE void putBackRow(int row);
    Q_INVOKABLE void clearLog();
    Q_INVOKABLE void dismissRecoveryError();
    Q_INVOKABLE void registerHelper();
    // "Approve Helper", "App Management" and "Full Disk Access": the settings that stand for those panes.
    Q_INVOKABLE void openSettings();

    // The two operations of the page, awaitable for tests.
    QCoro::Task<void> retry(std::vector<AuditEntry> entries);
    QCoro::Task<void> putBack(AuditEntry entry);

    // The outcome's class: "failed", "recovered", "backedUp" or "done".
    static QString outcomeKind(const std::string& outcome);
    static bool isAppBundleFailure(const AuditEntry& e);

signals:
    void appStateChanged();
    void watchingChanged();
    void figuresChanged();
    void retryingChanged();
    void recoveryErrorChanged();

private:
    void reset();
    void setRetrying(bool r);
    void setRecoveryError(const QString& text);
    QString actionOf(const AuditEntry& e) const;

    QPointer<QObject> appState_;
    QPointer<AuditLog> log_;
    QPointer<HelperManager> helper_;
    TrashWatcher watcher_;
    AuditLogRows rows_{*this};
    bool watching_ = false;
    bool retrying_ = false;
    QSet<QString> recovering_;
    QString recoveryError_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
