#pragma once
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace velmora {

// The picture of an application for QML: the file appIconFile finds for a bundle, desktop entry,
// program or icon name, when Qt can read it.
class AppIcons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // A file URL, or an empty one when there is no readable picture (the caller draws its own).
    Q_INVOKABLE QUrl source(const QString& subject) const;
};

} // namespace velmora
