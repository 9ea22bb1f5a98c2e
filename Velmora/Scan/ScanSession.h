#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Core/ScanModels.h"
#include "platform/Cancellation.h"

namespace velmora {

class AuditLog;
class HelperTrashClient;

// One scan → review → clean flow: runs a scanner off the main thread, keeps its non-empty groups,
// ticks a default set by risk, lets the screens change the ticks and moves the ticked items to the
// Trash through the Trasher, recording each under `feature`. Lives on the main thread; observers
// hear only of real changes.
class ScanSession : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Set once, when the screen makes its session: `ScanSession { feature: "Leftovers" }`.
    Q_PROPERTY(QString feature READ featureText WRITE setFeatureText NOTIFY featureChanged)
    // "idle", "scanning", "results", "cleaning" or "done".
    Q_PROPERTY(QString phase READ phaseName NOTIFY phaseChanged)
    Q_PROPERTY(QString status READ statusText NOTIFY phaseChanged)
    Q_PROPERTY(double freed READ freed NOTIFY phaseChanged)
    Q_PROPERTY(int failed READ failedCount NOTIFY phaseChanged)
    Q_PROPERTY(int groupCount READ groupCount NOTIFY groupsChanged)
    Q_PROPERTY(int itemCount READ itemCount NOTIFY groupsChanged)
    Q_PROPERTY(double totalSize READ totalSize NOTIFY groupsChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionSummaryChanged)
    Q_PROPERTY(double selectedBytes READ selectedBytes NOTIFY selectionSummaryChanged)
    Q_PROPERTY(bool allTicked READ allTicked NOTIFY selectionSummaryChanged)

public:
    enum class AutoSelect { none, safe, all, exceptSensitive };
    using ScanFunction = std::function<std::vector<ScanGroup>()>;
    using PreClean = std::function<QCoro::Task<void>()>;

    explicit ScanSession(QObject* parent = nullptr) : ScanSession(std::string(), parent) {}
    explicit ScanSession(std::string feature, QObject* parent = nullptr);
    ~ScanSession() override;

    const std::string& feature() const { return feature_; }
    const ScanPhase& phase() const { return phase_; }
    void setPhase(ScanPhase phase);
    const std::vector<ScanGroup>& groups() const { return groups_; }
    // Always notifies.
    void setGroups(std::vector<ScanGroup> groups);
    const std::set<Uuid>& selected() const { return selected_; }
    void setSelected(std::set<Uuid> selected);
    const std::optional<PreClean>& preClean() const { return preClean_; }
    void setPreClean(std::optional<PreClean> preClean) { preClean_ = std::move(preClean); }
    bool hasTask() const { return task_.has_value(); }

    std::vector<ScanItem> selectedItems() const;
    int64_t selectedBytes() const;

    // Abandons any running scan and starts `scan` on a worker thread, whose current cancellation
    // token is the session's; the result arrives on the main thread later.
    void start(std::string status, AutoSelect autoSelect, ScanFunction scan);
    // Stops the running scan: its token is cancelled and the session waits (briefly) for the
    // scanner to return, so no scan work runs once the session is idle. Its result is dropped.
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void reset();
    void selectUpTo(RiskLevel level);
    Q_INVOKABLE void selectUpTo(int riskRaw);
    QCoro::Task<void> clean(AuditLog& audit, HelperTrashClient* helper);
    // QML: starts clean with the app state's activity log and helper client; the phase follows.
    Q_INVOKABLE void startClean(QObject* appState);

    // Selection edits, each one observable change.
    Q_INVOKABLE void toggleItem(const QString& id);
    Q_INVOKABLE bool isSelected(const QString& id) const;
    void insertIds(const std::set<Uuid>& ids);
    void removeIds(const std::set<Uuid>& ids);
    // The group's tick: 0 none, 1 mixed, 2 all.
    Q_INVOKABLE int groupTickState(int groupIndex) const;
    // A click on a group's tick: clears an all-ticked group, else ticks its eligible (not
    // unproven) items, or clears it when those are all ticked already.
    Q_INVOKABLE void clickGroupTick(int groupIndex);
    // The clean bar's "Select All" / "Deselect All".
    Q_INVOKABLE void toggleAll();
    // A new list model of this session's results for one results list, owned by `owner`.
    Q_INVOKABLE QObject* newResultRows(QObject* owner);
    // The ticked items as rows for a confirmation sheet: id, path, name, size, risk, detail.
    Q_INVOKABLE QVariantList selectedItemRows() const;

    QString featureText() const { return QString::fromStdString(feature_); }
    void setFeatureText(const QString& feature);
    QString phaseName() const;
    QString statusText() const;
    qint64 freed() const;
    int failedCount() const;
    int groupCount() const { return int(groups_.size()); }
    int itemCount() const;
    qint64 totalSize() const { return scanGroupsTotalSize(groups_); }
    int selectedCount() const { return int(selectedItems().size()); }
    bool allTicked() const;

    // Scanner threads of this session still running (tests wait on it).
    int runningScanners() const;

signals:
    void featureChanged();
    void phaseChanged();
    void groupsChanged();
    void selectionChanged();
    // The selected count or bytes may have changed (ticks or groups).
    void selectionSummaryChanged();

private:
    struct Worker;
    QCoro::Task<void> runScan(std::shared_ptr<Worker> worker, AutoSelect autoSelect);

    std::string feature_;
    ScanPhase phase_;
    std::vector<ScanGroup> groups_;
    std::set<Uuid> selected_;
    std::optional<CancellationToken> task_;
    std::shared_ptr<Worker> worker_;
    std::optional<PreClean> preClean_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The tick ceiling of an auto-select choice: none ticks nothing.
std::optional<RiskLevel> autoSelectCeiling(ScanSession::AutoSelect a);

} // namespace velmora
