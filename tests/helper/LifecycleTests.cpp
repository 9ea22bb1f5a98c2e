#include <gtest/gtest.h>

#include "platform/SystemLog.h"
#include "us_orlent_Velmora_helper/HelperDaemon.h"

using namespace velmora;
using namespace velmora::helper;

namespace {
// Timers that fire only when the test says so.
struct ManualTimers {
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> fire;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Timer>> all;
    HelperDaemon::Scheduler scheduler() {
        return [this](std::chrono::milliseconds d, std::function<void()> f) {
            auto t = std::make_shared<Timer>(Timer{d, std::move(f)});
            all.push_back(t);
            return [t] { t->cancelled = true; };
        };
    }
    std::vector<std::shared_ptr<Timer>> live() const {
        std::vector<std::shared_ptr<Timer>> out;
        for (auto& t : all)
            if (!t->cancelled) out.push_back(t);
        return out;
    }
};

struct Fixture {
    ManualTimers timers;
    std::vector<int> exits;
    std::vector<std::string> log;
    std::shared_ptr<HelperDaemon> daemon;
    Fixture() {
        setSystemLogSink([this](std::string_view l) { log.emplace_back(l); });
        daemon = HelperDaemon::make(HelperConfig{}, timers.scheduler(), [this](int s) { exits.push_back(s); });
    }
    ~Fixture() { setSystemLogSink(nullptr); }
    void fireLive() {
        for (auto& t : timers.live()) t->fire();
    }
};
} // namespace

TEST(HelperLifecycle, LeavesAfterTheIdleTimeWithNoClientAndNoWork) {
    Fixture f;
    f.daemon->armIdleTimer();
    ASSERT_EQ(f.timers.live().size(), 1u);
    EXPECT_EQ(f.timers.live()[0]->delay, std::chrono::seconds(30));
    f.fireLive();
    EXPECT_EQ(f.exits, std::vector<int>{0});
    EXPECT_EQ(f.log.back(), "Velmora helper: idle for 30s — exiting; launchd will start a fresh one on demand");
}

TEST(HelperLifecycle, ConnectionsAndWorkKeepItAlive) {
    Fixture f;
    f.daemon->armIdleTimer();
    f.daemon->clientConnected(100);
    f.daemon->clientConnected(101);
    EXPECT_TRUE(f.timers.live().empty()); // a connection cancels the armed timer
    f.daemon->clientGone("disconnected", 100);
    EXPECT_TRUE(f.timers.live().empty()); // one still live
    EXPECT_EQ(f.log.back(), "Velmora helper: client disconnected (pid 100, 1 live, 0 in flight)");
    f.daemon->beginWork("emptyTrash");
    f.daemon->clientGone("disconnected", 101);
    EXPECT_TRUE(f.timers.live().empty()); // work in flight
    f.daemon->endWork("emptyTrash");
    ASSERT_EQ(f.timers.live().size(), 1u); // the end of the work arms it
    f.daemon->clientConnected(102);        // a client within the idle time cancels it
    EXPECT_TRUE(f.timers.live().empty());
    EXPECT_TRUE(f.exits.empty());
    f.daemon->clientGone("interrupted", 102);
    f.daemon->clientGone("interrupted", 102); // counts never go below zero
    EXPECT_EQ(f.daemon->liveConnections(), 0);
    f.fireLive();
    EXPECT_EQ(f.exits, std::vector<int>{0});
}

TEST(HelperLifecycle, ATimerThatFiresWhileBusyDoesNothing) {
    Fixture f;
    f.daemon->armIdleTimer();
    auto stale = f.timers.live()[0];
    f.daemon->beginWork("emptyTrash");
    stale->fire(); // raced with the work's start
    EXPECT_TRUE(f.exits.empty());
    EXPECT_EQ(f.daemon->workInFlight(), 1);
}

TEST(HelperLifecycle, ShutdownIsRefusedWhileWorkIsInFlightAndOtherwiseExitsShortlyAfter) {
    Fixture f;
    f.daemon->clientConnected(7);
    f.daemon->beginWork("emptyTrash");
    EXPECT_FALSE(f.daemon->shutdown(nullptr));
    EXPECT_EQ(f.log.back(), "Velmora helper: shutdown refused — 1 operation(s) in flight");
    EXPECT_TRUE(f.timers.live().empty());
    f.daemon->endWork("emptyTrash");
    // Live connections alone do not hold a shutdown back.
    EXPECT_TRUE(f.daemon->shutdown(nullptr));
    EXPECT_EQ(f.log.back(), "Velmora helper: shutdown requested — exiting");
    ASSERT_EQ(f.timers.live().size(), 1u);
    EXPECT_EQ(f.timers.live()[0]->delay, std::chrono::milliseconds(250));
    EXPECT_TRUE(f.exits.empty());
    f.fireLive();
    EXPECT_EQ(f.exits, std::vector<int>{0});
}
