#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/System/ProcessMonitor.h"

namespace velmora {

// The visible rows of the process list, in display order.
class ProcessRows : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void reset(std::vector<RunningProcess> rows);
    const std::vector<RunningProcess>& rows() const { return rows_; }

private:
    std::vector<RunningProcess> rows_;
};

// The live process table of the memory screen: sampled every 3 s while shown, narrowed to the
// user's own processes or all and by a name filter, ordered by memory, CPU or name; the actions
// on one process (quit, force quit after a confirmation, priority bands) with the helper as the
// fallback where the kernel refuses; and the not-responding flags of desktop programs.
// Lives on the main thread.
class ProcessListModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The rows to show (a list model of ProcessRows).
    Q_PROPERTY(QObject* rows READ rowsObject CONSTANT)
    // The app-wide state (its `helper` and `audit`); optional.
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    // Sampling runs while active (the view is shown).
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(QString sort READ sort WRITE setSort NOTIFY sortChanged)
    Q_PROPERTY(bool showingSystem READ showingSystem WRITE setShowingSystem NOTIFY showingSystemChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(bool confirmingKill READ confirmingKill NOTIFY confirmKillChanged)
    Q_PROPERTY(QString confirmKillTitle READ confirmKillTitle NOTIFY confirmKillChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY processesChanged)
    Q_PROPERTY(int visibleCount READ visibleCount NOTIFY processesChanged)
    Q_PROPERTY(int sampledCount READ sampledCount NOTIFY processesChanged)
    // The not-responding banner: its text ("" when nothing is flagged) and the one flagged pid
    // (0 with several).
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY processesChanged)
    Q_PROPERTY(int bannerPid READ bannerPid NOTIFY processesChanged)

public:
    enum Role {
        PidRole = Qt::UserRole + 1,
        NameRole,
        DetailRole, // "pid N · folder"
        CpuTextRole,
        CpuHighRole,
        MemoryTextRole,
        HasMemoryRole,
        ShowsAppIconRole,
        IconPathRole,
        NotRespondingRole,
        NiceRole,
    };
    enum class SortField { memory, cpu, name };

    explicit ProcessListModel(QObject* parent = nullptr);
    ~ProcessListModel() override;

    ProcessRows& rows() { return rows_; }
    QObject* rowsObject() { return &rows_; }
    QObject* appState() const { return appState_; }
    void setAppState(QObject* state);
    // Direct wiring, without an app state (tests).
    void setHelper(HelperManager* helper) { helper_ = helper; }
    void setAudit(AuditLog* audit) { audit_ = audit; }
    bool active() const { return active_; }
    void setActive(bool active);
    QString search() const { return search_; }
    void setSearch(const QString& text);
    QString sort() const;
    void setSort(const QString& raw);
    bool showingSystem() const { return showingSystem_; }
    void setShowingSystem(bool on);
    QString notice() const { return notice_ ? QString::fromStdString(*notice_) : QString(); }
    bool confirmingKill() const { return confirmKill_.has_value(); }
    QString confirmKillTitle() const;
    bool loaded() const { return !processes_.empty(); }
    int visibleCount() const { return int(rows_.rows().size()); }
    int sampledCount() const { return int(processes_.size()); }
    QString bannerText() const;
    int bannerPid() const;

    // One refresh cycle: helper figures (at most every 10 s), a sample off the main thread, the
    // responsiveness probe.
    QCoro::Task<void> reloadProcesses();
    Q_INVOKABLE void reload();
    // A sample is being taken; timer ticks meanwhile are skipped, so samples never overlap.
    bool reloading() const { return reloading_ > 0; }
    // Quit (force false) or force quit, through the helper where the kernel refuses.
    Q_INVOKABLE void endProcess(int pid, bool force);
    Q_INVOKABLE void changePriority(int pid, const QString& band);
    // The force-quit confirmation.
    Q_INVOKABLE void askForceQuit(int pid);
    Q_INVOKABLE void confirmForceQuit();
    Q_INVOKABLE void cancelForceQuit();

    const std::vector<RunningProcess>& processes() const { return processes_; }
    std::vector<RunningProcess> visibleProcesses() const;
    const std::map<int32_t, int>& hangStrikes() const { return hangStrikes_; }
    // The helper's figures as last answered.
    const ProcessMonitor::HelperFigures& systemInfo() const { return systemInfo_; }
    // Tests: the X display probed ($DISPLAY by default), how long a notice stays, the refresh period.
    void setDisplay(std::string display) { display_ = std::move(display); }
    void setNoticeDuration(std::chrono::milliseconds d) { noticeDuration_ = d; }
    void setRefreshInterval(std::chrono::milliseconds d) { timer_.setInterval(int(d.count())); }
    // Replaces the sampled list (tests of order, filter and rows).
    void setProcesses(std::vector<RunningProcess> processes);
    // Runs when a refresh cycle has applied its result.
    std::function<void()> onReloaded;

signals:
    void appStateChanged();
    void activeChanged();
    void searchChanged();
    void sortChanged();
    void showingSystemChanged();
    void noticeChanged();
    void confirmKillChanged();
    void processesChanged();

private:
    void rebuild();
    void postNotice(const std::string& text);
    void record(const RunningProcess& p, const char* outcome);
    const RunningProcess* process(int pid) const;
    void endRunningProcess(RunningProcess p, bool force);
    QCoro::Task<void> endProcessThroughHelper(RunningProcess p, bool force);
    QCoro::Task<void> changePriorityThroughHelper(RunningProcess p, PriorityBand band);
    void applyProbe(std::vector<RunningProcess> sampled,
                    const std::unordered_map<int32_t, std::optional<bool>>& answers, bool probed);

    QPointer<QObject> appState_;
    QPointer<HelperManager> helper_;
    QPointer<AuditLog> audit_;
    bool active_ = false;
    int reloading_ = 0;
    QString search_;
    SortField sort_ = SortField::memory;
    bool showingSystem_ = false;
    std::vector<RunningProcess> processes_;
    ProcessRows rows_;
    ProcessMonitor::Samples samples_;
    std::optional<RunningProcess> confirmKill_;
    std::optional<std::string> notice_;
    ProcessMonitor::HelperFigures systemInfo_;
    std::optional<double> lastSystemInfo_; // none: the distant past
    std::map<int32_t, int> hangStrikes_;
    std::string display_;
    std::chrono::milliseconds noticeDuration_{6000};
    QTimer timer_;
};

} // namespace velmora
