#pragma once
#include <chrono>
#include <memory>
#include <vector>

#include <QCoro/QCoroTask>

#include "Velmora/App/AsyncSleep.h"
#include "tests/support/QuickInput.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ViewFault.h"

namespace velmora::test {

// A fresh home and system root for the app, so its defaults, logs and scans start empty.
struct AppHome {
    TempDir dir{"velmora-app"};
    ScopedHome home{dir.path()};
    AppHome();
    ~AppHome();
};

// A sleeper that returns at once and remembers every wait; `cancelOnCall` (1-based) cancels the
// token on that call, as if the wait were cut short.
struct RecordingSleeper {
    std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits =
        std::make_shared<std::vector<std::chrono::nanoseconds>>();
    int cancelOnCall = 0;
    AsyncSleeper sleeper() const;
    double totalSeconds() const;
};

// Runs a task to its end on a nested event loop.
template <class T>
T run(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}
inline void run(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

// Lets queued work and timers run for a moment.
void settle(int milliseconds = 50);

} // namespace velmora::test
