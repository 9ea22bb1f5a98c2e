/*
 * Drives the First Aid page. The volume list comes from a replaceable lister, a check or repair
 * runs through the helper, and rows() flattens everything into maps for QML. A verify starts at
 * once, while a repair passes through requestRepair and confirm, which keep a copy of the volume
 * for the dialog. running_ names the volume being worked on, results_ keeps the last result per
 * volume id, and expandedReport_ picks the single open report. Coroutines keep a copy of alive_,
 * which the destructor clears, so a run that finishes after the model is gone stops before
 * touching it.
 */
#include "Velmora/DriveTools/FirstAidModel.h"

#include "Velmora/Core/AuditLog.h"
#include "platform/Clock.h"

namespace velmora {

FirstAidModel::FirstAidModel(QObject* parent) : QObject(parent), lister_([] { return listMountedVolumes(); }) {}

FirstAidModel::~FirstAidModel() { *alive_ = false; }

void FirstAidModel::setAppState(QObject* state) {
    if (appState_ == state) return;
    appState_ = state;
    // Missing properties or a null state give null pointers, which detach both the audit log and
    // the helper.
    auto get = [&](const char* name) { return state ? state->property(name).value<QObject*>() : nullptr; };
    attach(qobject_cast<AuditLog*>(get("audit")), qobject_cast<HelperManager*>(get("helper")));
    emit appStateChanged();
}

void FirstAidModel::attach(AuditLog* audit, HelperManager* helper) {
    // Drops every connection from the previous helper to this model before taking the new one.
    if (helper_) disconnect(helper_, nullptr, this, nullptr);
    audit_ = audit;
    helper_ = helper;
    if (helper_) connect(helper_, &HelperManager::stateChanged, this, &FirstAidModel::helperStateChanged);
    emit helperStateChanged();
}

void FirstAidModel::appear() {
    volumes_ = lister_ ? lister_() : std::vector<DiskVolume>{};
    emit rowsChanged();
    if (helper_) helper_->refreshStatus();
}

// The pointer points into volumes_ and stays good only until volumes_ is reassigned by appear() or
// at the end of a run.
const DiskVolume* FirstAidModel::volume(const std::string& id) const {
    for (auto& v : volumes_)
        if (v.id == id) return &v;
    return nullptr;
}

void FirstAidModel::requestRepair(const QString& id) {
    const DiskVolume* v = volume(id.toStdString());
    // Unknown ids and the boot volume are ignored, so no repair dialog opens for them.
    if (!v || v->isBoot) return;
    confirmRepair_ = *v;
    emit confirmChanged();
}

void FirstAidModel::confirm() {
    if (!confirmRepair_) return;
    DiskVolume v = *confirmRepair_;
    // The dialog closes before the run starts. runFirstAid looks the id up again and does nothing
    // if the volume has left the list.
    confirmRepair_.reset();
    emit confirmChanged();
    runFirstAid(v.id, true);
}

void FirstAidModel::cancelConfirm() {
    if (!confirmRepair_) return;
    confirmRepair_.reset();
    emit confirmChanged();
}

QString FirstAidModel::confirmTitle() const {
    return confirmRepair_ ? QString::fromStdString("Repair \u201C" + confirmRepair_->name + "\u201D?") : QString();
}

QString FirstAidModel::confirmButton() const {
    return confirmRepair_ ? QString::fromStdString("Repair \u201C" + confirmRepair_->name + "\u201D") : QString();
}

void FirstAidModel::toggleReport(const QString& id) {
    std::string key = id.toStdString();
    if (expandedReport_ == key)
        expandedReport_.reset();
    else
        expandedReport_ = key;
    emit rowsChanged();
}

void FirstAidModel::dismissResult(const QString& id) {
    std::string key = id.toStdString();
    if (expandedReport_ == key) expandedReport_.reset();
    results_.erase(key);
    emit rowsChanged();
}

void FirstAidModel::enableHelper() {
    if (helper_ && helper_->state().kind != HelperManager::State::needsApproval) helper_->registerHelper();
}

QCoro::Task<void> FirstAidModel::runFirstAid(std::string id, bool repair) {
    const DiskVolume* found = volume(id);
    if (!found) co_return;
    // Copied because volumes_ is replaced at the end of the run, and the name is still needed for
    // the audit entry.
    DiskVolume v = *found;
    auto alive = alive_;
    running_ = id;
    runningRepair_ = repair;
    runStarted_ = QDateTime::currentDateTime();
    firstAidStep_.reset();
    results_.erase(id);
    emit rowsChanged();
    HelperManager::TaskResult result;
    if (helper_) {
        std::function<void(HelperManager::TaskStep)> onStep = [this, alive](HelperManager::TaskStep s) {
            if (!*alive) return;
            firstAidStep_ = s.step;
            emit rowsChanged();
        };
        result = co_await helper_->firstAid(id, repair, 600, onStep);
    } else {
        result.message = "The maintenance helper isn’t set up yet.";
    }
    if (!*alive) co_return;
    running_.reset();
    runStarted_.reset();
    firstAidStep_.reset();
    // The new result replaces any earlier one, and its report opens, closing any other.
    results_[id] = result;
    expandedReport_ = id;
    emit rowsChanged();
    if (audit_) {
        AuditEntry e;
        e.date = Clock::shared().now();
        e.path = std::string("First Aid ") + (repair ? "repair" : "verify") + ": " + v.name;
        e.feature = "First Aid";
        // Example: a failing repair of Home is logged as "First Aid repair: Home" with the outcome
        // Problems found.
        e.outcome = result.success ? "Passed" : "Problems found";
        e.subjectKind = AuditEntry::Subject::action;
        audit_->record({e});
    }
    // The volumes are read again after each run, so the rows follow whatever mounts the run left.
    volumes_ = lister_ ? lister_() : std::vector<DiskVolume>{};
    emit rowsChanged();
}

void FirstAidModel::showRunning(const std::string& id, bool repair, const std::string& step) {
    running_ = id;
    runningRepair_ = repair;
    // The start is set 12 seconds back, so the elapsed time a row works out from startedMs is
    // above zero.
    runStarted_ = QDateTime::currentDateTime().addSecs(-12);
    firstAidStep_ = step;
    emit rowsChanged();
}

void FirstAidModel::showResult(const std::string& id, HelperManager::TaskResult result) {
    results_[id] = std::move(result);
    expandedReport_ = id;
    emit rowsChanged();
}

QVariantList FirstAidModel::rows() const {
    QVariantList out;
    for (const DiskVolume& v : volumes_) {
        const bool running = running_ == v.id;
        // Example: id sdb1 mounted at /mnt/x gives the deviceLine "/dev/sdb1 · /mnt/x".
        QVariantMap m{{"id", QString::fromStdString(v.id)},
                      {"name", QString::fromStdString(v.name)},
                      {"mountPoint", QString::fromStdString(v.mountPoint)},
                      {"deviceLine", QString::fromStdString("/dev/" + v.id + " · " + v.mountPoint)},
                      {"isBoot", v.isBoot},
                      {"isInternal", v.isInternal},
                      {"running", running},
                      {"expanded", expandedReport_ == v.id}};
        if (running) {
            m["runningRepair"] = runningRepair_;
            m["startedMs"] = (runStarted_ ? *runStarted_ : QDateTime::currentDateTime()).toMSecsSinceEpoch();
            // When the helper has reported no step yet, the row says Verifying or Repairing
            // followed by the volume name.
            m["step"] = QString::fromStdString(firstAidStep_ ? *firstAidStep_
                                                             : (runningRepair_ ? "Repairing " : "Verifying ") + v.name);
            m["detail"] = runningRepair_ ? "repair" : "verify";
        }
        auto r = results_.find(v.id);
        // A stored result is hidden while the same volume runs, though success and message are
        // still filled in.
        m["hasResult"] = !running && r != results_.end();
        if (r != results_.end()) {
            m["success"] = r->second.success;
            m["message"] = QString::fromStdString(r->second.message);
        }
        out.push_back(m);
    }
    return out;
}

} // namespace velmora
