/*
 * Backs the activity-log screen: AuditLogRows is a flat list model that forwards every question to
 * the page object, which reads rows and header figures straight from the attached AuditLog.
 * Attaching wires the log's entry changes to a full row reset, and its totals and the helper's
 * state to figuresChanged. A TrashWatcher, run only while watching, signals revisions that make
 * the action and dimmed roles re-evaluate. Retry and put-back are coroutines that check a shared
 * alive flag after each wait, because the model may be destroyed meanwhile.
 */
#include "Velmora/SystemScreens/AuditLogModel.h"
#include "Velmora/SystemScreens/SettingsPane.h"

#include <QDateTime>
#include <QLocale>

#include "Velmora/Services/HelperManager.h"
#include "platform/Format.h"

namespace velmora {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
QString bytesText(int64_t n) { return q(format::bytes(n)); }
} // namespace

// Flat list: only the invisible root has children.
int AuditLogRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : page_.rowCount(); }
QVariant AuditLogRows::data(const QModelIndex& index, int role) const {
    return index.isValid() ? page_.data(index.row(), role) : QVariant();
}
// Maps each role to the name QML delegates use; SizeRole is exposed as sizeText.
QHash<int, QByteArray> AuditLogRows::roleNames() const {
    using M = AuditLogModel;
    return {{M::PathRole, "path"},       {M::FeatureRole, "feature"},         {M::DateRole, "date"},
            {M::OutcomeRole, "outcome"}, {M::OutcomeKindRole, "outcomeKind"}, {M::SizeRole, "sizeText"},
            {M::ActionRole, "action"},   {M::RecoveringRole, "recovering"},   {M::DimmedRole, "dimmed"}};
}

AuditLogModel::AuditLogModel(QObject* parent) : QObject(parent) {
    // A Trash change can make a put-back possible or impossible, so only the two roles that depend
    // on it are refreshed.
    connect(&watcher_, &TrashWatcher::revisionChanged, this, [this] { rows_.changed({ActionRole, DimmedRole}); });
}

// Coroutines still waiting hold a copy of this flag and end without touching the model once it is
// false.
AuditLogModel::~AuditLogModel() { *alive_ = false; }

void AuditLogModel::setAppState(QObject* state) {
    if (appState_ == state) return;
    appState_ = state;
    // A missing state, property or object of the wrong type yields null, which detaches from that
    // source.
    AuditLog* log = state ? qobject_cast<AuditLog*>(state->property("audit").value<QObject*>()) : nullptr;
    HelperManager* helper = state ? qobject_cast<HelperManager*>(state->property("helper").value<QObject*>()) : nullptr;
    attach(log, helper);
    emit appStateChanged();
}

void AuditLogModel::attach(AuditLog* log, HelperManager* helper) {
    // Every connection from the old log and helper to this model is dropped before rewiring, so a
    // reattach never doubles signals.
    if (log_) disconnect(log_, nullptr, this, nullptr);
    if (helper_) disconnect(helper_, nullptr, this, nullptr);
    log_ = log;
    helper_ = helper;
    if (log_) {
        connect(log_, &AuditLog::entriesChanged, this, &AuditLogModel::reset);
        connect(log_, &AuditLog::sessionCleanedChanged, this, &AuditLogModel::figuresChanged);
        connect(log_, &AuditLog::lifetimeCleanedChanged, this, &AuditLogModel::figuresChanged);
    }
    if (helper_) connect(helper_, &HelperManager::stateChanged, this, &AuditLogModel::figuresChanged);
    // Rows and figures are rebuilt even when the same objects are attached again.
    reset();
}

void AuditLogModel::reset() {
    rows_.reset();
    emit figuresChanged();
}

void AuditLogModel::setWatching(bool on) {
    if (watching_ == on) return;
    watching_ = on;
    if (on) {
        watcher_.start();
        // Rows are evaluated afresh each time the page is shown.
        rows_.changed({ActionRole, DimmedRole});
    } else {
        watcher_.stop();
    }
    emit watchingChanged();
}

