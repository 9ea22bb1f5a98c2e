#pragma once
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace velmora::test {

// The QML files under a resource folder (":/Velmora/Shell"), sorted.
QStringList qmlFilesUnder(const QString& folder);

// Creates the QML file, giving it those of `properties` it declares, shows it in a window for a
// few turns of the event loop and takes it down. Answers the errors and warnings the engine
// printed meanwhile; empty when it loaded cleanly.
QStringList loadQmlFile(QQmlEngine& engine, const QString& file, const QVariantMap& properties = {});

} // namespace velmora::test
