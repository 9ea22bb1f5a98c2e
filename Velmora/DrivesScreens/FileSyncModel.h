#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QPointer>
#include <QSocketNotifier>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Services/MountManager.h"
#include "Velmora/Services/SyncManager.h"
#include "VelmoraMountAgent/NetworkMount.h"
#include "VelmoraSync/SyncModel.h"

namespace velmora {

class FileSyncModel;

// One card per sync rule, in the mirror's order, with every text the card shows worked out here.
class SyncRuleRows : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        JobIdRole = Qt::UserRole + 1,
        TitleRole,
        DirectionRole, // 0 to drive, 1 both ways, 2 from drive
        EnabledRole,
        DriveLineRole,
        StateTextRole,
        StateToneRole,
        RunningRole,
        TrailingTextRole,
        TrailingIsCountsRole,
        HasFractionRole,
        FractionRole,
        StatusTextRole,
        DetailTextRole,
        CurrentFileRole,
        CurrentPercentRole,
        MoreTextRole,
        ConflictsRole,
        PresetRole,
        NextRunRole,
        LastRunRole,
        ShowDetailRole,
        ShowIntervalRole,
        ShowWeekdayRole,
        ShowDayRole,
        ShowTimeRole,
        UnitRole,
        EveryRole,
        EveryLowRole,
        EveryHighRole,
        WeekdayRole,
        DayOfMonthRole,
        TimeTextRole,
    };
    explicit SyncRuleRows(FileSyncModel& owner) : owner_(owner) {}
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void reset();
    void refreshAll();

private:
    FileSyncModel& owner_;
    int count_ = 0;
};

// The sheet that adds or changes a rule: a working copy that leaves only through save().
class SyncRuleEditor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The File Sync model makes its editor.")
    Q_PROPERTY(bool isNew READ isNew NOTIFY changed)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString localPath READ localPath NOTIFY changed)
    Q_PROPERTY(QString displayedLocalPath READ displayedLocalPath NOTIFY changed)
    Q_PROPERTY(QVariantList targets READ targets NOTIFY changed)
    Q_PROPERTY(int targetIndex READ targetIndex NOTIFY changed)
    Q_PROPERTY(QString nameMatchWarning READ nameMatchWarning NOTIFY changed)
    Q_PROPERTY(QString remoteSubpath READ remoteSubpath NOTIFY changed)
    Q_PROPERTY(QString mountPoint READ mountPoint NOTIFY changed)
    Q_PROPERTY(QString driveNote READ driveNote NOTIFY changed)
    Q_PROPERTY(bool driveNoteIsError READ driveNoteIsError NOTIFY changed)
    Q_PROPERTY(int direction READ direction WRITE setDirection NOTIFY changed)
    Q_PROPERTY(bool excludeHidden READ excludeHidden WRITE setExcludeHidden NOTIFY changed)
    Q_PROPERTY(QString excludeText READ excludeText WRITE setExcludeText NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

public:
    explicit SyncRuleEditor(FileSyncModel& owner) : owner_(owner) {}

    void begin(sync::SyncJob job, bool isNew);
    const sync::SyncJob& job() const { return job_; }

    bool isNew() const { return isNew_; }
    QString name() const;
    void setName(const QString& name);
    QString localPath() const;
    QString displayedLocalPath() const;
    // The drive menu: {label, section, key} items (sections "Attached storage", "Network drives",
    // or "" for a drive no longer offered).
    QVariantList targets() const;
    int targetIndex() const;
    QString nameMatchWarning() const;
    QString remoteSubpath() const;
    QString mountPoint() const;
    QString driveNote() const;
    bool driveNoteIsError() const { return remoteError_.has_value(); }
    int direction() const { return int(job_.direction); }
    void setDirection(int d);
    bool excludeHidden() const { return job_.excludeHidden; }
    void setExcludeHidden(bool v);
    QString excludeText() const { return excludeText_; }
    void setExcludeText(const QString& t);
    bool canSave() const;

    // A folder (or file) picked for the local side; names an unnamed rule after it.
    Q_INVOKABLE void chooseLocalFolder(const QUrl& folder);
    // A folder picked on the drive: kept relative to the mount point, refused when outside it.
    Q_INVOKABLE void chooseDriveFolder(const QUrl& folder);
    Q_INVOKABLE void selectTarget(int index);
    Q_INVOKABLE void useTopLevel();
    // Hands the finished rule to the mirror (add or update).
    Q_INVOKABLE void save();

signals:
    void changed();

private:
    std::vector<sync::SyncTarget> targetKeys() const;

    FileSyncModel& owner_;
    sync::SyncJob job_;
    bool isNew_ = true;
    QString excludeText_;
    std::optional<QString> remoteError_;
};

