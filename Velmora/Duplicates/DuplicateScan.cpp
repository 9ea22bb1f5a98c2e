/*
 * Runs a duplicate scan off the main thread and reports its progress. start builds a PipelineJob
 * and launches runPipeline. runPipeline lists files and runs the engine on one worker
 * (findDuplicates), builds DuplicateGroups on a second, then calls publish back on DuplicateScan.
 * Worker callbacks write progress into a TelemetryBox under its mutex, and a 50 ms timer copies
 * snapshot() into telemetry_. Every start or cancel increments run_ and cancels the box, so a late
 * result from an older run fails stillWanted and is dropped. Once results arrive, toggle,
 * setKeeper, selectExtras and removeMovedFiles edit groups_ in place and emit groupsChanged.
 */
#include "Velmora/Duplicates/DuplicateScan.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <sys/stat.h>

#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include "Velmora/Duplicates/HashCache.h"
#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

namespace {

double uptimeSeconds() { return std::chrono::duration<double>(Clock::shared().uptime()).count(); }

// Allows at most one discovery mark every 1/87.5 s (about 11.4 ms); confirmations that arrive
// closer together get no mark.
constexpr double kMinDiscoveryGap = 1.0 / 87.5;
// Each snapshot drops marks older than this many seconds of elapsed time.
constexpr double kDiscoveryWindow = 0.32;
constexpr size_t kMaxPendingDiscoveries = 28;

// For example, plural(3, " folder", " folders") gives "3 folders".
std::string plural(int n, const char* one, const char* many) { return std::to_string(n) + (n == 1 ? one : many); }

} // namespace

const char* duplicateStageTitle(DuplicateStage stage) {
    switch (stage) {
    case DuplicateStage::inventory: return "Reading every file's size and identity";
    case DuplicateStage::bucket: return "Grouping files that are the same length";
    case DuplicateStage::prehash: return "Sampling both ends of each candidate";
    case DuplicateStage::verify: return "Comparing byte for byte";
    case DuplicateStage::ready: return "Done";
    }
    // Reached only for a value outside the enum.
    return "";
}

// MARK: - Telemetry

TelemetryBox::TelemetryBox(int64_t minimumSize, uint64_t discoveryCounter)
    : started_(uptimeSeconds()), lastSample_(started_), discoveryCounter_(discoveryCounter),
      lastMarkAt_(-std::numeric_limits<double>::infinity()) {
    // Minimum sizes below 1 byte map to band 0 rather than going through sizeBand.
    current_.firstBand = minimumSize < 1 ? 0 : sizeBand(minimumSize);
}

double TelemetryBox::secondsSinceStart() const { return uptimeSeconds() - started_; }

// Only the stage fraction restarts at 0; the overall fraction keeps its last value until the next
// progress report.
void TelemetryBox::setStage(DuplicateStage stage) {
    std::lock_guard g(lock_);
    current_.stage = stage;
    current_.stageFraction = 0;
}

// Called from the listing worker. For example, 30 directories read of 60 discovered gives a stage
// fraction of 0.5, scaled by listingShare_ for the overall fraction.
void TelemetryBox::listingProgress(const InventoryStats& s) {
    std::lock_guard g(lock_);
    auto& c = current_;
    c.filesIndexed = s.filesIndexed;
    c.bytesIndexed = s.bytesIndexed;
    c.directoriesRead = s.directoriesRead;
    c.directoriesDiscovered = s.directoriesDiscovered;
    c.scanningPath = s.scanning;
    c.datalessSkipped = s.datalessSkipped;
    c.packagesHalted = s.packagesHalted;
    c.unreadableDirectories = s.unreadableDirectories;
    c.sizeHistogram = s.sizeHistogram;
    double f = 0;
    // Both counts must be at least 1 to avoid a zero divisor. The 0.99 cap stops listing from
    // reading as finished while directories may still be found.
    if (s.directoriesRead >= 1 && s.directoriesDiscovered >= 1)
        f = std::min(double(s.directoriesRead) / double(s.directoriesDiscovered), 0.99);
    c.stageFraction = f;
    c.overallFraction = listingShare_ * f;
}

