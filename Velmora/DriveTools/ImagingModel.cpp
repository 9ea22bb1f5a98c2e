/*
 * Backs the disk imaging screen, which either writes an image file onto a drive (restore) or
 * copies one drive onto another (clone). Drive lists and the contents plan are read on worker
 * threads and applied only if they are still current. strategy() then works out from the sizes and
 * the plan whether a clone goes block for block, file by file, is blocked, or is still being
 * checked. startRunNow() sets the working phase, and run() hands the job to the helper, sending
 * clones through the child CloneController so its cancel and progress apply. Each signal that
 * feeds a derived value is forwarded to derivedChanged.
 */
#include "Velmora/DriveTools/ImagingModel.h"

#include <algorithm>
#include <sys/stat.h>

#include <QFuture>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include "Velmora/Core/AuditLog.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/Places.h"

namespace velmora {

namespace {

// Each drive becomes a map for QML, with its size both as a number and as formatted text.
QVariantList driveList(const std::vector<FlashDrive>& drives) {
    QVariantList out;
    for (const FlashDrive& d : drives)
        out.push_back(QVariantMap{{"id", QString::fromStdString(d.id)},
                                  {"name", QString::fromStdString(d.name)},
                                  {"size", qint64(d.size)},
                                  {"sizeText", QString::fromStdString(format::bytes(d.size))},
                                  {"busProtocol", QString::fromStdString(d.busProtocol)},
                                  {"isInternal", d.isInternal},
                                  {"isRemovable", d.isRemovable}});
    return out;
}

// No id, or an id that is not in the list, gives null.
const FlashDrive* findDrive(const std::vector<FlashDrive>& drives, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    for (const FlashDrive& d : drives)
        if (d.id == *id) return &d;
    return nullptr;
}

bool holds(const std::vector<FlashDrive>& drives, const std::string& id) { return findDrive(drives, id) != nullptr; }

std::string lastComponent(const std::string& path) { return places::lastComponent(path); }

} // namespace

bool ImagingPlan::includesSystemGroup() const {
    return std::any_of(volumes.begin(), volumes.end(), [](const Volume& v) { return v.isSystemGroup; });
}

bool ImagingPlan::includesEncrypted() const {
    return std::any_of(volumes.begin(), volumes.end(), [](const Volume& v) { return v.isEncrypted; });
}

// The CloneController is a child object with no helper until attach() hands one over.
ImagingModel::ImagingModel(QObject* parent)
    : QObject(parent), clone_(new CloneController(nullptr, this)), externalLister_([] { return listExternalDrives(); }),
      physicalLister_([] { return listPhysicalDrives(); }) {
    // Any of these six changes can alter a derived value such as canStart or strategy, so each one
    // also fires derivedChanged; optionsChanged is not among them.
    for (auto sig : {&ImagingModel::modeChanged, &ImagingModel::imageChanged, &ImagingModel::drivesChanged,
                     &ImagingModel::selectionChanged, &ImagingModel::phaseChanged, &ImagingModel::planChanged})
        connect(this, sig, this, &ImagingModel::derivedChanged);
}

ImagingModel::~ImagingModel() { *alive_ = false; }

void ImagingModel::setAppState(QObject* state) {
    if (appState_ == state) return;
    appState_ = state;
    auto get = [&](const char* name) { return state ? state->property(name).value<QObject*>() : nullptr; };
    attach(qobject_cast<AuditLog*>(get("audit")), qobject_cast<HelperManager*>(get("helper")));
    emit appStateChanged();
}

void ImagingModel::attach(AuditLog* audit, HelperManager* helper) {
    if (helper_) disconnect(helper_, nullptr, this, nullptr);
    audit_ = audit;
    helper_ = helper;
    // The clone controller gets the same helper, since clone copies go through it.
    clone_->setHelper(helper);
    if (helper_) connect(helper_, &HelperManager::stateChanged, this, &ImagingModel::helperStateChanged);
    emit helperStateChanged();
}

void ImagingModel::setDriveListers(DriveLister external, DriveLister physical) {
    externalLister_ = std::move(external);
    physicalLister_ = std::move(physical);
}

void ImagingModel::setMode(Mode m) {
    if (mode_ != m) {
        mode_ = m;
        emit modeChanged();
    }
    // The phase goes back to idle on every call, even when the mode is unchanged.
    setPhase(Phase{});
}

void ImagingModel::setSelectedSource(std::optional<std::string> id) {
    if (selectedSource_ == id) return;
    selectedSource_ = std::move(id);
    emit selectionChanged();
    // The page's plan check follows the selected source.
    checkPlan();
}

void ImagingModel::setSelectedTarget(std::optional<std::string> id) {
    if (selectedTarget_ == id) return;
    selectedTarget_ = std::move(id);
    emit selectionChanged();
}

void ImagingModel::setTrim(bool on) {
    if (trim_ == on) return;
    trim_ = on;
    emit optionsChanged();
}

void ImagingModel::setVerify(bool on) {
    if (verify_ == on) return;
    verify_ = on;
    emit optionsChanged();
}

void ImagingModel::setPhase(Phase p) {
    if (phase_ == p) return;
    phase_ = std::move(p);
    emit phaseChanged();
}

void ImagingModel::setPlan(std::optional<std::pair<std::string, ImagingPlan>> p) {
    plan_ = std::move(p);
    emit planChanged();
}

const FlashDrive* ImagingModel::source() const { return findDrive(sources_, selectedSource_); }
const FlashDrive* ImagingModel::target() const { return findDrive(targets_, selectedTarget_); }

// Gives none outside clone mode or without two different drives. A target at least as large goes
// raw; otherwise the plan must belong to the current source, or the result is checking. Example:
// 1,000,204,886,016 bytes onto 500,107,862,016 is 500,097,024,000 short. With volumes and a
// bytesNeeded of at most 500,107,862,016 it is contents; otherwise it is blocked, with that
// shortfall in the reason.
std::optional<ImagingModel::Strategy> ImagingModel::strategy() const {
    if (mode_ != Mode::clone) return std::nullopt;
    const FlashDrive* s = source();
    const FlashDrive* t = target();
    if (!s || !t || s->id == t->id) return std::nullopt;
    if (t->size >= s->size) return Strategy{Strategy::raw, {}, {}};
    if (!plan_ || plan_->first != s->id) return Strategy{Strategy::checking, {}, {}};
    const ImagingPlan& p = plan_->second;
    std::string head = "A block-for-block copy needs every sector of the source, and this destination is " +
                       format::bytes(s->size - t->size) + " short.";
    if (!p.volumes.empty()) {
        if (t->size >= p.bytesNeeded) return Strategy{Strategy::contents, p, {}};
        return Strategy{Strategy::blocked,
                        {},
                        head + " Copying the contents instead would need about " + format::bytes(p.bytesNeeded) +
                            ", and this destination holds " + format::bytes(t->size) + "."};
    }
    return Strategy{Strategy::blocked,
                    {},
                    head + " There are no APFS volumes here to copy instead — a drive formatted any other way can "
                           "only be cloned onto a destination at least as large as the source."};
}

// In restore mode the source is the image file, so an image path counts as a chosen source.
bool ImagingModel::sourceChosen() const { return mode_ == Mode::clone ? bool(selectedSource_) : bool(imagePath_); }

bool ImagingModel::canStart() const {
    // Nothing starts while a run is working, or without a listed target and a source.
    if (phase_.kind == Phase::working || !target() || !sourceChosen()) return false;
    // A restore needs no strategy: any listed target takes the image.
    if (mode_ == Mode::restore) return true;
    if (selectedSource_ == selectedTarget_) return false;
    auto s = strategy();
    // Both blocked and checking refuse a start.
    return s && (s->kind == Strategy::raw || s->kind == Strategy::contents);
}

bool ImagingModel::sourceHoldsSystem() const {
    const FlashDrive* s = source();
    // True only once the plan for the current source has arrived and one of its volumes is a
    // system group.
    return mode_ == Mode::clone && s && plan_ && plan_->first == s->id && plan_->second.includesSystemGroup();
}

std::string ImagingModel::eraseTitle() const {
    const FlashDrive* t = target();
    return t ? "Erase \u201C" + t->name + "\u201D?" : "Erase drive?";
}

std::string ImagingModel::eraseMessage() const {
    const FlashDrive* t = target();
    if (!t) return "";
    std::string from;
    // The image's file name, or the selected source drive's name, is what the message says will
    // replace the target.
    if (mode_ == Mode::restore)
        from = imagePath_ ? lastComponent(*imagePath_) : "the image";
    else
        from = source() ? source()->name : "the source drive";
    std::string text = "Everything on " + t->name + " (" + format::bytes(t->size) +
                       ") will be erased and replaced with " + from + ". This can’t be undone.";
    // The note about copying contents is added only when strategy() settled on contents.
    if (auto s = strategy(); s && s->kind == Strategy::contents)
        text += " " + t->name + " is smaller than " + from +
                ", so its contents are copied rather than its blocks — the files come across, the free space and "
                "anything outside an APFS volume don’t.";
    return text;
}

std::vector<std::string> ImagingModel::contentsNoticeLines() const {
    const FlashDrive* s = source();
    const FlashDrive* t = target();
    auto st = strategy();
    // Empty unless a clone will copy contents, so the screen shows no notice in other cases.
    if (!s || !t || !st || st->kind != Strategy::contents) return {};
    const ImagingPlan& p = st->plan;
    std::vector<std::string> lines;
    lines.push_back("A block-for-block clone needs every sector of the source, and this destination is " +
                    format::bytes(s->size - t->size) +
                    " short — two drives sold at the same size are rarely identical down to the sector. Copying the "
                    "contents fits: " +
                    format::bytes(p.bytesInUse) + " in use.");
    // A single volume is named on its own; several are counted and listed with commas.
    if (p.volumes.size() == 1) {
        lines.push_back("\u201C" + p.volumes[0].name + "\u201D will be copied to the erased destination.");
    } else {
        std::string names;
        for (auto& v : p.volumes) names += (names.empty() ? "" : ", ") + v.name;
        lines.push_back(std::to_string(p.volumes.size()) +
                        " volumes will be copied to the erased destination: " + names + ".");
    }
    lines.push_back("This copies files, not blocks. Free space, deleted-file remnants, and anything outside an APFS "
                    "volume don’t come across, and the copy won’t be byte-identical to the source.");
    if (!p.droppedPartitions.empty()) {
        std::string names;
        for (auto& d : p.droppedPartitions) names += (names.empty() ? "" : ", ") + d;
        lines.push_back(names +
                        " can’t be copied this way — only APFS volumes can — and won’t be on the destination at all.");
    }
    if (p.includesEncrypted())
        lines.push_back("The source is encrypted and the copy won’t be. Turn on FileVault for the copy afterwards to "
                        "encrypt it.");
    lines.push_back(
        "Files written to the source while it copies may land half-copied. Velmora freezes each volume with "
        "a snapshot where it can; a running system’s data volume can’t be frozen, so quit what you can "
        "before starting.");
    return lines;
}

// Keys with no label of their own, such as writing, fall through to Flashing.
std::string ImagingModel::stageLabel(const std::string& key) {
    if (key == "verifying") return "Verifying";
    if (key == "checking") return "Checking the copy";
    if (key == "cloning") return "Cloning";
    if (key == "copying") return "Copying";
    return "Flashing";
}

// Same keys as stageLabel; anything else reads Writing image.
std::string ImagingModel::stageTitle(const std::string& key) {
    if (key == "verifying") return "Verifying";
    if (key == "checking") return "Checking the copy";
    if (key == "cloning") return "Cloning drive";
    if (key == "copying") return "Copying contents";
    return "Writing image";
}

void ImagingModel::applyDrives(std::vector<FlashDrive> external, std::vector<FlashDrive> physical, bool isClone) {
    // Targets are always replaced, but sources only in clone mode, so a restore refresh leaves
    // them alone.
    targets_ = std::move(external);
    if (isClone) sources_ = std::move(physical);
    emit drivesChanged();
    // A selection survives only while its drive is still listed. With exactly one target and none
    // selected, that one is picked.
    if (selectedTarget_ && !holds(targets_, *selectedTarget_)) setSelectedTarget(std::nullopt);
    if (!selectedTarget_ && targets_.size() == 1) setSelectedTarget(targets_.front().id);
    // Clearing the source through setSelectedSource also runs checkPlan, which drops the old plan.
    if (isClone && selectedSource_ && !holds(sources_, *selectedSource_)) setSelectedSource(std::nullopt);
}

void ImagingModel::takeImage(const std::string& path) {
    struct stat st {};
    imagePath_ = path;
    // If stat fails the size is 0. A restore's total is then 0, so phaseMap shows … instead of a
    // percentage until the helper reports a total.
    imageSize_ = stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
    emit imageChanged();
    setPhase(Phase{});
}

void ImagingModel::chooseImageFile(const QUrl& url) {
    // URLs that are not local files are ignored.
    if (url.isLocalFile()) takeImage(url.toLocalFile().toStdString());
}

void ImagingModel::refresh() { refreshNow(); }

QCoro::Task<void> ImagingModel::refreshNow() {
    // Each refresh takes a new number, and only the newest one applies its lists.
    const uint64_t generation = ++refreshGeneration_;
    const bool isClone = mode_ == Mode::clone;
    auto alive = alive_;
    // The listers are copied, so the worker uses the pair that was set when the refresh began.
    auto external = externalLister_, physical = physicalLister_;
    // One list after the other, off the main thread.
    // One statement for the future and one for the wait: GCC 12 mishandles a lambda's captures
    // inside a co_await expression.
    QFuture<std::pair<std::vector<FlashDrive>, std::vector<FlashDrive>>> work =
        QtConcurrent::run([external, physical, isClone] {
            auto e = external ? external() : std::vector<FlashDrive>{};
            // Physical drives are listed only in clone mode; a restore gets an empty list.
            auto p = isClone && physical ? physical() : std::vector<FlashDrive>{};
            return std::make_pair(std::move(e), std::move(p));
        });
    auto lists = co_await work;
    if (!*alive || generation != refreshGeneration_) co_return;
    // isClone is the mode at the moment this refresh started; selectMode starts a newer refresh
    // that supersedes it.
    applyDrives(std::move(lists.first), std::move(lists.second), isClone);
}

QCoro::Task<void> ImagingModel::checkPlan() {
    // Outside clone mode or without a source, any plan is dropped and nothing is read.
    if (mode_ != Mode::clone || !selectedSource_) {
        if (plan_) setPlan(std::nullopt);
        co_return;
    }
    // A plan already made for this source is kept, so selecting it again does not plan again.
    if (plan_ && plan_->first == *selectedSource_) co_return;
    const std::string disk = *selectedSource_;
    // Cleared before planning, so strategy() reports checking while the plan is read.
    setPlan(std::nullopt);
    auto alive = alive_;
    auto planner = planner_;
    QFuture<ImagingPlan> work = QtConcurrent::run([planner, disk] {
        // Without a planner no contents copy can be offered: a plan without volumes says so.
        return planner ? planner(disk).value_or(ImagingPlan{}) : ImagingPlan{};
    });
    auto result = co_await work;
    // Dropped if the model is gone or the selected source changed while planning; the newer
    // selection runs its own check.
    if (!*alive || selectedSource_ != disk) co_return;
    setPlan(std::make_pair(disk, std::move(result)));
}

void ImagingModel::startRun() { startRunNow(); }

QCoro::Task<void> ImagingModel::startRunNow() {
    const FlashDrive* t = target();
    if (!t) co_return;
    auto st = strategy();
    const bool contents = st && st->kind == Strategy::contents;
    // The plan's bytes in use are kept for the audit entry, since a contents copy has no known
    // total here.
    std::optional<int64_t> contentsBytes;
    if (contents) contentsBytes = st->plan.bytesInUse;
    // A restore uses the image size and a block clone uses the source size. A contents copy starts
    // with total 0, so phaseMap shows … until the helper reports a total.
    int64_t total = 0;
    if (mode_ == Mode::restore)
        total = imageSize_;
    else if (!contents)
        total = source() ? source()->size : 0;
    std::string stage = mode_ == Mode::restore ? "writing" : contents ? "copying" : "cloning";
    setPhase(Phase{Phase::working, stage, 0, total, {}});
    co_await run(*t, contents, contentsBytes, total);
}

QCoro::Task<void> ImagingModel::run(FlashDrive target, bool contents, std::optional<int64_t> contentsBytes,
                                    int64_t total) {
    auto alive = alive_;
    // Trim and verify are read once here, so toggling them during the run does not change it.
    const bool trim = trim_, verify = verify_;
    std::function<void(HelperManager::FlashProgress)> onProgress = [this, alive](HelperManager::FlashProgress p) {
        // Each helper report replaces the phase, so its stage key and byte counts drive phaseMap.
        if (*alive) setPhase(Phase{Phase::working, p.phase, p.bytesDone, p.total, {}});
    };
    HelperManager::TaskResult result;
    std::string path;
    QPointer<HelperManager> helper = helper_;
    if (mode_ == Mode::clone) {
        const FlashDrive* s = source();
        if (!s) {
            result.message = "Choose a source drive first.";
        } else {
            path = s->name + " \u2192 " + target.name;
            // Clones go through the CloneController, so its running flag lets cancel() reach it,
            // and a second clone is refused there.
            result = co_await clone_->copy(s->id, target.id, contents, trim, verify, onProgress);
        }
    } else {
        path = lastComponent(imagePath_.value_or("")) + " \u2192 " + target.name;
        if (!helper)
            result.message = "The helper isn’t set up yet.";
        else
            result = co_await helper->flash(imagePath_.value_or(""), target.id, trim, verify, onProgress);
    }
    if (!*alive) co_return;
    // The phase leaves working whatever the outcome, and the drive lists are refreshed.
    setPhase(Phase{result.success ? Phase::succeeded : Phase::failed, {}, 0, 0, result.message});
    refresh();
    if (audit_) {
        AuditEntry e;
        e.date = Clock::shared().now();
        e.path = path;
        // A contents copy logs its bytes in use; other runs log the total used for progress.
        e.size = contents ? contentsBytes.value_or(0) : total;
        const bool clone = mode_ == Mode::clone;
        e.feature = clone ? "Disk Cloning" : "Disk Imaging";
        // Example: a successful contents clone logs Copied contents; a failed restore logs
        // "Failed: " followed by the helper's message.
        e.outcome = !result.success ? "Failed: " + result.message
                    : contents      ? "Copied contents"
                    : clone         ? "Cloned"
                                    : "Flashed";
        e.subjectKind = AuditEntry::Subject::action;
        audit_->record({e});
    }
}

void ImagingModel::cancel() {
    // A clone in progress is cancelled through the controller, which also tracks its cancelling
    // state; otherwise the helper's flash is cancelled.
    if (clone_->isRunning())
        clone_->cancel();
    else if (helper_)
        helper_->cancelFlash();
}

void ImagingModel::enableHelper() {
    // Approval is the administrator's step with the service manager; otherwise register.
    if (helper_ && helper_->state().kind != HelperManager::State::needsApproval) helper_->registerHelper();
}

void ImagingModel::selectMode(const QString& mode) {
    // After setModeText, the lists are read again and the plan is checked again, which clears the
    // plan outside clone mode.
    setModeText(mode);
    refresh();
    checkPlan();
}

QString ImagingModel::imageName() const { return QString::fromStdString(lastComponent(imagePath_.value_or(""))); }
QString ImagingModel::imageSizeText() const { return QString::fromStdString(format::bytes(imageSize_)); }
QVariantList ImagingModel::sourcesList() const { return driveList(sources_); }
QVariantList ImagingModel::targetsList() const { return driveList(targets_); }

// An empty id from QML clears the selection.
void ImagingModel::setSelectedSourceText(const QString& id) {
    setSelectedSource(id.isEmpty() ? std::nullopt : std::optional<std::string>(id.toStdString()));
}
void ImagingModel::setSelectedTargetText(const QString& id) {
    setSelectedTarget(id.isEmpty() ? std::nullopt : std::optional<std::string>(id.toStdString()));
}

QVariantMap ImagingModel::phaseMap() const {
    // Indexed by phase_.kind, so the names follow the order idle, working, succeeded, failed.
    static const char* kinds[] = {"idle", "working", "succeeded", "failed"};
    QVariantMap m{{"kind", kinds[phase_.kind]}, {"message", QString::fromStdString(phase_.message)}};
    if (phase_.kind == Phase::working) {
        const auto& k = phase_.stage;
        const bool hasTotal = phase_.total >= 1;
        // The percentage is truncated: 264,241,152 of 661,651,456 bytes is 39.93, shown as 39%. A
        // total below 1 shows … instead.
        QString percent =
            hasTotal ? QString::number(int64_t(double(phase_.done) / double(phase_.total) * 100)) + "%" : QString("…");
        m["stage"] = QString::fromStdString(k);
        m["label"] = QString::fromStdString(stageLabel(k)) + "…";
        m["title"] = QString::fromStdString(stageTitle(k));
        m["percentText"] = percent;
        // Copying and checking show the percentage as their detail; other stages show bytes done
        // over the total.
        if (k == "copying" || k == "checking")
            m["detail"] = hasTotal ? percent : QString();
        else
            m["detail"] = QString::fromStdString(format::bytes(phase_.done) + " / " + format::bytes(phase_.total));
        m["fraction"] = hasTotal ? double(phase_.done) / double(phase_.total) : 0.0;
        m["verifying"] = k == "verifying";
    }
    return m;
}

int ImagingModel::helperState() const { return helper_ ? helper_->stateKind() : 0; }

QString ImagingModel::strategyKind() const {
    auto s = strategy();
    if (!s) return "none";
    // Indexed by the Strategy kind, in the order contents, blocked, raw, checking; when there is
    // no strategy the result is none.
    static const char* kinds[] = {"contents", "blocked", "raw", "checking"};
    return kinds[s->kind];
}

QString ImagingModel::strategyReason() const {
    auto s = strategy();
    return s ? QString::fromStdString(s->reason) : QString();
}

QStringList ImagingModel::contentsNoticeList() const {
    QStringList out;
    for (auto& l : contentsNoticeLines()) out.push_back(QString::fromStdString(l));
    return out;
}

} // namespace velmora
