/*
 * Connects the exact-duplicate scan, the similar-photo scan and the vault controller to QML, and
 * turns their state into QVariantMaps and lists of ready-to-show text. Scan and vault signals are
 * forwarded as revision counters and textsChanged, so QML knows to re-read the getters. User
 * actions such as moving to the vault, verifying, restoring and emptying run as QCoro coroutines
 * through run(), which counts pending_ and emits workFinished when each one ends. Photo review
 * state (ticked photos and keeper overrides) lives only in this controller and is cleared whenever
 * the photo scan leaves its results phase. The app state object supplies the audit log, helper,
 * counts and vault, and every move or restore needs both the vault and the audit log to be set.
 */
#include "Velmora/DuplicatesScreens/DuplicatesController.h"

#include <algorithm>
#include <cmath>

#include <QFileInfo>
#include <QMimeDatabase>
#include <QQmlEngine>
#include <QUrl>
#include <QCoro/QCoroTask>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Shell/FileManager.h"
#include "Velmora/Shell/UserDefaults.h"
#include "platform/FileOps.h"
#include "platform/Format.h"
#include "platform/Places.h"

namespace velmora {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString bytes(int64_t n) { return qs(format::bytes(n)); }
// Appends the singular or plural suffix to the number, so plural(1, " copy", " copies") gives "1
// copy" and plural(0, ...) gives "0 copies".
QString plural(int64_t n, const char* one, const char* many) { return QString::number(n) + (n == 1 ? one : many); }

// Every occurrence of the home folder written "~".
QString homeShortened(const std::string& path) {
    QString p = qs(path);
    const QString home = qs(places::realHomeDirectory());
    // An empty or root home is skipped, because replacing "/" would turn every path separator into
    // "~".
    if (!home.isEmpty() && home != QLatin1String("/")) p.replace(home, QStringLiteral("~"));
    return p;
}

// Returns nullopt for text that does not parse, and every caller treats that as a no-op.
std::optional<Uuid> uuid(const QString& text) { return Uuid::parse(text.toStdString()); }

QString lastComponent(const std::string& path) { return qs(places::lastComponent(path)); }

// Builds one label/value row for the progress panels; accent marks rows that the UI highlights.
QVariantMap readout(const char* label, const QString& value, bool accent = false) {
    return {{"label", QString::fromUtf8(label)}, {"value", value}, {"accent", accent}};
}

} // namespace

// Wires scan signals into QML notifications; the duplicate groups model is refilled before the
// revision bump, so a re-read sees the new groups.
DuplicatesController::DuplicatesController(QObject* parent) : QObject(parent) {
    connect(&scan_, &DuplicateScan::groupsChanged, this, [this] {
        groups_.setGroups(scan_.groups());
        // The badge is pushed only when the number of sets differs from the last one seen, so
        // group changes that keep the count, such as ticking, do not call into counts_ again.
        if (scan_.groups().size() != lastGroupCount_) {
            lastGroupCount_ = scan_.groups().size();
            updateBadge(true);
        }
        bumpRevision();
        emit textsChanged();
    });
    connect(&scan_, &DuplicateScan::phaseChanged, this, &DuplicatesController::textsChanged);
    connect(&scan_, &DuplicateScan::notScannedChanged, this, &DuplicatesController::textsChanged);
    connect(&scan_, &DuplicateScan::telemetryChanged, this, &DuplicatesController::filesProgressChanged);
    connect(&photos_, &PhotoScan::telemetryChanged, this, &DuplicatesController::photosProgressChanged);
    connect(&photos_, &PhotoScan::phaseChanged, this, [this] {
        // Selections and keeper overrides refer to photo ids from the previous results, so they
        // are dropped as soon as the scan moves to any other phase.
        if (photos_.phase() != PhotoScan::results) resetPhotoReview();
        emit textsChanged();
    });
    connect(&photos_, &PhotoScan::groupsChanged, this, [this] {
        bumpPhotoRevision();
        emit textsChanged();
    });
}

DuplicatesController::~DuplicatesController() = default;

void DuplicatesController::classBegin() {
    // classBegin runs once the owning engine is known; the provider is added only if none is
    // registered under that name, so several controllers in one engine share a single provider.
    if (auto* engine = qmlEngine(this); engine && !engine->imageProvider(QStringLiteral("photothumb")))
        engine->addImageProvider(QStringLiteral("photothumb"), new PhotoThumbnailProvider);
}

PhotoThumbnailProvider::PhotoThumbnailProvider()
    : QQuickImageProvider(QQuickImageProvider::Image, QQmlImageProviderBase::ForceAsynchronousImageLoading) {}

