/*
 * Lists .qml files under a resource folder and loads one at a time for checks. loadQmlFile
 * installs a message handler that keeps only view faults, creates the component with those initial
 * properties the object declares, and shows it in a window for a few event-loop turns. It then
 * takes the object down and returns the component's errors followed by the collected messages. The
 * handler and `messages` are shared file-level state, so loads must not overlap.
 */
#include "tests/Shell/QmlFileCheck.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include "tests/support/ViewFault.h"

namespace velmora::test {

namespace {
// Filled by collect while a load runs; cleared at the start of each loadQmlFile.
QStringList messages;
void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (isViewFault(type, text)) messages << text;
}
} // namespace

QStringList qmlFilesUnder(const QString& folder) {
    QStringList files;
    for (QDirIterator it(folder, {"*.qml"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files << it.next();
    files.sort();
    return files;
}

QStringList loadQmlFile(QQmlEngine& engine, const QString& file, const QVariantMap& properties) {
    messages.clear();
    auto previous = qInstallMessageHandler(collect);
    QQmlComponent component(&engine, QUrl("qrc" + file));
    std::unique_ptr<QObject> object;
    if (component.isReady()) {
        // Splitting creation into begin and complete lets the initial properties be set in
        // between. Only properties the object really has are passed, so a map shared by many files
        // causes no errors.
        object.reset(component.beginCreate(engine.rootContext()));
        for (auto it = properties.begin(); it != properties.end(); ++it)
            if (object && object->metaObject()->indexOfProperty(it.key().toUtf8()) >= 0)
                component.setInitialProperties(object.get(), {{it.key(), it.value()}});
        if (object) component.completeCreate();
    }
    std::unique_ptr<QQuickWindow> host;
    // A bare item is hosted in a 1120×720 window. A root that is already a window is shown as it
    // is.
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
    // Grabbing the host window renders its scene, so warnings raised while drawing land in
    // `messages` before the handler is removed.
    if (host) host->grabWindow();
    object.reset();
    host.reset();
    // Restores the earlier handler only after teardown, so warnings raised during destruction are
    // collected as well.
    qInstallMessageHandler(previous);
    QStringList out;
    for (const auto& error : component.errors()) out << error.toString();
    return out + messages;
}

} // namespace velmora::test
