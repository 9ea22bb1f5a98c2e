/*
 * Runs sync jobs between local folders and drives and keeps their rules in sync.json under the
 * support folder. start loads the rules and can launch a scheduler thread that calls tick on each
 * interval. tick refreshes volume names, drains the manual queue, then runs the due jobs, least
 * recently run first. run checks the gate and the mount, claims the job and its target, and either
 * wraps rclone bisync with the bisync guard steps or plans, sets aside and copies one way. All
 * shared state is guarded by mutex_, which run releases around slow work; runsChanged_ wakes
 * anyone waiting for runs to end.
 */
#include "VelmoraSync/SyncEngine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include "VelmoraSync/BisyncGuard.h"
#include "VelmoraSync/SyncPlanner.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/ToolTable.h"

namespace velmora::sync {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRuleFile = "sync.json";
// runJob shows this state at once and restores the earlier state afterwards only if this exact
// value is still there, so any state written by the run is kept.
const char* kStartingText = "Starting…";
const char* kRebuildText = "The last two-way sync couldn’t finish. Choose Sync Now to rebuild its baseline.";

double nowSeconds() { return Clock::shared().now().sinceReference; }

// A change to any of these makes the baseline, work folder and fingerprint index describe the
// wrong pair, and updateJob then drops them.
bool pointsElsewhere(const SyncJob& a, const SyncJob& b) {
    return a.localPath != b.localPath || a.remoteSubpath != b.remoteSubpath || a.target() != b.target() ||
           a.direction != b.direction;
}

} // namespace