QImage PhotoThumbnailProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    // Uses the larger requested dimension, or 264 when no size is asked for, and clamps it to
    // 16..kThumbnailSize; a 100×300 request asks for a 300-pixel side unless kThumbnailSize is
    // smaller.
    const int side = requestedSize.isValid() ? std::max(requestedSize.width(), requestedSize.height()) : 264;
    // The image id is the file path percent-encoded by QML, so it is decoded before being passed
    // to the thumbnailer.
    QImage image = ImageSimilarity::thumbnail(QUrl::fromPercentEncoding(id.toUtf8()).toStdString(),
                                              std::clamp(side, 16, ImageSimilarity::kThumbnailSize));
    // Reports the size of the image actually produced, which may differ from the requested size.
    if (size) *size = image.size();
    return image;
}

// qobject_cast yields null when no vault is set, when the object has gone away, or when it is some
// other type; every vault action bails out on null.
DuplicateVaultController* DuplicatesController::vault() const {
    return qobject_cast<DuplicateVaultController*>(vault_.data());
}

AuditLog* DuplicatesController::audit() const { return qobject_cast<AuditLog*>(audit_.data()); }

// Connections from the old vault are removed before the swap, so its later signals no longer bump
// this controller's revision.
void DuplicatesController::setVaultObject(QObject* object) {
    if (vault_ == object) return;
    if (auto* old = vault()) disconnect(old, nullptr, this, nullptr);
    vault_ = object;
    if (auto* v = vault()) {
        // Every vault signal collapses into one bump, so QML re-reads both the vault views and the
        // texts whatever changed.
        auto bump = [this] {
            ++vaultRevision_;
            emit vaultRevisionChanged();
            emit textsChanged();
        };
        connect(v, &DuplicateVaultController::entriesChanged, this, bump);
        connect(v, &DuplicateVaultController::verificationsChanged, this, bump);
        connect(v, &DuplicateVaultController::isWorkingChanged, this, bump);
        connect(v, &DuplicateVaultController::workLabelChanged, this, bump);
        connect(v, &DuplicateVaultController::verifyProgressChanged, this, bump);
        connect(v, &DuplicateVaultController::noticeChanged, this, bump);
    }
    emit vaultChanged();
    emit vaultRevisionChanged();
    emit textsChanged();
}

// Pulls the four shared objects from the app state's properties. A null state changes only
// appState_, leaving the previously set objects in place.
void DuplicatesController::setAppStateObject(QObject* state) {
    appState_ = state;
    if (!state) return;
    setAuditObject(state->property("audit").value<QObject*>());
    setHelperObject(state->property("helper").value<QObject*>());
    setCountsObject(state->property("counts").value<QObject*>());
    setVaultObject(state->property("vault").value<QObject*>());
}

void DuplicatesController::setAuditObject(QObject* object) {
    audit_ = object;
    emit auditChanged();
}

// Batch expansion is per visit to a tab, so switching tabs collapses every vault batch.
void DuplicatesController::setTab(const QString& tab) {
    if (tab_ == tab) return;
    tab_ = tab;
    expandedBatches_.clear();
    emit tabChanged();
    emit textsChanged();
}

void DuplicatesController::setPictureTelemetry(std::optional<ScanTelemetry> telemetry) {
    pictureTelemetry_ = std::move(telemetry);
    emit filesProgressChanged();
}

int DuplicatesController::vaultCount() const { return vault() ? int(vault()->entries().size()) : 0; }

void DuplicatesController::bumpRevision() {
    ++revision_;
    emit revisionChanged();
}

void DuplicatesController::bumpPhotoRevision() {
    ++photoRevision_;
    emit photoRevisionChanged();
}

// The badge shows vault entries plus, when withSets is set, the current duplicate sets. With 3
// held and 5 sets it shows 8, or 3 without sets. The call goes by method name, so counts_ only
// needs an invokable setCount(QString, int).
void DuplicatesController::updateBadge(bool withSets) {
    if (!counts_) return;
    const int n = vaultCount() + (withSets ? int(scan_.groups().size()) : 0);
    QMetaObject::invokeMethod(counts_, "setCount", Q_ARG(QString, QStringLiteral("duplicates")), Q_ARG(int, n));
}

// Refreshes the badge from the vault alone, then applies debug defaults: an optional starting tab
// and an automatic scan that starts only from the idle phase.
void DuplicatesController::arrived() {
    updateBadge(false);
    const std::string tab = UserDefaults::standard().string("debugDuplicatesTab").value_or("");
    if (tab == "files" || tab == "photos" || tab == "vault") setTab(qs(tab));
    if (UserDefaults::standard().boolValue("debugAutoScan") && scan_.phase().kind == DuplicateScan::Phase::idle)
        scan_.start();
}

// Both scans always receive the same root folders.
void DuplicatesController::setRoots(const QStringList& roots) {
    std::vector<std::string> out;
    for (const auto& r : roots) out.push_back(r.toStdString());
    scan_.setRoots(out);
    photos_.setRoots(out);
}

