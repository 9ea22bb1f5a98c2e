/*
 * Backs the file-sync screen. FileSyncModel reads jobs, states and progress from the SyncManager,
 * and network connections from the MountManager, both found as properties on the app state object;
 * attached volumes come from a replaceable volume source. SyncRuleRows is a list model over those
 * jobs whose data() recomputes every role from the owner on demand; the owner's change handlers
 * call refreshAll, which resets the rows when the count changes and repaints them otherwise.
 * SyncRuleEditor edits a private copy of one job, and only save() hands that copy to the manager's
 * add or update. Per-row schedule setters validate their input and go through reschedule, which
 * updates a changed copy of the stored job. Volumes reload when polling starts and whenever
 * /proc/self/mountinfo reports a mount-table change.
 */
#include "Velmora/DrivesScreens/FileSyncModel.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QLocale>
#include <QUrl>

#include "Velmora/DrivesScreens/SchedulePresets.h"
#include "Velmora/DrivesScreens/SyncRowText.h"
#include "Velmora/Services/MountManager.h"
#include "Velmora/Services/SyncManager.h"
#include "platform/Clock.h"
#include "platform/Places.h"

namespace velmora {

using namespace velmora::sync;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Strips only spaces and tabs, not newlines: "  a b\t" gives "a b", and an empty or all-blank
// string gives empty because the first search finds nothing.
std::string trimBlanks(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// An unnamed connection is shown by its address instead.
std::string connectionTitle(const mount::MountConnection& c) { return c.name.empty() ? c.displayAddress() : c.name; }

// A path as a file URL gives it back: absolute, without a trailing slash.
std::string urlPath(const std::string& path) {
    // Empty stays empty rather than going through QUrl.
    if (path.empty()) return path;
    return QUrl::fromLocalFile(q(path)).toLocalFile().toStdString();
}

std::string resolved(const std::string& path) {
    // With a null buffer realpath allocates the result, hence the free below; when it fails, as
    // for a path that no longer exists, the path is only normalised through urlPath and its links
    // stay unresolved.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return urlPath(path);
    std::string out = real;
    free(real);
    return out;
}

// Shows the schedule's time of day for today, or the current time when the schedule has none,
// formatted as local HH:mm.
QString timeText(const SyncSchedule& s, Date now) {
    auto at = s.timeOfDay(now);
    if (!at) at = now;
    return QDateTime::fromSecsSinceEpoch(qint64(at->unixTime())).toString(QStringLiteral("HH:mm"));
}

} // namespace

// ---- rows ----

int SyncRuleRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count_; }

// count_ is set only here, between the begin and end of a reset, so the count rowCount reports
// moves only inside a reset.
void SyncRuleRows::reset() {
    beginResetModel();
    count_ = int(owner_.jobs().size());
    endResetModel();
}

void SyncRuleRows::refreshAll() {
    // Rows added or removed can't be reported as a data change, so a changed count resets the
    // model: 3 cached rows against 4 jobs resets, while 4 against 4 repaints rows 0 to 3 for all
    // roles. An empty list emits nothing.
    if (int(owner_.jobs().size()) != count_) return reset();
    if (count_ > 0) emit dataChanged(index(0), index(count_ - 1));
}

