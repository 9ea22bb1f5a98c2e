#include "tests/support/QuickInput.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>

namespace velmora::test {

// Not QQuickTest::qWaitForPolish: that also runs deferred deletes, which would take down windows an
// earlier test in this process closed, long after their app.
void waitForLayout(QQuickWindow* window) {
    QElapsedTimer t;
    t.start();
    while (window && QQuickTest::qIsPolishScheduled(window) && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void clickItem(QQuickWindow* window, QQuickItem* target, QPointF at, int settleMs) {
    if (!window || !target) return;
    waitForLayout(window);
    if (at.x() < 0) at = QPointF(target->width() / 2, target->height() / 2);
    QTest::mouseClick(window, Qt::LeftButton, {}, target->mapToScene(at).toPoint());
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < settleMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace velmora::test
