#pragma once
#include <functional>

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "Velmora/App/AppState.h"

namespace velmora {

// The main window's router and its start-up sheet. One per main window; a new window starts with
// no sheet. Lives on the main thread.
class ContentController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Each main window makes its own ContentController.")
    // "" (no sheet), "welcome" or "permissions".
    Q_PROPERTY(QString startup READ startupRaw NOTIFY startupChanged)

public:
    enum class StartupStep { none, welcome, permissions };

    // Whether the permissions sheet should come up, given the pause before a second look.
    using PermissionCheck = std::function<QCoro::Task<bool>(double delaySeconds)>;

    // `check` stands in for the app state's permission check (tests).
    explicit ContentController(AppState& app, QObject* parent = nullptr, PermissionCheck check = {});

    StartupStep startup() const { return startup_; }
    QString startupRaw() const;

    // The window's content was shown: decides which sheet, if any, comes up.
    void shown();
    // "Get Started" was pressed on the welcome sheet.
    Q_INVOKABLE void onboardingContinued();
    // The permissions sheet set its presented state to false.
    Q_INVOKABLE void dismissPermissions();

    Q_INVOKABLE QUrl screenSource(const QString& raw) const;
    Q_INVOKABLE QUrl permissionsSheetSource() const;

    // The pause before the permission centre looks again at a permission granted once.
    static constexpr double launchCheckDelay = 1.5;

signals:
    void startupChanged();

private:
    void setStartup(StartupStep step);
    QCoro::Task<void> checkPermissions(bool closeWhenNothingMissing);

    QPointer<AppState> app_;
    PermissionCheck check_;
    StartupStep startup_ = StartupStep::none;
};

} // namespace velmora
