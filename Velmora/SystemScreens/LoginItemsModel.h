#pragma once
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QHash>
#include <QSet>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include "Velmora/System/StartupItem.h"
#include "Velmora/System/StartupSwitches.h"

namespace velmora {

class AuditLog;
class HelperManager;

// The login items screen's state: the last scan's items in three sections, the items with an
// action in flight, the notice of the last action and the removal waiting for confirmation.
// Lives on the main thread; the scan and the switches run on worker threads.
class LoginItemsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    // True while the section is selected: each time it becomes true the list is read again.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool scanning READ scanning NOTIFY changed)
    Q_PROPERTY(bool listComplete READ listComplete NOTIFY changed)
    Q_PROPERTY(int itemCount READ itemCount NOTIFY changed)
    // [{title, caption, rows: [{id, name, subline, icon, iconPath, iconTint, chips, enabled, busy,
    //   busySince, removable, revealLabel, hint, switchHint}]}]
    Q_PROPERTY(QVariantList sections READ sections NOTIFY sectionsChanged)
    Q_PROPERTY(bool hasNotice READ hasNotice NOTIFY changed)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)
    Q_PROPERTY(bool noticeOk READ noticeOk NOTIFY changed)
    Q_PROPERTY(QString pendingRemovalName READ pendingRemovalName NOTIFY changed)
    Q_PROPERTY(QString pendingRemovalDetail READ pendingRemovalDetail NOTIFY changed)

public:
    explicit LoginItemsModel(QObject* parent = nullptr);
    ~LoginItemsModel() override;

    QObject* appState() const { return appState_; }
    void setAppState(QObject* state);
    void attach(AuditLog* audit, HelperManager* helper, QObject* counts);
    bool active() const { return active_; }
    void setActive(bool on);

    bool loaded() const { return loaded_; }
    bool scanning() const { return scanning_; }
    bool listComplete() const { return listComplete_; }
    int itemCount() const { return int(items_.size()); }
    const std::vector<StartupItem>& items() const { return items_; }
    QVariantList sections() const;
    bool hasNotice() const { return notice_.has_value(); }
    QString noticeText() const { return notice_ ? QString::fromStdString(notice_->message) : QString(); }
    bool noticeOk() const { return notice_ && notice_->ok; }
    QString pendingRemovalName() const;
    QString pendingRemovalDetail() const;

    QCoro::Task<void> reload();
    QCoro::Task<void> toggle(QString id, bool enabled);
    QCoro::Task<void> confirmRemoval();

    Q_INVOKABLE void refresh() { reload(); }
    Q_INVOKABLE void setEnabled(const QString& id, bool enabled) { toggle(id, enabled); }
    Q_INVOKABLE void requestRemoval(const QString& id);
    Q_INVOKABLE void confirmPendingRemoval() { confirmRemoval(); }
    Q_INVOKABLE void cancelRemoval();
    Q_INVOKABLE void dismissNotice();
    Q_INVOKABLE void reveal(const QString& id);
    // "System Settings" and "Grant Full Disk Access".
    Q_INVOKABLE void openSettings();

signals:
    void appStateChanged();
    void activeChanged();
    void changed();
    void sectionsChanged();

private:
    QCoro::Task<void> perform(StartupItem item, std::function<QCoro::Task<StartupOutcome>(StartupItem)> operation);
    const StartupItem* find(const QString& id) const;

    QPointer<QObject> appState_;
    QPointer<AuditLog> audit_;
    QPointer<HelperManager> helper_;
    QPointer<QObject> counts_;
    bool active_ = false;
    std::vector<StartupItem> items_;
    bool loaded_ = false;
    bool scanning_ = false;
    bool listComplete_ = true;
    // Items with an action in flight, and when each started (ms since the epoch).
    QHash<QString, qint64> busy_;
    std::optional<StartupOutcome> notice_;
    std::optional<StartupItem> pendingRemoval_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