// Any tab value other than "photos" or "vault" falls through to the exact-copies text.
QString DuplicatesController::subtitle() const {
    if (tab_ == QLatin1String("photos")) {
        if (photos_.phase() != PhotoScan::results)
            return QStringLiteral(
                "The same picture saved in different formats or sizes. Nothing here is ever ticked for you.");
        if (photos_.groups().empty()) return QStringLiteral("No similar photos found.");
        return QString::number(photos_.groups().size()) + QStringLiteral(" sets · up to ") +
               bytes(photos_.reclaimableBytes()) + QStringLiteral(" if you remove the extras");
    }
    if (tab_ == QLatin1String("vault")) {
        auto* v = vault();
        if (!v || v->entries().empty()) return QStringLiteral("Copies you remove are held here until you empty it.");
        return QString::number(v->entries().size()) + QStringLiteral(" held · ") + bytes(v->heldBytes()) +
               QStringLiteral(" comes back when you empty it");
    }
    if (scan_.phase().kind != DuplicateScan::Phase::results)
        return QStringLiteral("Files with identical contents, proven byte for byte.");
    if (scan_.groups().empty()) return QStringLiteral("No duplicate files in the folders scanned.");
    return qs(format::count(int64_t(scan_.groups().size()))) + QStringLiteral(" sets of identical files · ") +
           bytes(scan_.reclaimableBytes()) + QStringLiteral(" can be freed");
}

// MARK: - Progress

QString DuplicatesController::elapsedText(double seconds) {
    // Negative values are clamped to zero and fractions dropped; 125.7 gives "2m 5s" and 59.9
    // gives "59s".
    const int64_t s = int64_t(std::floor(std::max(seconds, 0.0)));
    if (s > 59) return QString::number(s / 60) + QStringLiteral("m ") + QString::number(s % 60) + QStringLiteral("s");
    return QString::number(s) + QStringLiteral("s");
}

QString DuplicatesController::statusLine(const ScanTelemetry& t) {
    // While inventorying, the line shows the folder being read with home shortened; otherwise it
    // shows the stage title.
    if (t.stage == DuplicateStage::inventory && !t.scanningPath.empty())
        return homeShortened(places::standardizePath(t.scanningPath));
    return QString::fromUtf8(duplicateStageTitle(t.stage));
}

// Builds the two readout columns. Cache and cloud-skip rows are added only when their counts are
// at least 1, and ELAPSED is always the last right-hand row.
QVariantMap DuplicatesController::progressMap(const ScanTelemetry& t, bool) {
    QVariantList left{
        readout("FILES INDEXED", qs(format::count(t.filesIndexed))),
        readout("TOTAL SIZE", bytes(t.bytesIndexed)),
        readout("FOLDERS READ", qs(format::count(t.directoriesRead))),
        readout("SAME-SIZE CANDIDATES", qs(format::count(t.candidates))),
        readout("READ RATE", bytes(int64_t(t.bytesPerSecond)) + QStringLiteral("/s")),
    };
    QVariantList right{
        readout("BYTES COMPARED", bytes(t.bytesRead)),
        readout("DUPLICATE SETS", qs(format::count(t.groupsConfirmed)), true),
        readout("RECLAIMABLE", bytes(t.reclaimableBytes), true),
    };
    if (t.prunedByCache >= 1) right << readout("SKIPPED VIA CACHE", qs(format::count(t.prunedByCache)));
    if (t.datalessSkipped >= 1) right << readout("IN ICLOUD, NOT READ", qs(format::count(t.datalessSkipped)));
    right << readout("ELAPSED", elapsedText(t.elapsed));
    return {{"stage", int(t.stage)},
            {"stageFraction", t.stageFraction},
            {"left", left},
            {"right", right},
            {"status", statusLine(t)}};
}

// MARK: - Exact copies

void DuplicatesController::toggle(const QString& groupId, const QString& memberId) {
    // Both ids must parse, or the tick is ignored.
    auto g = uuid(groupId), m = uuid(memberId);
    if (g && m) scan_.toggle(*g, *m);
}

void DuplicatesController::setKeeper(const QString& groupId, const QString& memberId) {
    auto g = uuid(groupId), m = uuid(memberId);
    if (g && m) scan_.setKeeper(*g, *m);
}

// Rows for one group list the keeper first and then its extras. Each row's note is chosen in
// priority order: a refusal reason as a warning, then the other-name count for files that free
// space, then the reason nothing would be freed.
QVariantList DuplicatesController::membersOf(const QString& groupId, int) const {
    QVariantList out;
    auto id = uuid(groupId);
    if (!id) return out;
    for (const auto& g : scan_.groups()) {
        if (g.id != *id) continue;
        std::vector<DuplicateFile> rows{g.keeper()};
        for (const auto& e : g.extras()) rows.push_back(e);
        for (const auto& f : rows) {
            const bool keeper = f.id == g.keeperID;
            QString note;
            bool warning = false;
            // A refused file cannot be ticked, which canTick below repeats from the same check.
            if (auto refusal = f.refusalReason()) {
                note = qs(*refusal);
                warning = true;
            } else if (f.reclaimable != 0) {
                if (!f.otherNames.empty())
                    note = QStringLiteral("Also linked as ") +
                           plural(int64_t(f.otherNames.size()), " other name", " other names");
            } else {
                note = qs(f.freesNothingReason());
            }
            out << QVariantMap{{"id", qs(f.id.toString())},
                               {"path", qs(f.path)},
                               {"name", lastComponent(f.path)},
                               {"folder", homeShortened(places::parentPath(f.path))},
                               {"note", note},
                               {"noteWarning", warning},
                               {"isKeeper", keeper},
                               {"ticked", g.selected.count(f.id) > 0},
                               {"canTick", !f.refusalReason().has_value()}};
        }
    }
    return out;
}

