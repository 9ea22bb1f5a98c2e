#include <gtest/gtest.h>

#include "VelmoraSync/SyncEngine.h"
#include "platform/Clock.h"
#include "platform/FileOps.h"
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include "tests/Sync/SyncWorld.h"

using namespace velmora;
using namespace velmora::sync;

namespace {

struct ScopedClock {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date{800000000});
    ScopedClock() { Clock::setShared(clock); }
    ~ScopedClock() { Clock::setShared(nullptr); }
};

// Names of the rules whose runs started, in order.
std::vector<std::string> started(const SyncWorld& w) {
    std::vector<std::string> out;
    for (auto& line : w.logLines())
        if (line.find(": toRemote ") != std::string::npos) out.push_back(line.substr(5, line.find(':') - 5));
    return out;
}

} // namespace

TEST(SyncScheduler, TickRunsDueRulesOldestFirstAndShowsWhyOthersWait) {
    ScopedClock time;
    SyncWorld w;
    auto e = w.engine();
    e->start(false);
    auto add = [&](const std::string& name, auto edit) {
        auto r = w.rule(name, SyncDirection::toRemote);
        r.schedule = SyncSchedule{SyncUnit::hours, 6};
        edit(r);
        e->addJob(r);
        return r;
    };
    auto old = add("old", [&](SyncJob& r) { r.lastRun = time.clock->now().adding(-86400); });
    auto never = add("never", [](SyncJob&) {});
    auto recent = add("recent", [&](SyncJob& r) { r.lastRun = time.clock->now().adding(-60); });
    auto paused = add("paused", [](SyncJob& r) { r.enabled = false; });
    auto manualOnly = add("manualOnly", [&](SyncJob& r) {
        r.connectionID = Uuid::create();
        w.statuses[r.target()] = SyncEngine::TargetStatus::manualOnly;
    });
    auto deleted = add("deleted", [&](SyncJob& r) {
        r.connectionID = Uuid::create();
        w.statuses[r.target()] = SyncEngine::TargetStatus::missing;
    });
    auto noFolder = add("noFolder", [&](SyncJob& r) { r.localPath = w.root / "gone"; });
    auto unplugged = add("unplugged", [&](SyncJob& r) {
        r.volumeID = "name:Backup";
        r.volumeName = "Backup";
        w.unmounted.insert(r.target());
    });
    auto byHand = add("byHand", [](SyncJob& r) { r.schedule.unit.reset(); });

    e->tick();
    EXPECT_EQ(started(w), (std::vector<std::string>{"never", "old"}));
    EXPECT_EQ(e->state(recent.id), SyncState::idle());
    EXPECT_EQ(e->state(paused.id), SyncState::idle());
    EXPECT_EQ(e->state(byHand.id), SyncState::idle());
    EXPECT_EQ(e->state(manualOnly.id),
              SyncState::blocked("Turn on auto-connect for this drive so the sync can run on its own"));
    EXPECT_EQ(e->state(deleted.id), SyncState::blocked("The drive this syncs with has been deleted"));
    EXPECT_EQ(e->state(noFolder.id), SyncState::blocked("The local folder is missing"));
    EXPECT_EQ(e->state(unplugged.id), SyncState::waitingForMount("Waiting for Backup to be plugged in"));
    for (auto& j : e->jobs()) {
        if (j.id == old.id || j.id == never.id) {
            EXPECT_EQ(j.lastRun, time.clock->now());
        }
    }

    // Nothing is due again until the interval has passed; then the oldest run comes first.
    e->tick();
    EXPECT_EQ(started(w).size(), 2u);
    time.clock->advance(std::chrono::minutes(6 * 60 - 1));
    e->tick();
    EXPECT_EQ(started(w), (std::vector<std::string>{"never", "old", "recent"}));
    // A long sleep does not make up for missed times: one run each, equal last runs in list order.
    time.clock->advance(std::chrono::hours(100));
    e->tick();
    EXPECT_EQ(started(w), (std::vector<std::string>{"never", "old", "recent", "old", "never", "recent"}));
    w.unmounted.clear();
    e->tick();
    EXPECT_EQ(e->state(unplugged.id)->kind, SyncState::Kind::idle);
}

