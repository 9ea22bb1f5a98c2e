/*
 * Declares the application's client for the privileged helper as a QObject whose registration
 * state, background-stopped flag, refresh flag and last known installed version are Qt properties,
 * each paired with a change signal. Registration and version-check operations sit beside the
 * helper calls. The helper calls are QCoro coroutines that take time-outs in seconds, and the
 * long-running ones report progress through a TaskStep or FlashProgress callback. Options supply
 * the service manager, helper socket, peer requirement and sleeper, and the constructor defaults
 * them to installedOptions().
 */
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include "Velmora/Services/RegistrationState.h"
#include "Velmora/Trash/HelperTrashClient.h"
#include "platform/ipc/AsyncCall.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/ServiceManager.h"
#include "shared/MaintenanceTask.h"

namespace velmora {

// The application's side of the privileged helper: registration with the service manager, the
// version check at start-up, and every call to the helper. Lives on the main thread.
class HelperManager : public QObject, public HelperTrashClient {
    Q_OBJECT
    Q_PROPERTY(int stateKind READ stateKind NOTIFY stateChanged)
    Q_PROPERTY(QString stateMessage READ stateMessage NOTIFY stateChanged)
    Q_PROPERTY(bool backgroundStopped READ backgroundStopped WRITE setBackgroundStopped NOTIFY backgroundStoppedChanged)
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY isRefreshingChanged)
    Q_PROPERTY(
        QString lastKnownInstalledVersion READ lastKnownInstalledVersionText NOTIFY lastKnownInstalledVersionChanged)

public:
    using State = RegistrationState;
    // Result of syncState(): kind defaults to notApplicable, installed and expected hold the two
    // sides compared, and the defaulted == compares all three members.
    struct SyncState {
        enum Kind { inSync, stale, unreachable, notApplicable } kind = notApplicable;
        std::string installed, expected;
        bool operator==(const SyncState&) const = default;
    };
    // Outcome of a helper task; a default-constructed value reports failure with no message and
    // zero freed bytes.
    struct TaskResult {
        bool success = false;
        std::string message;
        int64_t freedBytes = 0;
        bool operator==(const TaskResult&) const = default;
    };
    // One progress report from a long task; done and total both default to 0, so consumers must
    // not divide by total unchecked.
    struct TaskStep {
        std::string step;
        int64_t done = 0, total = 0;
    };
    // Progress of flash, clone and cloneContents, delivered through their onProgress callback.
    struct FlashProgress {
        std::string phase;
        int64_t bytesDone = 0, total = 0;
    };
    // Separates a helper that declined to stop from one that gave no answer within the time-out.
    enum class ShutdownOutcome { accepted, refused, noAnswer };
    // rss is signed while cpuNanos is unsigned, so the two must not be mixed in arithmetic without
    // a cast.
    struct ProcessFigures {
        int64_t rss = 0;
        uint64_t cpuNanos = 0;
        bool operator==(const ProcessFigures&) const = default;
    };
    // What a process call sends: a selector and its arguments (the reply is (ok, message)).
    struct ProcessCallBody {
        std::string op;
        ipc::Json args;
    };
    // Builders for processCall: each packs one operation into a ProcessCallBody without sending
    // anything.
    static ProcessCallBody sendSignal(int32_t pid, bool force);
    static ProcessCallBody sendPriority(int32_t pid, int32_t nice);
    static ProcessCallBody sendLaunchdEnabled(const std::string& label, bool enabled);

    // Where the service manager and the helper are, and how waits are made (tests change these).
    struct Options {
        // Fields of Options: serviceManager handles registration, helperSocket and
        // helperRequirement describe the peer to connect to, and sleeper governs waits.
        std::shared_ptr<ipc::ServiceManager> serviceManager;
        std::string helperSocket;
        ipc::PeerRequirement helperRequirement;
        ipc::Sleeper sleeper;
    };
    static Options installedOptions();

    // The default argument calls installedOptions() afresh on every construction that omits it.
    explicit HelperManager(Options options = installedOptions(), QObject* parent = nullptr);
    ~HelperManager() override;

