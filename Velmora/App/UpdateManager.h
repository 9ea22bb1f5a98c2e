#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "platform/Clock.h"

namespace velmora {

// The app's updater. This build never downloads or runs anything: no update check can start, and
// the only state it keeps is the user's automatic-check setting (in the user defaults).
class Updater {
public:
    virtual ~Updater() = default;
    virtual bool canCheckForUpdates() const { return false; }
    virtual bool automaticallyChecksForUpdates() const;
    virtual void setAutomaticallyChecksForUpdates(bool on);
    virtual std::optional<Date> lastUpdateCheckDate() const { return std::nullopt; }
    // A user-initiated check; does nothing here.
    virtual void checkForUpdates() {}
    // Calls `observer` whenever canCheckForUpdates changes (never, here).
    virtual void observeCanCheck(std::function<void(bool)> observer) { canCheckObserver_ = std::move(observer); }

    static constexpr const char* automaticChecksKey = "automaticallyChecksForUpdates";

protected:
    std::function<void(bool)> canCheckObserver_;
};

// Mirrors whether an update check can start now, on the main thread, and gives the version text.
class UpdateManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application makes the one UpdateManager.")
    Q_PROPERTY(bool canCheck READ canCheck NOTIFY canCheckChanged)
    Q_PROPERTY(QString currentVersion READ currentVersionText CONSTANT)
    // The updater's own automatic-check setting, read and written through to it.
    Q_PROPERTY(bool automaticallyChecks READ automaticallyChecks WRITE setAutomaticallyChecks NOTIFY
                   automaticallyChecksChanged)

public:
    // Starts the updater and observes it; the first value arrives through the event loop.
    explicit UpdateManager(std::unique_ptr<Updater> updater = nullptr, QObject* parent = nullptr);

    Updater& updater() { return *updater_; }
    bool canCheck() const { return canCheck_; }
    void setCanCheck(bool v);

    // The app's short version ("1.0.1"), or "—" when there is none.
    static std::string currentVersion(std::optional<std::string> shortVersion);
    static std::string currentVersion();
    QString currentVersionText() const { return QString::fromStdString(currentVersion()); }

    // "Check for Updates…": only while a check can start.
    Q_INVOKABLE void checkForUpdates();

    bool automaticallyChecks() const { return updater_->automaticallyChecksForUpdates(); }
    void setAutomaticallyChecks(bool on);
    // "Last checked " and the date in the locale's short form, or "Not checked yet"; read from
    // the updater each time.
    Q_INVOKABLE QString lastCheckText() const;

signals:
    void canCheckChanged();
    void automaticallyChecksChanged();

private:
    void mirror(bool value);

    std::unique_ptr<Updater> updater_;
    bool canCheck_ = true;
};

} // namespace velmora
