// The application's agent-backed engine against the real agent process.
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/Process.h"
#include "platform/ipc/Connection.h"
#include "shared/AgentProtocol.h"
#include "tests/MountAgent/AgentProcess.h"
#include "tests/MountAgent/Keyring.h"
#include "tests/MountAgent/Servers.h"
#include "Velmora/Services/MountEngineAgent.h"
#include "Velmora/Services/MountManager.h"
#include "Velmora/Services/SyncManager.h"
#include "VelmoraSync/SyncModel.h"
#include "platform/Json.h"
#include "tests/DiskModel/Mounts.h"
#include <QCoreApplication>
#include <QCoro/QCoroTask>

using namespace velmora;
using namespace velmora::mount;
using namespace std::chrono_literals;

namespace {
using Agent = test::AgentProcess;

MountConnection drive(const std::string& name) {
    MountConnection c;
    c.name = name;
    c.proto = MountProtocol::webdav;
    c.host = "127.0.0.1";
    c.port = 1; // nothing listens: connecting fails quickly
    c.share = "docs";
    c.username = "alice";
    return c;
}

MountEngineAgent::Options options(MountEngineAgent::ConnectionSource source) {
    MountEngineAgent::Options o;
    o.connection = std::move(source);
    o.pollInterval = 100ms;
    o.reclaimAppBridges = false;
    return o;
}
} // namespace

namespace {
std::shared_ptr<MountAgentAccess> access(bool ready, MountEngineAgent::ConnectionSource source) {
    return std::make_shared<AgentAccessFunctions>(SyncAgent{[ready] { return ready; }, std::move(source)});
}
} // namespace

TEST(MountEngineAgent, AddsUpdatesAndRemovesDrivesThroughTheAgent) {
    test::KeyringSession keyring;
    test::TempDir dir{"velmora-agent-engine"};
    Agent agent(VELMORA_AGENT_EXE, dir);
    auto sink = std::make_shared<SimpleMountSink>();
    MountEngineAgent engine(options(agent.connectionSource()));
    engine.start(sink);

    auto a = drive("Docs"), b = drive("Media");
    engine.addConnection(a, std::string("s3cret"));
    engine.addConnection(b, std::nullopt);
    ASSERT_TRUE(test::eventually([&] { return sink->connections().size() == 2; }, 20));
    EXPECT_EQ(sink->connections()[0], a);
    EXPECT_EQ(sink->connections()[1], b);

    // Only the drive given a password has one at the agent; a migrated one joins it.
    auto withPasswords = [&] {
        auto r = agent.connectionSource()()->callSync(std::string(agentproto::op::connectionsWithPasswords),
                                                      ipc::Json::array(), 20s);
        return r.ok() ? (*r.reply)[0] : ipc::Json();
    };
    EXPECT_EQ(withPasswords(), ipc::Json::array({a.id.toString()}));
    engine.migratePassword(b.id, "other");
    EXPECT_TRUE(test::eventually([&] { return withPasswords().size() == 2; }, 20));

    auto renamed = a;
    renamed.name = "Documents";
    engine.updateConnection(renamed, std::nullopt);
    EXPECT_TRUE(test::eventually([&] { return sink->connections()[0].name == "Documents"; }, 20));

    // connect waits for the agent, then polls: the attempt is known when it returns.
    engine.connect(b.id, true);
    EXPECT_TRUE(sink->state(b.id).has_value());
    engine.disconnect(b.id);

    engine.removeConnection(a.id);
    EXPECT_TRUE(test::eventually(
        [&] { return sink->connections().size() == 1 && sink->connections()[0].id == b.id && !sink->state(a.id); },
        20));
    engine.stop();
}

