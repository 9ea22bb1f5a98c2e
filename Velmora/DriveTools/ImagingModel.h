/*
 * Declares the data behind the disk imaging screen. ImagingPlan describes a contents copy: byte
 * counts for each volume with system and encryption flags, plan-wide byte totals, and the
 * partitions left out. ImagingModel holds the screen's state for QML. Each Q_PROPERTY reads a
 * QString or QVariant form of a typed C++ member, with an empty string standing for an unset
 * optional. Each property's change is announced by one of the grouped signals, and every computed
 * value shares derivedChanged. Drive lists and contents plans come from callbacks injected through
 * setDriveListers and setPlanner, and the audit log and helper arrive through attach. Refreshing
 * drives, checking the plan and running a copy are declared as QCoro tasks beside the Q_INVOKABLE
 * calls QML makes.
 */
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include "Velmora/DiskModel/DiskHardware.h"
#include "Velmora/DriveTools/CloneController.h"
#include "Velmora/Services/HelperManager.h"

namespace velmora {

class AuditLog;

// What a copy of a drive's contents would take: the volumes it copies and the room it needs.
struct ImagingPlan {
    // One volume the contents copy takes; its bytesInUse counts that volume alone, next to the
    // plan-wide bytesInUse below.
    struct Volume {
        std::string name;
        int64_t bytesInUse = 0;
        bool isSystemGroup = false;
        bool isEncrypted = false;
        // Defaulted equality compares every member in order, so two volumes or plans are equal
        // only when all their fields match.
        bool operator==(const Volume&) const = default;
    };
    std::vector<Volume> volumes;
    int64_t bytesInUse = 0;
    int64_t bytesNeeded = 0;
    // Kept as plain name strings apart from volumes, so they carry no byte counts.
    std::vector<std::string> droppedPartitions;
    bool includesSystemGroup() const;
    bool includesEncrypted() const;
    bool operator==(const ImagingPlan&) const = default;
};

// The disk imaging screen's state: writing an image file onto an external drive, or cloning one
// drive onto another (block for block, or the contents onto a smaller one), run by the helper.
class ImagingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString mode READ modeText WRITE setModeText NOTIFY modeChanged)
    Q_PROPERTY(QString imagePath READ imagePathText NOTIFY imageChanged)
    Q_PROPERTY(QString imageName READ imageName NOTIFY imageChanged)
    Q_PROPERTY(QString imageSizeText READ imageSizeText NOTIFY imageChanged)
    // [{id, name, size, sizeText, busProtocol, isInternal, isRemovable}]
    Q_PROPERTY(QVariantList sources READ sourcesList NOTIFY drivesChanged)
    Q_PROPERTY(QVariantList targets READ targetsList NOTIFY drivesChanged)
    Q_PROPERTY(QString selectedSource READ selectedSourceText WRITE setSelectedSourceText NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedTarget READ selectedTargetText WRITE setSelectedTargetText NOTIFY selectionChanged)
    Q_PROPERTY(bool trim READ trim WRITE setTrim NOTIFY optionsChanged)
    Q_PROPERTY(bool verify READ verify WRITE setVerify NOTIFY optionsChanged)
    // {kind: idle|working|succeeded|failed, stage, message, label, title, percentText, detail, fraction, verifying}
    Q_PROPERTY(QVariant phase READ phaseValue NOTIFY phaseChanged)
    Q_PROPERTY(int helperState READ helperState NOTIFY helperStateChanged)
    // Values computed over the rest (all change with `derivedChanged`).
    Q_PROPERTY(QString strategyKind READ strategyKind NOTIFY derivedChanged)
    Q_PROPERTY(QString strategyReason READ strategyReason NOTIFY derivedChanged)
    Q_PROPERTY(bool canStart READ canStart NOTIFY derivedChanged)
    // The selected drives are in their lists.
    Q_PROPERTY(bool sourcePresent READ sourcePresent NOTIFY derivedChanged)
    Q_PROPERTY(bool targetPresent READ targetPresent NOTIFY derivedChanged)
    Q_PROPERTY(bool sourceChosen READ sourceChosen NOTIFY derivedChanged)
    Q_PROPERTY(bool sourceHoldsSystem READ sourceHoldsSystem NOTIFY derivedChanged)
    Q_PROPERTY(QString eraseTitle READ eraseTitleText NOTIFY derivedChanged)
    Q_PROPERTY(QString eraseMessage READ eraseMessageText NOTIFY derivedChanged)
    Q_PROPERTY(QStringList contentsNoticeLines READ contentsNoticeList NOTIFY derivedChanged)

