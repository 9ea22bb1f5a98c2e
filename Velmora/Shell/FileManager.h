#pragma once
#include <QDBusConnection>
#include <QString>

namespace velmora {

// Shows `path` selected in the desktop's file manager: org.freedesktop.FileManager1.ShowItems on
// the session bus; when no file manager answers there, the folder holding it opened with xdg-open
// (an argument list, never a shell). Never waits on the main thread.
void revealInFileManager(const QString& path);
void revealInFileManager(const QString& path, const QDBusConnection& bus);

} // namespace velmora
