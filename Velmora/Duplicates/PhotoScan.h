#pragma once
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include "Velmora/Duplicates/DuplicateScan.h"
#include "Velmora/Duplicates/ImageSimilarity.h"

namespace velmora {

// The similar-photos scan: lists the folders, builds photo records, splits them into time
// clusters, makes descriptors (with the descriptor cache) and publishes the groups. Lives on the
// main thread; keeps no selection.
class PhotoScan : public QObject {
    Q_OBJECT
    Q_PROPERTY(int phase READ phaseKind NOTIFY phaseChanged)
    Q_PROPERTY(qint64 reclaimableBytes READ reclaimableBytes NOTIFY groupsChanged)
    Q_PROPERTY(int groupCount READ groupCount NOTIFY groupsChanged)

public:
    enum Phase { idle, scanning, results };
    static constexpr int64_t kSizeFloor = 262144;
    static constexpr size_t kBatchPhotos = 4000;

    explicit PhotoScan(QObject* parent = nullptr);
    ~PhotoScan() override;

    static std::vector<std::string> defaultRoots();

    Phase phase() const { return phase_; }
    int phaseKind() const { return int(phase_); }
    const std::vector<PhotoGroup>& groups() const { return groups_; }
    int groupCount() const { return int(groups_.size()); }
    const ScanTelemetry& telemetry() const { return telemetry_; }
    const PhotoScanStats& photoStats() const { return photoStats_; }
    const std::vector<std::string>& roots() const { return roots_; }
    void setRoots(std::vector<std::string> roots) { roots_ = std::move(roots); }
    // Tests and the bench lower the size floor.
    void setMinimumSize(int64_t size) { minimumSize_ = size; }

    Q_INVOKABLE void start();
    Q_INVOKABLE void cancel();
    int64_t reclaimableBytes() const;
    std::vector<PhotoGroup> sameImageGroups() const;
    std::vector<PhotoGroup> similarGroups() const;
    void removeMovedFiles(const std::set<std::string>& paths);

    // The whole pipeline, synchronously, on the calling thread (the scan's worker, the bench driver).
    static PhotoReport runPipeline(const FileInventory::Options& options, const std::optional<std::string>& cacheKey,
                                   TelemetryBox* box, const std::string& cacheFolder = {});

signals:
    void phaseChanged();
    void groupsChanged();
    void telemetryChanged();

private:
    void setPhase(Phase phase);

    Phase phase_ = idle;
    std::vector<PhotoGroup> groups_;
    ScanTelemetry telemetry_;
    PhotoScanStats photoStats_;
    std::vector<std::string> roots_;
    int64_t minimumSize_ = kSizeFloor;
    std::shared_ptr<TelemetryBox> box_;
    uint64_t run_ = 0;
    QTimer ticker_;
};

} // namespace velmora
