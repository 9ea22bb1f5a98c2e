#pragma once
#include <QPointF>

class QQuickItem;
class QQuickWindow;

namespace velmora::test {

// Lets pending layout run first (a button placed by a layout that has not run yet is not where its
// geometry says), then presses `target` at `at` in its own coordinates (its centre by default) and
// lets the click's work run for `settleMs`.
void clickItem(QQuickWindow* window, QQuickItem* target, QPointF at = {-1, -1}, int settleMs = 30);

// Waits until the window has no layout pending.
void waitForLayout(QQuickWindow* window);

} // namespace velmora::test
