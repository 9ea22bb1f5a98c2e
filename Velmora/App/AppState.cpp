#include "Velmora/App/AppState.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <unistd.h>

#include "Velmora/App/MountAgentRegistration.h"
#include "Velmora/App/Permissions.h"
#include "Velmora/App/SidebarCounts.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Duplicates/DuplicateVaultController.h"
#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Scan/RunningMonitor.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Services/MountAgentRegistrar.h"
#include "Velmora/Services/MountManager.h"
#include "Velmora/Services/ProtectedFSTransport.h"
#include "Velmora/Services/SyncManager.h"
#include "Velmora/Shell/SetIfChanged.h"
#include "Velmora/Shell/UserDefaults.h"
#include "Velmora/System/StartupSwitches.h"
#include "VelmoraMountAgent/MountKeychain.h"
#include "VelmoraMountAgent/NetworkMount.h"
#include "platform/Places.h"
#include "platform/SystemLog.h"

namespace velmora {

Destination initialSelection() {
    auto raw = UserDefaults::standard().string("debugStartPage");
    if (!raw) return Destination::dashboard;
    return destinationFromRaw(*raw).value_or(Destination::dashboard);
}

AppState::AppState(QObject* parent, std::function<std::unique_ptr<HelperManager>()> makeHelper,
                   std::function<std::unique_ptr<MountAgentRegistration>()> makeAgent,
                   std::function<SyncAgent()> syncAgent)
    : QObject(parent) {
    audit_ = std::make_unique<AuditLog>();
    inventory_ = std::make_unique<AppInventory>();
    if (makeHelper) {
        helper_ = makeHelper();
    } else {
        auto options = HelperManager::installedOptions();
        // The privileged file-access channel talks to the same helper over a connection of its own.
        installProtectedFSTransport(options.helperSocket, options.helperRequirement);
        helper_ = std::make_unique<HelperManager>(std::move(options));
    }
    helper_->refreshStatus();
    running_ = std::make_unique<RunningMonitor>(inventory_.get());
    if (makeAgent) {
        mountAgent_ = makeAgent();
    } else {
        agentRegistrar_ = std::make_shared<MountAgentRegistrar>();
        mountAgent_ = std::make_unique<RegistrarAgentRegistration>(agentRegistrar_);
    }
    mountAgent_->refreshStatus();
    MountManager::Options mountOptions;
    mountOptions.agent = agentRegistrar_;
    mountOptions.useAgent = helper_->state().kind == HelperManager::State::ready;
    SyncManager::Agent agent{[] { return false; }, [] { return std::shared_ptr<ipc::Connection>(); }};
    if (syncAgent) {
        // A caller that holds the agent's connection hands it the drives too, as the registrar does.
        agent = syncAgent();
        mountOptions.agent = std::make_shared<AgentAccessFunctions>(agent);
        mountOptions.useAgent = true;
    } else if (agentRegistrar_) {
        agent.ready = [registrar = agentRegistrar_] { return registrar->isAgentReady(); };
        agent.connection = [registrar = agentRegistrar_] { return registrar->agentConnection(); };
    }
    mounts_ = MountManager::create(std::move(mountOptions));
    sync_ = std::make_unique<SyncManager>(std::move(agent));
    counts_ = std::make_unique<SidebarCounts>();
    vault_ = std::make_unique<DuplicateVaultController>();
    vault_->load();
    fullDisk_ = std::make_unique<FullDiskAccess>();
    permissions_ = std::make_unique<PermissionCenter>(*this);
    selection_ = initialSelection();
}

AppState::~AppState() {
    cancelCountsTask();
    // The mirror's poll ends with it; it goes before the registrar whose connection it asks.
    sync_.reset();
    // The engine's threads hold the manager while they work: they end before it is let go here.
    if (mounts_) mounts_->shutdown();
}

void AppState::setSelection(Destination d) { setIfChanged(selection_, d, this, &AppState::selectionChanged); }

void AppState::setNavigationTick(int64_t tick) {
    setIfChanged(navigationTick_, tick, this, &AppState::navigationTickChanged);
}

void AppState::navigate(Destination d) {
    setSelection(d);
    setNavigationTick(navigationTick_ + 1);
}

void AppState::navigate(const QString& raw) {
    if (auto d = destinationFromRaw(raw.toStdString())) navigate(*d);
}

QString AppState::selectionRaw() const {
    auto raw = rawValue(selection_);
    return QString::fromUtf8(raw.data(), qsizetype(raw.size()));
}

void AppState::setSelectionRaw(const QString& raw) {
    if (auto d = destinationFromRaw(raw.toStdString())) setSelection(*d);
}

QCoro::Task<void> AppState::handMountPasswordsToAgent() {
    std::vector<Uuid> saved;
    for (auto& c : mount::loadConnections(mount::connectionsFilePath()).connections) saved.push_back(c.id);
    if (saved.empty()) co_return;
    // The agent's answer may take its full time-out: asked away from the main thread.
    std::shared_ptr<MountManager> mounts = mounts_;
    // The future is made outside the co_await: g++ 12 destroys a lambda made in a co_await twice.
    auto asking = QtConcurrent::run([mounts] { return mounts->connectionsWithPasswords(); });
    auto held = co_await asking;
    if (!held) co_return;
    std::vector<Uuid> missing;
    for (auto& id : saved)
        if (std::find(held->begin(), held->end(), id) == held->end()) missing.push_back(id);
    if (missing.empty()) co_return;
    systemLog(LogComponent::app, "handing " + std::to_string(missing.size()) +
                                     " mount password(s) to the agent (it has " + std::to_string(held->size()) +
                                     " of " + std::to_string(saved.size()) + ")");
    mount::KeychainPasswords ours(false);
    for (auto& id : missing) {
        auto password = ours.password(id);
        if (password && !password->empty()) mounts->engine().migratePassword(id, *password);
    }
}

QCoro::Task<bool> AppState::shouldPresentPermissionsAtLaunch(double delaySeconds) {
    return permissions_->shouldPresentAtLaunch(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delaySeconds)));
}

