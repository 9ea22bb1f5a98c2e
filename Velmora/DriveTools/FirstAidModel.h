/*
 * Declares the First Aid page model for QML: the volumes to show, the single run in progress, each
 * volume's last result, the volume awaiting repair confirmation and the one expanded report. QML
 * sets appState, and the model attaches to that object's audit and helper properties. QML reads
 * rows, which changes together with anyRunning on rowsChanged. The lister, showRunning and
 * showResult let pictures show the page without mounted volumes or the helper.
 */
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include "Velmora/DiskModel/DiskEnumerator.h"
#include "Velmora/Services/HelperManager.h"

namespace velmora {

class AuditLog;

// The First Aid page's state: the mounted volumes, the one run in progress, and the last result
// per volume, each checked or repaired by the helper.
class FirstAidModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(int helperState READ helperState NOTIFY helperStateChanged)
    // [{id, name, mountPoint, deviceLine, isBoot, isInternal, running, runningRepair, startedMs, step,
    //   hasResult, success, message, expanded}]
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(bool anyRunning READ anyRunning NOTIFY rowsChanged)
    Q_PROPERTY(QString confirmRepair READ confirmRepairId NOTIFY confirmChanged)
    Q_PROPERTY(QString confirmTitle READ confirmTitle NOTIFY confirmChanged)
    Q_PROPERTY(QString confirmButton READ confirmButton NOTIFY confirmChanged)

public:
    using VolumeLister = std::function<std::vector<DiskVolume>()>;

    explicit FirstAidModel(QObject* parent = nullptr);
    ~FirstAidModel() override;

    QObject* appState() const { return appState_; }
    void setAppState(QObject* state);
    void attach(AuditLog* audit, HelperManager* helper);
    // Takes effect on the next appear() or at the end of a run; until then volumes_ keeps the old
    // list.
    void setVolumeLister(VolumeLister lister) { lister_ = std::move(lister); }

    const std::vector<DiskVolume>& volumes() const { return volumes_; }
    const std::optional<std::string>& running() const { return running_; }
    const std::map<std::string, HelperManager::TaskResult>& results() const { return results_; }
    const std::optional<std::string>& expandedReport() const { return expandedReport_; }

    // The page is shown: the volumes are read and the helper's status refreshed.
    Q_INVOKABLE void appear();
    // A verify needs no confirmation, and the returned task runs on its own.
    Q_INVOKABLE void verify(const QString& id) { runFirstAid(id.toStdString(), false); }
    // A repair goes through requestRepair, then confirm or cancelConfirm; only confirm starts the
    // run.
    Q_INVOKABLE void requestRepair(const QString& id);
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void cancelConfirm();
    Q_INVOKABLE void toggleReport(const QString& id);
    Q_INVOKABLE void dismissResult(const QString& id);
    Q_INVOKABLE void enableHelper();
    QCoro::Task<void> runFirstAid(std::string id, bool repair);

    // Shows a volume as running at this step, without the helper (pictures).
    void showRunning(const std::string& id, bool repair, const std::string& step);
    void showResult(const std::string& id, HelperManager::TaskResult result);

    // Reads 0 while no helper is attached.
    int helperState() const { return helper_ ? helper_->stateKind() : 0; }
    QVariantList rows() const;
    bool anyRunning() const { return running_.has_value(); }
    QString confirmRepairId() const { return confirmRepair_ ? QString::fromStdString(confirmRepair_->id) : QString(); }
    QString confirmTitle() const;
    QString confirmButton() const;

signals:
    void appStateChanged();
    void helperStateChanged();
    void rowsChanged();
    void confirmChanged();

private:
    const DiskVolume* volume(const std::string& id) const;

    QPointer<QObject> appState_;
    QPointer<AuditLog> audit_;
    QPointer<HelperManager> helper_;
    VolumeLister lister_;
    std::vector<DiskVolume> volumes_;
    // Id of the volume being checked or repaired. It is empty when idle, and only one volume at a
    // time is tracked.
    std::optional<std::string> running_;
    bool runningRepair_ = false;
    std::optional<QDateTime> runStarted_;
    // The latest step text from the helper; it is reset at the start and at the end of each run.
    std::optional<std::string> firstAidStep_;
    std::map<std::string, HelperManager::TaskResult> results_;
    // A copy of the volume, so the dialog's texts stay valid when volumes_ is read again.
    std::optional<DiskVolume> confirmRepair_;
    std::optional<std::string> expandedReport_;
    // Shared with running coroutines and set false by the destructor.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
