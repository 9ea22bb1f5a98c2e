#pragma once
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Cleaners/BrowserData.h"
#include "Velmora/Cleaners/BrowserExtensions.h"
#include "Velmora/Scan/RunningMonitor.h"
#include "Velmora/Scan/ScanSession.h"
#include "Velmora/Scan/ScanText.h"

namespace velmora {

// The base of the cleaner screens' models: which of the screen's applications run, per the app
// state's running-application monitor, and a polite quit of some of them in turn (15 s each) while
// `quitting` holds. Derived types name it with its namespace, which the QML type registrar needs.
class RunningAppsModel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    // The app state, whose running-application monitor the model follows.
    Q_PROPERTY(QObject* appState READ appStateObject WRITE setAppStateObject NOTIFY runningChanged)
    // The running identifiers, lower-cased.
    Q_PROPERTY(QStringList runningIds READ runningIds NOTIFY runningIdsChanged)
    Q_PROPERTY(bool quitting READ quitting NOTIFY quittingChanged)

public:
    static constexpr double kQuitTimeoutSeconds = 15;
    // `programs`: folders of the screen's applications, which the monitor cannot know from the inventory.
    explicit RunningAppsModel(BundleTable programs = {}, QObject* parent = nullptr);

    QObject* appStateObject() const { return appState_; }
    void setAppStateObject(QObject* appState);
    RunningMonitor* running() const { return running_; }
    QStringList runningIds() const;
    bool isRunning(const std::string& id) const;
    bool quitting() const { return quitting_; }
    QCoro::Task<void> quitAll(QStringList ids);

signals:
    void runningChanged();
    void runningIdsChanged();
    void quittingChanged();

private:
    BundleTable programs_;
    QPointer<QObject> appState_;
    QPointer<RunningMonitor> running_;
    bool quitting_ = false;
};

// The browser privacy screen: the cleanable browsers, the ticked categories per browser, the
// collection into the screen's session and which ticked browsers must quit first.
class BrowserPrivacyModel : public velmora::RunningAppsModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(velmora::ScanSession* session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(bool fullDiskGranted READ fullDiskGranted WRITE setFullDiskGranted NOTIFY browsersChanged)
    // Cards: id, name, engine, categories (raw, title, sensitive).
    Q_PROPERTY(QVariantList browsers READ browsers NOTIFY browsersChanged)
    Q_PROPERTY(bool showSensitive READ showSensitive WRITE setShowSensitive NOTIFY showSensitiveChanged)
    Q_PROPERTY(int selectionRevision READ selectionRevision NOTIFY selectionsChanged)
    Q_PROPERTY(bool canPreview READ canPreview NOTIFY selectionsChanged)
    Q_PROPERTY(QStringList runningSelectedNames READ runningSelectedNames NOTIFY runningSelectedChanged)
    // "Google Chrome, Brave must be quit before cleaning — …", empty when none runs.
    Q_PROPERTY(QString quitBannerText READ quitBannerText NOTIFY runningSelectedChanged)

public:
    explicit BrowserPrivacyModel(QObject* parent = nullptr);

    ScanSession* session() const { return session_; }
    void setSession(ScanSession* session);
    bool fullDiskGranted() const { return fullDiskGranted_; }
    void setFullDiskGranted(bool granted);
    QVariantList browsers() const;
    bool showSensitive() const { return showSensitive_; }
    void setShowSensitive(bool on);
    int selectionRevision() const { return selectionRevision_; }
    const BrowserSelections& selections() const { return selections_; }
    bool canPreview() const;

    std::vector<BrowserSpec> cleanable() const;
    QStringList runningSelectedIds() const;
    QStringList runningSelectedNames() const;
    QString quitBannerText() const;

    Q_INVOKABLE void refresh();
    Q_INVOKABLE bool isTicked(const QString& id, const QString& category) const;
    Q_INVOKABLE void toggleCategory(const QString& id, const QString& category);
    Q_INVOKABLE void startCollection();
    Q_INVOKABLE void quitRunningBrowsers();
    // Starts the clean unless a ticked browser runs (again); false when it did not start.
    Q_INVOKABLE bool cleanConfirmed(QObject* appState);

signals:
    void sessionChanged();
    void browsersChanged();
    void showSensitiveChanged();
    void selectionsChanged();
    void runningSelectedChanged();

private:
    void bumpSelections();
    QPointer<ScanSession> session_;
    bool fullDiskGranted_ = false;
    bool showSensitive_ = false;
    BrowserSelections selections_;
    int selectionRevision_ = 0;
    std::vector<BrowserSpec> cleanable_;
    std::vector<BrowserSpec> collected_; // the browsers the last collection looked at
};

// The web extensions screen: the scanner's list and the removal of one extension at a time.
class WebExtensionsModel : public velmora::RunningAppsModel {
    Q_OBJECT
    QML_ELEMENT
    // Rows: path, shortPath, name, version, browserName, browserBundleID, size, sizeText.
    Q_PROPERTY(QVariantList extensions READ extensionRows NOTIFY extensionsChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY extensionsChanged)

public:
    explicit WebExtensionsModel(QObject* parent = nullptr);
    const std::vector<BrowserExtension>& extensions() const { return extensions_; }
    QVariantList extensionRows() const;
    bool loaded() const { return loaded_; }
    Q_INVOKABLE bool isBrowserRunning(const QString& bundleID) const { return isRunning(bundleID.toStdString()); }

    QCoro::Task<void> load();
    QCoro::Task<void> remove(BrowserExtension extension, QObject* appState);
    Q_INVOKABLE void startLoad();
    // The confirmation sheet's rows for the extension at `index`.
    Q_INVOKABLE QVariantList itemRows(int index) const;
    // Removes the listed extension at `path` (the confirmation sheet's row).
    Q_INVOKABLE void startRemove(const QString& path, QObject* appState);
    static ScanItem itemFor(const BrowserExtension& e);

signals:
    void extensionsChanged();

private:
    std::vector<BrowserExtension> extensions_;
    bool loaded_ = false;
};

// The chat sweep screen: its scan and the banner of running chat applications.
class ChatSweepModel : public velmora::RunningAppsModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString namesSentence READ namesSentence CONSTANT)
    Q_PROPERTY(QStringList runningNames READ runningNames NOTIFY runningIdsChanged)
    // "Discord, Slack are running. …", empty when none runs.
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY runningIdsChanged)

public:
    explicit ChatSweepModel(QObject* parent = nullptr);
    QString namesSentence() const;
    // Those of the table's identifiers that run, in table order.
    QStringList runningAmong() const;
    QStringList runningNames() const;
    QString bannerText() const;
    Q_INVOKABLE void startScan(velmora::ScanSession* session, bool includeMessages, bool olderThanOn,
                               const QDateTime& cutoff);
    Q_INVOKABLE void quitRunningChatApps();
};

} // namespace velmora
