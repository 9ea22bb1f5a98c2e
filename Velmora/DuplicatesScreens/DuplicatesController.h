#pragma once
#include <memory>
#include <set>
#include <string>

#include <QObject>
#include <QQmlParserStatus>
#include <QQuickImageProvider>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Duplicates/DuplicateGroupListModel.h"
#include "Velmora/Duplicates/DuplicateScan.h"
#include "Velmora/Duplicates/DuplicateVaultController.h"
#include "Velmora/Duplicates/PhotoScan.h"

namespace velmora {

class AuditLog;

// What the Duplicates screen shows and does: the two scan sessions (exact copies and similar
// photos), the user's ticks on photos, the move into the vault and the vault's own actions. Made
// by the screen and living as long as it; texts are built here so the QML only lays them out.
class DuplicatesController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The app-wide state: its vault, audit, helper and counts are used.
    Q_PROPERTY(QObject* appState READ appStateObject WRITE setAppStateObject NOTIFY vaultChanged)
    Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(QObject* groups READ groupsObject CONSTANT)
    Q_PROPERTY(int filesPhase READ filesPhase NOTIFY textsChanged)
    Q_PROPERTY(int photosPhase READ photosPhase NOTIFY textsChanged)
    Q_PROPERTY(int groupCount READ groupCount NOTIFY textsChanged)
    Q_PROPERTY(int photoGroupCount READ photoGroupCount NOTIFY textsChanged)
    Q_PROPERTY(QString notScanned READ notScanned NOTIFY textsChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY textsChanged)
    Q_PROPERTY(int vaultCount READ vaultCount NOTIFY vaultRevisionChanged)
    // Bumped on every change of the sets or their ticks / of the vault's ledger or results.
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
    Q_PROPERTY(int vaultRevision READ vaultRevision NOTIFY vaultRevisionChanged)
    Q_PROPERTY(int photoRevision READ photoRevision NOTIFY photoRevisionChanged)
    Q_PROPERTY(QVariantMap filesProgress READ filesProgress NOTIFY filesProgressChanged)
    Q_PROPERTY(QVariantMap photosProgress READ photosProgress NOTIFY photosProgressChanged)
    Q_PROPERTY(QVariant filesTelemetry READ filesTelemetry NOTIFY filesProgressChanged)
    Q_PROPERTY(QVariant photosTelemetry READ photosTelemetry NOTIFY photosProgressChanged)
    Q_PROPERTY(QVariantMap vaultBar READ vaultBar NOTIFY revisionChanged)
    Q_PROPERTY(QVariantMap doneView READ doneView NOTIFY textsChanged)
    Q_PROPERTY(QVariantMap photoBar READ photoBar NOTIFY photoRevisionChanged)
    Q_PROPERTY(QVariantList photoSections READ photoSections NOTIFY photoRevisionChanged)
    Q_PROPERTY(QVariantMap vaultSummary READ vaultSummary NOTIFY vaultRevisionChanged)
    Q_PROPERTY(QVariantList vaultBatches READ vaultBatches NOTIFY vaultRevisionChanged)
    Q_PROPERTY(QVariantMap emptySheet READ emptySheet NOTIFY vaultRevisionChanged)

public:
    explicit DuplicatesController(QObject* parent = nullptr);
    ~DuplicatesController() override;

    void classBegin() override;
    void componentComplete() override {}

    QObject* appStateObject() const { return appState_; }
    void setAppStateObject(QObject* state);
    int filesPhase() const { return scan_.phaseKind(); }
    int photosPhase() const { return photos_.phaseKind(); }
    int groupCount() const { return int(scan_.groups().size()); }
    int photoGroupCount() const { return photos_.groupCount(); }
    QString notScanned() const { return scan_.notScannedText(); }
    Q_INVOKABLE void startScan() { scan_.start(); }
    Q_INVOKABLE void cancelScan() { scan_.cancel(); }
    Q_INVOKABLE void resetScan() { scan_.reset(); }
    Q_INVOKABLE void selectExtras() { scan_.selectExtras(); }
    Q_INVOKABLE void clearSelection() { scan_.clearSelection(); }
    Q_INVOKABLE void startPhotos() { photos_.start(); }
    Q_INVOKABLE void cancelPhotos() { photos_.cancel(); }

    QObject* vaultObject() const { return vault_; }
    void setVaultObject(QObject* vault);
    QObject* auditObject() const { return audit_; }
    void setAuditObject(QObject* audit);
    QObject* helperObject() const { return helper_; }
    void setHelperObject(QObject* helper) {
        helper_ = helper;
        emit helperChanged();
    }
    QObject* countsObject() const { return counts_; }
    void setCountsObject(QObject* counts) {
        counts_ = counts;
        emit countsChanged();
    }