void TelemetryBox::engineProgress(const EngineStats& s) {
    std::lock_guard g(lock_);
    auto& c = current_;
    // Shows the larger of the two candidate counts the engine reports.
    c.candidates = std::max(s.candidatesAfterSize, s.candidatesAfterPrehash);
    c.candidateBytes = s.candidateBytesAfterSize;
    c.prunedByCache = s.prunedByCache;
    c.bytesRead = s.prehashBytesRead + s.verifyBytesRead;
    c.groupsConfirmed = s.groupsConfirmed;
    c.reclaimableBytes = s.reclaimableBytes;
    switch (s.phase) {
    case EnginePhase::bucketing:
        c.stage = DuplicateStage::bucket;
        c.stageFraction = 1.0;
        // Bucketing is reported as complete, and the overall bar jumps to 0.45.
        c.overallFraction = 0.45;
        break;
    case EnginePhase::prehashing: {
        // Counts 8192 bytes per size candidate. For example, 100 candidates give 819200, and
        // 409600 bytes read make f 0.5 and the overall fraction 0.55.
        double denominator = double(s.candidatesAfterSize) * 8192.0;
        double f = denominator > 0 ? std::min(double(s.prehashBytesRead) / denominator, 0.99) : 0;
        c.stage = DuplicateStage::prehash;
        c.stageFraction = f;
        c.overallFraction = 0.45 + 0.2 * f;
        break;
    }
    case EnginePhase::verifying:
    case EnginePhase::finished: {
        // Small files go to the comparison unsampled: it reads more than the sets the sampling kept.
        const double planned = double(std::max(s.bytesToCompare, s.candidateBytesAfterPrehash));
        // With nothing planned, f stays 0 and the overall fraction holds at 0.65.
        double f = planned >= 1 ? std::min(double(s.verifyBytesRead) / planned, 0.99) : 0;
        c.stage = DuplicateStage::verify;
        c.stageFraction = f;
        c.overallFraction = 0.65 + 0.35 * f;
        break;
    }
    }
}

// Called from the engine worker for each confirmed set. It records a mark unless the previous mark
// was under kMinDiscoveryGap ago; lastMarkAt_ starts at minus infinity, so the first confirmation
// always passes.
void TelemetryBox::confirmed(const VerifiedGroup& group, const FileRecords& records) {
    std::lock_guard g(lock_);
    double elapsed = secondsSinceStart();
    if (elapsed - lastMarkAt_ < kMinDiscoveryGap) return;
    lastMarkAt_ = elapsed;
    ++discoveryCounter_;
    std::vector<int64_t> sizes;
    for (int i : group.members) {
        const auto& r = records[size_t(i)];
        // Members with other hard links count 0, matching what buildDuplicateGroups treats as
        // reclaimable.
        sizes.push_back(r.linkCount == 1 ? r.privateSize() : 0);
    }
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    int64_t reclaimable = 0;
    // Every size except the largest counts as freeable. Private sizes 5, 3 and 3 give a reclaim of
    // 6.
    for (size_t k = 1; k < sizes.size(); ++k) reclaimable += sizes[k];
    pending_.push_back({discoveryCounter_, sizeBand(group.size), int(group.members.size()), reclaimable, elapsed});
    // Only the newest kMaxPendingDiscoveries marks are kept.
    if (pending_.size() > kMaxPendingDiscoveries)
        pending_.erase(pending_.begin(), pending_.end() - long(kMaxPendingDiscoveries));
}

void TelemetryBox::setListingShare(double share) {
    std::lock_guard g(lock_);
    listingShare_ = share;
}

void TelemetryBox::photoRecordBuilt(int records) {
    std::lock_guard g(lock_);
    current_.candidates = records;
    // Fixes the overall bar at 0.35 once photo records exist; photoProgress fills the rest.
    current_.overallFraction = 0.35;
}

void TelemetryBox::photoMark(int64_t size) {
    std::lock_guard g(lock_);
    double elapsed = secondsSinceStart();
    if (elapsed - lastMarkAt_ < kMinDiscoveryGap) return;
    lastMarkAt_ = elapsed;
    ++discoveryCounter_;
    pending_.push_back({discoveryCounter_, sizeBand(size), 1, 0, elapsed});
    if (pending_.size() > kMaxPendingDiscoveries)
        pending_.erase(pending_.begin(), pending_.end() - long(kMaxPendingDiscoveries));
}

