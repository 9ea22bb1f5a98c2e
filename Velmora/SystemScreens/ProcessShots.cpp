// Pictures of the process list on this machine's own processes: the list, the force-quit question
// over it, and a program flagged as not responding.
#include <algorithm>
#include <cstdio>
#include <memory>

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include "Velmora/App/Shots.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/SystemScreens/ProcessListModel.h"

namespace velmora {
namespace {

// Loads a scene holding a ProcessListView and waits for samples, then saves the list, the
// force-quit question and a not-responding row. Returns false if the scene fails to load or any
// save fails.
bool processShots(ShotContext& ctx) {
    QQmlComponent component(&ctx.app.engine());
    component.setData(R"(
import QtQuick
import Velmora.Shell
import Velmora.SystemScreens
Rectangle {
    property alias view: list
    width: 780
    height: 460
    color: Theme.background
    ProcessListView {
        id: list
        anchors.fill: parent
        anchors.margins: 24
    }
}
)",
                      QUrl(QStringLiteral("qrc:/Velmora/SystemScreens/ProcessShotsScene.qml")));
    std::unique_ptr<QObject> root(component.create());
    auto* item = qobject_cast<QQuickItem*>(root.get());
    if (!item) {
        std::fprintf(stderr, "velmora-shots: %s\n", qPrintable(component.errorString()));
        return false;
    }
    auto* view = item->property("view").value<QQuickItem*>();
    // Setting appState gives the view's model its helper and audit log through the property
    // lookup.
    view->setProperty("appState", QVariant::fromValue(&ctx.app.appState()));
    // When no model is found, only the first picture is saved.
    auto* model = view->findChild<ProcessListModel*>(QStringLiteral("processListModel"));
    QQuickWindow window;
    window.resize(int(item->width()), int(item->height()));
    item->setParentItem(window.contentItem());
    window.show();
    // Two samples, so the CPU column has figures.
    QElapsedTimer t;
    t.start();
    while (model && model->sampledCount() == 0 && t.elapsed() < 10000) ctx.settle(50);
    ctx.settle(1000);
    // A second sample about a second after the first gives the CPU column its figures.
    if (model) model->reload();
    ctx.settle(1000);
    bool ok = ctx.save(&window, QStringLiteral("memory-processes.png"));
    if (model && model->visibleCount() > 0) {
        model->askForceQuit(model->visibleProcesses().front().id);
        ok &= ctx.save(&window, QStringLiteral("memory-processes-force-quit.png"));
        model->cancelForceQuit();
        // A program that stopped answering: its badge and the banner over the list.
        model->setActive(false);
        auto flagged = model->processes();
        for (auto& p : flagged)
            if (p.id == model->visibleProcesses().at(std::min<size_t>(2, model->visibleProcesses().size() - 1)).id) {
                p.isApp = true;
                p.isRegularApp = true;
                p.isResponding = false;
            }
        // Rebuilds the rows, the badge and the banner from the edited list.
        model->setProcesses(flagged);
        ok &= ctx.save(&window, QStringLiteral("memory-processes-not-responding.png"));
    }
    window.hide();
    return ok;
}

ShotScene scene("memory-processes", processShots);

} // namespace
} // namespace velmora
