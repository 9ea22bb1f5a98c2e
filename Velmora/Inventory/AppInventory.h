#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "Velmora/Inventory/AppSource.h"
#include "Velmora/Inventory/VendorKeys.h"
#include "platform/Cancellation.h"
#include "platform/Clock.h"

class QSocketNotifier;

namespace velmora {

// One installed application bundle as the inventory found it.
struct InstalledApp {
    std::string id; // the bundle's path as found
    std::string name;
    std::optional<std::string> bundleID;
    std::optional<std::string> vendor;
    AppSource source = AppSource::unsigned_;
    std::vector<std::string> appGroups;
    bool isProtected = false;
    int64_t size = 0; // never measured
    bool operator==(const InstalledApp&) const = default;
};

// The application's one list of installed applications and the sets derived from it. Lives on the
// main thread; scans run on a worker and come back as values.
class AppInventory : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(int appCount READ appCount NOTIFY appsChanged)

public:
    using Scanner = std::function<std::vector<InstalledApp>()>;

    // `scanner` replaces scanInstalledApps (tests count and pace scans with it).
    explicit AppInventory(QObject* parent = nullptr, Scanner scanner = {});
    ~AppInventory() override;

    const std::vector<InstalledApp>& apps() const { return apps_; }
    int appCount() const { return int(apps_.size()); }
    bool isLoading() const { return isLoading_; }
    bool rescanPending() const { return rescanPending_; }
    const StringSet& knownBundleIDs() const { return knownBundleIDs_; }
    const StringSet& knownAppNames() const { return knownAppNames_; }
    const StringSet& knownVendors() const { return knownVendors_; }
    const StringSet& knownAppGroups() const { return knownAppGroups_; }
    std::optional<Date> lastScan() const { return lastScan_; } // none: the distant past
    bool isWatchingFolders() const { return watchFd_ >= 0; }
    bool isObservingActivation() const { return observingActivation_; }

    // Rescans and publishes; while a scan runs it only asks for one more and returns at once.
    QCoro::Task<void> refresh();
    // Watches the application folders and this app coming to the front; each at most once.
    void startWatching();
    // Drops the records whose bundle is gone (after the uninstaller's own removals).
    void forgetRemovedApps();
    // Replaces any pending delayed rescan with one after `delay` seconds.
    void scheduleRescan(double delay);
    // A running application with this bundle identifier came to the front.
    void handleActivation(const std::string& bundleID);

    // Off the main thread: every application bundle of the application folders and of Spotlight.
    static std::vector<InstalledApp> scanInstalledApps();
    static std::vector<std::string> spotlightApplicationURLs();
    // The Spotlight output lines worth keeping, in order.
    static std::vector<std::string> applicationPathsFromSpotlightOutput(const std::string& output);
    // One record for a bundle; nothing when it doesn't open as a bundle.
    static std::optional<InstalledApp> describeBundle(const std::string& path, bool systemFlag);

signals:
    void appsChanged();
    void isLoadingChanged();
    void knownBundleIDsChanged();
    void knownAppNamesChanged();
    void knownVendorsChanged();
    void knownAppGroupsChanged();
    void lastScanChanged();
    void activationObserverChanged();

private slots:
    void onApplicationStateChanged(Qt::ApplicationState state);

private:
    void publish(std::vector<InstalledApp> found);
    void setLoading(bool loading);
    template <class T, class Signal>
    void assign(T& field, T value, Signal signal);
    void startEventStream();
    void addWatches(const std::string& folder);
    size_t watchApplicationFolders();

    Scanner scanner_;
    std::vector<InstalledApp> apps_;
    bool isLoading_ = false;
    bool rescanPending_ = false;
    StringSet knownBundleIDs_, knownAppNames_, knownVendors_, knownAppGroups_;
    std::optional<Date> lastScan_;
    std::optional<CancellationToken> rescanTask_;
    int watchFd_ = -1;
    QSocketNotifier* watchNotifier_ = nullptr;
    bool observingActivation_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
