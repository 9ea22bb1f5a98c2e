#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

namespace velmora::test {

// Stands in for a file manager on a session bus (org.freedesktop.FileManager1): records what it was
// asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
    QString startup;
public slots:
    void ShowItems(const QStringList& uris, const QString& startupId) {
        shown << uris;
        startup = startupId;
    }
};

} // namespace velmora::test