// Fills in whatever the caller left unset. Without a mountPoint hook no target ever has a mount,
// so every job waits; without targetStatus every target reports ready.
SyncEngine::SyncEngine(Options options, Hooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {
    if (!options_.rclone) options_.rclone = ToolTable::path("rclone");
    if (!hooks_.volumes) hooks_.volumes = [] { return AttachedVolume::all(); };
    if (!hooks_.mountPoint) hooks_.mountPoint = [](const SyncTarget&) { return std::optional<std::string>(); };
    if (!hooks_.targetStatus) hooks_.targetStatus = [](const SyncTarget&) { return TargetStatus::ready; };
}

SyncEngine::~SyncEngine() { shutdown(); }

void SyncEngine::log(const std::string& line) const {
    if (hooks_.log) hooks_.log(line);
}

std::string SyncEngine::workFolder(const Uuid& id) const { return sync::workFolder(options_.supportFolder, id); }

// Linear search that answers -1 when the id is absent; callers hold mutex_.
int SyncEngine::jobIndex(const Uuid& id) const {
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (jobs_[i].id == id) return int(i);
    return -1;
}

// ---- rule file and lifecycle ----

void SyncEngine::start(bool scheduler) {
    fileops::createDirectories(options_.supportFolder);
    auto loaded = json::loadStateFile<std::vector<SyncJob>>(places::joinPath(options_.supportFolder, kRuleFile),
                                                            [](const Json& j) { return jobsFromJson(j); });
    size_t count;
    {
        std::lock_guard l(mutex_);
        // A missing or unreadable rule file leaves no jobs.
        jobs_ = loaded.value.value_or(std::vector<SyncJob>{});
        // A file with two rules of one id can't be served: the later ones are dropped.
        std::set<Uuid> seen;
        // The first rule of each id is kept, because seen.insert fails for every later one.
        std::erase_if(jobs_, [&](const SyncJob& j) { return !seen.insert(j.id).second; });
        setAsideRuleFile_ = loaded.setAsidePath;
        // True only when the file was unreadable and could not be set aside; save then never
        // replaces it.
        keepRuleFile_ = loaded.status == json::LoadStatus::unreadable && !loaded.setAsidePath;
        for (auto& j : jobs_) stateByID_[j.id] = SyncState::idle();
        count = jobs_.size();
    }
    if (loaded.setAsidePath) log("sync: sync.json couldn’t be read; it was kept as " + *loaded.setAsidePath);
    // A second start doesn't launch another scheduler while the first thread is still joinable.
    if (scheduler && !scheduler_.joinable()) {
        // Cancellation is checked before and after each sleep, so a cancel during the sleep ends
        // the loop without one more tick.
        scheduler_ = std::thread([this] {
            for (;;) {
                if (schedulerStop_.isCancelled()) return;
                Clock::shared().sleepFor(options_.tickInterval, schedulerStop_);
                if (schedulerStop_.isCancelled()) return;
                tick();
            }
        });
    }
    log("sync: started with " + std::to_string(count) + " job(s)");
}

void SyncEngine::shutdown() {
    schedulerStop_.cancel();
    {
        // Runs stop first: the scheduler may be waiting for one.
        std::lock_guard l(mutex_);
        shuttingDown_ = true;
        for (auto& [id, handle] : activeRuns_) handle->cancel();
        manualQueue_.clear();
    }
    // The join happens outside mutex_, because tick takes that mutex.
    if (scheduler_.joinable()) scheduler_.join();
    std::unique_lock l(mutex_);
    // Waits both for runs started by the scheduler and for the detached runJob threads.
    runsChanged_.wait(l, [&] { return running_.empty() && detachedRuns_ == 0; });
    // An empty job list with no rule file on disk creates no file.
    if (!jobs_.empty() || fileops::exists(places::joinPath(options_.supportFolder, kRuleFile))) save();
}

// Callers hold mutex_, because this reads jobs_ and keepRuleFile_.
void SyncEngine::save() {
    // An unreadable rule file that could not be set aside is never written over.
    if (keepRuleFile_) return;
    fileops::createDirectories(options_.supportFolder);
    json::saveStateFile(places::joinPath(options_.supportFolder, kRuleFile), toJson(jobs_));
}

// ---- protocol ----

SyncSnapshot SyncEngine::snapshot() const {
    std::lock_guard l(mutex_);
    SyncSnapshot s{jobs_, stateByID_, {}};
    for (auto& [id, handle] : activeRuns_)
        if (auto p = handle->latest()) s.progressByID[id] = *p;
    return s;
}

std::string SyncEngine::snapshotData() {
    try {
        return json::encode(toJson(snapshot()));
    } catch (const std::exception&) {
        return {};
    }
}

bool SyncEngine::addJobData(const std::string& data) {
    try {
        return addJob(jobFromJson(json::parse(data)));
    } catch (const std::exception&) {
        return false;
    }
}

// An unparseable rule answers false. A rule whose id is unknown still answers true, because
// updateJob ignores it without reporting anything.
bool SyncEngine::updateJobData(const std::string& data) {
    SyncJob job;
    try {
        job = jobFromJson(json::parse(data));
    } catch (const std::exception&) {
        return false;
    }
    updateJob(std::move(job));
    return true;
}

bool SyncEngine::runJob(const Uuid& id) {
    std::lock_guard l(mutex_);
    // Otherwise true, even if the run then ends early because it is already running, blocked or
    // waiting.
    if (jobIndex(id) < 0 || shuttingDown_) return false;
    // Running from the moment it is asked for: a snapshot taken before the run's thread gets going
    // must not show the job idle.
    const SyncState starting = SyncState::running(kStartingText);
    std::optional<SyncState> before;
    // If a run is already going or stopping, its state is left alone and before stays empty, so
    // nothing is restored afterwards.
    if (!running_.count(id) && !settling_.count(id)) {
        before = stateByID_[id];
        stateByID_[id] = starting;
    }
    // The count goes up under the lock before the thread exists, so shutdown and waitForRuns wait
    // for it.
    ++detachedRuns_;
    std::thread([this, id, before, starting] {
        // As a manual run, it goes ahead even for a paused job or a baseline that must be rebuilt.
        run(id, true);
        std::lock_guard l(mutex_);
        // A run that ended before it began leaves the state it found.
        if (auto it = stateByID_.find(id); before && it != stateByID_.end() && it->second == starting)
            it->second = *before;
        --detachedRuns_;
        runsChanged_.notify_all();
    }).detach();
    return true;
}

bool SyncEngine::addJob(SyncJob job) {
    std::lock_guard l(mutex_);
    // A duplicate id is refused; a new job is saved at once.
    if (jobIndex(job.id) >= 0) return false;
    stateByID_[job.id] = SyncState::idle();
    jobs_.push_back(std::move(job));
    save();
    return true;
}

// l must hold mutex_, which the wait releases. While the id is in settling_, run and runJob treat
// the job as busy, so no new run slips in.
void SyncEngine::waitUntilStopped(std::unique_lock<std::mutex>& l, const Uuid& id) {
    settling_.insert(id);
    runsChanged_.wait(l, [&] { return !running_.count(id); });
    settling_.erase(id);
}

void SyncEngine::dropWorkFiles(const Uuid& id) {
    std::error_code ec;
    // The error code makes a missing folder a no-op instead of an exception.
    fs::remove_all(workFolder(id), ec);
    FingerprintIndex::remove(id, options_.supportFolder);
}

void SyncEngine::updateJob(SyncJob job) {
    std::unique_lock l(mutex_);
    int i = jobIndex(job.id);
    if (i < 0) return;
    const SyncJob& stored = jobs_[size_t(i)];
    // The run history comes from the stored rule, so a client cannot overwrite it.
    job.lastRun = stored.lastRun;
    job.lastOutcome = stored.lastOutcome;
    job.hasBaseline = stored.hasBaseline;
    bool paused = stored.enabled && !job.enabled;
    if (pointsElsewhere(stored, job)) {
        job.hasBaseline = false;
        // The new rule is stored before waiting, so when the stopping run finishes it looks up the
        // job by id and finds the new rule.
        jobs_[size_t(i)] = job;
        stopLocked(job.id, "pointed somewhere else");
        // The run ends before its work folder and index go, so it can't write them again.
        waitUntilStopped(l, job.id);
        dropWorkFiles(job.id);
        // The index is looked up again because the wait released mutex_. hasBaseline is cleared
        // again because a two-way run that succeeded while stopping sets it to true.
        if ((i = jobIndex(job.id)) >= 0) jobs_[size_t(i)].hasBaseline = false;
    } else {
        jobs_[size_t(i)] = job;
        if (paused) stopLocked(job.id, "paused");
    }
    save();
}

void SyncEngine::removeJob(const Uuid& id) {
    std::unique_lock l(mutex_);
    stopLocked(id, "removed");
    // The job leaves jobs_ before the wait, so the finishing run finds no index and records
    // nothing; its files go only after it has ended.
    std::erase_if(jobs_, [&](const SyncJob& j) { return j.id == id; });
    stateByID_.erase(id);
    waitUntilStopped(l, id);
    dropWorkFiles(id);
    save();
}

void SyncEngine::stop(const Uuid& id, const std::string& reason) {
    std::lock_guard l(mutex_);
    stopLocked(id, reason);
}

// An active run is only cancelled, and its thread sets the state when it ends. A job that was
// merely queued goes back to idle.
void SyncEngine::stopLocked(const Uuid& id, const std::string& reason) {
    bool queued = std::find(manualQueue_.begin(), manualQueue_.end(), id) != manualQueue_.end();
    std::erase(manualQueue_, id);
    if (auto it = activeRuns_.find(id); it != activeRuns_.end()) {
        it->second->cancel();
        int i = jobIndex(id);
        log("sync: stopping " + (i >= 0 ? jobs_[size_t(i)].displayName() : id.toString()) + " — " + reason);
        return;
    }
    if (queued) stateByID_[id] = SyncState::idle();
}

// ---- one run ----

std::string SyncEngine::defaultSupportFolder() { return places::applicationSupportDirectory(); }

std::optional<std::string> SyncEngine::volumeMountPoint(const std::string& volumeID) {
    if (auto v = AttachedVolume::find(volumeID)) return v->path;
    return std::nullopt;
}

std::string SyncEngine::waitingMessage(const SyncJob& job) {
    if (job.volumeID) {
        if (job.volumeName && !job.volumeName->empty()) return "Waiting for " + *job.volumeName + " to be plugged in";
        return "Waiting for the drive to be plugged in";
    }
    return "Waiting for the drive to mount";
}

std::string SyncEngine::joinSubpath(const std::string& base, const std::string& subpath) {
    // Slashes and spaces are trimmed at both ends: base "/mnt/d" with subpath "/ docs/ " gives
    // /mnt/d/docs, and a subpath of only slashes and spaces gives base itself.
    size_t a = subpath.find_first_not_of("/ "), b = subpath.find_last_not_of("/ ");
    if (a == std::string::npos) return base;
    return places::joinPath(base, subpath.substr(a, b - a + 1));
}

// Checks in order: deleted target, manual-only target, local folder, mount. The first that fails
// decides the answer.
SyncEngine::Gate SyncEngine::gate(const SyncJob& job) const {
    auto status = hooks_.targetStatus(job.target());
    if (status == TargetStatus::missing) return {Gate::Kind::blocked, "The drive this syncs with has been deleted"};
    if (status == TargetStatus::manualOnly)
        return {Gate::Kind::blocked, "Turn on auto-connect for this drive so the sync can run on its own"};
    // Only an absolute path names a folder: a relative one would depend on the agent's folder.
    if (job.localPath.empty() || job.localPath[0] != '/' || !fileops::existsNoFollow(job.localPath))
        return {Gate::Kind::blocked, "The local folder is missing"};
    if (hooks_.mountPoint(job.target())) return {Gate::Kind::clear, {}};
    return {Gate::Kind::waiting, waitingMessage(job)};
}

// Callers hold mutex_. When the job is gone the outcome is returned without being recorded.
SyncOutcome SyncEngine::recordOutcome(SyncOutcome outcome, const Uuid& id) {
    int i = jobIndex(id);
    if (i < 0) return outcome;
    jobs_[size_t(i)].lastRun = Clock::shared().now();
    jobs_[size_t(i)].lastOutcome = outcome;
    save();
    stateByID_[id] = SyncState::idle();
    return outcome;
}

// Callers hold mutex_. This frees the job and its target and wakes anyone waiting on runsChanged_.
void SyncEngine::release(const Uuid& id, const SyncTarget& target) {
    activeRuns_.erase(id);
    running_.erase(id);
    busyTargets_.erase(target);
    runsChanged_.notify_all();
}

SyncOutcome SyncEngine::run(const Uuid& id, bool manual) {
    std::unique_lock l(mutex_);
    int index = jobIndex(id);
    if (index < 0) return SyncOutcome::early("This sync no longer exists");
    SyncJob job = jobs_[size_t(index)];
    // The early returns above the claim below leave running_ and busyTargets_ untouched.
    if (running_.count(id) || settling_.count(id)) return SyncOutcome::early("Already running");
    if (shuttingDown_) return SyncOutcome::early("Stopped", true);
    // Being paused only stops scheduled runs; a manual run goes ahead.
    if (!job.enabled && !manual) {
        stateByID_[id] = SyncState::idle();
        return SyncOutcome::early("Paused", true);
    }
    Gate g = gate(job);
    if (g.kind == Gate::Kind::blocked) {
        stateByID_[id] = SyncState::blocked(g.text);
        return SyncOutcome::early(g.text);
    }
    auto mount = hooks_.mountPoint(job.target());
    if (!mount) {
        stateByID_[id] = SyncState::waitingForMount(waitingMessage(job));
        return SyncOutcome::early(waitingMessage(job));
    }
    SyncTarget target = job.target();
    // Only one run uses a target at a time. A manual request is queued once and retried by tick.
    if (busyTargets_.count(target)) {
        stateByID_[id] = SyncState::queued("Waiting for another sync on this drive");
        if (manual && std::find(manualQueue_.begin(), manualQueue_.end(), id) == manualQueue_.end())
            manualQueue_.push_back(id);
        return SyncOutcome::early("Another sync is using this drive");
    }
    std::string remotePath = joinSubpath(*mount, job.remoteSubpath);
    bool twoWay = job.direction == SyncDirection::bidirectional;
    // A two-way run needs a resync when no baseline is recorded or the bisync listing is gone.
    bool resync = twoWay && (!job.hasBaseline || !hasBisyncListing(options_.supportFolder, id));
    // A baseline that has to be rebuilt is rebuilt only when the user asks.
    bool rebuild = resync && (job.hasBaseline || (job.lastOutcome && job.lastOutcome->needsBaselineRebuild));
    if (rebuild && !manual) {
        stateByID_[id] = SyncState::blocked(kRebuildText);
        return SyncOutcome::early(kRebuildText);
    }
    // The job and target are claimed before the lock is dropped, so another run on either is
    // refused.
    running_.insert(id);
    busyTargets_.insert(target);
    std::string message = resync ? "Building the first-run baseline…" : "Syncing…";
    stateByID_[id] = SyncState::running(message);
    double started = nowSeconds();
    log("sync " + job.displayName() + ": " + std::string(rawValue(job.direction)) + " " + job.localPath + " ↔ " +
        remotePath + (resync ? " (resync)" : ""));
    auto handle = std::make_shared<RunHandle>();
    activeRuns_[id] = handle;
    std::string work = workFolder(id);
    std::string display = job.displayName();

    RunOptions runOptions{options_.supportFolder, options_.killGrace, 0, hooks_.log, nullptr};
    if (twoWay) {
        auto inv = makeInvocation(options_.rclone, job, remotePath, resync, std::nullopt, work);
        if (!inv) {
            stateByID_[id] = SyncState::idle();
            release(id, target);
            return SyncOutcome::early("rclone is missing from the app bundle");
        }
        // rclone runs without the lock; stopLocked reaches this run through handle.
        l.unlock();
        inv->arguments = RcloneFlags::installed(inv->binary).adapt(inv->arguments);
        // Both sides are taken from the second and third arguments of the adapted command line.
        bisync::Sides sides{inv->arguments[1], inv->arguments[2], work, std::nullopt, job.excludeHidden};
        struct stat st {};
        if (::stat(job.localPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            sides.onlyName = lastPathComponent(job.localPath);
        fileops::createDirectories(work);
        // Skipped when already cancelled; the number of copies kept travels as renamesBefore.
        runOptions.renamesBefore = handle->cancelled() ? 0 : bisync::protectBeforeRun(sides, resync);
        RcloneRunTally tally;
        runOptions.tally = &tally;
        SyncOutcome r = runRclone(*inv, *handle, runOptions);
        // Conflicts are settled only when rclone was not cancelled.
        if (!r.wasCancelled) {
            auto settled = bisync::settleConflicts(sides, tally.changedOnBoth);
            r.conflicts.insert(r.conflicts.end(), settled.begin(), settled.end());
            // The drive's versions kept under their conflict names are set-asides too.
            r.setAside += int64_t(settled.size());
        }
        // finishRclone takes the lock again, records the outcome and releases the job and target.
        return finishRclone(r, job, started, 0, {});
    }

    stateByID_[id] = SyncState::running("Comparing…");
    l.unlock();
    // Planning reads both trees without the lock held.
    PlanResult plan = planOneWay(job, remotePath, *handle);
    l.lock();
    // A recorded outcome is saved with its time. An unrecorded one, after a cancel, only returns
    // the job to idle if it still exists. Both free the job and target.
    auto end = [&](SyncOutcome o, bool record) {
        if (record)
            recordOutcome(o, id);
        else if (jobIndex(id) >= 0)
            stateByID_[id] = SyncState::idle();
        release(id, target);
        return o;
    };
    std::string skippedNote;
    if (!plan.skipped.empty())
        skippedNote = std::to_string(plan.skipped.size()) + " file(s) with a line break in the name were skipped";
    switch (plan.kind) {
    case PlanKind::inStep: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", plan.elapsed);
        log("sync " + display + ": already in step — " + std::to_string(plan.compared) + " file(s) compared, " +
            std::to_string(plan.rehashed) + " re-read, " + buf + "s");
        SyncOutcome o;
        o.succeeded = true;
        o.message = skippedNote;
        o.duration = plan.elapsed;
        return end(o, true);
    }
    case PlanKind::failure:
        log("sync " + display + ": FAILED — " + plan.text);
        return end(SyncOutcome::early(plan.text), true);
    case PlanKind::cancelled: return end(SyncOutcome::early("Stopped", true), false);
    case PlanKind::work: break;
    }
    // What the copy would replace is set aside first, under a free name, like the extras.
    std::string destination = job.direction == SyncDirection::toRemote ? remotePath : job.localPath;
    struct stat st {};
    bool singleFile = ::stat(job.localPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    // For a single-file rule copied from the drive, transfer names are relative to the local
    // file's folder: /home/u/a.txt gives /home/u.
    std::string destinationFolder = job.direction == SyncDirection::fromRemote && singleFile
                                        ? fs::path(job.localPath).parent_path().string()
                                        : destination;
    // The extras, plus every transfer already present at the destination, are set aside.
    std::vector<std::string> aside = plan.extras;
    for (auto& t : plan.transfers)
        if (fileops::existsNoFollow(places::joinPath(destinationFolder, t))) aside.push_back(t);
    // S counts what was actually set aside and can be less than aside.size().
    int64_t S = 0;
    if (!aside.empty()) {
        stateByID_[id] = SyncState::running("Setting aside " + std::to_string(aside.size()) + " file(s)…");
        l.unlock();
        S = setAside(aside, destinationFolder, *handle, hooks_.log);
        l.lock();
    }
    log("sync " + display + ": " + std::to_string(plan.transfers.size()) + " to copy, " + std::to_string(S) + " of " +
        std::to_string(aside.size()) + " set aside");
    // With nothing to copy, the run ends after the set-asides and counts as a success unless it
    // was stopped.
    if (plan.transfers.empty()) {
        if (handle->cancelled()) return end(SyncOutcome::early("Stopped", true), false);
        SyncOutcome o;
        o.succeeded = true;
        o.setAside = S;
        o.message = skippedNote;
        o.duration = nowSeconds() - started;
        return end(o, true);
    }
    auto inv = makeInvocation(options_.rclone, job, remotePath, false, plan.transfers, work);
    if (!inv) {
        stateByID_[id] = SyncState::idle();
        release(id, target);
        return SyncOutcome::early("rclone is missing from the app bundle");
    }
    stateByID_[id] = SyncState::running("Syncing…");
    l.unlock();
    inv->arguments = RcloneFlags::installed(inv->binary).adapt(inv->arguments);
    SyncOutcome r = runRclone(*inv, *handle, runOptions);
    if (r.succeeded && !r.wasCancelled) {
        // The copies carry their source's contents, size and time: the next plan need not read them.
        auto index = FingerprintIndex::load(id, options_.supportFolder);
        bool up = job.direction == SyncDirection::toRemote;
        auto& from = up ? index.local : index.remote;
        auto& to = up ? index.remote : index.local;
        // A transferred file with no fingerprint on its source side is left unrecorded.
        for (auto& t : plan.transfers)
            if (auto it = from.find(t); it != from.end()) to[t] = it->second;
        FingerprintIndex::save(index, id, options_.supportFolder);
    }
    return finishRclone(r, job, started, S, plan.skipped);
}

SyncOutcome SyncEngine::finishRclone(SyncOutcome r, const SyncJob& job, double started, int64_t setAsideBefore,
                                     const std::vector<std::string>& skipped) {
    std::lock_guard l(mutex_);
    const Uuid& id = job.id;
    r.duration = nowSeconds() - started;
    // Adds what was set aside before the copy to whatever the outcome already counts.
    r.setAside += setAsideBefore;
    // The note about skipped names is used only when the outcome has no message of its own.
    if (!skipped.empty() && r.succeeded && r.message.empty())
        r.message = std::to_string(skipped.size()) + " file(s) with a line break in the name were skipped";
    int i = jobIndex(id);
    // A stopped run stores its outcome but keeps lastRun, so the schedule doesn't count it as a
    // run.
    if (r.wasCancelled) {
        if (i >= 0) {
            jobs_[size_t(i)].lastOutcome = r;
            save();
            stateByID_[id] = SyncState::idle();
        }
        log("sync " + job.displayName() + ": stopped after " + std::to_string(int64_t(r.duration)) + "s");
    } else {
        if (i >= 0) {
            SyncJob& stored = jobs_[size_t(i)];
            stored.lastRun = Clock::shared().now();
            stored.lastOutcome = r;
            if (job.direction == SyncDirection::bidirectional && r.succeeded) stored.hasBaseline = true;
            // With hasBaseline false and the work folder gone, the next run resyncs; the stored
            // needsBaselineRebuild then makes run treat it as a rebuild, which waits for Sync Now.
            if (r.needsBaselineRebuild) {
                stored.hasBaseline = false;
                std::error_code ec;
                fs::remove_all(workFolder(id), ec);
                log("sync " + job.displayName() + ": baseline dropped — next run will rebuild it");
            }
            save();
            stateByID_[id] = SyncState::idle();
        }
        log("sync " + job.displayName() + ": " + (r.succeeded ? "ok" : "FAILED") + " — " + r.summary());
    }
    release(id, job.target());
    return r;
}

SyncEngine::PlanResult SyncEngine::planOneWay(const SyncJob& job, const std::string& remotePath, RunHandle& handle) {
    PlanResult out;
    if (!options_.rclone) {
        out.text = "rclone is missing from the app bundle";
        return out;
    }
    planner::PlanRequest request;
    request.rclone = *options_.rclone;
    request.filterArguments = excludeArguments(job);
    // Any direction other than toRemote reads from the drive.
    request.sourceIsRemote = job.direction != SyncDirection::toRemote;
    request.scratchFolder = workFolder(job.id);
    request.supportFolder = options_.supportFolder;
    std::string local = job.localPath, remote = remotePath;
    struct stat st {};
    if (::stat(job.localPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // A single-file rule plans that file only.
        request.onlyName = lastPathComponent(job.localPath);
        local = fs::path(job.localPath).parent_path().string();
    }
    request.sourceRoot = request.sourceIsRemote ? remote : local;
    request.destinationRoot = request.sourceIsRemote ? local : remote;
    double started = nowSeconds();
    auto index = FingerprintIndex::load(job.id, options_.supportFolder);
    auto progress = [&](const std::string& note, int64_t done, int64_t total) {
        SyncProgress p;
        p.checks = done;
        p.totalChecks = total;
        p.elapsed = nowSeconds() - started;
        p.note = note;
        handle.publish(p);
    };
    std::optional<planner::Plan> plan;
    std::string error;
    bool interrupted = false;
    try {
        plan = planner::plan(request, index, progress, handle);
    } catch (const planner::PlanError& e) {
        interrupted = e.kind == planner::PlanError::Kind::interrupted;
        error = e.description();
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The index is saved even after an error or cancel, so fingerprints computed so far are kept.
    FingerprintIndex::save(index, job.id, options_.supportFolder);
    // A cancel takes precedence over any error.
    if (handle.cancelled() || interrupted) {
        out.kind = PlanKind::cancelled;
        return out;
    }
    if (!plan) {
        out.text = error;
        return out;
    }
    out.skipped = plan->skipped;
    // An empty or vanished source next to a full destination is most likely a drive that isn't
    // there (an unmounted disk's empty folder): nothing is set aside.
    if (plan->compared == 0 && !plan->extras.empty()) {
        out.text = "Nothing was changed: " + request.sourceRoot + " is empty, but the other side holds " +
                   std::to_string(plan->extras.size()) +
                   " file(s). If the folder is on a drive that isn’t attached, attach it and sync again.";
        return out;
    }
    if (plan->transfers.empty() && plan->extras.empty()) {
        out.kind = PlanKind::inStep;
        out.compared = plan->compared;
        out.rehashed = plan->rehashed;
        out.elapsed = nowSeconds() - started;
        return out;
    }
    out.kind = PlanKind::work;
    out.transfers = std::move(plan->transfers);
    out.extras = std::move(plan->extras);
    return out;
}

// ---- scheduler ----

void SyncEngine::refreshVolumeNames() {
    std::unique_lock l(mutex_);
    bool any = std::any_of(jobs_.begin(), jobs_.end(), [](const SyncJob& j) { return j.volumeID.has_value(); });
    // When no job names a volume, no volumes are listed at all.
    if (!any) return;
    // The volume listing runs without the lock. Only jobs whose volume is attached now get a new
    // name.
    l.unlock();
    auto volumes = hooks_.volumes();
    l.lock();
    bool changed = false;
    for (auto& j : jobs_) {
        if (!j.volumeID) continue;
        auto v =
            std::find_if(volumes.begin(), volumes.end(), [&](const AttachedVolume& a) { return a.id == *j.volumeID; });
        if (v != volumes.end() && j.volumeName != v->name) {
            j.volumeName = v->name;
            changed = true;
        }
    }
    if (changed) save();
}

void SyncEngine::tick() {
    refreshVolumeNames();
    for (;;) {
        // Entries are taken from the front. A runnable job runs here, and tick waits for it. A job
        // still blocked goes back to the front and draining stops, so the order is kept. An id
        // whose job is gone is dropped.
        std::unique_lock l(mutex_);
        if (manualQueue_.empty() || shuttingDown_) break;
        Uuid id = manualQueue_.front();
        manualQueue_.erase(manualQueue_.begin());
        int i = jobIndex(id);
        if (i >= 0 && !running_.count(id) && !busyTargets_.count(jobs_[size_t(i)].target())) {
            l.unlock();
            run(id, true);
            continue;
        }
        if (i >= 0) manualQueue_.insert(manualQueue_.begin(), id);
        break;
    }
    std::vector<SyncJob> candidates;
    {
        std::lock_guard l(mutex_);
        for (auto& j : jobs_)
            if (!running_.count(j.id)) candidates.push_back(j);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const SyncJob& a, const SyncJob& b) {
        // Jobs that never ran sort first, as -1e300, then the least recently run.
        return a.lastRun.value_or(Date{-1e300}) < b.lastRun.value_or(Date{-1e300});
    });
    for (auto& job : candidates) {
        std::unique_lock l(mutex_);
        if (shuttingDown_) return;
        // The candidates are copies taken earlier; run checks everything again under the lock.
        Gate g = gate(job);
        if (g.kind == Gate::Kind::blocked) {
            stateByID_[job.id] = SyncState::blocked(g.text);
            continue;
        }
        if (g.kind == Gate::Kind::waiting) {
            stateByID_[job.id] = SyncState::waitingForMount(waitingMessage(job));
            continue;
        }
        bool due = false;
        // A job is due only when it is enabled and scheduled, and it has either never run or
        // reached its next run time; a schedule with no next run is never due.
        if (job.enabled && job.schedule.unit) {
            if (!job.lastRun)
                due = true;
            else if (auto next = job.schedule.nextRun(*job.lastRun))
                due = *next <= Clock::shared().now();
        }
        if (due) {
            l.unlock();
            run(job.id, false);
            continue;
        }
        auto it = stateByID_.find(job.id);
        // A job that is not due returns to idle, clearing a blocked or waiting state from an
        // earlier tick.
        if (it == stateByID_.end() || it->second.kind != SyncState::Kind::idle) stateByID_[job.id] = SyncState::idle();
    }
}

void SyncEngine::waitForRuns() {
    std::unique_lock l(mutex_);
    runsChanged_.wait(l, [&] { return running_.empty() && detachedRuns_ == 0; });
}

std::vector<SyncJob> SyncEngine::jobs() const {
    std::lock_guard l(mutex_);
    return jobs_;
}

std::optional<SyncState> SyncEngine::state(const Uuid& id) const {
    std::lock_guard l(mutex_);
    auto it = stateByID_.find(id);
    return it == stateByID_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<Uuid> SyncEngine::manualQueue() const {
    std::lock_guard l(mutex_);
    return manualQueue_;
}

std::optional<std::string> SyncEngine::setAsideRuleFile() const {
    std::lock_guard l(mutex_);
    return setAsideRuleFile_;
}

} // namespace velmora::sync