QVariant SyncRuleRows::data(const QModelIndex& index, int role) const {
    const auto& jobs = owner_.jobs();
    // Checked against the live jobs, which can differ from count_ until the next refresh.
    if (!index.isValid() || index.row() >= int(jobs.size())) return {};
    const SyncJob& job = jobs[size_t(index.row())];
    const SyncState state = owner_.stateOf(job.id);
    const auto progress = owner_.progressOf(job.id);
    const bool running = state.kind == SyncState::Kind::running;
    // Read once so every time text in this call uses the same moment.
    const Date now = Clock::shared().now();
    const SyncSchedule& s = job.schedule;
    switch (role) {
    case JobIdRole: return q(job.id.toString());
    case TitleRole: return q(job.displayName());
    case DirectionRole: return int(job.direction);
    case EnabledRole: return job.enabled;
    case DriveLineRole: return q(syncrow::driveLine(job, owner_.driveName(job), places::realHomeDirectory()));
    case StateTextRole: return q(syncrow::stateText(job, state));
    case StateToneRole: return q(syncrow::stateTone(job, state));
    case RunningRole: return running;
    case TrailingIsCountsRole: return running && progress && syncrow::showsCounts(*progress);
    // Running counts win; otherwise the last outcome's summary shows only when that run succeeded,
    // so a failed last run leaves this empty.
    case TrailingTextRole:
        if (running && progress && syncrow::showsCounts(*progress)) return q(syncrow::countsText(*progress));
        if (job.lastOutcome && job.lastOutcome->succeeded) return q(job.lastOutcome->summary());
        return QString();
    case HasFractionRole: return progress && syncrow::fraction(*progress).has_value();
    // 0 when there is no progress or no fraction, so hasFraction tells QML whether to use it.
    case FractionRole: return progress ? syncrow::fraction(*progress).value_or(0) : 0.0;
    case StatusTextRole: return q(syncrow::statusText(progress));
    case DetailTextRole: return progress ? q(syncrow::detailText(*progress)) : QString();
    // The first active transfer stands for the current file; the others only count toward
    // moreText.
    case CurrentFileRole: return progress && !progress->active.empty() ? q(progress->active[0].name) : QString();
    case CurrentPercentRole:
        if (progress && !progress->active.empty())
            if (auto p = syncrow::transferPercent(progress->active[0])) return QString::number(*p) + "%";
        return QString();
    case MoreTextRole:
        // Counts the transfers beyond the first: 3 active gives "+2 more", and one active gives
        // nothing.
        if (progress && progress->active.size() >= 2)
            return QStringLiteral("+") + QString::number(progress->active.size() - 1) + QStringLiteral(" more");
        return QString();
    case ConflictsRole: return q(syncrow::conflictsNote(job));
    case PresetRole: return int(matchingPreset(s));
    case NextRunRole: return q(syncrow::nextRunText(job, state, now));
    case LastRunRole: return q(syncrow::lastRunText(job, now));
    case ShowDetailRole: return detailParts(s).any();
    case ShowIntervalRole: return detailParts(s).interval;
    case ShowWeekdayRole: return detailParts(s).weekday;
    case ShowDayRole: return detailParts(s).dayOfMonth;
    case ShowTimeRole: return detailParts(s).timeOfDay;
    // -1 marks a schedule without a unit; then every passes through unclamped and both of its
    // bounds are 1.
    case UnitRole: return s.unit ? int(*s.unit) : -1;
    case EveryRole: return s.unit ? int(clampEvery(*s.unit, s.every)) : int(s.every);
    case EveryLowRole: return s.unit ? int(intervalBounds(*s.unit).lowest) : 1;
    case EveryHighRole: return s.unit ? int(intervalBounds(*s.unit).highest) : 1;
    case WeekdayRole: return int(s.weekday);
    case DayOfMonthRole: return int(s.dayOfMonth);
    case TimeTextRole: return timeText(s, now);
    }
    return {};
}

