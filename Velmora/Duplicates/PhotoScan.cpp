/*
 * Runs the similar-photos scan off the main thread and hands its groups back to this QObject.
 * start() builds the inventory options and runs runPipeline on a worker through a coroutine. The
 * pipeline lists files, keeps the photo records, splits them into time clusters and analyses them
 * in batches, reporting into a shared TelemetryBox. A main-thread timer copies that box's snapshot
 * into telemetry_ every 60 ms. Each start or cancel bumps run_, and a finished worker publishes
 * only while its run number still matches, so a superseded scan's report is dropped.
 */
#include "Velmora/Duplicates/PhotoScan.h"

#include <algorithm>
#include <sys/stat.h>

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include "Velmora/Duplicates/HashCache.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

PhotoScan::PhotoScan(QObject* parent)
    : QObject(parent), roots_(defaultRoots()), box_(std::make_shared<TelemetryBox>(kSizeFloor, 0)) {
    ticker_.setInterval(60);
    ticker_.setTimerType(Qt::PreciseTimer);
    // The worker never writes telemetry_; it writes into the box, and this tick copies the box's
    // snapshot on the main thread.
    connect(&ticker_, &QTimer::timeout, this, [this] {
        telemetry_ = box_->snapshot();
        emit telemetryChanged();
    });
}

// Stops the running worker; the worker holds its own shared_ptr to the box, so the box stays valid
// until the worker returns.
PhotoScan::~PhotoScan() { box_->cancel(); }

std::vector<std::string> PhotoScan::defaultRoots() {
    std::vector<std::string> out;
    const std::string home = places::realHomeDirectory();
    for (const char* name : {"Pictures", "Documents", "Downloads", "Desktop", "Movies"}) {
        std::string path = places::joinPath(home, name);
        // Only folders that exist are kept, in the listed order; if none exist, start() has no
        // root and builds no cache key.
        if (fileops::exists(path)) out.push_back(path);
    }
    return out;
}

void PhotoScan::setPhase(Phase phase) {
    if (phase_ == phase) return;
    phase_ = phase;
    emit phaseChanged();
}

PhotoReport PhotoScan::runPipeline(const FileInventory::Options& options, const std::optional<std::string>& cacheKey,
                                   TelemetryBox* box, const std::string& cacheFolder) {
    box->setListingShare(0.3);
    box->setStage(DuplicateStage::inventory);
    const Inventory inventory = FileInventory::collect(
        options, [box](const InventoryStats& s) { box->listingProgress(s); }, box->token());
    box->listingProgress(inventory.stats);
    box->setStage(DuplicateStage::bucket);
    std::vector<PhotoRecord> records;
    records.reserve(inventory.records.size() / 4);
    for (const auto& r : inventory.records) {
        if (box->isCancelled()) break;
        if (!ImageSimilarity::isPhotoExtension(ImageSimilarity::lowerExtension(std::string(inventory.name(r)))))
            continue;
        // A file with more than one hard link is given 0 as its private size.
        auto record = ImageSimilarity::record(inventory.path(r), r.size, r.linkCount == 1 ? r.privateSize() : 0,
                                              r.fileID, r.mtimeNsec, r.device());
        if (!record) continue;
        records.push_back(std::move(*record));
        box->photoRecordBuilt(int(records.size()));
        box->photoMark(r.size);
    }
    box->setStage(DuplicateStage::verify);
    std::optional<DescriptorCache> cache;
    if (cacheKey) {
        if (cacheFolder.empty())
            cache.emplace(*cacheKey, ImageSimilarity::kRevision);
        else
            cache.emplace(*cacheKey, ImageSimilarity::kRevision, cacheFolder);
    }
    const auto clusters = ImageSimilarity::timeClusters(records);
    PhotoRun run;
    run.counters.photosFound = int(records.size());
    run.counters.clusters = int(clusters.size());
    run.progress = [box](const PhotoScanStats& s) { box->photoProgress(s); };
    run.discovered = [box](const PhotoGroup& g) { box->photoGroupFound(g.extrasReclaimable()); };
    run.examined = [box](int64_t size) { box->photoMark(size); };
    run.progress(run.counters);
    auto isCancelled = [box] { return box->isCancelled(); };
    std::vector<std::vector<PhotoRecord>> batch;
    size_t inBatch = 0;
    // Clusters are never split. They gather until the batch holds at least kBatchPhotos photos, so
    // clusters of 1500, 1500 and 1500 reach 4500 on the third push and are analysed together.
    for (const auto& cluster : clusters) {
        if (box->isCancelled()) break;
        batch.push_back(cluster);
        inBatch += cluster.size();
        if (inBatch >= kBatchPhotos) {
            ImageSimilarity::analyse(batch, cache ? &*cache : nullptr, run, isCancelled);
            batch.clear();
            inBatch = 0;
        }
    }
    // Analyses the last partial batch, unless the scan was cancelled.
    if (!batch.empty() && !box->isCancelled())
        ImageSimilarity::analyse(batch, cache ? &*cache : nullptr, run, isCancelled);
    // The cache is saved even after a cancel, so descriptors already computed are kept.
    if (cache) cache->save();
    PhotoReport report;
    {
        std::lock_guard g(run.lock);
        report.groups = run.found;
        report.stats = run.counters;
    }
    // After the reverse, groups end up in the opposite of ranksBefore's order, and groups that
    // rank equally appear in reverse of the order they were found.
    std::stable_sort(report.groups.begin(), report.groups.end(), PhotoGroup::ranksBefore);
    std::reverse(report.groups.begin(), report.groups.end());
    return report;
}

