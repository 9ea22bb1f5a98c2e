#pragma once
#include <deque>
#include <map>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include "Velmora/Core/SystemStats.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/System/MailOptimizer.h"
#include "shared/MaintenanceTask.h"

namespace velmora {

class AuditLog;

// The maintenance screen's state: the two live monitors, the one-press tasks run through the
// privileged helper (with a live figure sampled while one runs), and the Mail panel.
class MaintenanceModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    // True while the section is shown: the monitors refresh every 3 s only then.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(QVariant memory READ memoryValue NOTIFY statsChanged)
    Q_PROPERTY(QVariant disk READ diskValue NOTIFY statsChanged)
    Q_PROPERTY(int helperState READ helperState NOTIFY tasksChanged)
    // [{key, title, line, description, symbol, running, button, step, valueText, detailText, fraction,
    //   deltas, hasResult, resultOk, resultMessage, elapsed}]
    Q_PROPERTY(QVariantList tasks READ tasks NOTIFY tasksChanged)
    // The Mail panel's form: "" (none), "fullDisk" (Mail's folder can't be read) or "optimize".
    Q_PROPERTY(QString mailForm READ mailForm NOTIFY mailChanged)
    Q_PROPERTY(bool mailShown READ mailShown NOTIFY mailChanged)
    Q_PROPERTY(bool mailRunning READ mailRunning NOTIFY mailChanged)
    Q_PROPERTY(bool mailHasResult READ mailHasResult NOTIFY mailChanged)
    Q_PROPERTY(bool mailResultOk READ mailResultOk NOTIFY mailChanged)
    Q_PROPERTY(QString mailResultText READ mailResultText NOTIFY mailChanged)

public:
    struct Meter {
        std::optional<double> start, current;
        std::deque<double> deltas; // the last 40
        void record(double value);
    };

    explicit MaintenanceModel(QObject* parent = nullptr);
    ~MaintenanceModel() override;

    QObject* appState() const { return appState_; }
    void setAppState(QObject* state);
    void attach(AuditLog* audit, HelperManager* helper);
    bool active() const { return active_; }
    void setActive(bool on);

    QVariantMap memory() const;
    QVariantMap disk() const;
    QVariant memoryValue() const { return memory(); }
    QVariant diskValue() const { return disk(); }
    int helperState() const { return helper_ ? helper_->stateKind() : 0; }
    QVariantList tasks() const;
    QString mailForm() const { return mailForm_; }
    bool mailShown() const { return mailForm_ == QLatin1String("optimize"); }
    bool mailRunning() const { return mailRunning_; }
    bool mailHasResult() const { return mailResult_.has_value(); }
    bool mailResultOk() const { return mailResult_ && mailResult_->success; }
    QString mailResultText() const { return mailResult_ ? QString::fromStdString(mailResult_->message) : QString(); }

    // The row's button: Run when the helper is ready, else register (or approve) it.
    Q_INVOKABLE void taskButton(const QString& key);
    Q_INVOKABLE void optimizeMail() { runMail(); }
    Q_INVOKABLE void refreshStats();
    // "Open Full Disk Access" (and the approval step of the helper).
    Q_INVOKABLE void openSettings();

    QCoro::Task<void> run(MaintenanceTask task);
    QCoro::Task<void> runMail();
    const std::map<std::string, HelperManager::TaskResult>& results() const { return results_; }
    // start − current for purgeMemory, current − start otherwise; never below 0.
    std::optional<int64_t> measuredChange(MaintenanceTask task) const;

    // Shows a task as running at this step with these live readings, without the helper (pictures).
    void showRunning(MaintenanceTask task, HelperManager::TaskStep step, double start, double current);

    static QString pressureLevel(double pressure);
    static double pressureOf(const MemoryStats& m);

public slots:
    // Looks again at Mail's folder (on appearance and whenever the app becomes active).
    void checkMail();

signals:
    void appStateChanged();
    void activeChanged();
    void statsChanged();
    void tasksChanged();
    void mailChanged();

private:
    void liveTick();

    QPointer<QObject> appState_;
    QPointer<AuditLog> audit_;
    QPointer<HelperManager> helper_;
    bool active_ = false;
    QTimer refresh_;
    QTimer live_;
    std::optional<MemoryStats> memory_;
    std::optional<DiskStats> disk_;
    std::optional<MaintenanceTask> running_;
    std::optional<QDateTime> runStarted_;
    std::optional<HelperManager::TaskStep> step_;
    Meter meter_;
    std::map<std::string, HelperManager::TaskResult> results_;
    QString mailForm_;
    bool mailRunning_ = false;
    std::optional<MailOptimizer::Result> mailResult_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
