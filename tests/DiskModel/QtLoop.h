#pragma once
// The event loop for tests of main-thread models.
#include <QCoreApplication>
#include <QElapsedTimer>

namespace velmora::test {

inline QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "DiskModelTests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *a;
}

// Runs the event loop until `done` holds; false if it never does (a guard against hangs, not a
// speed check).
template <class F>
bool spinUntil(F done) {
    app();
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 60000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace velmora::test