// Returns an empty string when there are no groups, which QML can treat as nothing to select.
QString DuplicatesController::firstGroupId() const {
    return scan_.groups().empty() ? QString() : qs(scan_.groups().front().id.toString());
}

// Copies only groups that have at least one ticked file; both the confirm sheet and the move use
// this snapshot.
std::vector<DuplicateGroup> DuplicatesController::tickedGroups() const {
    std::vector<DuplicateGroup> out;
    for (const auto& g : scan_.groups())
        if (!g.selected.empty()) out.push_back(g);
    return out;
}

// Texts for the bottom bar come from the scan's own selected count and bytes; the move button
// shows the byte total only once something is ticked.
QVariantMap DuplicatesController::vaultBar() const {
    const int count = scan_.selectedCount();
    const int64_t selected = scan_.selectedBytes();
    return {
        {"title", count == 0 ? QStringLiteral("Nothing selected")
                             : qs(format::count(count)) + (count == 1 ? QStringLiteral(" copy selected")
                                                                      : QStringLiteral(" copies selected"))},
        {"subtitle", count == 0 ? QStringLiteral("Each set keeps one copy no matter what you tick")
                                : bytes(selected) + QStringLiteral(" comes back once you empty the vault")},
        {"move", count == 0 ? QStringLiteral("Move to Vault") : QStringLiteral("Move to Vault  ·  ") + bytes(selected)},
        {"count", count}};
}

// Builds one block per ticked group, naming the keeper and listing its ticked copies. Each line
// shows reclaimable bytes clamped at zero, while the headline total adds the raw values.
QVariantMap DuplicatesController::confirmSheet() const {
    const auto groups = tickedGroups();
    int copies = 0;
    int64_t total = 0;
    QVariantList blocks;
    for (const auto& g : groups) {
        QVariantList lines;
        for (const auto& f : g.selectedFiles()) {
            ++copies;
            total += f.reclaimable;
            lines << QVariantMap{{"path", homeShortened(f.path)},
                                 {"bytes", bytes(std::max<int64_t>(f.reclaimable, 0))}};
        }
        blocks << QVariantMap{{"keeper", QStringLiteral("Keeping ") + homeShortened(g.keeper().path)},
                              {"copies", lines}};
    }
    return {{"title", QStringLiteral("Move ") + plural(copies, " copy", " copies") + QStringLiteral(" to the vault?")},
            {"sets", QStringLiteral("Each of the ") + plural(int64_t(groups.size()), " set", " sets") +
                         QStringLiteral(" below keeps one copy where it is.")},
            {"move", QStringLiteral("Move ") + bytes(total) + QStringLiteral(" to Vault")},
            {"blocks", blocks}};
}

// Reads failed and held from the done phase set when a move finishes; any failure switches the
// title to the issue count.
QVariantMap DuplicatesController::doneView() const {
    const auto& p = scan_.phase();
    return {{"failed", p.failed},
            {"title", p.failed == 0 ? QStringLiteral("Copies are in the vault")
                                    : QStringLiteral("Finished with ") + plural(p.failed, " issue", " issues")},
            {"body", bytes(p.held) + QStringLiteral(" is being held. That space comes back when you empty the vault to "
                                                    "the Trash and empty the Trash — until then nothing has been "
                                                    "deleted and everything can be put back.")}};
}

// Counts work in flight, then starts a coroutine. Because the controller pointer and the work are
// passed as parameters rather than captured, they are copied into the coroutine frame and outlive
// this call. If the controller is destroyed first, pending_ is left alone and workFinished is not
// emitted.
template <typename Work>
void DuplicatesController::run(Work work) {
    ++pending_;
    [](QPointer<DuplicatesController> self, Work w) -> QCoro::Task<> {
        co_await w();
        if (self) {
            --self->pending_;
            emit self->workFinished();
        }
    }(QPointer(this), std::move(work));
}

