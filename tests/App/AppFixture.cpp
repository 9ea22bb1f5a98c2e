/*
 * Test fixtures. AppHome points the system root at a fresh temp folder for its lifetime and waits
 * for pool work before restoring it. RecordingSleeper's sleeper records each wait in a shared
 * vector and cancels on a chosen call. `settle` pumps the event loop for a given time.
 */
#include "tests/App/AppFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>

#include "platform/Places.h"

namespace velmora::test {

AppHome::AppHome() {
    // The root folder is created before the app is pointed at it.
    makeDirs(dir.path() + "/root");
    places::setSystemRootForTesting(dir.path() + "/root");
}

AppHome::~AppHome() {
    // Start-up scans may still run on the pool: they read the home and the root that go here.
    QThreadPool::globalInstance()->waitForDone();
    places::setSystemRootForTesting(std::nullopt);
}

AsyncSleeper RecordingSleeper::sleeper() const {
    // Copying the shared_ptr lets the sleeper and this object share one vector; cancelOnCall is
    // read now, so later changes don't affect this sleeper.
    auto waits = this->waits;
    int cancelOn = cancelOnCall;
    return [waits, cancelOn](std::chrono::nanoseconds d, CancellationToken cancel) -> QCoro::Task<bool> {
        waits->push_back(d);
        // The size is at least 1 after the push, so a cancelOn of 0 never cancels; with 2, the
        // second call cancels and returns false.
        if (int(waits->size()) == cancelOn) cancel.cancel();
        co_return !cancel.isCancelled();
    };
}

double RecordingSleeper::totalSeconds() const {
    double total = 0;
    for (auto d : *waits) total += std::chrono::duration<double>(d).count();
    return total;
}

void settle(int milliseconds) {
    QElapsedTimer t;
    t.start();
    // The do-while pumps events at least once, even for 0 ms.
    do QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    while (t.elapsed() < milliseconds);
}

} // namespace velmora::test