// The File Sync screen's state over the application's sync mirror and mount manager: whether the
// agent is ready and there is a drive to sync with, the rule cards, the attached volumes, and the
// actions of the cards and the header.
class FileSyncModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QObject* rows READ rowsObject CONSTANT)
    Q_PROPERTY(velmora::SyncRuleEditor* editor READ editorPointer CONSTANT)
    Q_PROPERTY(bool agentReady READ agentReady NOTIFY changed)
    Q_PROPERTY(bool hasDrive READ hasDrive NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(bool allRunning READ allRunning NOTIFY changed)
    Q_PROPERTY(QStringList presetTitles READ presetTitles CONSTANT)
    Q_PROPERTY(QStringList unitTitles READ unitTitles CONSTANT)
    Q_PROPERTY(QStringList weekdayNames READ weekdayNames CONSTANT)
    Q_PROPERTY(QStringList dayTitles READ dayTitles CONSTANT)

public:
    using VolumeSource = std::function<std::vector<sync::AttachedVolume>()>;

    explicit FileSyncModel(QObject* parent = nullptr);
    ~FileSyncModel() override;

    QObject* appState() const { return appState_; }
    void setAppState(QObject* state);
    QObject* rowsObject() { return &rows_; }
    SyncRuleRows& rows() { return rows_; }
    SyncRuleEditor* editorPointer() { return &editor_; }
    SyncRuleEditor& editor() { return editor_; }

    bool agentReady() const;
    bool hasDrive() const { return !syncableConnections().empty() || !volumes_.empty(); }
    int count() const;
    bool allRunning() const;
    static QStringList presetTitles();
    static QStringList unitTitles();
    static QStringList weekdayNames();
    static QStringList dayTitles();

    // Pictures show the screen as it is with the agent set up, whatever this machine's launcher says.
    void setAgentReadyForPictures(bool ready);
    // Where the attached volumes come from (default: the system's mounted volumes).
    void setVolumeSource(VolumeSource source);
    const std::vector<sync::AttachedVolume>& volumes() const { return volumes_; }
    // The network drives rules may use: those that connect on their own.
    std::vector<mount::MountConnection> syncableConnections() const;
    std::vector<mount::MountConnection> allConnections() const;
    std::optional<std::string> targetMountPoint(const sync::SyncTarget& target) const;
    std::optional<std::string> driveName(const sync::SyncJob& job) const;
    sync::SyncJob makeNewSyncJob() const;

    const std::vector<sync::SyncJob>& jobs() const;
    sync::SyncState stateOf(const Uuid& id) const;
    std::optional<sync::SyncProgress> progressOf(const Uuid& id) const;
    const sync::SyncJob* job(const QString& id) const;

    Q_INVOKABLE void reloadVolumes();
    Q_INVOKABLE void startPolling();
    Q_INVOKABLE void stopPolling();
    Q_INVOKABLE void openDiskMountPage();
    Q_INVOKABLE void beginAdd();
    Q_INVOKABLE void beginEdit(const QString& id);
    Q_INVOKABLE void run(const QString& id);
    Q_INVOKABLE void runAll();
    Q_INVOKABLE void setEnabled(const QString& id, bool enabled);
    Q_INVOKABLE void choosePreset(const QString& id, int presetIndex);
    Q_INVOKABLE void setEvery(const QString& id, int every);
    Q_INVOKABLE void setUnit(const QString& id, int unitIndex);
    Q_INVOKABLE void setWeekday(const QString& id, int weekday);
    Q_INVOKABLE void setDayOfMonth(const QString& id, int day);
    Q_INVOKABLE void setTime(const QString& id, int hour, int minute);
    Q_INVOKABLE QString removeMessage(const QString& id) const;
    Q_INVOKABLE void remove(const QString& id);

    // The mirror, for the editor's save.
    SyncManager* sync() const { return sync_; }

signals:
    void appStateChanged();
    void changed();

private:
    void reschedule(const QString& id, const sync::SyncSchedule& schedule);
    void jobsChanged();
    void statesChanged();
    void watchMounts();

    QPointer<QObject> appState_;
    QPointer<SyncManager> sync_;
    QPointer<MountManager> mounts_;
    SyncRuleRows rows_{*this};
    SyncRuleEditor editor_{*this};
    VolumeSource volumeSource_;
    std::vector<sync::AttachedVolume> volumes_;
    std::unique_ptr<QSocketNotifier> mountWatch_;
    int mountFd_ = -1;
    std::optional<bool> agentReadyForPictures_;
};

} // namespace velmora
