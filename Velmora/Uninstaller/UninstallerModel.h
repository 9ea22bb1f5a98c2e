#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Scan/ScanSession.h"
#include "Velmora/System/StartupItem.h"

namespace velmora {

class RunningMonitor;

// The uninstaller screen's state: the application list with its search, locked-apps switch and
// statistic; the plan of the chosen application (its session, its startup items); the quit sheet
// for a running application; the removal and the way back to the list. Main thread.
class UninstallerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(velmora::ScanSession* session READ session CONSTANT)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY listChanged)
    Q_PROPERTY(bool showSystem READ showSystem WRITE setShowSystem NOTIFY listChanged)
    // Rows: path, name, bundleID, source, badge, badgeSymbol, isProtected, help.
    Q_PROPERTY(QVariantList visibleApps READ visibleApps NOTIFY listChanged)
    Q_PROPERTY(QString installedText READ installedText NOTIFY listChanged)
    // App Store, Direct, Unsigned, Apple: label, count, source.
    Q_PROPERTY(QVariantList sourceSegments READ sourceSegments NOTIFY listChanged)
    Q_PROPERTY(int hiddenProtectedCount READ hiddenProtectedCount NOTIFY listChanged)
    Q_PROPERTY(QString lockedHelp READ lockedHelp NOTIFY listChanged)
    Q_PROPERTY(int currentStep READ currentStep NOTIFY phaseChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedName READ selectedName NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedPath READ selectedPath NOTIFY selectionChanged)
    Q_PROPERTY(QString doneTitle READ doneTitle NOTIFY selectionChanged)
    Q_PROPERTY(QStringList startupItemNames READ startupItemNames NOTIFY startupItemsChanged)
    // The names joined with ", ".
    Q_PROPERTY(QString startupItemsText READ startupItemsText NOTIFY startupItemsChanged)
    Q_PROPERTY(bool showDetails READ showDetails WRITE setShowDetails NOTIFY showDetailsChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY summaryChanged)
    Q_PROPERTY(int planItemCount READ planItemCount NOTIFY summaryChanged)
    // The quit sheet.
    Q_PROPERTY(bool quitSheetOpen READ quitSheetOpen NOTIFY quitChanged)
    Q_PROPERTY(QString quitAppName READ quitAppName NOTIFY quitChanged)
    Q_PROPERTY(QString quitAppPath READ quitAppPath NOTIFY quitChanged)
    Q_PROPERTY(bool quitting READ quitting NOTIFY quitChanged)
    Q_PROPERTY(bool quitFailed READ quitFailed NOTIFY quitChanged)
    Q_PROPERTY(QDateTime quitStarted READ quitStarted NOTIFY quitChanged)
    // How long a quit request waits for the application to go, in seconds.
    Q_PROPERTY(double quitTimeout READ quitTimeout WRITE setQuitTimeout NOTIFY quitTimeoutChanged)

public:
    explicit UninstallerModel(QObject* parent = nullptr);
    ~UninstallerModel() override;

    QObject* appState() const { return appState_; }
    void setAppState(QObject* appState);
    ScanSession* session() const { return session_; }
    QString search() const { return search_; }
    void setSearch(const QString& search);
    bool showSystem() const { return showSystem_; }
    void setShowSystem(bool show);

    std::vector<InstalledApp> visibleAppList() const;
    std::vector<InstalledApp> hiddenProtectedApps() const;
    std::vector<InstalledApp> removableApps() const;
    QVariantList visibleApps() const;
    QString installedText() const;
    QVariantList sourceSegments() const;
    int hiddenProtectedCount() const { return int(hiddenProtectedApps().size()); }
    QString lockedHelp() const;
    int currentStep() const;
    bool hasSelection() const { return selectedApp_.has_value(); }
    QString selectedName() const;
    QString selectedPath() const;
    QString doneTitle() const;
    const std::vector<StartupItem>& startupItems() const { return startupItems_; }
    QStringList startupItemNames() const;
    QString startupItemsText() const { return startupItemNames().join(", "); }
    bool showDetails() const { return showDetails_; }
    void setShowDetails(bool show);
    QString summary() const;
    int planItemCount() const;
    bool quitSheetOpen() const { return quitNeeded_.has_value(); }
    QString quitAppName() const;
    QString quitAppPath() const;
    bool quitting() const { return quitting_; }
    bool quitFailed() const { return quitFailed_; }
    QDateTime quitStarted() const { return quitStarted_; }
    double quitTimeout() const { return quitTimeout_; }
    void setQuitTimeout(double seconds);

    // A tap on an application of the list (by its bundle path).
    Q_INVOKABLE void selectApp(const QString& path);
    void planUninstall(const InstalledApp& app);
    // The quit sheet's buttons.
    Q_INVOKABLE void requestQuit(bool force);
    Q_INVOKABLE void cancelQuit();
    // The scanning page's cancel, the review page's Cancel.
    Q_INVOKABLE void cancelScan();
    Q_INVOKABLE void cancelReview();
    Q_INVOKABLE void toggleDetails() { setShowDetails(!showDetails_); }
    // The confirmed removal; the done page's continue.
    Q_INVOKABLE void runUninstall();
    Q_INVOKABLE void continueAfterDone();
    // Plans the first unprotected application whose name holds the `debugUninstallApp` default.
    QCoro::Task<void> preselectDebugApp();

signals:
    void appStateChanged();
    void listChanged();
    void phaseChanged();
    void selectionChanged();
    void startupItemsChanged();
    void showDetailsChanged();
    void summaryChanged();
    void quitChanged();
    void quitTimeoutChanged();

private:
    AppInventory* inventory() const;
    RunningMonitor* running() const;
    std::optional<InstalledApp> appAt(const QString& path) const;
    bool isRunning(const InstalledApp& app) const;
    void setSelectedApp(std::optional<InstalledApp> app);
    void setStartupItems(std::vector<StartupItem> items);
    QCoro::Task<void> loadAppStartupItems(InstalledApp app);
    QCoro::Task<void> quitTask(bool force);
    void finishQuit(bool proceed);
    QCoro::Task<void> uninstallTask();

    QPointer<QObject> appState_;
    ScanSession* session_;
    QString search_;
    bool showSystem_ = false;
    std::optional<InstalledApp> selectedApp_;
    std::optional<InstalledApp> quitNeeded_;
    std::vector<StartupItem> startupItems_;
    bool showDetails_ = false;
    bool quitting_ = false, quitFailed_ = false;
    QDateTime quitStarted_;
    double quitTimeout_ = 15;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The step of the header for a session phase: idle and scanning 0, results 1, cleaning and done 2.
int uninstallStep(const QString& phase);

} // namespace velmora
