// Loads every QML file of the shell's module, with small stand-ins for the models they read, and
// fails on any warning the engine prints.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include "Velmora/Shell/Symbols.h"

Q_IMPORT_QML_PLUGIN(Velmora_ShellPlugin)

namespace {

QStringList messages;
void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg) messages << text;
}

class FakeCounts : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap counts MEMBER counts NOTIFY countsChanged)
public:
    QVariantMap counts{{"duplicates", 12}, {"chats", 0}};
signals:
    void countsChanged();
};

class FakeApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString selection MEMBER selection NOTIFY selectionChanged)
    Q_PROPERTY(QObject* counts READ countsObject CONSTANT)
public:
    QString selection = "dashboard";
    FakeCounts counts;
    QObject* countsObject() { return &counts; }
    Q_INVOKABLE void navigate(const QString& raw) {
        selection = raw;
        emit selectionChanged();
    }
signals:
    void selectionChanged();
};

class FakeController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString startup MEMBER startup NOTIFY startupChanged)
public:
    QString startup = "welcome";
    Q_INVOKABLE QUrl screenSource(const QString&) const { return {}; }
    Q_INVOKABLE QUrl permissionsSheetSource() const { return {}; }
    Q_INVOKABLE void onboardingContinued() {}
    Q_INVOKABLE void dismissPermissions() {}
signals:
    void startupChanged();
};

} // namespace

TEST(QmlFiles, EveryFileLoadsWithoutWarnings) {
    FakeApp app;
    FakeController controller;
    QQmlEngine engine;
    engine.addImageProvider("symbol", new velmora::symbols::ImageProvider);
    engine.rootContext()->setContextProperty("app", &app);
    const QVariantMap properties{{"appState", QVariant::fromValue<QObject*>(&app)},
                                 {"controller", QVariant::fromValue<QObject*>(&controller)}};

    QStringList files;
    for (QDirIterator it(":/Velmora/Shell", {"*.qml"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files << it.next();
    files.sort();
    ASSERT_GE(files.size(), 20);

    for (const QString& file : files) {
        messages.clear();
        auto previous = qInstallMessageHandler(collect);
        QQmlComponent component(&engine, QUrl("qrc" + file));
        std::unique_ptr<QObject> object;
        if (component.isReady()) {
            object.reset(component.beginCreate(engine.rootContext()));
            // Each file gets the stand-ins for the properties it declares.
            for (auto it = properties.begin(); it != properties.end(); ++it)
                if (object && object->metaObject()->indexOfProperty(it.key().toUtf8()) >= 0)
                    component.setInitialProperties(object.get(), {{it.key(), it.value()}});
            component.completeCreate();
        }
        std::unique_ptr<QQuickWindow> host;
        if (auto* item = qobject_cast<QQuickItem*>(object.get())) {
            host = std::make_unique<QQuickWindow>();
            host->resize(1120, 720);
            item->setParentItem(host->contentItem());
            host->show();
        } else if (auto* window = qobject_cast<QQuickWindow*>(object.get())) {
            window->show();
        }
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        if (auto* window = qobject_cast<QQuickWindow*>(object.get())) window->close();
        if (host) host->grabWindow();
        object.reset();
        host.reset();
        qInstallMessageHandler(previous);
        EXPECT_TRUE(component.errors().isEmpty()) << file.toStdString() << ": " << component.errorString().toStdString();
        EXPECT_TRUE(messages.isEmpty()) << file.toStdString() << ":\n" << messages.join("\n").toStdString();
    }
}

#include "QmlFilesTests.moc"
