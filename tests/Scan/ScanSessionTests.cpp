// The scan session: scans off the main thread, cancellation, ticks and the clean through the Trasher.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QSignalSpy>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Scan/ScanSession.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Creates the one QCoreApplication on the first call and reuses it afterwards, so spies and
// processEvents have an application. argc and argv are static because Qt needs them to stay valid
// for the application's whole lifetime.
QCoreApplication& qt() {
    static int argc = 1;
    static char name[] = "scan-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

// Runs the event loop until `done` holds or 10 s pass.
bool waitUntil(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Sets only path, size and risk; every other ScanItem field keeps its default.
ScanItem item(std::string path, int64_t size, RiskLevel risk) {
    ScanItem i;
    i.path = std::move(path);
    i.size = size;
    i.risk = risk;
    return i;
}

// systemImage is always "folder", because no test here checks it.
ScanGroup group(std::string title, std::vector<ScanItem> items) {
    ScanGroup g;
    g.title = std::move(title);
    g.systemImage = "folder";
    g.items = std::move(items);
    return g;
}

// Returns the phase name as std::string so EXPECT_EQ can compare it with literals. This file uses
// "idle", "scanning" and "results".
std::string phaseOf(const ScanSession& s) { return s.phaseName().toStdString(); }

// Each test gets a new session titled "Smart Scan", and that title shows up as the feature of
// every audit entry in the clean test. SetUp makes sure the application exists before any test
// body runs.
class Session : public ::testing::Test {
protected:
    void SetUp() override { qt(); }
    ScanSession session{"Smart Scan"};
    // Starts a scan that returns `groups` and waits for the results.
    void scan(std::vector<ScanGroup> groups, ScanSession::AutoSelect a) {
        // The scanner runs off the main thread, so the lambda captures `groups` by value and owns
        // its own copy. A failed wait stops only scan(), as gtest ASSERT does inside a void
        // helper.
        session.start("Scanning", a, [groups] { return groups; });
        ASSERT_TRUE(waitUntil([&] { return phaseOf(session) == "results"; }));
    }
};

} // namespace

// One session runs four scans in turn, and each start replaces the previous results. The checks
// show that the empty group is dropped and A stays ahead of B. They also show that none ticks
// nothing, safe ticks /a/safe, exceptSensitive adds /a/caution, and all adds /b/sensitive, while
// /b/unproven is never ticked.
TEST_F(Session, EmptyGroupsAreDroppedInOrderAndTicksFollowTheAutoSelect) {
    auto mixed = [] {
        return std::vector<ScanGroup>{
            group("A", {item("/a/safe", 1, RiskLevel::safe), item("/a/caution", 2, RiskLevel::caution)}),
            group("Empty", {}),
            group("B", {item("/b/sensitive", 4, RiskLevel::sensitive), item("/b/unproven", 8, RiskLevel::unproven)}),
        };
    };
    struct Case {
        ScanSession::AutoSelect a;
        std::vector<std::string> ticked;
    };
    for (auto c : std::vector<Case>{{ScanSession::AutoSelect::none, {}},
                                    {ScanSession::AutoSelect::safe, {"/a/safe"}},
                                    {ScanSession::AutoSelect::exceptSensitive, {"/a/safe", "/a/caution"}},
                                    {ScanSession::AutoSelect::all, {"/a/safe", "/a/caution", "/b/sensitive"}}}) {
        scan(mixed(), c.a);
        ASSERT_EQ(session.groups().size(), 2u);
        EXPECT_EQ(session.groups()[0].title, "A");
        EXPECT_EQ(session.groups()[1].title, "B");
        std::vector<std::string> ticked;
        for (auto& i : session.selectedItems()) ticked.push_back(i.path);
        // Printing int(c.a) on failure shows which AutoSelect case broke.
        EXPECT_EQ(ticked, c.ticked) << int(c.a);
    }
    // The user's own tick above the level goes when the level is applied again.
    session.toggleItem(QString::fromStdString(session.groups()[1].items[1].id.toString()));
    session.selectUpTo(RiskLevel::caution);
    EXPECT_EQ(session.selectedItems().size(), 2u);
    EXPECT_EQ(session.selectedBytes(), 3);
}

// The scanner reads its token through CancellationToken::current() on its own thread and loops
// until cancelled, feeding ScanPulse on each step. If it saw a different token it would never
// stop.
TEST_F(Session, CancelStopsTheScannerThreadAndDropsItsResult) {
    std::atomic<int> steps{0};
    std::atomic<bool> afterCancel{false};
    // Emissions are counted only after clear(), just before cancel. A late delivery of the "Late"
    // group would show up here.
    QSignalSpy groups(&session, &ScanSession::groupsChanged);
    session.start("Scanning", ScanSession::AutoSelect::safe, [&] {
        auto token = CancellationToken::current();
        while (!token.isCancelled()) {
            ++steps;
            ScanPulse::shared().add(1, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::vector<ScanGroup>{group("Late", {item("/late", 1, RiskLevel::safe)})};
    });
    EXPECT_EQ(phaseOf(session), "scanning");
    // Waiting for more than 5 steps makes sure the scanner is inside its loop when cancel arrives.
    ASSERT_TRUE(waitUntil([&] { return steps > 5; }));
    groups.clear();
    session.cancel();
    // These checks run straight after cancel() returns, so cancel must wait until the scanner has
    // returned before it reports idle.
    EXPECT_EQ(phaseOf(session), "idle");
    // The scanner has returned by the time the session is idle: no work goes on.
    EXPECT_EQ(session.runningScanners(), 0);
    // Snapshot of the step count and the pulse taken at cancel. A step or pulse add after this
    // point, during the 60 ms sleep and event pass, would change them.
    int stepsAtCancel = steps;
    auto pulse = ScanPulse::shared().read();
    afterCancel = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    QCoreApplication::processEvents();
    EXPECT_EQ(steps.load(), stepsAtCancel);
    EXPECT_EQ(ScanPulse::shared().read().files, pulse.files);
    EXPECT_EQ(phaseOf(session), "idle");
    EXPECT_TRUE(session.groups().empty());
    EXPECT_EQ(groups.count(), 0);
}

// The first scanner ignores cancellation for up to 200 ms unless `release` is set. That lets the
// second start() arrive while it may still be running.
TEST_F(Session, ANewStartAbandonsTheRunningScan) {
    std::atomic<bool> release{false};
    session.start("First", ScanSession::AutoSelect::safe, [&] {
        // Ignores cancellation for a moment, as a slow scanner would.
        for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::vector<ScanGroup>{group("First", {item("/first", 1, RiskLevel::safe)})};
    });
    ScanPulse::shared().add(5, 5);
    release = true;
    // The second scanner waits, so that the session is still scanning when it is looked at.
    std::atomic<bool> go{false};
    session.start("Second", ScanSession::AutoSelect::safe, [&go] {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::vector<ScanGroup>{group("Second", {item("/second", 1, RiskLevel::safe)})};
    });
    // The status text comes from the latest start while the second scanner is held by `go`.
    EXPECT_EQ(session.statusText(), "Second");
    EXPECT_EQ(ScanPulse::shared().read().files, 0);
    go = true;
    ASSERT_TRUE(waitUntil([&] { return phaseOf(session) == "results"; }));
    ASSERT_EQ(session.groups().size(), 1u);
    // Only the second scan's group survives. The first scanner's result is dropped even though it
    // was released earlier.
    EXPECT_EQ(session.groups()[0].title, "Second");
}

// The session is in results, so cancel() changes nothing: the phase stays results and the one safe
// tick stays.
TEST_F(Session, CancelOutsideScanningKeepsResultsAndTicks) {
    scan({group("A", {item("/a", 1, RiskLevel::safe)})}, ScanSession::AutoSelect::safe);
    session.cancel();
    EXPECT_EQ(phaseOf(session), "results");
    EXPECT_EQ(session.selectedItems().size(), 1u);
}

// The states seen are 0 (nothing ticked), 1 (some) and 2 (all). A click on a group with no ticks
// ticks its items that are not unproven. A click on a group with any tick clears the whole group.
TEST_F(Session, GroupTickFollowsTheListRules) {
    scan({group("Safe", {item("/s1", 1, RiskLevel::safe), item("/s2", 1, RiskLevel::safe)}),
          group("Mixed", {item("/m1", 1, RiskLevel::safe), item("/m2", 1, RiskLevel::safe),
                          item("/m3", 1, RiskLevel::unproven)}),
          group("Unproven", {item("/u1", 1, RiskLevel::unproven), item("/u2", 1, RiskLevel::unproven)})},
         ScanSession::AutoSelect::none);
    EXPECT_EQ(session.groupTickState(0), 0);
    session.clickGroupTick(0);
    EXPECT_EQ(session.groupTickState(0), 2);
    session.clickGroupTick(0);
    EXPECT_EQ(session.groupTickState(0), 0);
    // Eligible items only, then cleared.
    session.clickGroupTick(1);
    // Group 1 has two safe items and one unproven, so the first click ticks 2 of 3 and gives state
    // 1.
    EXPECT_EQ(session.groupTickState(1), 1);
    session.clickGroupTick(1);
    EXPECT_EQ(session.groupTickState(1), 0);
    // All three by hand, one click clears them.
    for (auto& i : session.groups()[1].items) session.toggleItem(QString::fromStdString(i.id.toString()));
    EXPECT_EQ(session.groupTickState(1), 2);
    session.clickGroupTick(1);
    EXPECT_EQ(session.groupTickState(1), 0);
    // Only unproven items: nothing happens until one is ticked by hand.
    QSignalSpy ticks(&session, &ScanSession::selectionChanged);
    // Every item here is unproven, so nothing is eligible. The click changes nothing and emits no
    // selectionChanged.
    session.clickGroupTick(2);
    EXPECT_EQ(session.groupTickState(2), 0);
    EXPECT_EQ(ticks.count(), 0);
    // After one hand tick the group is partial (1), and the next click clears it like any group
    // with ticks.
    session.toggleItem(QString::fromStdString(session.groups()[2].items[0].id.toString()));
    EXPECT_EQ(session.groupTickState(2), 1);
    session.clickGroupTick(2);
    EXPECT_EQ(session.groupTickState(2), 0);
}

// With /a safe and /u unproven, toggleAll ticks only /a. Since not everything is then ticked, a
// second toggleAll selects again and the count stays 1. It clears only once /u is ticked by hand
// and allTicked holds.
TEST_F(Session, SelectAllLeavesUnprovenAndDeselectAllNeedsEverything) {
    scan({group("G", {item("/a", 1, RiskLevel::safe), item("/u", 1, RiskLevel::unproven)})},
         ScanSession::AutoSelect::none);
    session.toggleAll();
    EXPECT_EQ(session.selectedCount(), 1);
    EXPECT_FALSE(session.allTicked());
    session.toggleAll();
    EXPECT_EQ(session.selectedCount(), 1);
    session.toggleItem(QString::fromStdString(session.groups()[0].items[1].id.toString()));
    EXPECT_TRUE(session.allTicked());
    session.toggleAll();
    EXPECT_EQ(session.selectedCount(), 0);
}

TEST_F(Session, CleanMovesWhatItCanAndKeepsTheFailuresTicked) {
    // The files live under the real home, because moving to the Trash goes through the user's own
    // Trash.
    std::string base = places::realHomeDirectory() + "/clean";
    std::vector<ScanItem> items;
    for (int i = 0; i < 5; ++i) {
        std::string path = base + "/item" + std::to_string(i);
        if (i < 3) writeFileOfSize(path, 4096);
        // The reported sizes are 100, 101 and 102, not the 4096 bytes on disk. The freed figure
        // below comes from these reported sizes.
        items.push_back(item(path, 100 + i, RiskLevel::safe)); // items 3 and 4 do not exist
    }
    // AutoSelect::safe ticks all five items, since every one is safe.
    scan({group("Moves", {items[0], items[1]}), group("Mixed", {items[2], items[3], items[4]})},
         ScanSession::AutoSelect::safe);
    AuditLog log;
    QCoro::waitFor(session.clean(log, nullptr));
    // Freed bytes are the reported sizes of the three moved items, 100+101+102 = 303. The 2
    // matches the two missing items.
    EXPECT_EQ(session.phase(), (ScanPhase{ScanPhase::Done{100 + 101 + 102, 2}}));
    // "Moves" lost both its items and drops out. "Mixed" keeps only its two failures, and they
    // stay ticked.
    ASSERT_EQ(session.groups().size(), 1u);
    EXPECT_EQ(session.groups()[0].title, "Mixed");
    EXPECT_EQ(session.groups()[0].items.size(), 2u);
    EXPECT_EQ(session.selectedItems().size(), 2u);
    // Each of the five items gets one log entry: three say they were moved to the Trash and two
    // begin with "Failed: ".
    int moved = 0, failed = 0;
    for (auto& e : log.entries()) {
        EXPECT_EQ(e.feature, "Smart Scan");
        if (e.outcome == kOutcomeMovedToTrash)
            ++moved;
        else if (e.outcome.starts_with("Failed: "))
            ++failed;
    }
    EXPECT_EQ(moved, 3);
    EXPECT_EQ(failed, 2);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fileops::exists(items[size_t(i)].path));
}

TEST_F(Session, CleanWithNothingTickedRunsOnlyAPreClean) {
    // A caution item under AutoSelect::safe stays unticked, so nothing is selected.
    scan({group("G", {item("/nowhere", 1, RiskLevel::caution)})}, ScanSession::AutoSelect::safe);
    AuditLog log;
    QSignalSpy phase(&session, &ScanSession::phaseChanged);
    QCoro::waitFor(session.clean(log, nullptr));
    // With nothing ticked and no preClean set, clean() doesn't even change the phase.
    EXPECT_EQ(phase.count(), 0);
    int ran = 0;
    session.setPreClean([&ran]() -> QCoro::Task<void> {
        ++ran;
        co_return;
    });
    // With a preClean set, clean() runs it once and ends in Done with 0 bytes and 0 failures. It
    // writes no log entry.
    QCoro::waitFor(session.clean(log, nullptr));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(session.phase(), (ScanPhase{ScanPhase::Done{0, 0}}));
    EXPECT_TRUE(log.entries().empty());
    // reset() clears the phase, the groups and the ticks, but keeps the preClean hook.
    session.reset();
    EXPECT_EQ(phaseOf(session), "idle");
    EXPECT_TRUE(session.groups().empty());
    EXPECT_TRUE(session.selected().empty());
    EXPECT_TRUE(session.preClean().has_value());
}