namespace {
QCoro::Task<> runPhotoScan(QPointer<PhotoScan> self, uint64_t run, std::shared_ptr<TelemetryBox> box,
                           FileInventory::Options options, std::optional<std::string> cacheKey,
                           std::function<void(uint64_t, PhotoReport)> publish) {
    // [=] copies the box shared_ptr into the worker, which keeps the box alive even if the
    // PhotoScan is destroyed first.
    QFuture<PhotoReport> work = QtConcurrent::run([=] { return PhotoScan::runPipeline(options, cacheKey, box.get()); });
    PhotoReport report = co_await work;
    // The QPointer is null once the PhotoScan is destroyed; a report from a cancelled box is
    // dropped too.
    if (!self || box->isCancelled()) co_return;
    publish(run, std::move(report));
}
} // namespace

void PhotoScan::start() {
    // Cancelling first stops the previous worker and bumps run_, so the run number captured below
    // belongs to this scan alone.
    cancel();
    setPhase(scanning);
    groups_.clear();
    emit groupsChanged();
    telemetry_ = ScanTelemetry{};
    telemetry_.firstBand = 18;
    emit telemetryChanged();
    // Each scan gets a fresh box, so a previous worker only ever writes into its own cancelled
    // box.
    box_ = std::make_shared<TelemetryBox>(minimumSize_, 0);
    ticker_.start();
    FileInventory::Options options;
    options.roots = roots_;
    options.minimumSize = minimumSize_;
    options.home = places::realHomeDirectory();
    options.singleVolume = true;
    options.excludedFolders = FileInventory::userDataExclusions();
    std::optional<std::string> key;
    // The descriptor cache is keyed by the first root's volume UUID; with no roots, runPipeline
    // runs without a cache.
    if (!roots_.empty()) key = volumeUUID(roots_.front());
    const uint64_t run = run_;
    QPointer<PhotoScan> self(this);
    runPhotoScan(self, run, box_, std::move(options), key, [self](uint64_t r, PhotoReport report) {
        // Drops a report from a run that a later start or cancel has superseded.
        if (!self || self->run_ != r) return;
        // The box is finished before its last snapshot is taken, so the final telemetry reflects
        // the completed state.
        self->box_->finish();
        self->groups_ = std::move(report.groups);
        self->photoStats_ = report.stats;
        self->telemetry_ = self->box_->snapshot();
        self->ticker_.stop();
        emit self->groupsChanged();
        emit self->telemetryChanged();
        self->setPhase(results);
    });
}

void PhotoScan::cancel() {
    box_->cancel();
    ++run_;
    ticker_.stop();
    // Only a running scan falls back to idle; a results phase stays as it is.
    if (phase_ == scanning) setPhase(idle);
}

int64_t PhotoScan::reclaimableBytes() const {
    int64_t sum = 0;
    for (const auto& g : groups_) sum += g.extrasReclaimable();
    return sum;
}

std::vector<PhotoGroup> PhotoScan::sameImageGroups() const {
    std::vector<PhotoGroup> out;
    for (const auto& g : groups_)
        if (g.match == ImageMatch::sameImage) out.push_back(g);
    return out;
}

std::vector<PhotoGroup> PhotoScan::similarGroups() const {
    std::vector<PhotoGroup> out;
    for (const auto& g : groups_)
        if (g.match == ImageMatch::similar) out.push_back(g);
    return out;
}

// Drops each group member whose path is in paths and keeps only groups with two or more members
// left. If the suggested keeper was removed, the first remaining member becomes the keeper. For
// example, a group A, B, C with keeper A and A moved becomes B, C with keeper B.
void PhotoScan::removeMovedFiles(const std::set<std::string>& paths) {
    std::vector<PhotoGroup> rebuilt;
    for (const auto& g : groups_) {
        PhotoGroup kept = g;
        kept.members.clear();
        for (const auto& m : g.members)
            if (!paths.count(m.path)) kept.members.push_back(m);
        if (kept.members.size() < 2) continue;
        if (std::none_of(kept.members.begin(), kept.members.end(),
                         [&](const PhotoRecord& m) { return m.id == kept.suggestedKeeperID; }))
            kept.suggestedKeeperID = kept.members.front().id;
        rebuilt.push_back(std::move(kept));
    }
    groups_ = std::move(rebuilt);
    emit groupsChanged();
}

} // namespace velmora