QHash<int, QByteArray> SyncRuleRows::roleNames() const {
    // QML role names; EnabledRole is exposed as ruleEnabled rather than enabled.
    return {{JobIdRole, "jobId"},
            {TitleRole, "title"},
            {DirectionRole, "direction"},
            {EnabledRole, "ruleEnabled"},
            {DriveLineRole, "driveLine"},
            {StateTextRole, "stateText"},
            {StateToneRole, "stateTone"},
            {RunningRole, "running"},
            {TrailingTextRole, "trailingText"},
            {TrailingIsCountsRole, "trailingIsCounts"},
            {HasFractionRole, "hasFraction"},
            {FractionRole, "fraction"},
            {StatusTextRole, "statusText"},
            {DetailTextRole, "detailText"},
            {CurrentFileRole, "currentFile"},
            {CurrentPercentRole, "currentPercent"},
            {MoreTextRole, "moreText"},
            {ConflictsRole, "conflicts"},
            {PresetRole, "preset"},
            {NextRunRole, "nextRun"},
            {LastRunRole, "lastRun"},
            {ShowDetailRole, "showDetail"},
            {ShowIntervalRole, "showInterval"},
            {ShowWeekdayRole, "showWeekday"},
            {ShowDayRole, "showDay"},
            {ShowTimeRole, "showTime"},
            {UnitRole, "unit"},
            {EveryRole, "every"},
            {EveryLowRole, "everyLow"},
            {EveryHighRole, "everyHigh"},
            {WeekdayRole, "weekday"},
            {DayOfMonthRole, "dayOfMonth"},
            {TimeTextRole, "timeText"}};
}

// ---- the rule editor ----

void SyncRuleEditor::begin(SyncJob job, bool isNew) {
    // The editor works on its own copy; excludes become one per line in the editable text, and any
    // earlier drive-folder error is cleared.
    job_ = std::move(job);
    isNew_ = isNew;
    QStringList lines;
    for (auto& e : job_.excludes) lines << q(e);
    excludeText_ = lines.join(u'\n');
    remoteError_.reset();
    emit changed();
}

QString SyncRuleEditor::name() const { return q(job_.name); }

void SyncRuleEditor::setName(const QString& name) {
    if (name.toStdString() == job_.name) return;
    job_.name = name.toStdString();
    emit changed();
}

QString SyncRuleEditor::localPath() const { return q(job_.localPath); }

// Normalised through urlPath, then passed to syncrow::withTilde together with the real home
// directory.
QString SyncRuleEditor::displayedLocalPath() const {
    if (job_.localPath.empty()) return {};
    return q(syncrow::withTilde(urlPath(job_.localPath), places::realHomeDirectory()));
}

std::vector<SyncTarget> SyncRuleEditor::targetKeys() const {
    // Order is volumes, then auto-connecting network drives, then the job's own target when it is
    // in neither list. targets() builds its labels in the same order and selectTarget indexes this
    // list, so all three must agree.
    std::vector<SyncTarget> keys;
    for (auto& v : owner_.volumes()) keys.push_back(SyncTarget::forVolume(v.id));
    for (auto& c : owner_.syncableConnections()) keys.push_back(SyncTarget::forConnection(c.id));
    if (std::find(keys.begin(), keys.end(), job_.target()) == keys.end()) keys.push_back(job_.target());
    return keys;
}

QVariantList SyncRuleEditor::targets() const {
    QVariantList out;
    for (auto& v : owner_.volumes())
        out << QVariantMap{{"label", q(v.name)}, {"section", QStringLiteral("Attached storage")}};
    for (auto& c : owner_.syncableConnections())
        out << QVariantMap{{"label", q(connectionTitle(c))}, {"section", QStringLiteral("Network drives")}};
    // The labels fall one short of the keys exactly when the job's own target was appended; that
    // entry's label tells an unplugged volume apart from a connection that is gone.
    if (out.size() < qsizetype(targetKeys().size())) {
        QString label = job_.volumeID ? q(job_.volumeName.value_or("Drive")) + QStringLiteral(" (not plugged in)")
                                      : QStringLiteral("Drive no longer set up");
        out << QVariantMap{{"label", label}, {"section", QString()}};
    }
    return out;
}

int SyncRuleEditor::targetIndex() const {
    auto keys = targetKeys();
    // Always in range, since targetKeys includes the job's target.
    return int(std::find(keys.begin(), keys.end(), job_.target()) - keys.begin());
}

