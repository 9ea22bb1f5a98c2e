#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Core/SystemStats.h"
#include "Velmora/Scan/LiveMeter.h"
#include "Velmora/Trash/TrashLocations.h"

namespace velmora {

class AuditLog;
class HelperManager;

// One share of a dashboard card's chart; no colour: it takes the palette's colour of its place.
struct CardShare {
    std::string title;
    int64_t size = 0;
    std::optional<QColor> color;
    bool operator==(const CardShare&) const = default;
};

namespace dashboard {
std::string memoryPressureLabel(const std::optional<MemoryStats>& m);
std::string memoryCaption(const std::optional<MemoryStats>& m);
std::vector<CardShare> memoryShares(const std::optional<MemoryStats>& m);
std::string storageHeadline(const std::optional<DiskStats>& d);
std::string storageCaption(const std::optional<DiskStats>& d);
std::vector<CardShare> storageShares(const std::optional<DiskStats>& d);
// (start − remaining) ÷ start; none without a start of at least 1 or without a remaining count.
std::optional<double> emptyFraction(std::optional<int> startCount, std::optional<int> remaining);
std::string emptyTrashInfo(const std::optional<TrashLocations::Summary>& trash);
std::string emptyTrashConfirmMessage(const std::optional<TrashLocations::Summary>& trash);
} // namespace dashboard

// The dashboard's own state: the memory and storage figures (read every 5 s while `active`), the
// Trash summary and the Empty Trash run. Lives on the main thread; reads happen on workers.
class DashboardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    // The app state whose helper and activity log Empty Trash uses.
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    // "ready", "needsApproval", "notInstalled" or "failed".
    Q_PROPERTY(QString helperState READ helperState NOTIFY helperStateChanged)
    Q_PROPERTY(bool hasMemory READ hasMemory NOTIFY statsChanged)
    Q_PROPERTY(QString memoryPressureLabel READ memoryPressureLabel NOTIFY statsChanged)
    Q_PROPERTY(QString memoryCaption READ memoryCaption NOTIFY statsChanged)
    Q_PROPERTY(QVariantList memoryShares READ memoryShares NOTIFY statsChanged)
    Q_PROPERTY(QString storageHeadline READ storageHeadline NOTIFY statsChanged)
    Q_PROPERTY(QString storageCaption READ storageCaption NOTIFY statsChanged)
    Q_PROPERTY(QVariantList storageShares READ storageShares NOTIFY statsChanged)
    Q_PROPERTY(bool trashKnown READ trashKnown NOTIFY trashChanged)
    Q_PROPERTY(int trashItems READ trashItems NOTIFY trashChanged)
    Q_PROPERTY(double trashBytes READ trashBytes NOTIFY trashChanged)
    Q_PROPERTY(QString trashInfo READ trashInfo NOTIFY trashChanged)
    Q_PROPERTY(QString confirmMessage READ confirmMessage NOTIFY trashChanged)
    Q_PROPERTY(bool emptying READ emptying NOTIFY emptyingChanged)
    Q_PROPERTY(QDateTime emptyStarted READ emptyStarted NOTIFY emptyingChanged)
    Q_PROPERTY(QVariant emptyRemaining READ emptyRemainingValue NOTIFY emptyProgressChanged)
    Q_PROPERTY(QVariant emptyStartCount READ emptyStartCountValue NOTIFY emptyProgressChanged)
    Q_PROPERTY(QVariant emptyFraction READ emptyFractionValue NOTIFY emptyProgressChanged)
    Q_PROPERTY(velmora::LiveMeter* emptyMeter READ emptyMeter CONSTANT)
    Q_PROPERTY(bool hasTrashResult READ hasTrashResult NOTIFY trashResultChanged)
    Q_PROPERTY(bool trashResultSuccess READ trashResultSuccess NOTIFY trashResultChanged)
    Q_PROPERTY(QString trashResultMessage READ trashResultMessage NOTIFY trashResultChanged)
    Q_PROPERTY(int statsRefreshes READ statsRefreshes NOTIFY statsChanged)

public:
    static constexpr int kStatsIntervalMs = 5000;
    static constexpr int kPollIntervalMs = 250;

    explicit DashboardModel(QObject* parent = nullptr);
    ~DashboardModel() override;

    bool active() const { return active_; }
    QObject* appState() const { return appState_; }
    void setAppState(QObject* state);
    QString helperState() const;
    // The action button of the Empty Trash card for the helper's state: "Set Up" registers it.
    Q_INVOKABLE void setUpHelper();
    // "Approve": approval is an administrator's step here; this reads the state again.
    Q_INVOKABLE void approveHelper();
    void setActive(bool a);
    const std::optional<MemoryStats>& memory() const { return memory_; }
    const std::optional<DiskStats>& disk() const { return disk_; }
    const std::optional<TrashLocations::Summary>& trash() const { return trash_; }

    // Reads the figures off the main thread and stores them; the last read to finish wins.
    Q_INVOKABLE void refreshStats();
    Q_INVOKABLE void refreshTrashSummary();
    // Deletes everything in the Trash folders through the helper, with live progress, and
    // records one activity-log entry.
    Q_INVOKABLE void startEmptyTrash();
    QCoro::Task<void> runEmptyTrash(HelperManager& helper, AuditLog& audit);
    // Records one count of the items still in the Trash.
    QCoro::Task<void> pollRemaining();

    bool hasMemory() const { return memory_.has_value(); }
    QString memoryPressureLabel() const;
    QString memoryCaption() const;
    QVariantList memoryShares() const;
    QString storageHeadline() const;
    QString storageCaption() const;
    QVariantList storageShares() const;
    bool trashKnown() const { return trash_.has_value(); }
    int trashItems() const { return trash_ ? trash_->items : 0; }
    qint64 trashBytes() const { return trash_ ? trash_->bytes : 0; }
    QString trashInfo() const;
    QString confirmMessage() const;
    bool emptying() const { return emptying_; }
    QDateTime emptyStarted() const { return emptyStarted_; }
    QVariant emptyRemainingValue() const { return emptyRemaining_ ? QVariant(*emptyRemaining_) : QVariant(); }
    QVariant emptyStartCountValue() const { return emptyStartCount_ ? QVariant(*emptyStartCount_) : QVariant(); }
    QVariant emptyFractionValue() const;
    LiveMeter* emptyMeter() { return &meter_; }
    bool hasTrashResult() const { return trashResult_.has_value(); }
    bool trashResultSuccess() const { return trashResult_ && trashResult_->first; }
    QString trashResultMessage() const {
        return trashResult_ ? QString::fromStdString(trashResult_->second) : QString();
    }
    int statsRefreshes() const { return statsRefreshes_; }
    int polls() const { return polls_; }

signals:
    void activeChanged();
    void appStateChanged();
    void helperStateChanged();
    void statsChanged();
    void trashChanged();
    void emptyingChanged();
    void emptyProgressChanged();
    void trashResultChanged();

private:
    QCoro::Task<void> readStats();
    QCoro::Task<void> readTrash();
    QCoro::Task<void> pollLoop();
    void setEmptying(bool e);

    bool active_ = false;
    QPointer<QObject> appState_;
    std::optional<MemoryStats> memory_;
    std::optional<DiskStats> disk_;
    std::optional<TrashLocations::Summary> trash_;
    bool emptying_ = false;
    QDateTime emptyStarted_;
    std::optional<int> emptyStartCount_, emptyRemaining_;
    std::optional<std::pair<bool, std::string>> trashResult_;
    LiveMeter meter_;
    QTimer statsTimer_;
    int statsRefreshes_ = 0;
    int polls_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
