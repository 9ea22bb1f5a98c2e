#pragma once
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "tests/App/AppFixture.h"

namespace velmora::test {

// Collects the warnings Qt writes while it is installed (a view that warns is a fault); the
// offscreen platform's note about raising windows is no fault of ours.
struct WarningCollector {
    static QStringList& warnings() {
        static QStringList all;
        return all;
    }
    QtMessageHandler previous;
    WarningCollector() {
        warnings().clear();
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (isViewFault(type, text)) warnings() << text;
        });
    }
    ~WarningCollector() { qInstallMessageHandler(previous); }
    std::string text() const { return warnings().join("\n").toStdString(); }
    bool empty() const { return warnings().isEmpty(); }
};

// Finds items by object name in a window and presses them as a user would.
struct WindowDriver {
    static QQuickItem* find(QQuickItem* root, const QString& name) {
        if (!root) return nullptr;
        if (root->objectName() == name) return root;
        for (QQuickItem* child : root->childItems())
            if (QQuickItem* found = find(child, name)) return found;
        return nullptr;
    }
    static QList<QQuickItem*> findAll(QQuickItem* root, const QString& name) {
        QList<QQuickItem*> out;
        if (!root) return out;
        if (root->objectName() == name) out << root;
        for (QQuickItem* child : root->childItems()) out << findAll(child, name);
        return out;
    }
    static QQuickItem* item(QQuickWindow* window, const QString& name) {
        return window ? find(window->contentItem(), name) : nullptr;
    }
    // The first match of `name` inside the item named `scope`.
    static QQuickItem* item(QQuickWindow* window, const QString& scope, const QString& name) {
        return find(item(window, scope), name);
    }
    static QString text(QQuickItem* item) { return item ? item->property("text").toString() : QString("<none>"); }
    static bool shown(QQuickItem* item) { return item && item->isVisible(); }
    static bool click(QQuickWindow* window, QQuickItem* target) {
        if (!window || !target || !target->isVisible()) return false;
        clickItem(window, target);
        return true;
    }
    // Processes events until `done` holds (a minute at most).
    template <class F>
    static bool waitUntil(F done, int ms = 60000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
};

} // namespace velmora::test