QString SyncRuleEditor::nameMatchWarning() const {
    // Only name-matched volumes (id prefix "name:") that are attached right now get the warning.
    if (!job_.volumeID || !job_.volumeID->starts_with("name:")) return {};
    for (auto& v : owner_.volumes())
        if (v.id == *job_.volumeID)
            return QStringLiteral("This drive doesn’t carry a unique ID, so it’s matched by its name — renaming it "
                                  "will leave this rule looking for a drive that isn’t there, and another drive "
                                  "named the same will be treated as this one.");
    return {};
}

QString SyncRuleEditor::remoteSubpath() const { return q(job_.remoteSubpath); }

QString SyncRuleEditor::mountPoint() const { return q(owner_.targetMountPoint(job_.target()).value_or("")); }

QString SyncRuleEditor::driveNote() const {
    // A folder-picking error wins, a mounted target needs no note, and otherwise the hint depends
    // on whether the job points at a volume.
    if (remoteError_) return *remoteError_;
    if (owner_.targetMountPoint(job_.target())) return {};
    return job_.volumeID ? QStringLiteral("Plug this drive in to browse its folders. It syncs with the top level "
                                          "until you pick one.")
                         : QStringLiteral("Connect this drive to browse its folders. It syncs with the top level "
                                          "until you pick one.");
}

void SyncRuleEditor::setDirection(int d) {
    // Accepts 0 to 2 only and ignores the current direction.
    if (d < 0 || d > 2 || d == int(job_.direction)) return;
    job_.direction = SyncDirection(d);
    emit changed();
}

void SyncRuleEditor::setExcludeHidden(bool v) {
    if (v == job_.excludeHidden) return;
    job_.excludeHidden = v;
    emit changed();
}

// Kept as raw text; it becomes the excludes list only in save.
void SyncRuleEditor::setExcludeText(const QString& t) {
    if (t == excludeText_) return;
    excludeText_ = t;
    emit changed();
}

// A path made only of spaces or tabs can't be saved.
bool SyncRuleEditor::canSave() const { return !trimBlanks(job_.localPath).empty(); }

void SyncRuleEditor::chooseLocalFolder(const QUrl& folder) {
    QString path = folder.toLocalFile();
    // A URL that isn't a local file gives an empty path and is ignored.
    if (path.isEmpty()) return;
    job_.localPath = urlPath(path.toStdString());
    // The name defaults to the folder's last component only when none has been typed.
    if (job_.name.empty()) job_.name = lastPathComponent(job_.localPath);
    emit changed();
}

void SyncRuleEditor::chooseDriveFolder(const QUrl& folder) {
    QString path = folder.toLocalFile();
    auto mount = owner_.targetMountPoint(job_.target());
    // Nothing happens while the target isn't mounted.
    if (!mount || path.isEmpty()) return;
    // Links are resolved on both sides, so a drive reached through one still contains its folders.
    std::string picked = resolved(path.toStdString()), root = resolved(*mount);
    // The prefix test adds a trailing slash so a sibling like /media/disk2 can't pass as inside
    // /media/disk, and a root of / needs none; with root /media/disk, picking
    // /media/disk/Photos/Trips stores Photos/Trips.
    if (picked == root) {
        job_.remoteSubpath.clear();
        remoteError_.reset();
    } else if (picked.starts_with(root == "/" ? root : root + "/")) {
        job_.remoteSubpath = picked.substr(root == "/" ? 1 : root.size() + 1);
        remoteError_.reset();
    } else {
        // For a folder outside the drive the stored subpath stays as it was; only the error is
        // set.
        remoteError_ = QStringLiteral("That folder isn’t on this drive. Pick one inside ") +
                       q(lastPathComponent(*mount)) + QStringLiteral(", or choose a different drive above.");
    }
    emit changed();
}