// Both the vault and the audit log are required. The ticked groups are snapshotted and the scan is
// put into the moving phase before the coroutine starts, so ticks changed during the move do not
// affect it.
void DuplicatesController::moveTickedToVault() {
    auto* v = vault();
    auto* log = audit();
    if (!v || !log) return;
    auto groups = tickedGroups();
    scan_.setPhase({DuplicateScan::Phase::moving});
    QPointer<DuplicatesController> self(this);
    QPointer<DuplicateVaultController> vp(v);
    run([self, vp, log, groups = std::move(groups)]() mutable -> QCoro::Task<> {
        VaultMoveResult result = co_await vp->moveToVault(std::move(groups), *log);
        // The controller may have been destroyed while the move awaited, so nothing on it is
        // touched after that.
        if (!self) co_return;
        std::set<std::string> moved;
        // Only the originals reported as moved are removed from the scan results; failed files
        // stay listed, and their count goes into the done phase.
        for (const auto& e : result.moved) moved.insert(e.originalPath);
        self->scan_.removeMovedFiles(moved);
        self->scan_.setPhase({DuplicateScan::Phase::done, result.bytesHeld, int(result.failed.size())});
        self->updateBadge(true);
        emit self->textsChanged();
    });
}

// MARK: - Similar photos

void DuplicatesController::resetPhotoReview() {
    // Clears ticks and keeper overrides together and bumps the photo revision so the cards redraw.
    selectedPhotos_.clear();
    photoKeepers_.clear();
    bumpPhotoRevision();
}

// The user's choice for a group wins; without one, the scan's suggested keeper is used.
Uuid DuplicatesController::photoKeeper(const PhotoGroup& group) const {
    auto it = photoKeepers_.find(group.id);
    return it != photoKeepers_.end() ? it->second : group.suggestedKeeperID;
}

// Pairs every ticked photo with its group's keeper. A group whose keeper id is not among its
// members is skipped entirely, and a keeper is never paired with itself.
std::vector<std::pair<PhotoRecord, PhotoRecord>> DuplicatesController::selectedPairs() const {
    std::vector<std::pair<PhotoRecord, PhotoRecord>> out;
    for (const auto& g : photos_.groups()) {
        const Uuid k = photoKeeper(g);
        auto keeper = std::find_if(g.members.begin(), g.members.end(), [&](const auto& m) { return m.id == k; });
        if (keeper == g.members.end()) continue;
        for (const auto& m : g.members)
            if (m.id != k && selectedPhotos_.count(m.id)) out.emplace_back(m, *keeper);
    }
    return out;
}

// Sums reclaimable bytes over the paired photos only, so a ticked id that no longer appears in any
// group adds nothing.
int64_t DuplicatesController::selectedPhotoBytes() const {
    int64_t sum = 0;
    for (const auto& [photo, keeper] : selectedPairs()) sum += photo.reclaimable;
    return sum;
}

// Produces up to two sections, one for same-image groups and one for merely similar groups. An
// empty section is left out. Each card marks its keeper and ticks from the controller's own state.
QVariantList DuplicatesController::photoSections() const {
    auto card = [this](const PhotoGroup& g) {
        const Uuid k = photoKeeper(g);
        QVariantList members;
        for (const auto& m : g.members)
            members << QVariantMap{{"id", qs(m.id.toString())},
                                   {"path", qs(m.path)},
                                   {"name", lastComponent(m.path)},
                                   {"details", QString::number(m.pixelWidth) + QStringLiteral(" × ") +
                                                   QString::number(m.pixelHeight) + QStringLiteral(" · ") +
                                                   bytes(m.size)},
                                   {"shortPath", homeShortened(m.path)},
                                   {"isKeeper", m.id == k},
                                   {"ticked", selectedPhotos_.count(m.id) > 0}};
        // The match kind decides both the chip wording and the "same" flag the UI uses for
        // styling.
        const bool same = g.match == ImageMatch::sameImage;
        return QVariantMap{{"id", qs(g.id.toString())},
                           {"chip", same ? QStringLiteral("The same picture, re-saved")
                                         : QStringLiteral("Nearly the same — check before removing")},
                           {"same", same},
                           {"summary", QString::number(g.members.size()) + QStringLiteral(" files · up to ") +
                                           bytes(g.extrasReclaimable())},
                           {"distance", QStringLiteral("distance ") + QString::number(double(g.distance), 'f', 3)},
                           {"note", qs(g.note().value_or(""))},
                           {"members", members}};
    };
    QVariantList out;
    auto section = [&](const std::vector<PhotoGroup>& groups, const char* title, const char* line) {
        if (groups.empty()) return;
        QVariantList cards;
        for (const auto& g : groups) cards << card(g);
        out << QVariantMap{{"title", QString::fromUtf8(title)}, {"line", QString::fromUtf8(line)}, {"cards", cards}};
    };
    section(photos_.sameImageGroups(), "The same picture, saved twice",
            "A re-save or a format conversion of one photo. Choose which one to keep.");
    section(photos_.similarGroups(), "Photos that look alike",
            "Often frames from the same burst, sometimes a resized copy. These are not proven to be the same picture "
            "— look at each one.");
    return out;
}