int AuditLogModel::rowCount() const {
    if (!log_) return 0;
    return int(log_->entries().size());
}

// Tested in this order, so any outcome starting with Failed is failed; anything unrecognised is
// done.
QString AuditLogModel::outcomeKind(const std::string& outcome) {
    if (outcome.rfind("Failed", 0) == 0) return QStringLiteral("failed");
    if (outcome == kOutcomeRecovered) return QStringLiteral("recovered");
    if (outcome == "Backed up") return QStringLiteral("backedUp");
    return QStringLiteral("done");
}

// Retryable failures come first, other failures get no action, and only moved-to-Trash entries ask
// the watcher: putBack if the item can be put back, gone if not.
QString AuditLogModel::actionOf(const AuditEntry& e) const {
    if (e.isRetryableFailure()) return QStringLiteral("retry");
    if (e.outcome.rfind("Failed", 0) == 0) return QStringLiteral("none");
    if (e.outcome == kOutcomeRecovered) return QStringLiteral("recovered");
    if (e.outcome != kOutcomeMovedToTrash) return QStringLiteral("none");
    (void)watcher_.revision();
    return watcher_.canPutBack(e) ? QStringLiteral("putBack") : QStringLiteral("gone");
}

QVariant AuditLogModel::data(int row, int role) const {
    if (!log_ || row < 0 || row >= rowCount()) return {};
    const AuditEntry& e = log_->entries()[size_t(row)];
    switch (role) {
    case PathRole: return q(e.path);
    case FeatureRole: return q(e.feature);
    case DateRole: {
        // unixTime is seconds as a double; for example 1.5 gives 1500 milliseconds.
        auto when = QDateTime::fromMSecsSinceEpoch(qint64(e.date.unixTime() * 1000.0));
        return QLocale().toString(when, QStringLiteral("d MMM yyyy, HH:mm"));
    }
    case OutcomeRole: return q(e.outcome);
    case OutcomeKindRole: return outcomeKind(e.outcome);
    // Size shows only for at least one byte and never on a failed row.
    case SizeRole: return e.size >= 1 && e.outcome.rfind("Failed", 0) != 0 ? bytesText(e.size) : QString();
    case ActionRole: return actionOf(e);
    case RecoveringRole: return recovering_.contains(q(e.id.toString()));
    // Only moved-to-Trash rows whose item can no longer be put back are dimmed.
    case DimmedRole: return e.outcome == kOutcomeMovedToTrash && actionOf(e) == QLatin1String("gone");
    }
    return {};
}

int AuditLogModel::count() const { return rowCount(); }
QString AuditLogModel::sessionCleanedText() const { return bytesText(log_ ? log_->sessionCleaned() : 0); }
QString AuditLogModel::lifetimeCleanedText() const { return bytesText(log_ ? log_->lifetimeCleaned() : 0); }
QString AuditLogModel::inThisLogText() const { return bytesText(log_ ? log_->movedToTrashBytes() : 0); }
int AuditLogModel::retryableCount() const { return log_ ? int(log_->retryableFailures().size()) : 0; }

// Example: /Applications/Foo.app matches, /Applications/Foo.app/Contents does not; the length
// check keeps compare inside the string.
bool AuditLogModel::isAppBundleFailure(const AuditEntry& e) {
    const std::string& p = e.path;
    return p.rfind("/Applications/", 0) == 0 && p.size() >= 4 && p.compare(p.size() - 4, 4, ".app") == 0;
}

// One retryable app-bundle failure is enough; this and needsFullDiskAccess can both be true for a
// mixed list.
bool AuditLogModel::needsAppManagement() const {
    if (!log_) return false;
    for (auto& e : log_->retryableFailures())
        if (isAppBundleFailure(e)) return true;
    return false;
}

bool AuditLogModel::needsFullDiskAccess() const {
    if (!log_) return false;
    for (auto& e : log_->retryableFailures())
        if (!isAppBundleFailure(e)) return true;
    return false;
}

