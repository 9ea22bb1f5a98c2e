/*
 * Walks through the sections for a demonstration, with a cancellable sleep before each step. A
 * sleep that answers false, or a state that is gone, ends the walk at once.
 */
#include "Velmora/App/Tour.h"

#include "Velmora/Shell/UserDefaults.h"

namespace velmora {

QCoro::Task<void> runTour(QPointer<AppState> app, AsyncSleeper sleeper, CancellationToken cancel) {
    using namespace std::chrono;
    if (!UserDefaults::standard().boolValue("debugTour")) co_return;
    if (!co_await sleeper(seconds(3), cancel) || !app) co_return;
    app->navigate(Destination::dashboard);
    for (size_t i = 1; i < allDestinations.size(); ++i) {
        if (!co_await sleeper(seconds(4), cancel) || !app) co_return;
        app->navigate(allDestinations[i]);
    }
    co_await sleeper(seconds(4), cancel);
}

} // namespace velmora
