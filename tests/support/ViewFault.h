#pragma once
#include <QString>
#include <QtGlobal>

namespace velmora::test {

// Whether a Qt message is a fault of the view under test: debug and info lines are not, nor the
// offscreen platform's note about raising windows, nor Qt's note when a window closes while a value
// animation runs.
inline bool isViewFault(QtMsgType type, const QString& text) {
    if (type == QtDebugMsg || type == QtInfoMsg) return false;
    return !text.startsWith(QLatin1String("This plugin does not support")) &&
           !text.startsWith(QLatin1String("QUnifiedTimer::stopAnimationDriver"));
}

} // namespace velmora::test