void DuplicatesController::togglePhoto(const QString& photoId) {
    auto id = uuid(photoId);
    if (!id) return;
    // The keeper check scans every group, so an id that is the keeper of any group is refused.
    for (const auto& g : photos_.groups())
        if (photoKeeper(g) == *id) return; // a keeper is never ticked
    // erase returns 0 when the id was not ticked, in which case it is inserted; this flips the
    // tick.
    if (!selectedPhotos_.erase(*id)) selectedPhotos_.insert(*id);
    bumpPhotoRevision();
}

void DuplicatesController::makePhotoKeeper(const QString& photoId, const QString& groupId) {
    auto p = uuid(photoId), g = uuid(groupId);
    if (!p || !g) return;
    // The new keeper is unticked so the same photo can never be both kept and moved.
    photoKeepers_[*g] = *p;
    selectedPhotos_.erase(*p);
    bumpPhotoRevision();
}

void DuplicatesController::clearPhotoSelection() {
    selectedPhotos_.clear();
    bumpPhotoRevision();
}

QVariantMap DuplicatesController::photoBar() const {
    // The count is the number of ticked ids, while the bytes come from selectedPairs.
    const int64_t n = int64_t(selectedPhotos_.size());
    const int64_t b = selectedPhotoBytes();
    return {{"count", int(n)},
            {"title", n == 0 ? QStringLiteral("Nothing selected")
                             : plural(n, " photo", " photos") + QStringLiteral(" selected")},
            {"subtitle", n == 0 ? QStringLiteral("Tick the copies you want held. Each set keeps the one marked Keep.")
                                : bytes(b) + QStringLiteral(" will be held in the vault, where you can look at it and "
                                                            "put it back")},
            {"move", n == 0 ? QStringLiteral("Move to Vault") : QStringLiteral("Move to Vault  ·  ") + bytes(b)}};
}

// One row per ticked photo, showing its pixel size next to the keeper it will be judged against.
QVariantMap DuplicatesController::photoConfirmSheet() const {
    const auto pairs = selectedPairs();
    QVariantList rows;
    for (const auto& [photo, keeper] : pairs)
        rows << QVariantMap{{"keeperPath", qs(keeper.path)},
                            {"photoPath", qs(photo.path)},
                            {"shortPath", homeShortened(photo.path)},
                            {"sizes", QString::number(photo.pixelWidth) + QStringLiteral(" × ") +
                                          QString::number(photo.pixelHeight) + QStringLiteral(" → keeping ") +
                                          QString::number(keeper.pixelWidth) + QStringLiteral(" × ") +
                                          QString::number(keeper.pixelHeight)}};
    return {{"title", QStringLiteral("Move ") + plural(int64_t(pairs.size()), " photo", " photos") +
                          QStringLiteral(" to the vault?")},
            {"rows", rows}};
}

// Each ticked photo becomes a two-member DuplicateGroup: member 0 is the keeper and member 1 is
// the ticked photo. This lets the vault's file move handle photos too. Nothing happens without a
// vault, an audit log and at least one pair.
void DuplicatesController::movePhotosToVault() {
    auto* v = vault();
    auto* log = audit();
    const auto pairs = selectedPairs();
    if (!v || !log || pairs.empty()) return;
    // Copies only the identity and size fields the vault move uses from a photo record.
    auto file = [](const PhotoRecord& r) {
        DuplicateFile f;
        f.path = r.path;
        f.size = r.size;
        f.reclaimable = r.reclaimable;
        f.fileID = r.fileID;
        f.device = r.device; // the identity check compares it with the file's own device
        f.mtimeNsec = r.mtimeNsec;
        return f;
    };
    std::vector<DuplicateGroup> sets;
    for (const auto& [photo, keeper] : pairs) {
        DuplicateGroup g;
        g.members = {file(keeper), file(photo)};
        // keeperID and selected are read back from the members after they are built, so they match
        // the ids those file records carry.
        g.keeperID = g.members[0].id;
        g.selected = {g.members[1].id};
        // The group size is the moved photo's size, not the keeper's.
        g.size = photo.size;
        sets.push_back(std::move(g));
    }
    QPointer<DuplicatesController> self(this);
    QPointer<DuplicateVaultController> vp(v);
    run([self, vp, log, sets = std::move(sets)]() mutable -> QCoro::Task<> {
        VaultMoveResult result = co_await vp->moveToVault(std::move(sets), *log);
        if (!self) co_return;
        std::set<std::string> moved;
        for (const auto& e : result.moved) moved.insert(e.originalPath);
        // Moved originals leave the photo results and all ticks are cleared, even those whose move
        // failed.
        self->photos_.removeMovedFiles(moved);
        self->selectedPhotos_.clear();
        self->bumpPhotoRevision();
        self->updateBadge(true);
    });
}

// MARK: - Vault