void SyncRuleEditor::selectTarget(int index) {
    auto keys = targetKeys();
    // Out-of-range indices and the current target change nothing.
    if (index < 0 || index >= int(keys.size()) || keys[size_t(index)] == job_.target()) return;
    const SyncTarget& t = keys[size_t(index)];
    if (t.kind == SyncTarget::Kind::connection) {
        // Choosing a connection clears the volume fields; choosing a volume leaves connectionID as
        // it was.
        job_.connectionID = t.connection;
        job_.volumeID.reset();
        job_.volumeName.reset();
    } else {
        const AttachedVolume* found = nullptr;
        for (auto& v : owner_.volumes())
            if (v.id == t.volume) found = &v;
        // The volume may have gone since the keys were built; then the job is left untouched.
        if (!found) return;
        job_.volumeID = found->id;
        job_.volumeName = found->name;
    }
    // A subpath belongs to the old drive, so it is dropped on every switch.
    job_.remoteSubpath.clear();
    remoteError_.reset();
    emit changed();
}

void SyncRuleEditor::useTopLevel() {
    job_.remoteSubpath.clear();
    remoteError_.reset();
    emit changed();
}

void SyncRuleEditor::save() {
    // Excludes are rebuilt from the text: lines are split on newlines, trimmed, and blank ones
    // dropped, so "  *.tmp", an empty line, a line of blanks and ".cache" give *.tmp and .cache.
    job_.excludes.clear();
    for (const QString& line : excludeText_.split(u'\n', Qt::SkipEmptyParts)) {
        std::string piece = trimBlanks(line.toStdString());
        if (!piece.empty()) job_.excludes.push_back(piece);
    }
    // Without a sync manager nothing is stored; canSave isn't consulted here.
    if (SyncManager* m = owner_.sync()) {
        if (isNew_)
            m->add(job_);
        else
            m->update(job_);
    }
}

// ---- the screen ----

FileSyncModel::FileSyncModel(QObject* parent) : QObject(parent), volumeSource_([] { return AttachedVolume::all(); }) {}

// The notifier is dropped before its descriptor is closed, so it never watches a closed
// descriptor.
FileSyncModel::~FileSyncModel() {
    stopPolling();
    mountWatch_.reset();
    if (mountFd_ >= 0) ::close(mountFd_);
}

void FileSyncModel::setAppState(QObject* state) {
    if (state == appState_) return;
    // Signals from the previous managers are cut before the pointers are replaced, so an old
    // manager stops driving this model.
    if (sync_) disconnect(sync_, nullptr, this, nullptr);
    if (mounts_) disconnect(mounts_, nullptr, this, nullptr);
    appState_ = state;
    // Both managers are read from the app state's sync and mounts properties and are null without
    // an app state.
    sync_ = state ? state->property("sync").value<SyncManager*>() : nullptr;
    mounts_ = state ? state->property("mounts").value<MountManager*>() : nullptr;
    if (sync_) {
        connect(sync_, &SyncManager::jobsChanged, this, &FileSyncModel::jobsChanged);
        connect(sync_, &SyncManager::stateByIDChanged, this, &FileSyncModel::statesChanged);
        connect(sync_, &SyncManager::progressByIDChanged, this, &FileSyncModel::statesChanged);
    }
    if (mounts_) {
        connect(mounts_, &MountManager::connectionsChanged, this, &FileSyncModel::jobsChanged);
        connect(mounts_, &MountManager::statesChanged, this, &FileSyncModel::statesChanged);
    }
    // The agent is known only as a QObject, so its signal is connected by name.
    if (QObject* agent = state ? state->property("mountAgent").value<QObject*>() : nullptr)
        connect(agent, SIGNAL(stateChanged()), this, SIGNAL(changed()));
    // The row model is rebuilt for the new manager's jobs.
    rows_.reset();
    emit appStateChanged();
    emit changed();
}

// Job changes and state changes take the same path: refreshAll picks a reset or a repaint by the
// row count.
void FileSyncModel::jobsChanged() {
    rows_.refreshAll();
    emit changed();
}