// Uses max so the confirmed groups, the cache count and the stage fraction never decrease between
// reports. Overall runs from 0.35 to 1.0 with the stage fraction.
void TelemetryBox::photoProgress(const PhotoScanStats& s) {
    std::lock_guard g(lock_);
    auto& c = current_;
    c.stage = DuplicateStage::verify;
    c.candidates = s.photosFound;
    c.groupsConfirmed = std::max(c.groupsConfirmed, s.groups);
    c.prunedByCache = std::max(c.prunedByCache, s.descriptorsFromCache);
    if (s.photosFound >= 1) {
        double f = std::min(double(s.descriptorsComputed + s.descriptorsFromCache) / double(s.photosFound), 0.99);
        c.stageFraction = std::max(c.stageFraction, f);
    }
    c.overallFraction = 0.35 + 0.65 * c.stageFraction;
}

// Photo reclaim accumulates across groups rather than coming from one engine total.
void TelemetryBox::photoGroupFound(int64_t reclaimable) {
    std::lock_guard g(lock_);
    photoReclaimable_ += reclaimable;
    current_.reclaimableBytes = photoReclaimable_;
}

// Forces the ready stage and full fractions so the final snapshot shows completion.
void TelemetryBox::finish() {
    std::lock_guard g(lock_);
    current_.stage = DuplicateStage::ready;
    current_.stageFraction = 1.0;
    current_.overallFraction = 1.0;
}

// Rates are refreshed only when at least 0.25 s have passed since the last sample. Each refresh
// weights the new rate 0.4 and the old one 0.6: an old 100 with a new 200 gives 140. A rate of
// exactly 0 takes the new value as is.
ScanTelemetry TelemetryBox::snapshot() {
    std::lock_guard g(lock_);
    double now = uptimeSeconds();
    double dt = now - lastSample_;
    auto& c = current_;
    if (dt >= 0.25) {
        double files = double(c.filesIndexed - lastFiles_) / dt;
        // Indexed bytes and bytes read are combined into one rate. The difference is clamped at 0
        // so the rate never goes negative.
        double bytes = double(std::max<int64_t>(c.bytesIndexed + c.bytesRead - lastBytes_, 0)) / dt;
        c.filesPerSecond = c.filesPerSecond == 0 ? files : 0.4 * files + 0.6 * c.filesPerSecond;
        c.bytesPerSecond = c.bytesPerSecond == 0 ? bytes : 0.4 * bytes + 0.6 * c.bytesPerSecond;
        lastFiles_ = c.filesIndexed;
        lastBytes_ = c.bytesIndexed + c.bytesRead;
        lastSample_ = now;
    }
    c.elapsed = now - started_;
    // Prunes marks older than kDiscoveryWindow before copying them out, so each snapshot carries
    // only recent discoveries.
    std::erase_if(pending_, [&](const auto& d) { return d.at < c.elapsed - kDiscoveryWindow; });
    c.discoveries = pending_;
    return c;
}

void TelemetryBox::cancel() { token_.cancel(); }

bool TelemetryBox::isCancelled() const { return token_.isCancelled(); }

// start reads this to seed the next box, so mark numbers keep rising across runs.
uint64_t TelemetryBox::discoveryCounter() const {
    std::lock_guard g(lock_);
    return discoveryCounter_;
}

// Builds one sentence per kind of skipped or failed item, joined by ". " with a final period, or
// returns nothing when all counts are 0. For example, 1 dataless file plus 3 unreadable folders
// gives two sentences.
std::optional<std::string> duplicateScanNotice(const InventoryStats& inv, const EngineStats& engine,
                                               int64_t listingErrors) {
    std::vector<std::string> parts;
    if (inv.datalessSkipped >= 1)
        parts.push_back(plural(inv.datalessSkipped, " file is", " files are") +
                        " in iCloud and not downloaded — Velmora does not download files to compare them");
    if (inv.packagesHalted >= 1)
        parts.push_back(plural(inv.packagesHalted, " app or library bundle was", " app or library bundles were") +
                        " measured whole rather than opened up");
    if (inv.unreadableDirectories >= 1)
        parts.push_back(plural(inv.unreadableDirectories, " folder", " folders") + " could not be opened");
    // Listing errors beyond the unreadable folders count as items that could not be listed. The
    // count is clamped to INT32_MAX before it is formatted.
    if (int64_t other = listingErrors - inv.unreadableDirectories; other >= 1)
        parts.push_back(plural(int(std::min<int64_t>(other, INT32_MAX)), " item", " items") + " could not be listed");
    if (engine.unreadable >= 1) parts.push_back(plural(engine.unreadable, " file", " files") + " could not be read");
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ". " : "") + parts[i];
    return out + ".";
}