// Zero when no helper is attached, which sends retryHint to its default text.
int AuditLogModel::helperState() const { return helper_ ? helper_->stateKind() : 0; }

// For example 1 gives "1 item couldn’t be removed" and 3 gives "3 items couldn’t be removed".
QString AuditLogModel::retryTitle() const {
    int n = retryableCount();
    return QString::number(n) + (n == 1 ? QStringLiteral(" item") : QStringLiteral(" items")) +
           QStringLiteral(" couldn’t be removed");
}

// Without an app-bundle failure only Full Disk Access is advised; otherwise the text follows the
// helper's state.
QString AuditLogModel::retryHint() const {
    if (!needsAppManagement())
        return QStringLiteral("Grant Velmora Full Disk Access in System Settings, then Retry — no Terminal needed.");
    switch (helperState()) {
    case HelperManager::State::ready:
        return QStringLiteral(
            "Velmora’s uninstall helper is set up — just Retry and these will be removed. No prompts.");
    case HelperManager::State::needsApproval:
        return QStringLiteral("Approve Velmora’s uninstall helper under Login Items, then Retry — it removes apps for "
                              "you with no further prompts. (Or grant App Management manually.)");
    default:
        return QStringLiteral("Deleting an app in /Applications needs elevated rights. The easy way: enable Velmora’s "
                              "uninstall helper (a one-time approval) and Retry — no App Management, no Terminal. Or "
                              "grant App Management manually and reopen Velmora.");
    }
}

// Emits only on a real change, as setRecoveryError does.
void AuditLogModel::setRetrying(bool r) {
    if (retrying_ == r) return;
    retrying_ = r;
    emit retryingChanged();
}

void AuditLogModel::setRecoveryError(const QString& text) {
    if (recoveryError_ == text) return;
    recoveryError_ = text;
    emit recoveryErrorChanged();
}

void AuditLogModel::retryAll() {
    if (log_) retry(log_->retryableFailures());
}

// Out-of-range rows are ignored; the entry is copied into the coroutine's parameter, so it does
// not depend on the log's storage.
void AuditLogModel::retryRow(int row) {
    if (!log_ || row < 0 || row >= rowCount()) return;
    retry({log_->entries()[size_t(row)]});
}

void AuditLogModel::putBackRow(int row) {
    if (!log_ || row < 0 || row >= rowCount()) return;
    putBack(log_->entries()[size_t(row)]);
}

QCoro::Task<void> AuditLogModel::retry(std::vector<AuditEntry> entries) {
    // Only one retry runs at a time; an empty list or missing log does nothing.
    if (retrying_ || entries.empty() || !log_) co_return;
    setRetrying(true);
    auto alive = alive_;
    QPointer<AuditLog> log = log_;
    co_await log->retryFailed(std::move(entries), helper_.data());
    // If the model was destroyed during the wait, nothing of it is touched.
    if (!*alive) co_return;
    setRetrying(false);
}

QCoro::Task<void> AuditLogModel::putBack(AuditEntry entry) {
    QString id = q(entry.id.toString());
    // An entry already being recovered is ignored, so a double tap starts one put-back.
    if (recovering_.contains(id)) co_return;
    recovering_.insert(id);
    rows_.changed({RecoveringRole});
    auto alive = alive_;
    auto result = co_await TrashRecovery::putBack(entry);
    if (!*alive) co_return;
    recovering_.remove(id);
    if (!result.ok()) {
        // The error text comes from the failure when there is one, else it is empty.
        setRecoveryError(q(result.failure ? result.failure->errorDescription() : std::string()));
        rows_.changed({RecoveringRole});
        co_return;
    }
    // On success the log itself records the recovery, if a log is still attached after the wait.
    if (log_) log_->markRecovered(entry.id);
}

void AuditLogModel::clearLog() {
    if (log_) log_->clear();
}

void AuditLogModel::dismissRecoveryError() { setRecoveryError({}); }

void AuditLogModel::openSettings() { openSettingsPane(appState_); }

void AuditLogModel::registerHelper() {
    if (helper_) helper_->registerHelper();
}

} // namespace velmora