void FileSyncModel::statesChanged() {
    rows_.refreshAll();
    emit changed();
}

void FileSyncModel::setAgentReadyForPictures(bool ready) {
    // Once set, this value overrides the real agent in agentReady from then on.
    agentReadyForPictures_ = ready;
    emit changed();
}

bool FileSyncModel::agentReady() const {
    if (agentReadyForPictures_) return *agentReadyForPictures_;
    QObject* agent = appState_ ? appState_->property("mountAgent").value<QObject*>() : nullptr;
    // Otherwise the agent counts as ready only when its stateKind property equals a fixed value.
    return agent && agent->property("stateKind").toInt() == 2;
}

const std::vector<SyncJob>& FileSyncModel::jobs() const {
    // A static empty list keeps the returned reference valid when there is no manager.
    static const std::vector<SyncJob> none;
    return sync_ ? sync_->jobs() : none;
}

int FileSyncModel::count() const { return int(jobs().size()); }

// True for an empty list, and with no manager jobs() is empty, so sync_ is never dereferenced
// while null here; a job counts only when it has a running state actually stored by id.
bool FileSyncModel::allRunning() const {
    for (auto& j : jobs())
        if (stateOf(j.id).kind != SyncState::Kind::running || !sync_->stateByID().count(j.id)) return false;
    return true;
}

SyncState FileSyncModel::stateOf(const Uuid& id) const {
    // A job with no stored state reads as idle.
    if (!sync_) return SyncState::idle();
    auto it = sync_->stateByID().find(id);
    return it == sync_->stateByID().end() ? SyncState::idle() : it->second;
}

std::optional<SyncProgress> FileSyncModel::progressOf(const Uuid& id) const {
    return sync_ ? sync_->progress(id) : std::nullopt;
}

const SyncJob* FileSyncModel::job(const QString& id) const {
    // An unparsable id or an unknown job gives null; the pointer aims into the manager's list and
    // stays good only until that list changes.
    auto uuid = Uuid::parse(id.toStdString());
    if (!uuid) return nullptr;
    for (auto& j : jobs())
        if (j.id == *uuid) return &j;
    return nullptr;
}

QStringList FileSyncModel::presetTitles() {
    QStringList out;
    for (auto p : allSyncPresets) out << q(std::string(title(p)));
    return out;
}

// setUnit casts the chosen index straight to SyncUnit, so this order must match the enum up to
// months.
QStringList FileSyncModel::unitTitles() { return {"minutes", "hours", "days", "weeks", "months"}; }

QStringList FileSyncModel::weekdayNames() {
    // Sunday first, whatever day the locale starts its week on.
    QStringList out;
    QLocale locale;
    // Qt numbers days 1 for Monday through 7 for Sunday, so Sunday is fetched first, then Monday
    // to Saturday.
    out << locale.standaloneDayName(7, QLocale::LongFormat);
    for (int d = 1; d <= 6; ++d) out << locale.standaloneDayName(d, QLocale::LongFormat);
    return out;
}

QStringList FileSyncModel::dayTitles() {
    QStringList out;
    // Index 0 is the 1st.
    for (int d = 1; d <= 31; ++d) out << q(ordinal(d));
    return out;
}

void FileSyncModel::setVolumeSource(VolumeSource source) {
    volumeSource_ = std::move(source);
    reloadVolumes();
}

void FileSyncModel::reloadVolumes() {
    // No source means no volumes; an unchanged list sends no signals, while a change refreshes the
    // rows, the editor's target list and the screen.
    auto next = volumeSource_ ? volumeSource_() : std::vector<AttachedVolume>{};
    if (next == volumes_) return;
    volumes_ = std::move(next);
    rows_.refreshAll();
    emit editor_.changed();
    emit changed();
}