// MARK: - Scan

namespace {

// Everything one run needs and produces, shared by the coroutine and its worker tasks.
struct PipelineJob {
    // Becomes null if the DuplicateScan is destroyed, which stillWanted checks before each next
    // step.
    QPointer<DuplicateScan> scan;
    uint64_t run = 0;
    std::shared_ptr<TelemetryBox> box;
    FileInventory::Options options;
    std::optional<std::string> volume;
    std::optional<uint64_t> device;
    std::function<bool(uint64_t)> isCurrent;
    std::function<void(std::vector<DuplicateGroup>, std::optional<std::string>, std::vector<StageErrors>)> publish;
    Inventory inventory;
    DuplicateEngine::Result engine;
    std::vector<DuplicateGroup> groups;

    // The run is still wanted only when the scan object exists, no newer start or cancel has
    // changed run_, and this box was not cancelled.
    bool stillWanted() const { return scan && isCurrent(run) && !box->isCancelled(); }
};

// Runs on a worker thread and fills job.inventory and job.engine. Progress goes only through the
// shared box, never to the DuplicateScan directly.
void findDuplicates(PipelineJob& job) {
    auto box = job.box;
    const CancellationToken& token = box->token();
    box->setStage(DuplicateStage::inventory);
    // The cache file is read while the folders are listed.
    std::future<std::unique_ptr<HashCache>> loading;
    // With a volume known, the hash cache is read on another thread while the folders are listed.
    // The lambda holds job by reference, so get() below must run before this function returns.
    if (job.volume)
        loading =
            std::async(std::launch::async, [&job] { return std::make_unique<HashCache>(*job.volume, job.device); });
    job.inventory = FileInventory::collect(
        job.options, [box](const InventoryStats& s) { box->listingProgress(s); }, token);
    box->listingProgress(job.inventory.stats);
    box->setStage(DuplicateStage::bucket);
    // get() waits for the cache load. Without a volume there is no cache, and the engine receives
    // a null pointer.
    std::unique_ptr<HashCache> cache = loading.valid() ? loading.get() : nullptr;
    // Bucket and prehash are set back to back; the engine's own progress reports then set the
    // stage as its phases advance.
    box->setStage(DuplicateStage::prehash);
    const auto& records = job.inventory.records;
    // The confirmation callback holds records by reference, which stays valid because job outlives
    // the engine run.
    job.engine = DuplicateEngine::run(
        job.inventory, cache.get(), [box](const EngineStats& s) { box->engineProgress(s); },
        [box, &records](const VerifiedGroup& g) { box->confirmed(g, records); }, token);
}

// The futures are named locals: g++ 12 mishandles lambda temporaries inside a co_await.
QCoro::Task<> runPipeline(std::shared_ptr<PipelineJob> job) {
    // The job shared_ptr is captured by each worker lambda, so the job lives until both workers
    // finish even if the coroutine returns early.
    QFuture<void> find = QtConcurrent::run([job] { findDuplicates(*job); });
    co_await find;
    // Checked after each worker step so a cancelled or superseded run neither builds groups nor
    // publishes them.
    if (!job->stillWanted()) co_return;
    QFuture<void> build = QtConcurrent::run(
        [job] { job->groups = buildDuplicateGroups(job->engine.verified, job->inventory, job->options.home); });
    co_await build;
    if (!job->stillWanted()) co_return;
    auto notice = duplicateScanNotice(job->inventory.stats, job->engine.stats, job->inventory.errors.count);
    std::vector<StageErrors> errors;
    // Non-empty error lists are moved out of the job in listing, sampling, comparison order.
    for (auto* e : {&job->inventory.errors, &job->engine.samplingErrors, &job->engine.comparisonErrors})
        if (!e->empty()) errors.push_back(std::move(*e));
    job->publish(std::move(job->groups), std::move(notice), std::move(errors));
}

} // namespace