namespace {
// An empty vault never counts as verified. Otherwise every entry must have a verification record,
// whatever its outcome.
bool fullyVerified(const DuplicateVaultController& v) {
    if (v.entries().empty()) return false;
    return std::all_of(v.entries().begin(), v.entries().end(),
                       [&](const VaultEntry& e) { return v.verifications().count(e.id) > 0; });
}
} // namespace

// Without a vault object only "empty" is set. Otherwise the map carries the headline, the
// verification counts, the button title and the vault's current work and notice state.
QVariantMap DuplicatesController::vaultSummary() const {
    auto* v = vault();
    if (!v) return {{"empty", true}};
    const int64_t n = int64_t(v->entries().size());
    const bool verified = fullyVerified(*v);
    return {{"empty", n == 0},
            {"headline", plural(n, " copy", " copies") + QStringLiteral(" held")},
            {"body", bytes(v->heldBytes()) + QStringLiteral(" comes back when you empty the vault and then empty the "
                                                            "Trash. Nothing has been deleted.")},
            {"verified", verified},
            {"problems", v->problemCount()},
            {"intact", v->intactCount()},
            {"allGood", QStringLiteral("All ") + QString::number(v->intactCount()) +
                            QStringLiteral(" checked — every kept copy is intact")},
            {"attention", QString::number(v->problemCount()) +
                              (v->problemCount() == 1 ? QStringLiteral(" needs") : QStringLiteral(" need")) +
                              QStringLiteral(" your attention")},
            {"safe", QString::number(v->intactCount()) + QStringLiteral(" safe")},
            {"verifyTitle", verified ? QStringLiteral("Check Again") : QStringLiteral("Verify")},
            {"working", v->isWorking()},
            {"workLabel", v->workLabelText()},
            {"progress", v->verifyProgress()},
            {"notice", v->noticeText()}};
}

// Row details are built only for expanded batches. Collapsed batches still report their date,
// count and bytes.
QVariantList DuplicatesController::vaultBatches() const {
    QVariantList out;
    auto* v = vault();
    if (!v) return out;
    QLocale locale;
    for (const auto& b : v->batches()) {
        const bool open = expandedBatches_.count(b.id) > 0;
        QVariantList rows;
        if (open)
            for (const auto& e : b.entries) {
                auto it = v->verifications().find(e.id);
                QString status = QStringLiteral("unchecked");
                QString line = QStringLiteral("Kept copy: ") + homeShortened(e.keeperPath);
                // With no verification record a row stays "unchecked". Only a Kind alternative
                // equal to keeperIntact reads "intact", and every other recorded outcome reads
                // "problem".
                if (it != v->verifications().end()) {
                    const auto* kind = std::get_if<VaultVerification::Kind>(&it->second);
                    status = kind && *kind == VaultVerification::Kind::keeperIntact ? QStringLiteral("intact")
                                                                                    : QStringLiteral("problem");
                    line = qs(VaultVerification::message(it->second, e.keeperPath));
                }
                rows << QVariantMap{{"id", qs(e.id.toString())},
                                    {"original", homeShortened(e.originalPath)},
                                    {"vaultPath", qs(e.vaultPath)},
                                    {"line", line},
                                    {"status", status},
                                    {"bytes", bytes(std::max<int64_t>(e.reclaimable, 0))}};
            }
        // A fixed offset is added to movedAt's reference-based seconds before converting, and the
        // int64_t cast drops any fraction.
        const QDateTime when = QDateTime::fromSecsSinceEpoch(int64_t(b.movedAt.sinceReference) + 978307200);
        out << QVariantMap{{"id", qs(b.id.toString())},
                           {"date", locale.toString(when, QLocale::ShortFormat)},
                           {"count", plural(int64_t(b.entries.size()), " copy", " copies")},
                           {"bytes", bytes(b.heldBytes())},
                           {"open", open},
                           {"rows", rows}};
    }
    return out;
}

// Flips one batch's expansion; only vaultRevision_ is bumped, since no subtitle text depends on
// it.
void DuplicatesController::toggleBatch(const QString& batchId) {
    auto id = uuid(batchId);
    if (!id) return;
    if (!expandedBatches_.erase(*id)) expandedBatches_.insert(*id);
    ++vaultRevision_;
    emit vaultRevisionChanged();
}

// Verifies a snapshot of the current entries; no audit log is needed because nothing is moved.
void DuplicatesController::verifyVault() {
    auto* v = vault();
    if (!v) return;
    QPointer<DuplicateVaultController> vp(v);
    run([vp, entries = v->entries()]() -> QCoro::Task<> { co_await vp->verify(entries); });
}

// Restores every entry held at the time of the call, then refreshes the badge if the controller
// still exists.
void DuplicatesController::restoreAll() {
    auto* v = vault();
    auto* log = audit();
    if (!v || !log) return;
    QPointer<DuplicateVaultController> vp(v);
    QPointer<DuplicatesController> self(this);
    run([self, vp, log, entries = v->entries()]() -> QCoro::Task<> {
        co_await vp->restore(entries, *log);
        if (self) self->updateBadge(true);
    });
}