public:
    // restore writes an image file onto a drive and clone copies one drive onto another; modeText
    // and setModeText map these to the strings QML uses.
    enum class Mode { restore, clone };
    struct Phase {
        enum Kind { idle, working, succeeded, failed } kind = idle;
        std::string stage; // working: the stage key
        // Progress counters for the working kind; both start at 0, so anything dividing done by
        // total has to allow for a zero total.
        int64_t done = 0, total = 0;
        std::string message; // succeeded, failed
        // Memberwise equality lets a caller tell whether a new phase differs from the current one
        // before announcing it.
        bool operator==(const Phase&) const = default;
    };
    struct Strategy {
        // A default Strategy is raw with an empty plan and reason; only the field named for the
        // current kind carries meaning.
        enum Kind { contents, blocked, raw, checking } kind = raw;
        ImagingPlan plan;   // contents
        std::string reason; // blocked
        bool operator==(const Strategy&) const = default;
    };
    using DriveLister = std::function<std::vector<FlashDrive>()>;
    // The contents plan of a source disk (runs off the main thread); none: no plan can be made here.
    using Planner = std::function<std::optional<ImagingPlan>(const std::string& disk)>;

    explicit ImagingModel(QObject* parent = nullptr);
    ~ImagingModel() override;

    QObject* appState() const { return appState_; }
    void setAppState(QObject* state);
    // Both are held in QPointer members, which become null on their own when the objects they
    // point at are destroyed.
    void attach(AuditLog* audit, HelperManager* helper);
    // Each lister returns a full drive list on every call; one lists external drives and the other
    // physical ones.
    void setDriveListers(DriveLister external, DriveLister physical);
    void setPlanner(Planner planner) { planner_ = std::move(planner); }

    Mode mode() const { return mode_; }
    void setMode(Mode m);
    const std::optional<std::string>& imagePath() const { return imagePath_; }
    int64_t imageSize() const { return imageSize_; }
    const std::vector<FlashDrive>& sources() const { return sources_; }
    const std::vector<FlashDrive>& targets() const { return targets_; }
    const std::optional<std::string>& selectedSource() const { return selectedSource_; }
    const std::optional<std::string>& selectedTarget() const { return selectedTarget_; }
    void setSelectedSource(std::optional<std::string> id);
    void setSelectedTarget(std::optional<std::string> id);
    bool trim() const { return trim_; }
    void setTrim(bool on);
    bool verify() const { return verify_; }
    void setVerify(bool on);
    const Phase& phase() const { return phase_; }
    void setPhase(Phase p);
    const std::optional<std::pair<std::string, ImagingPlan>>& plan() const { return plan_; }
    void setPlan(std::optional<std::pair<std::string, ImagingPlan>> p);

    const FlashDrive* source() const;
    const FlashDrive* target() const;
    bool sourcePresent() const { return source() != nullptr; }
    bool targetPresent() const { return target() != nullptr; }
    std::optional<Strategy> strategy() const;
    bool sourceChosen() const;
    bool canStart() const;
    bool sourceHoldsSystem() const;
    std::string eraseTitle() const;
    std::string eraseMessage() const;
    std::vector<std::string> contentsNoticeLines() const;
    static std::string stageLabel(const std::string& key);
    static std::string stageTitle(const std::string& key);

    // Takes both lists by value, so callers can move freshly listed drives in.
    void applyDrives(std::vector<FlashDrive> external, std::vector<FlashDrive> physical, bool isClone);
    // Takes a chosen image file: its path and size (0 when it can't be read); the phase goes idle.
    void takeImage(const std::string& path);

    Q_INVOKABLE void refresh();
    QCoro::Task<void> refreshNow();
    QCoro::Task<void> checkPlan();
    // The start action: sets the working phase and runs the job; answers when it has ended.
    QCoro::Task<void> startRunNow();
    Q_INVOKABLE void startRun();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void enableHelper();
    Q_INVOKABLE void selectMode(const QString& mode);
    Q_INVOKABLE void chooseImageFile(const QUrl& url);
    Q_INVOKABLE QString stageLabelText(const QString& key) const {
        return QString::fromStdString(stageLabel(key.toStdString()));
    }

    // QML-facing forms.
    QString modeText() const { return mode_ == Mode::clone ? "clone" : "restore"; }
    // Only the exact text "clone" picks clone; any other string, empty or misspelled, falls back
    // to restore.
    void setModeText(const QString& m) { setMode(m == "clone" ? Mode::clone : Mode::restore); }
    // An unset path and an empty one both read as an empty string here, as do the two selections
    // below.
    QString imagePathText() const { return QString::fromStdString(imagePath_.value_or("")); }
    QString imageName() const;
    QString imageSizeText() const;
    QVariantList sourcesList() const;
    QVariantList targetsList() const;
    QString selectedSourceText() const { return QString::fromStdString(selectedSource_.value_or("")); }
    QString selectedTargetText() const { return QString::fromStdString(selectedTarget_.value_or("")); }
    void setSelectedSourceText(const QString& id);
    void setSelectedTargetText(const QString& id);
    QVariantMap phaseMap() const;
    // The phase property hands QML the map built by phaseMap, wrapped as a QVariant.
    QVariant phaseValue() const { return phaseMap(); }
    int helperState() const;
    QString strategyKind() const;
    QString strategyReason() const;
    QString eraseTitleText() const { return QString::fromStdString(eraseTitle()); }
    QString eraseMessageText() const { return QString::fromStdString(eraseMessage()); }
    QStringList contentsNoticeList() const;

signals:
    void appStateChanged();
    void modeChanged();
    void imageChanged();
    void drivesChanged();
    void selectionChanged();
    void optionsChanged();
    void phaseChanged();
    void planChanged();
    void helperStateChanged();
    void derivedChanged();

private:
    // The target is taken by value, so the coroutine frame keeps its own copy across suspensions
    // even if the drive lists are replaced meanwhile.
    QCoro::Task<void> run(FlashDrive target, bool contents, std::optional<int64_t> contentsBytes, int64_t total);

    QPointer<QObject> appState_;
    QPointer<AuditLog> audit_;
    QPointer<HelperManager> helper_;
    CloneController* clone_; // every drive-to-drive copy runs through it
    DriveLister externalLister_, physicalLister_;
    Planner planner_;
    Mode mode_ = Mode::restore;
    std::optional<std::string> imagePath_;
    int64_t imageSize_ = 0;
    std::vector<FlashDrive> sources_, targets_;
    std::optional<std::string> selectedSource_, selectedTarget_;
    // Both options start switched on.
    bool trim_ = true, verify_ = true;
    Phase phase_;
    std::optional<std::pair<std::string, ImagingPlan>> plan_;
    uint64_t refreshGeneration_ = 0;
    // A shared flag created true; any copy of this pointer keeps the bool readable after the model
    // itself is destroyed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