// The first box uses a 4096-byte minimum and counter 0. The ticker fires every 50 ms with a
// precise timer to refresh the telemetry.
DuplicateScan::DuplicateScan(QObject* parent)
    : QObject(parent), roots_(defaultRoots()), box_(std::make_shared<TelemetryBox>(4096, 0)) {
    ticker_.setInterval(50);
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, &DuplicateScan::refreshTelemetry);
}

// Cancelling the token lets a running worker stop; the job itself is kept alive by its shared_ptr.
DuplicateScan::~DuplicateScan() { box_->cancel(); }

// Keeps only those standard home folders that exist, in the listed order.
std::vector<std::string> DuplicateScan::defaultRoots() {
    std::vector<std::string> out;
    const std::string home = places::realHomeDirectory();
    for (const char* name : {"Documents", "Pictures", "Music", "Movies", "Developer", "Downloads", "Desktop"}) {
        std::string path = places::joinPath(home, name);
        if (fileops::exists(path)) out.push_back(path);
    }
    return out;
}

void DuplicateScan::setPhase(const Phase& phase) {
    if (phase_ == phase) return;
    phase_ = phase;
    emit phaseChanged();
}

void DuplicateScan::setRoots(std::vector<std::string> roots) {
    if (roots_ == roots) return;
    roots_ = std::move(roots);
    emit rootsChanged();
}

void DuplicateScan::setMinimumSize(int64_t size) {
    if (minimumSize_ == size) return;
    minimumSize_ = size;
    emit minimumSizeChanged();
}

// Always emits, even for an equal list, unlike the phase, roots and notice setters.
void DuplicateScan::setGroups(std::vector<DuplicateGroup> groups) {
    groups_ = std::move(groups);
    emit groupsChanged();
}

void DuplicateScan::setTelemetry(ScanTelemetry telemetry) {
    telemetry_ = std::move(telemetry);
    emit telemetryChanged();
}

void DuplicateScan::setNotScanned(std::optional<std::string> notice) {
    if (notScanned_ == notice) return;
    notScanned_ = std::move(notice);
    emit notScannedChanged();
}

// Cancels any previous run first. Because that increments run_, the run captured below belongs to
// this start only.
void DuplicateScan::start() {
    cancel();
    setPhase({Phase::scanning});
    setGroups({});
    setNotScanned(std::nullopt);
    errors_.clear();
    setTelemetry(ScanTelemetry{});
    // A fresh box means an older worker still running writes only into the old, cancelled box. The
    // discovery counter carries over.
    box_ = std::make_shared<TelemetryBox>(minimumSize_, box_->discoveryCounter());
    const uint64_t run = run_;

    FileInventory::Options options;
    options.roots = roots_;
    options.minimumSize = minimumSize_;
    options.home = places::realHomeDirectory();
    options.singleVolume = true;
    options.excludedFolders = FileInventory::userDataExclusions();
    std::optional<std::string> volume;
    std::optional<uint64_t> device;
    // The cache volume and device come from the first root only, and the device is recorded only
    // when the volume is known.
    if (!roots_.empty()) {
        volume = volumeUUID(roots_.front());
        struct stat st {};
        if (volume && ::stat(roots_.front().c_str(), &st) == 0) device = uint64_t(st.st_dev);
    }
    ticker_.start();

    QPointer<DuplicateScan> self(this);
    // Compares against run_ at call time, so any later start or cancel makes this run stale.
    auto isCurrent = [self](uint64_t r) { return self && self->run_ == r; };
    // Runs once the pipeline passes stillWanted. finish() comes before snapshot() so the published
    // telemetry shows the ready stage at full progress.
    auto publish = [self](std::vector<DuplicateGroup> groups, std::optional<std::string> notice,
                          std::vector<StageErrors> errors) {
        if (!self) return;
        self->errors_ = std::move(errors);
        self->box_->finish();
        self->setGroups(std::move(groups));
        self->setTelemetry(self->box_->snapshot());
        self->setNotScanned(std::move(notice));
        self->ticker_.stop();
        self->setPhase({Phase::results});
    };
    auto job = std::make_shared<PipelineJob>();
    job->scan = self;
    job->run = run;
    job->box = box_;
    job->options = std::move(options);
    job->volume = volume;
    job->device = device;
    job->isCurrent = isCurrent;
    job->publish = publish;
    runPipeline(std::move(job));
}