// A dead agent (gone, or alive but not answering) ends every call without a hang and leaves the
// mirror as it was.
TEST(MountEngineAgent, CallsToADeadAgentEndAndLeaveTheMirror) {
    for (int sig : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(sig);
        test::TempDir dir{"velmora-agent-engine"};
        Agent agent(VELMORA_AGENT_EXE, dir);
        auto sink = std::make_shared<SimpleMountSink>();
        auto o = options(agent.connectionSource());
        o.pollInterval = 1h; // polls only when asked
        o.snapshotTimeout = 300ms;
        o.commandTimeout = 300ms;
        MountEngineAgent engine(o);
        engine.start(sink);
        auto a = drive("Docs");
        engine.addConnection(a, std::nullopt);
        auto saved = [&] {
            for (auto& c : sink->connections())
                if (c.id == a.id) return true;
            return false;
        };
        ASSERT_TRUE(test::eventually([&] { return engine.pollOnce() && saved(); }, 20));
        auto before = sink->snapshot();

        agent.process().signal(sig);
        if (sig == SIGKILL) agent.process().wait();
        engine.connect(a.id, true);
        engine.disconnect(a.id);
        engine.addConnection(drive("Other"), std::nullopt);
        engine.removeConnection(a.id);
        EXPECT_FALSE(engine.pollOnce());
        EXPECT_EQ(sink->connections(), before.connections);
        // The password query of a manager using this agent: no list (unknown), not an empty one.
        MountManager::Options mo;
        mo.agent = access(true, agent.connectionSource());
        mo.useAgent = true;
        mo.agentEngine = options(nullptr);
        mo.agentEngine.pollInterval = 1h;
        mo.agentEngine.snapshotTimeout = 300ms;
        mo.passwordsQueryTimeout = 300ms;
        EXPECT_EQ(MountManager::create(mo)->connectionsWithPasswords(), std::nullopt);
        EXPECT_EQ(sink->snapshot().stateByID, before.stateByID);
        engine.stop();
    }
}

TEST(MountEngineAgent, NoSinkOrNoAgentSendsNothing) {
    int asked = 0;
    MountEngineAgent::Options o;
    o.connection = [&]() -> std::shared_ptr<ipc::Connection> {
        ++asked;
        return nullptr;
    };
    o.reclaimAppBridges = false;
    o.pollInterval = 1h;
    MountEngineAgent engine(o);
    EXPECT_FALSE(engine.pollOnce()); // no sink yet: the agent is not even asked for
    EXPECT_EQ(asked, 0);
    auto sink = std::make_shared<SimpleMountSink>();
    engine.start(sink);
    engine.connect(Uuid::create(), true); // no agent: returns at once
    EXPECT_FALSE(engine.pollOnce());
    EXPECT_TRUE(sink->networkSatisfied());
    engine.stop();
}

