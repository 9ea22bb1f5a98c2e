/*
 * Exercises DuplicateScan end to end on real files, and TelemetryBox on its own. The scan tests
 * build trees under temporary homes and volumes, start a scan and spin until its phase reaches
 * results. They then check the sets of identical content, cache reuse on rescan, cancellation, and
 * the selection and removal commands. The remaining tests check the notice sentence, the stage
 * titles, and TelemetryBox's fractions, rates and discoveries against a manual clock. ManualTime
 * installs that clock as the shared clock for one test and removes it at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <QCoreApplication>
#include <QThreadPool>

#include "DupFixtures.h"
#include "Velmora/Duplicates/DuplicateScan.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
namespace fs = std::filesystem;

namespace {
// Collects each group's member paths as a set, so results compare without regard to the order of
// groups or members.
PathSets groupPaths(const std::vector<DuplicateGroup>& groups) {
    PathSets out;
    for (const auto& g : groups) {
        std::set<std::string> paths;
        for (const auto& m : g.members) paths.insert(m.path);
        out.insert(paths);
    }
    return out;
}

void scanToResults(DuplicateScan& scan) {
    scan.start();
    // Fails the test if spinUntil gives up before the scan's phase becomes results.
    ASSERT_TRUE(spinUntil([&] { return scan.phase().kind == DuplicateScan::Phase::results; }));
}

struct ManualTime {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ManualTime() { Clock::setShared(clock); }
    // Clearing the shared clock keeps manual time from leaking into later tests.
    ~ManualTime() { Clock::setShared(nullptr); }
    // Seconds become whole nanoseconds: 0.25 becomes 250 000 000.
    void advance(double seconds) { clock->advance(std::chrono::nanoseconds(int64_t(seconds * 1e9))); }
};
} // namespace

TEST(DuplicatesScan, FindsExactlyTheSetsOfIdenticalContent) {
    ensureApp();
    TempDir t;
    ScopedHome home(t / "home");
    ScopedTmpfs one(t / "vol1"), two(t / "vol2");
    // Same names and sizes on two volumes (their inode numbers collide), different content.
    writeFile(one.path() + "/x", patternBytes(10000, 1));
    // The two x files match in name and size but differ in content, so they must not pair.
    writeFile(two.path() + "/x", patternBytes(10000, 2));
    writeFile(one.path() + "/y", patternBytes(10000, 3));
    writeFile(two.path() + "/y", patternBytes(10000, 3)); // a real pair across the volumes
    // Near misses.
    writeFile(one.path() + "/m1", patternBytes(300000, 4));
    // The m, f and l pairs share a size and a pattern, and each second file is built with one
    // offset given (the middle, first and last byte). None of these pairs may form a set.
    writeFile(one.path() + "/m2", patternBytes(300000, 4, {150000}));
    writeFile(one.path() + "/f1", patternBytes(20000, 5));
    writeFile(one.path() + "/f2", patternBytes(20000, 5, {0}));
    writeFile(one.path() + "/l1", patternBytes(20000, 6));
    writeFile(one.path() + "/l2", patternBytes(20000, 6, {19999}));
    // A hard-linked member, a link, tiny and empty files, a package.
    writeFile(one.path() + "/h", patternBytes(50000, 7));
    ::link((one.path() + "/h").c_str(), (one.path() + "/h-other-name").c_str());
    // h and h-other-name are one file under two names; together with h-copy they make a single set
    // of two members.
    writeFile(two.path() + "/h-copy", patternBytes(50000, 7));
    fs::create_symlink(one.path() + "/y", one.path() + "/link-to-y");
    writeFile(one.path() + "/small1", "tiny");
    writeFile(one.path() + "/small2", "tiny");
    writeFile(one.path() + "/empty1", "");
    writeFile(one.path() + "/empty2", "");
    writeFile(one.path() + "/Lib.bundle/inside", patternBytes(10000, 3));

    DuplicateScan scan;
    scan.setRoots({one.path(), two.path()});
    scanToResults(scan);
    auto sets = groupPaths(scan.groups());
    // Only y across the volumes and the h set remain. The symlink to y, the tiny and empty files,
    // and the bundle's copy of y's content join nothing.
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_TRUE(sets.count({one.path() + "/y", two.path() + "/y"}));
    std::set<std::string> hSet;
    for (const auto& s : sets)
        if (s.count(two.path() + "/h-copy")) hSet = s;
    ASSERT_EQ(hSet.size(), 2u); // one name of the linked file plus the copy
    for (const auto& g : scan.groups())
        for (const auto& m : g.members)
            if (m.linkCount == 2) {
                EXPECT_EQ(m.otherNames.size(), 1u);
            }
    EXPECT_EQ(scan.notScanned(), "1 app or library bundle was measured whole rather than opened up.");
    // After results the telemetry reads finished: ready stage, full fraction and two confirmed
    // groups.
    EXPECT_EQ(scan.telemetry().stage, DuplicateStage::ready);
    EXPECT_EQ(scan.telemetry().overallFraction, 1.0);
    EXPECT_EQ(scan.telemetry().groupsConfirmed, 2);
}

TEST(DuplicatesScan, RescanTakesUnchangedFilesFromTheCache) {
    ensureApp();
    TempDir t;
    ScopedHome home(t / "home");
    ScopedTmpfs vol(t / "vol"); // tmpfs has a volume UUID; the cache needs one
    // Three copies of one pattern and two of another: five files in two sets.
    for (int i = 0; i < 3; ++i) writeFile(vol.path() + "/a" + std::to_string(i), patternBytes(70000, 1));
    for (int i = 0; i < 2; ++i) writeFile(vol.path() + "/b" + std::to_string(i), patternBytes(70000, 2));
    DuplicateScan scan;
    scan.setRoots({vol.path()});
    scanToResults(scan);
    EXPECT_GT(scan.telemetry().bytesRead, 0);
    EXPECT_EQ(scan.groups().size(), 2u);
    EXPECT_EQ(fs::path(duplicatesCacheDirectory()).filename(), "Duplicates");

    scanToResults(scan);
    EXPECT_EQ(scan.groups().size(), 2u);
    // A rescan of the unchanged volume reads no bytes, and all five files come from the cache.
    EXPECT_EQ(scan.telemetry().bytesRead, 0);
    EXPECT_EQ(scan.telemetry().prunedByCache, 5);

    // A changed size or time is read afresh.
    writeFile(vol.path() + "/b1", patternBytes(70001, 2));
    setMtime(vol.path() + "/a2", 99);
    scanToResults(scan);
    // b1 no longer matches b0 in size, so only the a set remains.
    EXPECT_EQ(scan.groups().size(), 1u);
    // a2 is new to the cache: a0 is read to meet it and a1 rides along; b0's ends are known and
    // meet no other file, so it is not read.
    EXPECT_EQ(scan.telemetry().prunedByCache, 2);
    EXPECT_GT(scan.telemetry().bytesRead, 0);
}

TEST(DuplicatesScan, CancelPublishesNothingAndARestartBeginsAfresh) {
    ensureApp();
    TempDir t;
    ScopedHome home(t / "home");
    for (int i = 0; i < 4; ++i) writeFile(t / ("r/f" + std::to_string(i)), patternBytes(9000, 1));
    DuplicateScan scan;
    scan.setRoots({t / "r"});
    scan.start();
    // Cancelling right after start returns the phase to idle at once.
    scan.cancel();
    EXPECT_EQ(scan.phase().kind, DuplicateScan::Phase::idle);
    // Let the abandoned run finish: it must not publish.
    QThreadPool::globalInstance()->waitForDone();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(scan.phase().kind, DuplicateScan::Phase::idle);
    EXPECT_TRUE(scan.groups().empty());

    scanToResults(scan);
    // The four files of the same content form one set.
    EXPECT_EQ(scan.groups().size(), 1u);

    // Without roots: results, no sets, no notice.
    scan.setRoots({});
    scanToResults(scan);
    EXPECT_TRUE(scan.groups().empty());
    EXPECT_FALSE(scan.notScanned());
}

TEST(DuplicatesScan, SelectionCommands) {
    ensureApp();
    TempDir t;
    const std::string home = t / "home";
    ScopedHome scoped(home);
    for (const char* n : {"Downloads/a", "Desktop/a", "Documents/a"}) writeFile(home + "/" + n, patternBytes(9000, 1));
    for (const char* n : {"Downloads/b", "Desktop/b"}) writeFile(home + "/" + n, patternBytes(9000, 2));
    DuplicateScan scan;
    // The default roots are Documents, Downloads and Desktop under the home, in that order.
    EXPECT_EQ(scan.roots(), (std::vector<std::string>{home + "/Documents", home + "/Downloads", home + "/Desktop"}));
    scanToResults(scan);
    ASSERT_EQ(scan.groups().size(), 2u);
    const auto& three = scan.groups()[0].members.size() == 3 ? scan.groups()[0] : scan.groups()[1];
    // The Documents copy is chosen as keeper ahead of the Downloads and Desktop copies.
    EXPECT_EQ(three.keeper().path, home + "/Documents/a");
    // Extras are ticked by default, so the selected bytes equal what can be reclaimed.
    EXPECT_EQ(scan.selectedCount(), 3); // two extras of a, one of b
    EXPECT_EQ(scan.selectedBytes(), scan.reclaimableBytes());

    scan.clearSelection();
    EXPECT_EQ(scan.selectedCount(), 0);
    EXPECT_EQ(scan.selectedBytes(), 0);
    Uuid gid = three.id;
    scan.toggle(gid, three.keeperID); // the keeper is never ticked
    EXPECT_EQ(scan.selectedCount(), 0);
    // Ticking any member other than the keeper counts.
    scan.toggle(gid, three.members[0].id == three.keeperID ? three.members[1].id : three.members[0].id);
    EXPECT_EQ(scan.selectedCount(), 1);
    scan.selectExtras();
    EXPECT_EQ(scan.selectedCount(), 3);

    // Moving one of three keeps the set (same keeper, no ticks); two of three removes it.
    std::string movedA;
    // movedA ends up as the last non-keeper of the a set.
    for (const auto& m : three.members)
        if (m.id != three.keeperID) movedA = m.path;
    // The a set keeps two members, gets a new id and loses its ticks; b, left with one member, is
    // removed.
    scan.removeMovedFiles({movedA, home + "/Downloads/b"});
    ASSERT_EQ(scan.groups().size(), 1u);
    EXPECT_EQ(scan.groups()[0].members.size(), 2u);
    EXPECT_EQ(scan.groups()[0].keeper().path, home + "/Documents/a");
    EXPECT_TRUE(scan.groups()[0].selected.empty());
    EXPECT_NE(scan.groups()[0].id, gid);
    scan.removeMovedFiles({home + "/Documents/a"}); // the keeper moved: the first left is kept
    // With one copy left, the a set is dropped as well.
    ASSERT_EQ(scan.groups().size(), 0u);
}

TEST(DuplicatesScan, NoticeSentence) {
    InventoryStats inv;
    EngineStats engine;
    // Without skipped, halted or unreadable counts there is no notice.
    EXPECT_FALSE(duplicateScanNotice(inv, engine));
    inv.datalessSkipped = 1;
    inv.packagesHalted = 3;
    engine.unreadable = 2;
    // Each count gets singular or plural wording, and the sentences come in the order iCloud,
    // bundles, unreadable files.
    EXPECT_EQ(duplicateScanNotice(inv, engine),
              "1 file is in iCloud and not downloaded — Velmora does not download files to compare them. "
              "3 app or library bundles were measured whole rather than opened up. 2 files could not be read.");
    inv = {};
    engine = {};
    inv.unreadableDirectories = 1;
    // A folder that could not be opened gets its own sentence.
    EXPECT_EQ(duplicateScanNotice(inv, engine), "1 folder could not be opened.");
}

TEST(DuplicatesScan, StageTitles) {
    std::vector<std::string> titles;
    // The titles follow kAllDuplicateStages, one per stage.
    for (auto stage : kAllDuplicateStages) titles.push_back(duplicateStageTitle(stage));
    EXPECT_EQ(titles, (std::vector<std::string>{
                          "Reading every file's size and identity", "Grouping files that are the same length",
                          "Sampling both ends of each candidate", "Comparing byte for byte", "Done"}));
}

TEST(DuplicatesScan, TelemetryFollowsTheStagesAndTheClock) {
    ManualTime time;
    TelemetryBox box(4096, 41);
    // The first band depends on the constructor arguments; with (0, 0) it is 0.
    EXPECT_EQ(box.snapshot().firstBand, 12);
    EXPECT_EQ(TelemetryBox(0, 0).snapshot().firstBand, 0);

    InventoryStats inv;
    inv.filesIndexed = 100;
    inv.bytesIndexed = 1000;
    inv.directoriesRead = 3;
    inv.directoriesDiscovered = 4;
    box.listingProgress(inv);
    auto s = box.snapshot();
    // Listing progress is directories read over directories discovered, 3 / 4 = 0.75, and listing
    // weighs 0.45 of the whole.
    EXPECT_DOUBLE_EQ(s.stageFraction, 0.75);
    EXPECT_DOUBLE_EQ(s.overallFraction, 0.45 * 0.75);
    inv.directoriesRead = 4;
    box.listingProgress(inv);
    // Even with every known directory read, the listing shows 0.99 rather than done.
    EXPECT_DOUBLE_EQ(box.snapshot().stageFraction, 0.99);

    EngineStats e;
    e.phase = EnginePhase::prehashing;
    e.candidatesAfterSize = 10;
    e.candidateBytesAfterSize = 5000;
    e.prehashBytesRead = 8192 * 5;
    box.engineProgress(e);
    s = box.snapshot();
    EXPECT_EQ(s.stage, DuplicateStage::prehash);
    // Prehash follows listing with weight 0.2, and here it is half done.
    EXPECT_DOUBLE_EQ(s.overallFraction, 0.45 + 0.2 * 0.5);
    e.phase = EnginePhase::verifying;
    e.candidatesAfterPrehash = 12; // the larger of the two counts is shown
    e.candidateBytesAfterPrehash = 400;
    e.verifyBytesRead = 100;
    box.engineProgress(e);
    s = box.snapshot();
    EXPECT_EQ(s.stage, DuplicateStage::verify);
    EXPECT_EQ(s.candidates, 12);
    // Bytes read add the prehash and verify reads: 40960 + 100.
    EXPECT_EQ(s.bytesRead, 8192 * 5 + 100);
    // Verify weighs the last 0.35, and 100 of 400 candidate bytes gives 0.25; the three weights
    // sum to 1.
    EXPECT_DOUBLE_EQ(s.overallFraction, 0.65 + 0.35 * 0.25);

    // Rates: sampled no more than every 0.25 s, then smoothed 0.4 new / 0.6 old.
    EXPECT_EQ(s.filesPerSecond, 0);
    time.advance(0.5);
    s = box.snapshot();
    // The first sample is 100 files over 0.5 s, 200 per second, taken as it is.
    EXPECT_DOUBLE_EQ(s.filesPerSecond, 200);
    inv.filesIndexed = 200;
    box.listingProgress(inv);
    time.advance(0.1);
    // Only 0.1 s has passed since the last sample, under 0.25 s, so the rate is unchanged.
    EXPECT_DOUBLE_EQ(box.snapshot().filesPerSecond, 200);
    time.advance(0.4);
    // After 0.5 s and 100 more files the new rate is 200, blended with the old 200.
    EXPECT_DOUBLE_EQ(box.snapshot().filesPerSecond, 0.4 * 200 + 0.6 * 200);

    // Discoveries: at most one per 1/87.5 s, shown for 0.32 s, counted on from the old counter.
    FileRecords records(3);
    records[0].setPrivateSize(100);
    records[1].setPrivateSize(100);
    records[2].setPrivateSize(0);
    VerifiedGroup g{{0, 1, 2}, {}, 5000};
    box.confirmed(g, records);
    time.advance(0.005);
    // 0.005 s is under 1/87.5 s ≈ 0.0114 s, so the second confirmation adds no discovery.
    box.confirmed(g, records);
    s = box.snapshot();
    ASSERT_EQ(s.discoveries.size(), 1u);
    // Ids continue from the counter given to the box, 41, so the first discovery is 42.
    EXPECT_EQ(s.discoveries[0].id, 42u);
    // 100 matches the sizes 100, 100 and 0 with one 100 kept.
    EXPECT_EQ(s.discoveries[0].reclaimable, 100);
    // The discovery takes the box's first band, 12.
    EXPECT_EQ(s.discoveries[0].band, 12);
    EXPECT_EQ(s.discoveries[0].members, 3);
    time.advance(0.4);
    // 0.4 s exceeds the 0.32 s display time, so the discovery is gone.
    EXPECT_TRUE(box.snapshot().discoveries.empty());
}
