/*
 * Tests the clock, cancellation, the system log and the tool table. Dates count seconds from a
 * fixed reference. A ManualClock can be installed as the process-wide clock, and it advances only
 * when told to or when it is slept on. Cancellation scopes nest per thread, and the log sink and
 * tool overrides are process-wide, so each test restores them at its end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/Clock.h"
#include "platform/SystemLog.h"
#include "platform/ToolTable.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;

TEST(Clock, DatesCountFrom2001) {
    // fromUnix subtracts the reference, and unixTime adds it back: Date{10} is 978307210.
    EXPECT_DOUBLE_EQ(Date::fromUnix(978307200).sinceReference, 0);
    EXPECT_DOUBLE_EQ(Date{10}.unixTime(), 978307210);
    double now = SystemClock().now().sinceReference;
    EXPECT_GT(now, 700'000'000); // after 2023
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    auto clock = std::make_shared<ManualClock>(Date{1000});
    // Replaces the process-wide clock; it is set back at the end so other tests see system time
    // again.
    Clock::setShared(clock);
    EXPECT_EQ(Clock::shared().now().sinceReference, 1000);
    // Sleeping on a manual clock moves its time forward at once, 1000 to 1030, and reports a full
    // sleep.
    EXPECT_TRUE(Clock::shared().sleepFor(30s));
    EXPECT_EQ(Clock::shared().now().sinceReference, 1030);
    auto up = clock->uptime();
    clock->advance(5s);
    EXPECT_EQ(clock->uptime() - up, 5s);
    CancellationToken cancelled;
    cancelled.cancel();
    // An already cancelled token makes sleepFor return false.
    EXPECT_FALSE(clock->sleepFor(1s, cancelled));
    Clock::setShared(nullptr);
    EXPECT_GT(Clock::shared().now().sinceReference, 700'000'000);
}

TEST(Cancellation, WaitWakesOnCancelAndScopesNest) {
    CancellationToken token;
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    // True because cancellation arrives after about 50 ms, well within the 60 s limit.
    EXPECT_TRUE(token.waitFor(60s));
    t.join();

    EXPECT_FALSE(CancellationToken::current().isCancelled());
    {
        CancellationScope outer(token);
        EXPECT_TRUE(CancellationToken::current().isCancelled());
        {
            // A fresh token shadows the cancelled outer one until this scope ends, then the outer
            // one is current again.
            CancellationScope inner{CancellationToken()};
            EXPECT_FALSE(CancellationToken::current().isCancelled());
        }
        EXPECT_TRUE(CancellationToken::current().isCancelled());
    }
    EXPECT_FALSE(CancellationToken::current().isCancelled());
}

TEST(SystemLog, OneLineWithTheComponentPrefix) {
    std::vector<std::string> lines;
    setSystemLogSink([&](std::string_view l) { lines.emplace_back(l); });
    // The newline becomes a space so each message stays one log line.
    systemLog(LogComponent::helper, "refused peer pid=12\nsecond line");
    systemLog(LogComponent::mountEngine, "mounted");
    // The app component gets the bare prefix.
    systemLog(LogComponent::app, "x");
    setSystemLogSink(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"Velmora helper: refused peer pid=12 second line",
                                               "Velmora mount engine: mounted", "Velmora: x"}));
}

TEST(ToolTable, OverridesAndAbsentTools) {
    EXPECT_EQ(ToolTable::path("sh"), "/usr/bin/sh");
    EXPECT_FALSE(ToolTable::path("launchctl")); // a macOS tool: absent here
    test::TempDir dir;
    test::writeFile(dir / "launchctl", "#!/bin/sh\necho fake\n");
    chmod((dir / "launchctl").c_str(), 0755);
    ToolTable::set("launchctl", dir / "launchctl");
    EXPECT_EQ(ToolTable::path("launchctl"), dir / "launchctl");
    // An empty override marks the tool as absent.
    ToolTable::set("sh", "");
    EXPECT_FALSE(ToolTable::path("sh"));
    // A listed path that is not executable does not count.
    test::writeFile(dir / "plain", "x");
    ToolTable::set("plain", dir / "plain");
    EXPECT_FALSE(ToolTable::path("plain"));
    // reset drops every override, so "sh" is found again.
    ToolTable::reset();
    EXPECT_TRUE(ToolTable::path("sh"));
}