void FileSyncModel::watchMounts() {
    // Set up only once; if the file can't be opened, volumes change only through explicit reloads.
    if (mountWatch_) return;
    // The kernel flags the mount table as changed on every mount and unmount.
    mountFd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mountFd_ < 0) return;
    mountWatch_ = std::make_unique<QSocketNotifier>(mountFd_, QSocketNotifier::Exception);
    connect(mountWatch_.get(), &QSocketNotifier::activated, this, [this] {
        // Each activation rewinds the file and reads it to the end, consuming the change so the
        // next mount or unmount raises a fresh one, then reloads the volumes.
        char buf[4096];
        ::lseek(mountFd_, 0, SEEK_SET);
        while (::read(mountFd_, buf, sizeof buf) > 0) {}
        reloadVolumes();
    });
}

std::vector<mount::MountConnection> FileSyncModel::allConnections() const {
    return mounts_ ? mounts_->connections() : std::vector<mount::MountConnection>{};
}

std::vector<mount::MountConnection> FileSyncModel::syncableConnections() const {
    auto all = allConnections();
    // Only connections that connect on their own can be sync targets.
    std::erase_if(all, [](const mount::MountConnection& c) { return !c.autoConnect; });
    return all;
}

std::optional<std::string> FileSyncModel::targetMountPoint(const SyncTarget& t) const {
    // Volumes are listed afresh here instead of using the cached volumes_, so a drive plugged in
    // since the last reload is already found.
    if (t.kind == SyncTarget::Kind::volume) {
        for (auto& v : volumeSource_ ? volumeSource_() : std::vector<AttachedVolume>{})
            if (v.id == t.volume) return v.path;
        return std::nullopt;
    }
    if (!mounts_) return std::nullopt;
    auto s = mounts_->state(t.connection);
    // A connection has a mount point only while connected, and the connected state's text serves
    // as the path.
    if (s && s->is(mount::MountState::Kind::connected)) return s->text;
    return std::nullopt;
}

std::optional<std::string> FileSyncModel::driveName(const SyncJob& job) const {
    auto t = job.target();
    if (t.kind == SyncTarget::Kind::connection) {
        // Names come from every connection, not only syncable ones, so a rule keeps its label
        // after auto-connect is turned off.
        for (auto& c : allConnections())
            if (c.id == t.connection) return connectionTitle(c);
        return std::nullopt;
    }
    for (auto& v : volumes_)
        if (v.id == t.volume) return v.name;
    // An unplugged volume falls back to the name the job remembered; a connection that no longer
    // exists has no name.
    return job.volumeName;
}

SyncJob FileSyncModel::makeNewSyncJob() const {
    SyncJob j;
    j.id = Uuid::create();
    j.enabled = true;
    auto syncable = syncableConnections();
    // With no syncable connection a fresh id is used that matches no connection; when volumes are
    // attached, the first one is set as well.
    j.connectionID = syncable.empty() ? Uuid::create() : syncable.front().id;
    if (!volumes_.empty()) {
        j.volumeID = volumes_.front().id;
        j.volumeName = volumes_.front().name;
    }
    j.direction = SyncDirection::toRemote;
    j.excludeHidden = true;
    // The schedule starts from a fixed literal.
    j.schedule = SyncSchedule{SyncUnit::hours, 1, 2, 0, 2, 1};
    return j;
}

void FileSyncModel::startPolling() {
    // Volumes are reloaded before watching starts, so the list is current even if no mount change
    // follows.
    reloadVolumes();
    watchMounts();
    if (sync_) sync_->startPolling();
}

void FileSyncModel::stopPolling() {
    // Only the sync manager's polling stops; the mount watch stays until destruction.
    if (sync_) sync_->stopPolling();
}

void FileSyncModel::openDiskMountPage() {
    if (appState_) QMetaObject::invokeMethod(appState_, "navigate", Q_ARG(QString, QStringLiteral("diskMount")));
}

void FileSyncModel::beginAdd() { editor_.begin(makeNewSyncJob(), true); }