    const State& state() const { return state_; }
    // Exposes the kind as a plain int so the stateKind property can be read from QML.
    int stateKind() const { return int(state_.kind); }
    QString stateMessage() const { return QString::fromStdString(state_.message); }
    bool backgroundStopped() const { return backgroundStopped_; }
    // Writer for the backgroundStopped property, which announces changes through
    // backgroundStoppedChanged.
    void setBackgroundStopped(bool stopped);
    bool isRefreshing() const { return isRefreshing_; }
    const std::string& lastKnownInstalledVersion() const { return lastKnownInstalledVersion_; }
    QString lastKnownInstalledVersionText() const { return QString::fromStdString(lastKnownInstalledVersion_); }
    void setLastKnownInstalledVersion(const std::string& version);
    // Read-only views of connection bookkeeping; hasConnection reports only whether connection_ is
    // set, not whether it still answers.
    int64_t connectionUsers() const { return connectionUsers_; }
    bool hasConnection() const { return bool(connection_); }

    // Registration and the version check.
    void refreshStatus();
    void registerHelper();
    QCoro::Task<void> unregisterHelper();
    QCoro::Task<void> refreshRegistration();
    QCoro::Task<void> ensureCurrent();
    SyncState syncState() const;

    // Calls. Time-outs in seconds.
    bool isHelperReady() const override { return state_.kind == State::ready; }
    QCoro::Task<std::set<std::string>> moveToTrash(std::vector<std::string> paths, double timeoutSeconds) override;
    QCoro::Task<TaskResult> emptyTrash(double timeoutSeconds);
    QCoro::Task<TaskResult> run(MaintenanceTask task, double timeoutSeconds, std::function<void(TaskStep)> onStep);
    QCoro::Task<TaskResult> firstAid(std::string bsd, bool repair, double timeoutSeconds,
                                     std::function<void(TaskStep)> onStep);
    QCoro::Task<TaskResult> flash(std::string imagePath, std::string disk, bool trim, bool verify,
                                  std::function<void(FlashProgress)> onProgress);
    QCoro::Task<TaskResult> clone(std::string fromDisk, std::string toDisk, bool trim, bool verify,
                                  std::function<void(FlashProgress)> onProgress);
    QCoro::Task<TaskResult> cloneContents(std::string fromDisk, std::string toDisk, bool verify,
                                          std::function<void(FlashProgress)> onProgress);
    // Returns nothing and takes no time-out, unlike the other helper calls.
    void cancelFlash();
    QCoro::Task<std::map<int32_t, ProcessFigures>> systemProcessInfo(double timeoutSeconds);
    QCoro::Task<TaskResult> processCall(double timeoutSeconds, ProcessCallBody body);
    QCoro::Task<std::string> installedHelperVersion(double timeoutSeconds);
    QCoro::Task<ShutdownOutcome> shutdownHelper(double timeoutSeconds);

signals:
    void stateChanged();
    void backgroundStoppedChanged();
    void isRefreshingChanged();
    void lastKnownInstalledVersionChanged();

private:
    void setState(State s);
    void setRefreshing(bool r);
    // Private connection management shared by the public calls.
    std::shared_ptr<ipc::Connection> newConnection();
    std::shared_ptr<ipc::Connection> openConnection();
    void releaseConnection();
    void dropConnection();
    // One call on the shared connection: counted use, exactly-once ending.
    QCoro::Task<ipc::AsyncResult> sharedCall(std::string op, ipc::Json args, double timeoutSeconds);
    // Unlike sharedCall, the time-out is optional and one-way progress messages go to the given
    // handler; isFlash marks calls that belong to the flash family.
    QCoro::Task<ipc::AsyncResult> privateCall(std::string op, ipc::Json args, std::optional<double> timeoutSeconds,
                                              ipc::Connection::OneWayHandler progress, bool isFlash);
    QCoro::Task<TaskResult> longTask(std::string op, ipc::Json args, double timeoutSeconds, std::string timeoutText,
                                     std::function<void(TaskStep)> onStep, bool withBytes);
    QCoro::Task<TaskResult> flashTask(std::string op, ipc::Json args, std::function<void(FlashProgress)> onProgress);

    // options_ is filled in the constructor; state_ and the three flags below back the Qt
    // properties.
    Options options_;
    State state_;
    std::shared_ptr<ipc::Connection> connection_;
    bool backgroundStopped_ = false;
    bool isRefreshing_ = false;
    std::string lastKnownInstalledVersion_;
    int64_t connectionUsers_ = 0;
    // Kept apart from connection_, the shared connection.
    std::shared_ptr<ipc::Connection> flashConnection_;
    // Heap flag shared by pointer, so copies held elsewhere still see it after this object changes
    // it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