// An id matching no entry still passes an empty list to restore.
void DuplicatesController::restoreEntry(const QString& entryId) {
    auto* v = vault();
    auto* log = audit();
    auto id = uuid(entryId);
    if (!v || !log || !id) return;
    std::vector<VaultEntry> one;
    for (const auto& e : v->entries())
        if (e.id == *id) one.push_back(e);
    QPointer<DuplicateVaultController> vp(v);
    QPointer<DuplicatesController> self(this);
    run([self, vp, log, one]() -> QCoro::Task<> {
        co_await vp->restore(one, *log);
        if (self) self->updateBadge(true);
    });
}

// Only entries that were verified and did not come back keeperIntact are restored; unchecked
// entries are left in the vault, and the badge is not refreshed here.
void DuplicatesController::restoreProblems() {
    auto* v = vault();
    auto* log = audit();
    if (!v || !log) return;
    std::vector<VaultEntry> problems;
    for (const auto& e : v->entries()) {
        auto it = v->verifications().find(e.id);
        if (it == v->verifications().end()) continue;
        const auto* kind = std::get_if<VaultVerification::Kind>(&it->second);
        if (!kind || *kind != VaultVerification::Kind::keeperIntact) problems.push_back(e);
    }
    QPointer<DuplicateVaultController> vp(v);
    run([vp, log, problems]() -> QCoro::Task<> { co_await vp->restore(problems, *log); });
}

// Opens only the first vault folder reported for the current entries.
void DuplicatesController::openVaultFolder() {
    auto* v = vault();
    if (!v) return;
    auto folders = DuplicateVaultController::vaultFolders(v->entries());
    if (!folders.empty()) reveal(qs(folders.front()));
}

// The state is chosen in order: unverified beats everything, then good when there are no problems,
// otherwise problems. The text follows the same order.
QVariantMap DuplicatesController::emptySheet() const {
    auto* v = vault();
    if (!v) return {};
    const int64_t n = int64_t(v->entries().size());
    const bool verified = fullyVerified(*v);
    const int problems = v->problemCount();
    QString state = !verified       ? QStringLiteral("unverified")
                    : problems == 0 ? QStringLiteral("good")
                                    : QStringLiteral("problems");
    QString text =
        !verified       ? QStringLiteral("Not everything has been checked yet. Verify reads each held copy against the "
                                               "copy that was kept, so you can be sure nothing here is the last one.")
        : problems == 0 ? QStringLiteral("Every held copy was checked against the copy being kept, and all of them "
                                         "matched.")
                        : QString::number(problems) +
                              (problems == 1 ? QStringLiteral(" held copy has") : QStringLiteral(" held copies have")) +
                              QStringLiteral(" no intact copy elsewhere — the file that was kept is missing or has "
                                             "changed. Put those back before emptying.");
    return {{"line", plural(n, " copy", " copies") + QStringLiteral(" · ") + bytes(v->heldBytes())},
            {"state", state},
            {"text", text},
            {"working", v->isWorking()}};
}

// The helper is null when helper_ is unset or is not a HelperManager, and it is passed to the
// vault as is.
void DuplicatesController::emptyVault() {
    auto* v = vault();
    auto* log = audit();
    if (!v || !log) return;
    HelperTrashClient* helper = qobject_cast<HelperManager*>(helper_.data());
    QPointer<DuplicateVaultController> vp(v);
    QPointer<DuplicatesController> self(this);
    run([self, vp, log, helper]() -> QCoro::Task<> {
        co_await vp->emptyVault(*log, helper);
        if (self) self->updateBadge(true);
    });
}

// MARK: - Preview

QVariantMap DuplicatesController::previewInfo(const QString& path) {
    QFileInfo info(path);
    QMimeDatabase db;
    const QMimeType type = db.mimeTypeForFile(info);
    QString kind = QStringLiteral("other");
    QString text;
    if (type.name().startsWith(QLatin1String("image/")))
        kind = QStringLiteral("image");
    else if (type.inherits(QStringLiteral("text/plain")) && info.size() < 4 * 1024 * 1024) {
        if (auto content = fileops::readFile(path.toStdString())) {
            kind = QStringLiteral("text");
            text = QString::fromUtf8(content->substr(0, 64 * 1024));
        }
    }
    return {{"kind", kind},
            {"name", info.fileName()},
            {"size", bytes(info.size())},
            {"type", type.comment()},
            {"text", text},
            {"url", QUrl::fromLocalFile(path).toString()}};
}

// Exposes the same byte formatting used for every size in these views.
QString DuplicatesController::formatBytes(qint64 count) { return bytes(count); }

// Hands the path to the platform file manager.
void DuplicatesController::reveal(const QString& path) { revealInFileManager(path); }

} // namespace velmora
