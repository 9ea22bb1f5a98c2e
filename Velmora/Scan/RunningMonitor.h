#pragma once
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace velmora {

class AppInventory;

// (bundle path, bundle identifier) of every installed application that has an identifier.
using BundleTable = std::vector<std::pair<std::string, std::string>>;

// The lower-cased identifiers of the bundles whose executable a process of `uid` runs, from
// /proc (under `procRoot`). With `homes`, a process whose environment names a HOME not among them is
// left out: it keeps its files elsewhere (one without HOME, or whose environment can't be read, counts).
std::set<std::string> runningBundleIDs(const BundleTable& bundles, uid_t uid, const std::string& procRoot = "/proc",
                                       const std::set<std::string>& homes = {});

// The running applications: processes of this user and home whose executable lies inside an
// application bundle the inventory knows. Linux sends no launch notices, so the set is read again every few
// seconds and whenever the inventory changes. Lives on the main thread.
class RunningMonitor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app-wide state holds the running-application monitor.")
    Q_PROPERTY(QStringList runningBundleIDs READ runningList NOTIFY runningBundleIDsChanged)

public:
    static constexpr int kRefreshIntervalMs = 3000;
    explicit RunningMonitor(AppInventory* inventory, QObject* parent = nullptr);

    const std::set<std::string>& running() const { return running_; }
    QStringList runningList() const;
    Q_INVOKABLE void refresh();
    // Programs the inventory doesn't know (a Linux browser's own folder), each under an
    // identifier; added once, kept for the monitor's life.
    void addPrograms(const BundleTable& programs);
    // Those of `ids` that run, in the given order (repeats kept).
    Q_INVOKABLE QStringList runningAmong(const QStringList& ids) const;
    // Asks the application to quit (SIGTERM, or SIGKILL with `force`) and waits until it is gone:
    // false when it was not running, true once gone, none when still there at the deadline.
    QCoro::Task<std::optional<bool>> quit(std::string bundleID, bool force, double timeoutSeconds);

signals:
    void runningBundleIDsChanged();

private:
    BundleTable bundles() const;
    std::vector<int> pidsOf(const std::string& bundleID) const;
    // Whether process `pid` runs an executable inside the bundle of `bundleID` right now.
    bool runsBundle(int pid, const std::string& bundleID) const;

    QPointer<AppInventory> inventory_;
    BundleTable programs_;
    std::set<std::string> running_;
    QTimer timer_;
};

} // namespace velmora