void AppState::refreshPermissions() { permissions_->refresh(); }

void AppState::showSettings(const QString& tab) {
    if (settingsOpener_) settingsOpener_(tab);
}

namespace {
QCoro::Task<void> refreshCountsOnce(QPointer<AppState> state) {
    if (!state) co_return;
    co_await state->counts().refreshCleanerCounts();
    if (!state) co_return;
    co_await state->counts().refreshLoginItems();
}

// Startup items whose program lies in a Trash are switched off, each success logged; the names
// are not needed here.
QCoro::Task<void> switchOffTrashedItems(QPointer<AppState> state) {
    if (!state) co_return;
    // No temporaries inside the co_await expression (this compiler may destroy them twice).
    const std::string library = places::userLibraryDirectory();
    co_await switchOffTrashedStartupItems(library, uint32_t(getuid()), state->audit(), &state->helper());
}

// Every 300 s, the cleaner counts again; a wait cut short by cancellation still leads to one last
// refresh before the loop ends.
QCoro::Task<void> periodicCounts(QPointer<AppState> state, CancellationToken cancel, AsyncSleeper sleeper) {
    while (!cancel.isCancelled()) {
        co_await sleeper(std::chrono::seconds(300), cancel);
        if (!state) co_return;
        co_await state->counts().refreshCleanerCounts();
    }
}
} // namespace

void AppState::startBackgroundWork() {
    QPointer<AppState> self(this);
    refreshCountsOnce(self);
    switchOffTrashedItems(self);
    cancelCountsTask();
    CancellationToken token;
    countsTask_ = token;
    periodicCounts(self, token, sleeper_);
}

void AppState::cancelCountsTask() {
    if (!countsTask_) return;
    countsTask_->cancel();
    countsTask_.reset();
}

} // namespace velmora

// The manager types are complete here, as the meta-object's property types need them.
#include "moc_AppState.cpp"
