#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "Velmora/App/AsyncSleep.h"
#include "Velmora/Services/SyncAgent.h"
#include "Velmora/App/SidebarCounts.h"
#include "Velmora/Shell/Destination.h"
#include "platform/Cancellation.h"

namespace velmora {

class AuditLog;
class AppInventory;
class DuplicateVaultController;
class HelperManager;
class RunningMonitor;
class MountAgentRegistrar;
class MountAgentRegistration;
class MountManager;
class SyncManager;
class FullDiskAccess;
class PermissionCenter;

// The app-wide state: the long-lived managers and which section the main window shows. One
// instance, made at launch; every screen reads it. Lives on the main thread.
//
// QML: every screen and the main window get it as `required property AppState appState`.
class AppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application makes the one AppState.")
    Q_PROPERTY(velmora::AuditLog* audit READ auditPointer CONSTANT)
    Q_PROPERTY(velmora::AppInventory* inventory READ inventoryPointer CONSTANT)
    Q_PROPERTY(velmora::HelperManager* helper READ helperPointer CONSTANT)
    Q_PROPERTY(velmora::RunningMonitor* running READ runningPointer CONSTANT)
    Q_PROPERTY(velmora::MountAgentRegistration* mountAgent READ mountAgentPointer CONSTANT)
    Q_PROPERTY(velmora::MountManager* mounts READ mountsPointer CONSTANT)
    Q_PROPERTY(velmora::SyncManager* sync READ syncPointer CONSTANT)
    Q_PROPERTY(velmora::SidebarCounts* counts READ countsPointer CONSTANT)
    Q_PROPERTY(velmora::DuplicateVaultController* vault READ vaultPointer CONSTANT)
    Q_PROPERTY(velmora::FullDiskAccess* fullDisk READ fullDiskPointer CONSTANT)
    Q_PROPERTY(velmora::PermissionCenter* permissions READ permissionsPointer CONSTANT)
    // The raw value of the selected section ("dashboard", …).
    Q_PROPERTY(QString selection READ selectionRaw WRITE setSelectionRaw NOTIFY selectionChanged)
    Q_PROPERTY(qint64 navigationTick READ navigationTick WRITE setNavigationTick NOTIFY navigationTickChanged)

public:
    // `makeHelper` makes the helper client (tests point it at their own helper); none: the
    // installed helper, with the privileged channel connected to it. `makeAgent` likewise makes
    // the mount agent's registration; none: the installed service manager's. `syncAgent` is how the
    // sync mirror reaches the agent; none: through the registrar of the installed agent.
    explicit AppState(QObject* parent = nullptr, std::function<std::unique_ptr<HelperManager>()> makeHelper = {},
                      std::function<std::unique_ptr<MountAgentRegistration>()> makeAgent = {},
                      std::function<SyncAgent()> syncAgent = {});
    ~AppState() override;

    AuditLog& audit() { return *audit_; }
    AppInventory& inventory() { return *inventory_; }
    HelperManager& helper() { return *helper_; }
    RunningMonitor& running() { return *running_; }
    MountAgentRegistration& mountAgent() { return *mountAgent_; }
    // The network drives: the agent's engine when the agent and the helper were ready at launch,
    // else the in-process one.
    MountManager& mounts() { return *mounts_; }
    // The mirror of the agent's sync rules.
    SyncManager& sync() { return *sync_; }
    FullDiskAccess& fullDisk() { return *fullDisk_; }
    PermissionCenter& permissions() { return *permissions_; }
    SidebarCounts& counts() { return *counts_; }
    DuplicateVaultController& vault() { return *vault_; }

    Destination selection() const { return selection_; }
    // Observers hear only of a real change.
    void setSelection(Destination d);
    int64_t navigationTick() const { return navigationTick_; }
    void setNavigationTick(int64_t tick);

    // A press on a section's row (or a tour step): selects it if it is not already, then always
    // adds 1 to the navigation tick.
    void navigate(Destination d);
    Q_INVOKABLE void navigate(const QString& raw);

    // Gives the mount agent the saved passwords it lacks (those the application kept in its own
    // keyring items).
    QCoro::Task<void> handMountPasswordsToAgent();

    // Starts the launch-time background work: the counts, the switching-off of startup items that
    // launch from the Trash (when the inventory offers it) and the periodic counts refresh, which
    // replaces any earlier one.
    void startBackgroundWork();
    bool hasCountsTask() const { return countsTask_.has_value(); }
    // Ends the periodic counts refresh (after one last refresh if it was waiting).
    void cancelCountsTask();

    // Whether the permissions sheet should come up at launch, after `delaySeconds` when a
    // permission granted once is missing now (the permission centre's launch decision).
    QCoro::Task<bool> shouldPresentPermissionsAtLaunch(double delaySeconds);
    // Re-reads what is granted (the permission centre's refresh).
    void refreshPermissions();

    // "Settings…": the settings window at `tab` ("charts", "services", "about"; anything else
    // keeps the tab it shows). Does nothing until the application gives it a way to open it.
    Q_INVOKABLE void showSettings(const QString& tab = {});
    void setSettingsOpener(std::function<void(const QString& tab)> open) { settingsOpener_ = std::move(open); }

    // Tests replace how the periodic task waits.
    void setSleeper(AsyncSleeper sleeper) { sleeper_ = std::move(sleeper); }
    const AsyncSleeper& sleeper() const { return sleeper_; }

    QString selectionRaw() const;
    void setSelectionRaw(const QString& raw);

signals:
    void selectionChanged();
    void navigationTickChanged();

private:
    AuditLog* auditPointer() const { return audit_.get(); }
    AppInventory* inventoryPointer() const { return inventory_.get(); }
    HelperManager* helperPointer() const { return helper_.get(); }
    RunningMonitor* runningPointer() const { return running_.get(); }
    MountAgentRegistration* mountAgentPointer() const { return mountAgent_.get(); }
    MountManager* mountsPointer() const { return mounts_.get(); }
    SyncManager* syncPointer() const { return sync_.get(); }
    FullDiskAccess* fullDiskPointer() const { return fullDisk_.get(); }
    PermissionCenter* permissionsPointer() const { return permissions_.get(); }
    SidebarCounts* countsPointer() const { return counts_.get(); }
    DuplicateVaultController* vaultPointer() const { return vault_.get(); }

    std::unique_ptr<AuditLog> audit_;
    std::unique_ptr<AppInventory> inventory_;
    std::unique_ptr<HelperManager> helper_;
    std::unique_ptr<RunningMonitor> running_;
    // The agent's registration with the user's launcher (none when a test gives its own).
    std::shared_ptr<MountAgentRegistrar> agentRegistrar_;
    std::unique_ptr<MountAgentRegistration> mountAgent_;
    std::shared_ptr<MountManager> mounts_;
    std::unique_ptr<SyncManager> sync_;
    std::unique_ptr<SidebarCounts> counts_;
    std::unique_ptr<DuplicateVaultController> vault_;
    std::unique_ptr<FullDiskAccess> fullDisk_;
    std::unique_ptr<PermissionCenter> permissions_;
    std::function<void(const QString&)> settingsOpener_;
    std::optional<CancellationToken> countsTask_;
    Destination selection_ = Destination::dashboard;
    int64_t navigationTick_ = 0;
    AsyncSleeper sleeper_ = continuousClockSleeper();
};

// The section named by the "debugStartPage" default, else the dashboard.
Destination initialSelection();

} // namespace velmora
