#pragma once
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

#include "Velmora/App/AppState.h"
#include "Velmora/App/SettingsRouter.h"
#include "Velmora/App/UpdateManager.h"

class QQmlEngine;

namespace velmora {

// What the settings window's buttons do to the background services. The Remove and Repair tasks
// run to their end whether or not the window stays open.
class SettingsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The settings window's host makes its controller.")
    // The helper client's state as the services tab shows it: its registration (HelperManager's
    // State kinds, with the failure's message), whether a repair runs, and its version row
    // (SyncState kinds 0 inSync, 1 stale, 2 unreachable, 3 notApplicable, with the versions).
    Q_PROPERTY(int helperStateKind READ helperStateKind NOTIFY helperChanged)
    Q_PROPERTY(QString helperStateMessage READ helperStateMessage NOTIFY helperChanged)
    Q_PROPERTY(bool helperRefreshing READ helperRefreshing NOTIFY helperChanged)
    Q_PROPERTY(int helperSyncKind READ helperSyncKind NOTIFY helperChanged)
    Q_PROPERTY(QString helperInstalledVersion READ helperInstalledVersion NOTIFY helperChanged)
    Q_PROPERTY(QString helperExpectedVersion READ helperExpectedVersion NOTIFY helperChanged)

public:
    explicit SettingsController(AppState& app, QObject* parent = nullptr);

    // The window came on screen: the permissions re-read, then the helper asked for its version
    // (8 s at most) and the answer, present or not, kept as the last known one.
    Q_INVOKABLE void windowShown();
    Q_INVOKABLE void installHelper();
    Q_INVOKABLE void removeHelper();
    Q_INVOKABLE void repairHelper();
    Q_INVOKABLE void enableAgent();
    // Approval is an administrator's step here: the services tab says what to do.
    Q_INVOKABLE void openLoginItems();

    static QCoro::Task<void> askHelperVersion(QPointer<AppState> app);

    int helperStateKind() const;
    QString helperStateMessage() const;
    bool helperRefreshing() const;
    int helperSyncKind() const;
    QString helperInstalledVersion() const;
    QString helperExpectedVersion() const;

signals:
    void helperChanged();

private:
    QPointer<AppState> app_;
};

// Opens the second window, the settings window (560 × 420), over the app's shared models; its
// tab follows the router. A closed window is gone; show() makes a new one.
class SettingsWindowHost : public QObject {
    Q_OBJECT

public:
    SettingsWindowHost(QQmlEngine& engine, AppState& app, UpdateManager& updater, SettingsRouter& router,
                       QObject* parent = nullptr);
    ~SettingsWindowHost() override;

    // Brings the window forward (making it when needed) and runs its on-screen refresh.
    void show();
    void close();
    QQuickWindow* window() const { return window_; }
    SettingsController* controller() const { return controller_; }

signals:
    void windowOpened();

private:
    QQmlEngine& engine_;
    QPointer<AppState> app_;
    UpdateManager& updater_;
    SettingsRouter& router_;
    QPointer<QQuickWindow> window_;
    QPointer<SettingsController> controller_;
};

} // namespace velmora
