#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "Velmora/Duplicates/DuplicateEngine.h"
#include "Velmora/Duplicates/DuplicateGroup.h"
#include "Velmora/Duplicates/FileInventory.h"
#include "Velmora/Duplicates/ImageSimilarity.h"
#include "platform/Cancellation.h"

namespace velmora {

enum class DuplicateStage { inventory = 0, bucket = 1, prehash = 2, verify = 3, ready = 4 };
inline constexpr DuplicateStage kAllDuplicateStages[] = {DuplicateStage::inventory, DuplicateStage::bucket,
                                                         DuplicateStage::prehash, DuplicateStage::verify,
                                                         DuplicateStage::ready};
// The title the progress view gives a stage.
const char* duplicateStageTitle(DuplicateStage stage);

// The live progress picture of a duplicate (or photo) scan.
struct ScanTelemetry {
    struct Discovery {
        uint64_t id = 0;
        int band = 0;
        int members = 0;
        int64_t reclaimable = 0;
        double at = 0; // seconds since the scan started
        bool operator==(const Discovery&) const = default;
    };

    DuplicateStage stage = DuplicateStage::inventory;
    double stageFraction = 0;
    double overallFraction = 0;
    int filesIndexed = 0;
    int64_t bytesIndexed = 0;
    int directoriesRead = 0;
    int directoriesDiscovered = 0;
    std::string scanningPath;
    int datalessSkipped = 0;
    int packagesHalted = 0;
    int unreadableDirectories = 0;
    int candidates = 0;
    int64_t candidateBytes = 0;
    int64_t bytesRead = 0;
    int prunedByCache = 0;
    int groupsConfirmed = 0;
    int64_t reclaimableBytes = 0;
    double filesPerSecond = 0;
    double bytesPerSecond = 0;
    std::array<int32_t, 32> sizeHistogram{};
    int firstBand = 12;
    std::vector<Discovery> discoveries;
    double elapsed = 0; // seconds

    bool operator==(const ScanTelemetry&) const = default;
};

// The progress of one scan run, shared between the pipeline's threads and the main thread.
// Every member takes the lock; times come from the shared clock's continuous time.
class TelemetryBox {
public:
    TelemetryBox(int64_t minimumSize, uint64_t discoveryCounter);

    void setStage(DuplicateStage stage);
    void listingProgress(const InventoryStats& stats);
    void engineProgress(const EngineStats& stats);
    void confirmed(const VerifiedGroup& group, const FileRecords& records);
    void finish();
    ScanTelemetry snapshot();

    // The photo scan's share of the overall bar for the listing (the duplicate scan's is 0.45).
    void setListingShare(double share);
    void photoRecordBuilt(int records);
    void photoMark(int64_t size);
    void photoProgress(const PhotoScanStats& stats);
    void photoGroupFound(int64_t reclaimable);

    void cancel();
    bool isCancelled() const;
    const CancellationToken& token() const { return token_; }
    uint64_t discoveryCounter() const;

private:
    double secondsSinceStart() const;

    mutable std::mutex lock_;
    ScanTelemetry current_;
    CancellationToken token_;
    double started_, lastSample_;
    int lastFiles_ = 0;
    int64_t lastBytes_ = 0;
    std::vector<ScanTelemetry::Discovery> pending_;
    uint64_t discoveryCounter_;
    double lastMarkAt_;
    double listingShare_ = 0.45;
    int64_t photoReclaimable_ = 0;
};

// The sentence listing what a scan could not examine, or nothing. `listingErrors` counts every
// error of the listing, the folders that could not be opened among them.
std::optional<std::string> duplicateScanNotice(const InventoryStats& inventory, const EngineStats& engine,
                                               int64_t listingErrors = 0);

// The duplicate-files scan: runs the pipeline off the main thread, publishes the sets and keeps
// the user's selection. Lives on the main thread.
class DuplicateScan : public QObject {
    Q_OBJECT
    Q_PROPERTY(int phase READ phaseKind NOTIFY phaseChanged)
    Q_PROPERTY(QString notScanned READ notScannedText NOTIFY notScannedChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY groupsChanged)
    Q_PROPERTY(qint64 selectedBytes READ selectedBytes NOTIFY groupsChanged)
    Q_PROPERTY(qint64 reclaimableBytes READ reclaimableBytes NOTIFY groupsChanged)

public:
    struct Phase {
        enum Kind { idle, scanning, results, moving, done };
        Kind kind = idle;
        int64_t held = 0; // done only
        int failed = 0;   // done only
        bool operator==(const Phase&) const = default;
    };

    explicit DuplicateScan(QObject* parent = nullptr);
    ~DuplicateScan() override;

    static std::vector<std::string> defaultRoots();

    const Phase& phase() const { return phase_; }
    int phaseKind() const { return int(phase_.kind); }
    void setPhase(const Phase& phase);
    const ScanTelemetry& telemetry() const { return telemetry_; }
    const std::vector<DuplicateGroup>& groups() const { return groups_; }
    const std::optional<std::string>& notScanned() const { return notScanned_; }
    // The last run's errors, one entry per stage that had any (listing, sampling, comparison).
    const std::vector<StageErrors>& errors() const { return errors_; }
    QString notScannedText() const { return QString::fromStdString(notScanned_.value_or("")); }
    const std::vector<std::string>& roots() const { return roots_; }
    void setRoots(std::vector<std::string> roots);
    int64_t minimumSize() const { return minimumSize_; }
    void setMinimumSize(int64_t size);

    Q_INVOKABLE void start();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void reset();
    void toggle(const Uuid& groupID, const Uuid& memberID);
    void setKeeper(const Uuid& groupID, const Uuid& memberID);
    Q_INVOKABLE void selectExtras();
    Q_INVOKABLE void clearSelection();
    int selectedCount() const;
    int64_t selectedBytes() const;
    int64_t reclaimableBytes() const;
    void removeMovedFiles(const std::set<std::string>& paths);

    // One tick of the progress ticker (every 0.05 s while scanning).
    void refreshTelemetry();

signals:
    void phaseChanged();
    void telemetryChanged();
    void groupsChanged();
    void notScannedChanged();
    void rootsChanged();
    void minimumSizeChanged();

private:
    void setGroups(std::vector<DuplicateGroup> groups);
    void setTelemetry(ScanTelemetry telemetry);
    void setNotScanned(std::optional<std::string> notice);
    DuplicateGroup* findGroup(const Uuid& id);

    Phase phase_;
    ScanTelemetry telemetry_;
    std::vector<DuplicateGroup> groups_;
    std::optional<std::string> notScanned_;
    std::vector<StageErrors> errors_;
    std::vector<std::string> roots_;
    int64_t minimumSize_ = 4096;
    std::shared_ptr<TelemetryBox> box_;
    uint64_t run_ = 0; // the number of the current run; a run that is no longer current publishes nothing
    QTimer ticker_;
};

} // namespace velmora