TEST(SyncScheduler, TheSchedulerWakesOnTheSharedClockAndStopsAtShutdown) {
    SyncWorld w;
    auto e = w.engine(std::chrono::milliseconds(20));
    auto r = w.rule("auto", SyncDirection::toRemote);
    r.schedule = SyncSchedule{SyncUnit::minutes, 5};
    e->start(true);
    e->addJob(r);
    for (int i = 0; i < 200 && !e->jobs()[0].lastRun; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(e->jobs()[0].lastRun);
    e->shutdown();
    EXPECT_FALSE(e->runJob(r.id));
}

TEST(SyncScheduler, OneRunPerDriveManualRequestsQueueAndStopsEndRuns) {
    SyncWorld w;
    auto e = w.engine();
    e->start(false);
    // Reading a large file keeps rule a's run on the drive for a few seconds.
    std::string big = w.slowFolder(6);
    ASSERT_FALSE(big.empty());
    auto a = w.rule("a", SyncDirection::toRemote), b = w.rule("b", SyncDirection::toRemote);
    a.localPath = big;
    e->addJob(a);
    e->addJob(b);
    EXPECT_TRUE(e->runJob(a.id));
    // A snapshot taken straight after the request already shows the run.
    EXPECT_EQ(e->snapshot().stateByID.at(a.id).kind, SyncState::Kind::running);
    w.awaitRunning(*e, a.id);
    EXPECT_EQ(e->run(a.id, true).message, "Already running");
    EXPECT_EQ(e->run(b.id, true).message, "Another sync is using this drive");
    // Asked for again, b never starts: its row says why instead of "Starting…".
    ASSERT_TRUE(e->runJob(b.id));
    for (int i = 0; i < 500 && e->state(b.id)->message == "Starting…"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(e->state(b.id), SyncState::queued("Waiting for another sync on this drive"));
    EXPECT_EQ(e->manualQueue(), std::vector<Uuid>{b.id});
    // A scheduled start finds the drive busy too, but does not queue.
    e->run(b.id, false);
    EXPECT_EQ(e->manualQueue().size(), 1u);

    // Switching a off stops its run; the run ends as stopped and records only its outcome.
    auto off = a;
    off.enabled = false;
    e->updateJob(off);
    EXPECT_TRUE(w.logged("sync: stopping a — paused"));
    e->waitForRuns();
    auto stored = e->jobs()[0];
    EXPECT_FALSE(stored.lastRun);
    EXPECT_EQ(e->state(a.id), SyncState::idle());

    // The next tick starts the queued manual run first.
    e->tick();
    EXPECT_TRUE(e->manualQueue().empty());
    EXPECT_TRUE(e->jobs()[1].lastRun);
    EXPECT_TRUE(w.logged("sync b: already in step"));
}

TEST(SyncScheduler, ShutdownStopsRunsAndSaves) {
    SyncWorld w;
    auto e = w.engine();
    e->start(false);
    std::string big = w.slowFolder(4);
    ASSERT_FALSE(big.empty());
    auto a = w.rule("a", SyncDirection::toRemote);
    a.localPath = big;
    e->addJob(a);
    e->runJob(a.id);
    w.awaitRunning(*e, a.id);
    e->shutdown();
    EXPECT_TRUE(e->snapshot().progressByID.empty());
    EXPECT_EQ(e->state(a.id), SyncState::idle());
    EXPECT_FALSE(e->runJob(a.id));
    auto saved = jobsFromJson(json::parse(*fileops::readFile(w.support / "sync.json")));
    ASSERT_EQ(saved.size(), 1u);
}
