#include "Velmora/App/Startup.h"

#include "Velmora/App/MountAgentRegistration.h"
#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Services/HelperManager.h"

namespace velmora {

QCoro::Task<void> runStartupTask(QPointer<AppState> app, CancellationToken cancel) {
    auto gone = [&] { return !app || cancel.isCancelled(); };
    if (gone()) co_return;
    // 1. The application delegate's weak reference to the state is set here once it exists.

    // 2–3. The first full scan of the installed applications is published before anything else.
    co_await app->inventory().refresh();
    if (gone()) co_return;
    app->inventory().startWatching();

    // 4. A helper that is registered and approved is asked for its version and refreshed when it
    //    differs; one that is not installed is left alone.
    co_await app->helper().ensureCurrent();
    // 5–7. The mount agent: registered when not installed, brought up to date, and, when ready,
    //      handed the saved passwords in a task of its own (not awaited).
    if (gone()) co_return;
    if (app->mountAgent().state().kind == HelperManager::State::notInstalled) app->mountAgent().registerAgent();
    co_await app->mountAgent().ensureCurrent();
    if (gone()) co_return;
    if (app->mountAgent().isReady()) app->handMountPasswordsToAgent();

    // 8.
    app->startBackgroundWork();
}

} // namespace velmora
