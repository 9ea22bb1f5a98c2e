#pragma once
#include <map>
#include <memory>
#include <optional>

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Velmora/DiskModel/DiskEnumerator.h"
#include "Velmora/DiskModel/DiskExplorer.h"
#include "Velmora/DiskModel/DiskHardware.h"
#include "Velmora/DiskModel/VolumeListModel.h"
#include "Velmora/UsageScreens/UsageBrowser.h"

namespace velmora {

// The Disk Usage screen's state: the mounted volumes, one disk explorer per volume opened (keyed
// by the volume's device and mount point, so another disk mounted at the same place starts a new
// walk), the chosen volume, its hardware facts and everything the screen shows of them. Walks run
// only while the screen is shown; hiding it or unmounting a volume cancels them. Main thread only.
class DiskUsageScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    Q_PROPERTY(QString selected READ selected NOTIFY chosenChanged)
    Q_PROPERTY(velmora::UsageBrowser* browser READ browser CONSTANT)
    Q_PROPERTY(QVariantList driveMenu READ driveMenu NOTIFY driveMenuChanged)
    Q_PROPERTY(QString pickerTitle READ pickerTitle NOTIFY stateChanged)
    Q_PROPERTY(QString pickerIcon READ pickerIcon NOTIFY stateChanged)
    Q_PROPERTY(bool atVolumeTop READ atVolumeTop NOTIFY stateChanged)
    Q_PROPERTY(QString cardIcon READ cardIcon NOTIFY stateChanged)
    Q_PROPERTY(QString cardTitle READ cardTitle NOTIFY stateChanged)
    Q_PROPERTY(QVariantList cardChips READ cardChips NOTIFY stateChanged)
    Q_PROPERTY(QString cardDetail READ cardDetail NOTIFY stateChanged)
    Q_PROPERTY(bool hasCapacity READ hasCapacity NOTIFY stateChanged)
    Q_PROPERTY(double usedShare READ usedShare NOTIFY stateChanged)
    Q_PROPERTY(double reclaimableShare READ reclaimableShare NOTIFY stateChanged)
    Q_PROPERTY(QString usedFreeSummary READ usedFreeSummary NOTIFY stateChanged)
    Q_PROPERTY(bool hasExplorer READ hasExplorer NOTIFY stateChanged)
    Q_PROPERTY(bool measuring READ measuring NOTIFY stateChanged)
    Q_PROPERTY(bool chosenIsBoot READ chosenIsBoot NOTIFY stateChanged)
    // Whether the chosen volume's explorer was made for the startup volume (the notice and hint).
    Q_PROPERTY(bool explorerIsBoot READ explorerIsBoot NOTIFY stateChanged)
    Q_PROPERTY(bool protectedNoticeShown READ protectedNoticeShown NOTIFY stateChanged)
    Q_PROPERTY(QString protectedHeadline READ protectedHeadline NOTIFY stateChanged)
    Q_PROPERTY(bool fullDiskGranted READ fullDiskGranted WRITE setFullDiskGranted NOTIFY stateChanged)

public:
    explicit DiskUsageScreen(QObject* parent = nullptr);
    ~DiskUsageScreen() override;

    bool shown() const { return shown_; }
    // Shown: starts the volume watcher, opens the chosen volume's explorer and probes its drive.
    // Hidden: stops every walk.
    void setShown(bool on);
    QString selected() const { return QString::fromStdString(selected_); }
    UsageBrowser* browser() { return &browser_; }
    QVariantList driveMenu() const { return driveMenu_; }
    QString pickerTitle() const;
    QString pickerIcon() const;
    bool atVolumeTop() const;
    QString cardIcon() const;
    QString cardTitle() const;
    QVariantList cardChips() const;
    QString cardDetail() const;
    bool hasCapacity() const;
    double usedShare() const;
    double reclaimableShare() const;
    QString usedFreeSummary() const;
    bool hasExplorer() const { return explorer() != nullptr; }
    bool measuring() const;
    bool chosenIsBoot() const;
    bool explorerIsBoot() const {
        auto* e = explorer();
        return e && e->isBoot();
    }
    bool protectedNoticeShown() const;
    QString protectedHeadline() const;
    bool fullDiskGranted() const { return fullDiskGranted_; }
    void setFullDiskGranted(bool g);

    Q_INVOKABLE void selectVolume(const QString& mountPoint);
    Q_INVOKABLE void measureAgain();

    DiskExplorer* explorer() const;
    const std::optional<DiskHardware>& hardware() const;
    const std::vector<DiskVolume>& volumes() const { return watcher_.volumes(); }
    // Tests and pictures pick the volume list and the probe roots.
    void setProbeRoots(DriveProbeRoots roots) { probeRoots_ = std::move(roots); }
    // The text of the stepped-through note: "Skipped Library — 97.3% of it is Caches.".
    static QString steppedThroughMessage(const DiskExplorer::SteppedThrough& s);
    // The child of the level shown through which the walk is passing.
    static std::optional<std::string> activeChildTitle(const DiskExplorer& e);
    // The volume card from the drive's facts (none while unprobed): the icon tile's symbol, the
    // chips (text and colour) and the detail line.
    static QString cardIconFor(const std::optional<DiskHardware>& h, bool boot);
    static QVariantList cardChipsFor(const std::optional<DiskHardware>& h, bool boot);
    static QString cardDetailFor(const std::optional<DiskHardware>& h, const QString& volumeName,
                                 const std::string& mountPoint);

signals:
    void shownChanged();
    void chosenChanged();
    void driveMenuChanged();
    void stateChanged();

private:
    std::string keyOf(const std::string& mountPoint) const;
    void readMountIdentities();
    const DiskVolume* chosenVolume() const;
    void ensureExplorer(const std::string& mountPoint);
    void probeHardware(const std::string& mountPoint);
    void volumesChanged();
    void refreshMenu();
    void explorerChanged();

    VolumeWatcher watcher_;
    bool shown_ = false;
    std::string selected_ = "/";
    std::map<std::string, std::unique_ptr<DiskExplorer>> explorers_;
    std::map<std::string, std::optional<DiskHardware>> hardware_;
    std::set<std::string> probing_;
    std::map<std::string, std::string> mountIdentity_; // mount point → this mount's id in the mount table
    UsageBrowser browser_;
    QVariantList driveMenu_;
    uint64_t menuGeneration_ = 0;
    bool fullDiskGranted_ = false;
    DriveProbeRoots probeRoots_;
};

} // namespace velmora