// The agent is used only when it is ready and the helper was ready too; otherwise the drives are
// handled in-process even though the agent runs.
TEST(MountManager, ChoosesTheAgentOnlyWhenAgentAndHelperAreReady) {
    test::KeyringSession keyring;
    test::TempDir dir{"velmora-mount-manager"};
    Agent agent(VELMORA_AGENT_EXE, dir);
    struct Case {
        bool agentReady, helperReady, expectAgent;
    };
    for (auto [agentReady, helperReady, expectAgent] :
         {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(std::to_string(agentReady) + std::to_string(helperReady));
        MountManager::Options o;
        o.agent = access(agentReady, agent.connectionSource());
        o.useAgent = helperReady;
        o.agentEngine = options(nullptr);
        o.makeLocalEngine = [&] {
            MountEngineOptions local;
            local.isAgent = false;
            local.passwords = std::make_shared<test::MemoryPasswords>();
            local.storePath = dir / "app-mounts.json";
            local.backgroundWork = false;
            return std::make_unique<MountEngineLocal>(local);
        };
        auto manager = MountManager::create(o);
        EXPECT_TRUE(manager->networkSatisfied());
        EXPECT_EQ(manager->usesAgent(), expectAgent);
        EXPECT_EQ(dynamic_cast<MountEngineAgent*>(&manager->engine()) != nullptr, expectAgent);
        EXPECT_EQ(dynamic_cast<MountEngineLocal*>(&manager->engine()) != nullptr, !expectAgent);

        // Either way the drive shows up in the manager's mirror.
        auto c = drive(expectAgent ? "AtAgent" : "InApp");
        manager->engine().addConnection(c, std::string("pw"));
        EXPECT_TRUE(test::eventually(
            [&] {
                for (auto& x : manager->connections())
                    if (x.id == c.id) return true;
                return false;
            },
            20));
        // A ready agent is asked even when it does not hold the drives (it lacks the app's one);
        // without it every saved id counts.
        auto ids = manager->connectionsWithPasswords();
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(std::find(ids->begin(), ids->end(), c.id) != ids->end(), expectAgent || !agentReady);
    }
}

TEST(MountManager, NotifiesAsTheMirrorRulesSay) {
    MountManager::Options o;
    o.makeLocalEngine = [] {
        MountEngineOptions local;
        local.isAgent = false;
        local.passwords = std::make_shared<test::MemoryPasswords>();
        local.storePath = "/nonexistent/velmora-mounts.json";
        local.backgroundWork = false;
        return std::make_unique<MountEngineLocal>(local);
    };
    auto m = MountManager::create(o);
    int lists = 0, states = 0, network = 0;
    QObject::connect(m.get(), &MountManager::connectionsChanged, [&] { ++lists; });
    QObject::connect(m.get(), &MountManager::statesChanged, [&] { ++states; });
    QObject::connect(m.get(), &MountManager::networkSatisfiedChanged, [&] { ++network; });
    auto c = drive("Docs");
    m->setConnections({c});
    m->setConnections({c}); // equal list: no notice
    EXPECT_EQ(lists, 1);
    m->setState(MountState::disconnected(), c.id);
    m->setState(MountState::disconnected(), c.id); // same state: still a notice
    m->clearState(c.id);
    EXPECT_EQ(states, 3);
    m->replaceStates({{c.id, MountState::connecting()}});
    m->replaceStates({{c.id, MountState::connecting()}}); // equal map: no notice
    EXPECT_EQ(states, 4);
    m->setNetworkSatisfied(true);
    m->setNetworkSatisfied(false);
    EXPECT_EQ(network, 1);
    // No agent: every saved id, without asking anyone.
    EXPECT_EQ(m->connectionsWithPasswords(), std::vector<Uuid>{c.id});
}

// The agent hosts the sync engine: a rule added through the protocol runs against an attached
// volume, the snapshot reports its outcome, and the application's mirror shows the rule.
TEST(AgentSync, RunsAOneWayRuleToAnAttachedVolumeAndTheAppMirrorsIt) {
    using namespace velmora::sync;
    test::TempDir dir{"velmora-agent-sync"};
    test::makeDirs(dir / "local/docs");
    test::makeDirs(dir / "mnt");
    test::writeFile(dir / "local/docs/report.txt", "quarterly numbers\n");
    test::LoopVolume volume(dir / "vol.img", dir / "mnt", "AgentSync");
    ASSERT_TRUE(volume.ok());
    test::makeDirs(dir / "mnt/backup");
    std::optional<AttachedVolume> attached;
    for (auto& v : AttachedVolume::all())
        if (v.path == std::string(dir / "mnt")) attached = v;
    ASSERT_TRUE(attached);

    Agent agent(VELMORA_AGENT_EXE, dir);
    auto connection = agent.connectionSource()();
    auto call = [&](std::string_view op, ipc::Json args) {
        auto r = connection->callSync(std::string(op), args, std::chrono::milliseconds(5000));
        EXPECT_TRUE(r.ok()) << op << ": " << r.error;
        return r.reply.value_or(ipc::Json::array({nullptr}))[0];
    };
    auto snapshot = [&] {
        return sync::snapshotFromJson(
            json::parse(call(agentproto::op::getSyncSnapshot, ipc::Json::array()).get<std::string>()));
    };

    SyncJob job;
    job.name = "Reports";
    job.volumeID = attached->id;
    job.volumeName = attached->name;
    job.localPath = dir / "local";
    job.remoteSubpath = "backup";
    job.direction = SyncDirection::toRemote;
    std::string data = json::encode(toJson(job));
    EXPECT_EQ(call(agentproto::op::addSyncJob, ipc::Json::array({data})), true);
    EXPECT_EQ(call(agentproto::op::addSyncJob, ipc::Json::array({data})), false) << "a taken id is refused";
    EXPECT_EQ(call(agentproto::op::addSyncJob, ipc::Json::array({"{not a rule"})), false);
    ASSERT_EQ(snapshot().jobs.size(), 1u);
    EXPECT_EQ(call(agentproto::op::runSyncJob, ipc::Json::array({Uuid::create().toString()})), false);
    EXPECT_EQ(call(agentproto::op::runSyncJob, ipc::Json::array({job.id.toString()})), true);

    std::optional<SyncOutcome> outcome;
    ASSERT_TRUE(test::eventually(
        [&] {
            auto s = snapshot();
            if (s.jobs.size() == 1 && s.jobs[0].lastOutcome && s.stateByID[job.id].kind == SyncState::Kind::idle)
                outcome = s.jobs[0].lastOutcome;
            return outcome.has_value();
        },
        60));
    EXPECT_TRUE(outcome->succeeded) << outcome->message;
    EXPECT_EQ(outcome->transferred, 1);
    EXPECT_EQ(fileops::readFile(dir / "mnt/backup/docs/report.txt"), std::optional<std::string>("quarterly numbers\n"));

    // The application's mirror asks the same agent.
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    auto agentFor = [&](bool ready) {
        SyncManager::Agent a;
        a.ready = [ready] { return ready; };
        a.connection = agent.connectionSource();
        return a;
    };
    SyncManager mirror(agentFor(true));
    QCoro::waitFor(mirror.refresh());
    ASSERT_EQ(mirror.jobs().size(), 1u);
    EXPECT_EQ(mirror.jobs()[0].id, job.id);
    EXPECT_EQ(mirror.jobs()[0].lastOutcome, outcome);
    EXPECT_EQ(mirror.stateByID().at(job.id), SyncState::idle());

    // Removing through the mirror shows at once and then in the agent's own snapshot.
    mirror.remove(job.id);
    EXPECT_TRUE(mirror.jobs().empty());
    EXPECT_TRUE(test::eventually([&] { return snapshot().jobs.empty(); }, 20));

    // A rule on a network drive runs only when the agent's model allows it.
    auto manual = drive("Manual"), automatic = drive("Automatic");
    automatic.autoConnect = true;
    for (auto& c : {manual, automatic})
        EXPECT_EQ(call(agentproto::op::addConnection, ipc::Json::array({json::encode(toJson(c)), nullptr})), true);
    struct Case {
        Uuid connection;
        SyncState expected;
    } cases[] = {
        {Uuid::create(), SyncState::blocked("The drive this syncs with has been deleted")},
        {manual.id, SyncState::blocked("Turn on auto-connect for this drive so the sync can run on its own")},
        {automatic.id, SyncState::waitingForMount("Waiting for the drive to mount")},
    };
    for (auto& c : cases) {
        SyncJob onDrive;
        onDrive.name = "On a drive";
        onDrive.connectionID = c.connection;
        onDrive.localPath = dir / "local";
        EXPECT_EQ(call(agentproto::op::addSyncJob, ipc::Json::array({json::encode(toJson(onDrive))})), true);
        EXPECT_EQ(call(agentproto::op::runSyncJob, ipc::Json::array({onDrive.id.toString()})), true);
        EXPECT_TRUE(test::eventually([&] { return snapshot().stateByID[onDrive.id] == c.expected; }, 20))
            << c.expected.message;
    }

    // A mirror whose agent is not ready asks nothing and shows nothing.
    SyncManager idle(agentFor(false));
    mirror.add(job);
    QCoro::waitFor(idle.refresh());
    EXPECT_TRUE(idle.jobs().empty());
}
