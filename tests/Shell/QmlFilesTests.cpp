// Loads every QML file of the shell's module and fails on any warning the engine prints.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

#include "Velmora/Shell/Symbols.h"
#include "tests/Shell/QmlFileCheck.h"

Q_IMPORT_QML_PLUGIN(Velmora_ShellPlugin)

TEST(QmlFiles, EveryShellFileLoadsWithoutWarnings) {
    QQmlEngine engine;
    engine.addImageProvider("symbol", new velmora::symbols::ImageProvider);
    const QStringList files = velmora::test::qmlFilesUnder(":/Velmora/Shell");
    ASSERT_GE(files.size(), 15);
    for (const QString& file : files) {
        QStringList problems = velmora::test::loadQmlFile(engine, file);
        EXPECT_TRUE(problems.isEmpty()) << file.toStdString() << ":\n" << problems.join("\n").toStdString();
    }
}