    QString tab() const { return tab_; }
    void setTab(const QString& tab);
    DuplicateScan* scan() { return &scan_; }
    PhotoScan* photos() { return &photos_; }
    DuplicateGroupListModel* groups() { return &groups_; }
    QObject* groupsObject() { return &groups_; }
    QString subtitle() const;
    int vaultCount() const;
    int revision() const { return revision_; }
    int vaultRevision() const { return vaultRevision_; }
    int photoRevision() const { return photoRevision_; }
    QVariantMap filesProgress() const { return progressMap(filesShown(), false); }
    QVariantMap photosProgress() const { return progressMap(photos_.telemetry(), true); }
    QVariant filesTelemetry() const { return QVariant::fromValue(filesShown()); }
    QVariant photosTelemetry() const { return QVariant::fromValue(photos_.telemetry()); }
    // Pictures: the progress view shows this telemetry instead of the scan's own.
    void setPictureTelemetry(std::optional<ScanTelemetry> telemetry);
    QVariantMap vaultBar() const;
    QVariantMap doneView() const;
    QVariantMap photoBar() const;

    // Arrival on the screen: badge, the "debugDuplicatesTab" and "debugAutoScan" defaults.
    Q_INVOKABLE void arrived();
    Q_INVOKABLE void setRoots(const QStringList& roots);

    // Exact copies.
    Q_INVOKABLE void toggle(const QString& groupId, const QString& memberId);
    Q_INVOKABLE void setKeeper(const QString& groupId, const QString& memberId);
    // `revision` only ties a binding to the sets' changes.
    Q_INVOKABLE QVariantList membersOf(const QString& groupId, int revision = 0) const;
    Q_INVOKABLE QString firstGroupId() const;
    // The confirmation sheet's texts and blocks for the ticked copies.
    Q_INVOKABLE QVariantMap confirmSheet() const;
    Q_INVOKABLE void moveTickedToVault();

    // Similar photos.
    QVariantList photoSections() const;
    Q_INVOKABLE void togglePhoto(const QString& photoId);
    Q_INVOKABLE void makePhotoKeeper(const QString& photoId, const QString& groupId);
    Q_INVOKABLE void clearPhotoSelection();
    Q_INVOKABLE QVariantMap photoConfirmSheet() const;
    Q_INVOKABLE void movePhotosToVault();
    Q_INVOKABLE void resetPhotoReview();

    // The vault.
    QVariantMap vaultSummary() const;
    QVariantList vaultBatches() const;
    Q_INVOKABLE void toggleBatch(const QString& batchId);
    Q_INVOKABLE void verifyVault();
    Q_INVOKABLE void restoreAll();
    Q_INVOKABLE void restoreEntry(const QString& entryId);
    Q_INVOKABLE void restoreProblems();
    Q_INVOKABLE void openVaultFolder();
    QVariantMap emptySheet() const;
    Q_INVOKABLE void emptyVault();

    // The preview window's facts about one file (kind image / text / other, name, size, type, text).
    Q_INVOKABLE QVariantMap preview(const QString& path) const { return previewInfo(path); }
    static QVariantMap previewInfo(const QString& path);
    Q_INVOKABLE static void reveal(const QString& path);
    Q_INVOKABLE static QString formatBytes(qint64 count);

    static QVariantMap progressMap(const ScanTelemetry& t, bool photos);
    static QString elapsedText(double seconds);
    static QString statusLine(const ScanTelemetry& t);

    // Pending work (moves, verifications, emptyings), for tests and orderly shutdown.
    bool isBusy() const { return pending_ > 0; }
    const std::set<Uuid>& selectedPhotos() const { return selectedPhotos_; }

signals:
    void vaultChanged();
    void auditChanged();
    void helperChanged();
    void countsChanged();
    void tabChanged();
    void textsChanged();
    void revisionChanged();
    void vaultRevisionChanged();
    void photoRevisionChanged();
    void filesProgressChanged();
    void photosProgressChanged();
    void workFinished();

private:
    DuplicateVaultController* vault() const;
    AuditLog* audit() const;
    void updateBadge(bool withSets);
    void bumpRevision();
    void bumpPhotoRevision();
    Uuid photoKeeper(const PhotoGroup& group) const;
    std::vector<std::pair<PhotoRecord, PhotoRecord>> selectedPairs() const;
    int64_t selectedPhotoBytes() const;
    std::vector<DuplicateGroup> tickedGroups() const;
    template <typename Work>
    void run(Work work);

    const ScanTelemetry& filesShown() const { return pictureTelemetry_ ? *pictureTelemetry_ : scan_.telemetry(); }
    std::optional<ScanTelemetry> pictureTelemetry_;
    QPointer<QObject> appState_;
    QPointer<QObject> vault_, audit_, helper_, counts_;
    QString tab_ = QStringLiteral("files");
    DuplicateScan scan_;
    PhotoScan photos_;
    DuplicateGroupListModel groups_;
    std::set<Uuid> expandedBatches_;
    std::set<Uuid> selectedPhotos_;
    std::map<Uuid, Uuid> photoKeepers_;
    int revision_ = 0, vaultRevision_ = 0, photoRevision_ = 0;
    int pending_ = 0;
    size_t lastGroupCount_ = 0;
};

// Serves "image://photothumb/<percent-encoded path>": a photo's thumbnail, decoded on the
// engine's loader threads, never on the main thread.
class PhotoThumbnailProvider : public QQuickImageProvider {
public:
    PhotoThumbnailProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace velmora

Q_DECLARE_METATYPE(velmora::ScanTelemetry)
