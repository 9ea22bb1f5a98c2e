/*
 * Asks the desktop's file manager over D-Bus to select a path. When the bus is down, or the call
 * fails or times out, it opens the containing folder with xdg-open instead.
 */
#include "Velmora/Shell/FileManager.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include "platform/ToolTable.h"

namespace velmora {

namespace {
// absolutePath() is the directory holding the file, so the fallback opens the parent, not the
// item. With no xdg-open in the tool table nothing happens.
void openFolderOf(const QString& path) {
    auto tool = ToolTable::path("xdg-open");
    if (!tool) return;
    const QFileInfo info(path);
    QProcess::startDetached(QString::fromStdString(*tool), {info.absolutePath()});
}
} // namespace

void revealInFileManager(const QString& path) { revealInFileManager(path, QDBusConnection::sessionBus()); }

void revealInFileManager(const QString& path, const QDBusConnection& bus) {
    if (path.isEmpty()) return;
    if (!bus.isConnected()) {
        openFolderOf(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs plus a startup id, sent here as empty.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // Timeout is 5000 ms. The watcher is parented to the application so it outlives this call, and
    // it deletes itself once finished.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path](QDBusPendingCallWatcher* w) {
        if (w->isError()) openFolderOf(path);
        w->deleteLater();
    });
}

} // namespace velmora
