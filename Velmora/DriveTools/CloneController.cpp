/*
 * Decides how one drive can be copied onto another and runs that copy through the helper. choose()
 * reads both drives on a worker thread, keeps only the latest choice, and sets mode_ to blocks,
 * contents or refused with a reason. run() starts the chosen copy through copy(), which holds the
 * running, cancelling and progress state and which ImagingModel also calls directly. Every
 * coroutine keeps a copy of alive_, which the destructor clears, so work that resumes after the
 * controller is gone returns without touching it.
 */
#include "Velmora/DriveTools/CloneController.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "Velmora/DiskModel/DiskHardware.h"
#include "platform/Format.h"

namespace velmora {

namespace {
// What the worker thread learns: each drive's capacity, whether it was found at all, and a
// contents plan that is computed only when both drives are found and the target is smaller.
struct DriveFacts {
    int64_t sourceCapacity = 0, targetCapacity = 0;
    bool sourceKnown = false, targetKnown = false;
    CloneContentsPlan plan;
};

QString text(const std::string& s) { return QString::fromStdString(s); }
} // namespace

CloneController::CloneController(HelperManager* helper, QObject* parent) : QObject(parent), helper_(helper) {}

CloneController::~CloneController() { *alive_ = false; }

void CloneController::chooseDrives(const QString& sourceId, const QString& targetId) {
    // The returned task is not kept; the outcome arrives through choiceChanged.
    choose(sourceId.toStdString(), targetId.toStdString());
}

QCoro::Task<void> CloneController::choose(std::string sourceId, std::string targetId) {
    auto alive = alive_;
    // Numbers this call. A later choose() bumps choice_ again, so this call's result is thrown
    // away if it finishes second.
    const int mine = ++choice_;
    source_ = sourceId;
    target_ = targetId;
    mode_.clear();
    refusal_.clear();
    plan_ = {};
    // The last decision is cleared and planning flagged first, so the screen never shows an old
    // mode against the new drives.
    planning_ = true;
    emit choiceChanged();
    QFuture<DriveFacts> reading = QtConcurrent::run([sourceId, targetId] {
        DriveFacts f;
        if (auto s = DiskHardware::ofDevice(sourceId)) f.sourceKnown = true, f.sourceCapacity = s->capacity;
        if (auto t = DiskHardware::ofDevice(targetId)) f.targetKnown = true, f.targetCapacity = t->capacity;
        // Only needed when the target is the smaller one.
        if (f.sourceKnown && f.targetKnown && f.targetCapacity < f.sourceCapacity)
            f.plan = CloneContentsPlan::make(sourceId);
        return f;
    });
    DriveFacts facts = co_await reading;
    if (!*alive || mine != choice_) co_return;
    planning_ = false;
    plan_ = facts.plan;
    targetCapacity_ = facts.targetCapacity;
    // The checks run in order and the first match wins. Example: a 1,000,204,886,016-byte source
    // onto a 500,107,862,016-byte target skips the block branch, so it reaches contents only with
    // a plan that has volumes and a bytesNeeded that fits in the target.
    if (sourceId == targetId) {
        mode_ = "refused";
        refusal_ = "Choose two different drives.";
    } else if (!facts.sourceKnown || !facts.targetKnown) {
        mode_ = "refused";
        refusal_ = "One of the drives is no longer connected.";
    } else if (facts.targetCapacity >= facts.sourceCapacity) {
        mode_ = "blocks";
    } else if (plan_.volumes.empty()) {
        mode_ = "refused";
        refusal_ = text("This drive has no ext4 or btrfs volumes to copy file by file, so it can only be copied block "
                        "for block — and that needs a destination of at least " +
                        format::bytes(facts.sourceCapacity) + ".");
    } else if (facts.targetCapacity < plan_.bytesNeeded) {
        mode_ = "refused";
        refusal_ = text(format::bytes(plan_.bytesInUse) + " in use on the source needs about " +
                        format::bytes(plan_.bytesNeeded) + " to land safely, and this destination holds " +
                        format::bytes(facts.targetCapacity) + ".");
    } else {
        mode_ = "contents";
    }
    emit choiceChanged();
}

void CloneController::start(bool trim, bool verify) { run(trim, verify); }

QCoro::Task<void> CloneController::run(bool trim, bool verify) {
    if (running_ || !helper_ || (mode_ != "blocks" && mode_ != "contents")) co_return;
    auto alive = alive_;
    auto r = co_await copy(source_, target_, mode_ == "contents", trim, verify);
    // Only run() sets hasResult_, so copies started straight through copy() leave it false.
    if (!*alive) co_return;
    hasResult_ = true;
    succeeded_ = r.success;
    message_ = text(r.message);
    emit runChanged();
}

QCoro::Task<HelperManager::TaskResult>
CloneController::copy(std::string sourceId, std::string targetId, bool contents, bool trim, bool verify,
                      std::function<void(HelperManager::FlashProgress)> onProgress) {
    HelperManager::TaskResult r;
    QPointer<HelperManager> helper = helper_;
    if (!helper) {
        r.message = "The helper isn’t set up yet.";
        co_return r;
    }
    if (running_) {
        r.message = "A copy is already running.";
        co_return r;
    }
    auto alive = alive_;
    // Set before the first await, so a second copy() or run() arriving during this copy returns
    // early.
    running_ = true;
    cancelling_ = false;
    hasResult_ = false;
    phase_.clear();
    fraction_ = 0;
    emit runChanged();
    emit progressChanged();
    auto progress = [this, alive, onProgress](HelperManager::FlashProgress p) {
        if (!*alive) return;
        phase_ = text(p.phase);
        // Example: 264,241,152 of 661,651,456 bytes gives about 0.40. A total of zero shows 0
        // instead of dividing.
        fraction_ = p.total > 0 ? std::clamp(double(p.bytesDone) / double(p.total), 0.0, 1.0) : 0.0;
        emit progressChanged();
        if (onProgress) onProgress(p);
    };
    // (Two awaits in one conditional expression are miscompiled by g++ 12.)
    if (contents)
        r = co_await helper->cloneContents(sourceId, targetId, verify, progress);
    else
        r = co_await helper->clone(sourceId, targetId, trim, verify, progress);
    // When the controller is gone the result still goes back to the caller, but its members are
    // left alone.
    if (!*alive) co_return r;
    running_ = false;
    cancelling_ = false;
    emit runChanged();
    co_return r;
}

void CloneController::cancel() {
    // This only asks the helper to stop; running_ stays true until the helper's copy returns
    // inside copy().
    if (!running_ || cancelling_ || !helper_) return;
    cancelling_ = true;
    helper_->cancelFlash();
    emit runChanged();
}

QStringList CloneController::planVolumes() const {
    QStringList out;
    for (const auto& v : plan_.volumes) out << text(v.name);
    return out;
}

QStringList CloneController::droppedPartitions() const {
    QStringList out;
    for (const auto& d : plan_.droppedPartitions) out << text(d);
    return out;
}

QString CloneController::planSummary() const {
    // Empty unless the choice settled on contents. targetCapacity_ is the value read by the last
    // choose() that finished.
    if (mode_ != "contents") return {};
    return text(format::bytes(plan_.bytesInUse) + " in use; the copy needs about " + format::bytes(plan_.bytesNeeded) +
                " and this destination holds " + format::bytes(targetCapacity_) + ".");
}

} // namespace velmora