// Leaves a results phase in place and returns only a scanning phase to idle.
void DuplicateScan::cancel() {
    box_->cancel();
    ++run_;
    ticker_.stop();
    if (phase_.kind == Phase::scanning) setPhase({Phase::idle});
}

void DuplicateScan::reset() {
    cancel();
    setGroups({});
    setTelemetry(ScanTelemetry{});
    setNotScanned(std::nullopt);
    setPhase({Phase::idle});
}

void DuplicateScan::refreshTelemetry() { setTelemetry(box_->snapshot()); }

DuplicateGroup* DuplicateScan::findGroup(const Uuid& id) {
    for (auto& g : groups_)
        if (g.id == id) return &g;
    return nullptr;
}

// Ignores the keeper and ids that are not members. Erasing returns 0 when the id was unticked, and
// in that case it is inserted instead.
void DuplicateScan::toggle(const Uuid& groupID, const Uuid& memberID) {
    auto* g = findGroup(groupID);
    if (!g || g->keeperID == memberID) return;
    bool isMember = std::any_of(g->members.begin(), g->members.end(), [&](auto& m) { return m.id == memberID; });
    if (!isMember) return;
    if (!g->selected.erase(memberID)) g->selected.insert(memberID);
    emit groupsChanged();
}

void DuplicateScan::setKeeper(const Uuid& groupID, const Uuid& memberID) {
    auto* g = findGroup(groupID);
    if (!g) return;
    g->makeKeeper(memberID);
    emit groupsChanged();
}

// Replaces every set's ticks with the automatic choice, so any hand-made ticks are lost.
void DuplicateScan::selectExtras() {
    const std::string home = places::realHomeDirectory();
    for (auto& g : groups_) {
        g.selected = selectableExtras(g.members, g.keeper().id, home);
        g.selected.erase(g.keeperID);
    }
    emit groupsChanged();
}

void DuplicateScan::clearSelection() {
    for (auto& g : groups_) g.selected.clear();
    emit groupsChanged();
}

int DuplicateScan::selectedCount() const {
    int n = 0;
    for (const auto& g : groups_) n += int(g.selected.size());
    return n;
}

// Sums the same way selectedReclaimable does, over every set.
int64_t DuplicateScan::selectedBytes() const {
    int64_t sum = 0;
    for (const auto& g : groups_)
        for (const auto& m : g.members)
            if (g.selected.count(m.id)) sum += m.reclaimable;
    return sum;
}

int64_t DuplicateScan::reclaimableBytes() const {
    int64_t sum = 0;
    for (const auto& g : groups_) sum += g.extrasReclaimable();
    return sum;
}

// Drops moved paths from each set and discards sets left with under two files. Each rebuilt set is
// a new DuplicateGroup, so it gets a new id and starts with nothing ticked.
void DuplicateScan::removeMovedFiles(const std::set<std::string>& paths) {
    std::vector<DuplicateGroup> rebuilt;
    for (const auto& g : groups_) {
        std::vector<DuplicateFile> remaining;
        for (const auto& m : g.members)
            if (!paths.count(m.path)) remaining.push_back(m);
        if (remaining.size() < 2) continue;
        DuplicateGroup n;
        bool keeperStays = std::any_of(remaining.begin(), remaining.end(), [&](auto& m) { return m.id == g.keeperID; });
        // When the keeper was moved, the first remaining member becomes the keeper without
        // rerunning chooseKeeper.
        n.keeperID = keeperStays ? g.keeperID : remaining.front().id;
        n.members = std::move(remaining);
        n.size = g.size;
        n.contentHash = g.contentHash;
        rebuilt.push_back(std::move(n));
    }
    setGroups(std::move(rebuilt));
}

} // namespace velmora
