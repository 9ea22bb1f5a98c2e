#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "Velmora/App/AsyncSleep.h"

namespace velmora {

class AppState;

// The four grants the app asks the user for, in their fixed order.
enum class Permission { helper, fullDisk, background, accessibility };
inline constexpr Permission allPermissions[] = {Permission::helper, Permission::fullDisk, Permission::background,
                                                Permission::accessibility};
std::string_view rawValue(Permission p);
std::optional<Permission> permissionFromRaw(std::string_view raw);

namespace permission {
// The permissions the "debugMissingPermissions" default names (read on every call); other strings
// are ignored.
std::set<Permission> debugMissing();
// Granted now: the helper and the agent when ready (as last read), full disk access by its probe,
// accessibility when an X display is reachable; never while the debug default names it.
bool isGranted(Permission p, AppState& app);
// "Approve" for a service waiting for approval, "Set Up" for one that is not, "Open Settings" for
// the two that are granted outside the app.
std::string actionTitle(Permission p, AppState& app);
bool isGrantedInSystemSettings(Permission p);
// Moves the grant forward: registers the helper or the agent, or opens the settings window at
// its services tab where the grant is given elsewhere (approval, full disk access,
// accessibility). A ready helper is left alone; a ready agent is registered again.
void request(Permission p, AppState& app);
} // namespace permission

// Whether an X display is reachable: DISPLAY names one and its socket accepts a connection
// (the local socket for ":N", TCP port 6000+N on the named host otherwise).
bool xDisplayReachable(const std::string& display);

// Whether the app can read the protected places the probe looks at: the privacy database
// "Library/Application Support/com.apple.TCC/TCC.db" opens for reading, or the folder
// "Library/Safari" lists, both under the user's real home. Re-probed whenever the app becomes
// active.
class FullDiskAccess : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app state makes the one FullDiskAccess.")
    Q_PROPERTY(bool isGranted READ isGranted NOTIFY isGrantedChanged)

public:
    explicit FullDiskAccess(QObject* parent = nullptr);

    static bool probe();
    bool isGranted() const { return isGranted_; }
    // Observers hear only of a real change.
    void setGranted(bool granted);

signals:
    void isGrantedChanged();

private:
    bool isGranted_ = false;
};

// Which permissions are missing now, which of those were granted once ("lost"), the ledger of
// every permission ever seen granted, and whether the permissions sheet must come up at launch.
class PermissionCenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app state makes the one PermissionCenter.")
    // Raw values, in the permissions' order.
    Q_PROPERTY(QStringList missing READ missingRaw NOTIFY missingChanged)
    Q_PROPERTY(QStringList lost READ lostRaw NOTIFY lostChanged)
    Q_PROPERTY(bool isPresented READ isPresented WRITE setPresented NOTIFY isPresentedChanged)
    Q_PROPERTY(QString suppressKey READ suppressKeyText CONSTANT)
    // Grows whenever what a permission's card shows may have changed (the lists, the helper's,
    // the agent's or full disk access's state): bindings that call the functions below read it.
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)

public:
    explicit PermissionCenter(AppState& app, QObject* parent = nullptr);

    const std::vector<Permission>& missing() const { return missing_; }
    const std::vector<Permission>& lost() const { return lost_; }
    void setMissing(std::vector<Permission> v);
    void setLost(std::vector<Permission> v);
    bool isPresented() const { return isPresented_; }
    void setPresented(bool v);
    int revision() const { return revision_; }

    const std::string ledgerKey = "permissionsEverGranted";
    const std::string suppressKey = "permissionsRemindSuppressed";

    // Re-reads the services' registration and the full disk probe, then recomputes the lists and
    // grows the ledger (written back, sorted, every time).
    Q_INVOKABLE void refresh();
    void saveLedger(const std::set<std::string>& ledger);
    std::set<std::string> ledger() const;
    // Whether the sheet must come up at launch; with a lost permission, looks again after `delay`.
    QCoro::Task<bool> shouldPresentAtLaunch(std::chrono::nanoseconds delay);

    // For the permission cards, by raw value.
    Q_INVOKABLE bool isGranted(const QString& raw) const;
    Q_INVOKABLE QString actionTitle(const QString& raw) const;
    Q_INVOKABLE bool isGrantedInSystemSettings(const QString& raw) const;
    Q_INVOKABLE void request(const QString& raw);
    Q_INVOKABLE bool isLost(const QString& raw) const { return lostRaw().contains(raw); }

    QStringList missingRaw() const;
    QStringList lostRaw() const;
    QString suppressKeyText() const { return QString::fromStdString(suppressKey); }

    // Tests replace how the launch decision waits.
    void setSleeper(AsyncSleeper sleeper) { sleeper_ = std::move(sleeper); }

signals:
    void missingChanged();
    void lostChanged();
    void isPresentedChanged();
    void revisionChanged();
    // The application became active (views that watch the grants look again).
    void applicationActivated();

private:
    void bump();

    AppState& app_;
    std::vector<Permission> missing_, lost_;
    bool isPresented_ = false;
    int revision_ = 0;
    AsyncSleeper sleeper_ = continuousClockSleeper();
};

} // namespace velmora
