/*
 * UpdateManager owns an Updater, a default one when given none, and copies its canCheckForUpdates
 * into canCheck_ on the main thread. It does this once, queued from the constructor, and again
 * whenever the observer fires. Until that first queued call runs, canCheck reads true. The
 * automatic-check setting lives in the user defaults under automaticChecksKey, read and written
 * through the updater.
 */
#include "Velmora/App/UpdateManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>

#include "Velmora/Shell/SetIfChanged.h"
#include "Velmora/Shell/UserDefaults.h"
#include "shared/Identity.h"

namespace velmora {

bool Updater::automaticallyChecksForUpdates() const { return UserDefaults::standard().boolValue(automaticChecksKey); }

void Updater::setAutomaticallyChecksForUpdates(bool on) { UserDefaults::standard().set(automaticChecksKey, on); }

UpdateManager::UpdateManager(std::unique_ptr<Updater> updater, QObject* parent)
    : QObject(parent), updater_(updater ? std::move(updater) : std::make_unique<Updater>()) {
    // The observer may be called on any thread: it reads the updater's value there and hands it to
    // the main thread, which takes it over if the manager still exists.
    QPointer<UpdateManager> self(this);
    Updater* observed = updater_.get();
    QObject* mainThread = QCoreApplication::instance();
    // The observer's argument is ignored; the value is reread and posted to the application
    // object, so the update runs on the main thread.
    updater_->observeCanCheck([self, observed, mainThread](bool) {
        const bool value = observed->canCheckForUpdates();
        QMetaObject::invokeMethod(
            mainThread,
            [self, value] {
                if (self) self->mirror(value);
            },
            Qt::QueuedConnection);
    });
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->mirror(self->updater_->canCheckForUpdates());
        },
        Qt::QueuedConnection);
}

void UpdateManager::mirror(bool value) { setCanCheck(value); }

void UpdateManager::setCanCheck(bool v) { setIfChanged(canCheck_, v, this, &UpdateManager::canCheckChanged); }

std::string UpdateManager::currentVersion(std::optional<std::string> shortVersion) {
    return shortVersion ? *shortVersion : "\u2014";
}

std::string UpdateManager::currentVersion() { return currentVersion(std::string(identity::marketingVersion)); }

// Equal values return early, so nothing is written and no signal fires.
void UpdateManager::setAutomaticallyChecks(bool on) {
    if (on == automaticallyChecks()) return;
    updater_->setAutomaticallyChecksForUpdates(on);
    emit automaticallyChecksChanged();
}

QString UpdateManager::lastCheckText() const {
    auto date = updater_->lastUpdateCheckDate();
    if (!date) return QStringLiteral("Not checked yet");
    // Seconds since the reference plus kReferenceUnix give Unix seconds, times 1000 for
    // milliseconds; 1.5 s past the reference adds 1500 ms.
    auto when = QDateTime::fromMSecsSinceEpoch(int64_t((date->sinceReference + Date::kReferenceUnix) * 1000));
    return QStringLiteral("Last checked ") + QLocale().toString(when, QLocale::ShortFormat);
}

void UpdateManager::checkForUpdates() {
    if (canCheck_) updater_->checkForUpdates();
}

} // namespace velmora