void FileSyncModel::beginEdit(const QString& id) {
    if (const SyncJob* j = job(id)) editor_.begin(*j, false);
}

void FileSyncModel::run(const QString& id) {
    if (const SyncJob* j = job(id); j && sync_) sync_->run(j->id);
}

void FileSyncModel::runAll() {
    if (!sync_) return;
    // The ids are copied first, so the loop doesn't depend on the job list if run changes it.
    std::vector<Uuid> ids;
    for (auto& j : jobs()) ids.push_back(j.id);
    for (auto& id : ids) sync_->run(id);
}

void FileSyncModel::setEnabled(const QString& id, bool enabled) {
    const SyncJob* j = job(id);
    // Unknown ids and unchanged values do nothing; the stored job is const, so a changed copy goes
    // to update.
    if (!j || j->enabled == enabled || !sync_) return;
    SyncJob copy = *j;
    copy.enabled = enabled;
    sync_->update(copy);
}

void FileSyncModel::reschedule(const QString& id, const SyncSchedule& schedule) {
    const SyncJob* j = job(id);
    // Equal schedules skip the update, so a setter that lands on the current value writes nothing.
    if (!j || j->schedule == schedule || !sync_) return;
    SyncJob copy = *j;
    copy.schedule = schedule;
    sync_->update(copy);
}

void FileSyncModel::choosePreset(const QString& id, int presetIndex) {
    const SyncJob* j = job(id);
    // The preset index must be in range; the new schedule is built from the preset and the job's
    // current schedule.
    if (!j || presetIndex < 0 || presetIndex >= int(allSyncPresets.size())) return;
    reschedule(id, scheduleFrom(allSyncPresets[size_t(presetIndex)], j->schedule));
}

void FileSyncModel::setEvery(const QString& id, int every) {
    const SyncJob* j = job(id);
    // Needs a unit to clamp against, so a schedule without one ignores the call.
    if (!j || !j->schedule.unit) return;
    SyncSchedule s = j->schedule;
    s.every = clampEvery(*s.unit, every);
    reschedule(id, s);
}

void FileSyncModel::setUnit(const QString& id, int unitIndex) {
    const SyncJob* j = job(id);
    if (!j || unitIndex < 0 || unitIndex > int(SyncUnit::months)) return;
    reschedule(id, withUnit(j->schedule, SyncUnit(unitIndex)));
}

void FileSyncModel::setWeekday(const QString& id, int weekday) {
    const SyncJob* j = job(id);
    // Weekdays run 1 to 7.
    if (!j || weekday < 1 || weekday > 7) return;
    SyncSchedule s = j->schedule;
    s.weekday = weekday;
    reschedule(id, s);
}

void FileSyncModel::setDayOfMonth(const QString& id, int day) {
    const SyncJob* j = job(id);
    // Any day from 1 to 31 is accepted, whatever the month's length.
    if (!j || day < 1 || day > 31) return;
    SyncSchedule s = j->schedule;
    s.dayOfMonth = day;
    reschedule(id, s);
}

void FileSyncModel::setTime(const QString& id, int hour, int minute) {
    const SyncJob* j = job(id);
    // Hours take 0 to 23 and minutes 0 to 59; anything else is ignored.
    if (!j || hour < 0 || hour > 23 || minute < 0 || minute > 59) return;
    SyncSchedule s = j->schedule;
    s.hour = hour;
    s.minute = minute;
    reschedule(id, s);
}

QString FileSyncModel::removeMessage(const QString& id) const {
    const SyncJob* j = job(id);
    if (!j) return {};
    return QStringLiteral("“") + q(j->displayName()) +
           QStringLiteral("” stops syncing. Nothing already copied is deleted — the files on both sides stay exactly "
                          "as they are.");
}

void FileSyncModel::remove(const QString& id) {
    // Unknown ids and a missing manager do nothing.
    if (const SyncJob* j = job(id); j && sync_) sync_->remove(j->id);
}

} // namespace velmora
