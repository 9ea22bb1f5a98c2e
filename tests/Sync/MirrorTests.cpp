/*
 * Checks that SyncManager shows local edits to sync rules at once and then takes the agent's
 * snapshot as the truth. EngineServer runs a real SyncEngine inside a SyncWorld behind an
 * ipc::Listener socket and answers the five agent-protocol sync operations. Each test opens a
 * client connection and gives SyncManager a readiness callback and a connection callback. The
 * first test walks add, update, run and remove; the second drives polling through an injected
 * sleeper.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <thread>
#include <unistd.h>

#include "Velmora/Services/SyncManager.h"
#include "platform/ipc/Listener.h"
#include "shared/AgentProtocol.h"
#include "tests/Sync/SyncWorld.h"

using namespace velmora;
using namespace velmora::sync;
namespace op = agentproto::op;

namespace {

// Both ends of the socket require the peer to be this test binary, so the path comes from
// /proc/self/exe; readlink writes no terminating NUL, hence the explicit length n.
std::string selfExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return std::string(buf, size_t(n));
}

// The engine behind the agent protocol's five sync operations, on a socket of its own.
struct EngineServer {
    SyncWorld world;
    // Default member initializers run in declaration order, so world must stay first: engine and
    // path both read it.
    std::unique_ptr<SyncEngine> engine = world.engine();
    std::string path = world.root / "agent.sock";
    std::unique_ptr<ipc::Listener> listener;
    std::atomic<int> requests{0};

    EngineServer() {
        // The engine starts before the listener binds, so no request can reach it unstarted.
        engine->start(false);
        listener = ipc::Listener::bind(path, 0600);
        // Accepted connections must come from this executable; the accept callback only installs
        // the request handler and returns true.
        listener->start(
            ipc::PeerRequirement{{selfExe()}, std::nullopt}, "agent", [](auto&, auto&) {},
            [this](const std::shared_ptr<ipc::Connection>& c) {
                c->setRequestHandler([this](ipc::Connection&, const std::string& name, const ipc::Json& a) {
                    ++requests;
                    // Only removeSyncJob and runSyncJob parse their first argument as a Uuid; the
                    // other operations pass it on as a string.
                    auto uuid = [&] { return *Uuid::parse(a[0].get<std::string>()); };
                    if (name == op::getSyncSnapshot) return ipc::Json::array({engine->snapshotData()});
                    if (name == op::addSyncJob) return ipc::Json::array({engine->addJobData(a[0].get<std::string>())});
                    if (name == op::updateSyncJob)
                        return ipc::Json::array({engine->updateJobData(a[0].get<std::string>())});
                    if (name == op::removeSyncJob) {
                        engine->removeJob(uuid());
                        return ipc::Json::array({true});
                    }
                    if (name == op::runSyncJob) return ipc::Json::array({engine->runJob(uuid())});
                    throw std::runtime_error("unknown");
                });
                return true;
            });
    }
    std::shared_ptr<ipc::Connection> connect() {
        auto c = ipc::Connection::client(path, "agent", ipc::PeerRequirement{{selfExe()}, std::nullopt});
        c->resume();
        return c;
    }
};

} // namespace

TEST(SyncMirror, EditsShowAtOnceAndSnapshotsReplaceThem) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    EngineServer server;
    auto connection = server.connect();
    bool ready = true;
    // ready and connection are captured by reference, so setting ready to false later changes what
    // the mirror sees without rebuilding it.
    SyncManager mirror({[&] { return ready; }, [&] { return connection; }});
    int jobSignals = 0;
    QObject::connect(&mirror, &SyncManager::jobsChanged, [&] { ++jobSignals; });

    auto job = server.world.rule("photos", SyncDirection::toRemote);
    mirror.add(job);
    ASSERT_EQ(mirror.jobs().size(), 1u);
    EXPECT_EQ(jobSignals, 1);
    // The snapshot equals the local list, so refresh replaces it without a second jobsChanged.
    QCoro::waitFor(mirror.refresh());
    ASSERT_EQ(server.engine->jobs().size(), 1u);
    EXPECT_EQ(mirror.jobs(), server.engine->jobs());
    EXPECT_EQ(jobSignals, 1) << "an equal snapshot notifies nobody";
    EXPECT_EQ(mirror.stateByID().at(job.id), SyncState::idle());

    // An update of an unknown rule is sent; the local list stays.
    auto stranger = server.world.rule("stranger", SyncDirection::toRemote);
    mirror.update(stranger);
    EXPECT_EQ(mirror.jobs().size(), 1u);
    auto renamed = job;
    renamed.name = "pictures";
    mirror.update(renamed);
    EXPECT_EQ(mirror.jobs()[0].name, "pictures");

    // Run shows "Starting…" at once; the agent's own state follows.
    mirror.run(job.id);
    EXPECT_EQ(mirror.stateByID().at(job.id), SyncState::running("Starting…"));
    // The poll pause is 1 s while a run shows as running and 2 s once the rule is idle again.
    EXPECT_EQ(mirror.pollPause(), std::chrono::seconds(1));
    // Wait up to 250 × 20 ms = 5 s for the engine to record an outcome, then for the run to
    // finish, before asking for a fresh snapshot.
    for (int i = 0; i < 250 && !server.engine->jobs()[0].lastOutcome; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.engine->waitForRuns();
    QCoro::waitFor(mirror.refresh());
    EXPECT_EQ(mirror.stateByID().at(job.id), SyncState::idle());
    EXPECT_EQ(mirror.pollPause(), std::chrono::seconds(2));
    EXPECT_TRUE(mirror.jobs()[0].lastOutcome);
    // The name set through update survives the run because the engine held the rename, not just
    // the mirror.
    EXPECT_EQ(mirror.jobs()[0].name, "pictures");

    // While the agent isn't ready, refreshes change nothing; local edits still show.
    ready = false;
    // With ready false the removal still shows locally and still reaches the engine, as the wait
    // below confirms.
    mirror.remove(job.id);
    EXPECT_TRUE(mirror.jobs().empty());
    for (int i = 0; i < 250 && !server.engine->jobs().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(server.engine->jobs().empty());
    server.engine->addJob(stranger);
    QCoro::waitFor(mirror.refresh());
    EXPECT_TRUE(mirror.jobs().empty()) << "no snapshot is asked for while the agent isn't ready";
    connection->invalidate();
}

TEST(SyncMirror, PollingStartsOnceAndStopsWhenTheScreenEndsIt) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    EngineServer server;
    auto connection = server.connect();
    std::vector<std::chrono::nanoseconds> pauses;
    SyncManager::Options o;
    SyncManager* self = nullptr;
    // The injected sleeper records each pause instead of sleeping and stops polling on its third
    // call; it reaches the manager through self, which can only be set once mirror exists.
    o.sleeper = [&](std::chrono::nanoseconds d) -> QCoro::Task<void> {
        pauses.push_back(d);
        if (pauses.size() == 3) self->stopPolling();
        co_return;
    };
    SyncManager mirror({[] { return true; }, [&] { return connection; }}, o);
    self = &mirror;
    server.engine->addJob(server.world.rule("polled", SyncDirection::toRemote));
    // The second call has to be a no-op; the three recorded pauses below show a single loop.
    mirror.startPolling();
    mirror.startPolling();
    EXPECT_TRUE(mirror.isPolling());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mirror.isPolling() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(mirror.isPolling());
    // Each pause is 2 s because the one polled rule is idle, and that rule, added straight to the
    // engine, reaches the mirror through polling alone.
    EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(2))));
    EXPECT_EQ(mirror.jobs().size(), 1u);
    connection->invalidate();
}
