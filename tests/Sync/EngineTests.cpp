/*
 * Exercises the sync engine through the SyncWorld fixture, which provides a local folder, a drive
 * folder, a support folder for the rule file and work files, and a check on the engine's log. The
 * rule file tests cover saving, reloading, refusing duplicates and setting aside a file that does
 * not decode. The one-way tests follow files from the source side to the destination side, where a
 * replaced or extra file is renamed with a `.velmora-old` suffix. The two-way tests use Ledger to
 * check that no content present before a run is gone after it. The remaining tests cover a
 * baseline to rebuild, odd names and a rule repointed mid-run.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "VelmoraSync/SyncEngine.h"
#include "VelmoraSync/SyncPlanner.h"
#include "platform/FileOps.h"
#include "tests/DiskModel/Mounts.h"
#include "tests/Sync/SyncWorld.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::sync;
using velmora::test::TempDir;
namespace fs = std::filesystem;

// Adds two rules, then reloads them from the rule file. It then corrupts that file to check it is
// set aside rather than replaced.
TEST(SyncRuleFile, LoadSaveAndMendedFaults) {
    SyncWorld w;
    {
        auto e = w.engine();
        e->start(false);
        EXPECT_TRUE(e->jobs().empty());
        EXPECT_TRUE(w.logged("sync: started with 0 job(s)"));
        auto a = w.rule("a", SyncDirection::toRemote), b = w.rule("b", SyncDirection::fromRemote);
        EXPECT_TRUE(e->addJob(a));
        EXPECT_TRUE(e->addJob(b));
        // Duplicate ids are refused, through the protocol too.
        EXPECT_FALSE(e->addJob(a));
        // addJobData decodes JSON before adding. The same record is refused as a duplicate id, and
        // a record holding nothing but a numeric id is refused too.
        EXPECT_FALSE(e->addJobData(json::encode(toJson(a))));
        EXPECT_FALSE(e->addJobData("{\"id\":3}"));
        EXPECT_EQ(e->jobs().size(), 2u);
    }
    auto text = fileops::readFile(w.support / "sync.json");
    ASSERT_TRUE(text);
    // The rule file is written on a single line.
    EXPECT_EQ(text->find('\n'), std::string::npos);
    {
        auto e = w.engine();
        e->start(false);
        ASSERT_EQ(e->jobs().size(), 2u);
        EXPECT_EQ(e->jobs()[0].name, "a");
        EXPECT_EQ(e->state(e->jobs()[1].id), SyncState::idle());
        EXPECT_TRUE(w.logged("sync: started with 2 job(s)"));
    }
    // A file that does not decode is set aside, never overwritten by an empty list.
    Json broken = json::parse(*text);
    // Dropping `hasBaseline` from the second rule makes the whole list fail to decode, so the
    // engine starts with no jobs at all.
    broken[1].erase("hasBaseline");
    test::writeFile(w.support / "sync.json", json::encode(broken));
    {
        auto e = w.engine();
        e->start(false);
        EXPECT_TRUE(e->jobs().empty());
        // setAsideRuleFile gives the path of the kept copy, which holds the broken text byte for
        // byte.
        auto aside = e->setAsideRuleFile();
        ASSERT_TRUE(aside);
        EXPECT_EQ(fileops::readFile(*aside), json::encode(broken));
        e->addJob(w.rule("c", SyncDirection::toRemote));
    }
    // After one add, the file holds only rule "c"; the broken list was not merged back in.
    EXPECT_EQ(json::parse(*fileops::readFile(w.support / "sync.json")).size(), 1u);
}

TEST(SyncRuleFile, UpdatesKeepHistoryAndRepointingDropsWorkFiles) {
    SyncWorld w;
    auto e = w.engine();
    e->start(false);
    auto r = w.rule("r", SyncDirection::toRemote);
    e->addJob(r);
    test::writeFileOfSize(w.local / "one.txt", 10);
    // The second argument marks a manual run. ABaselineToRebuildWaitsForTheUser shows a run with
    // false being refused where a run with true goes ahead.
    EXPECT_TRUE(e->run(r.id, true).succeeded);
    auto stored = e->jobs()[0];
    ASSERT_TRUE(stored.lastRun);
    ASSERT_TRUE(fileops::exists(FingerprintIndex::path(r.id, w.support)));

    auto edit = stored;
    edit.name = "renamed";
    // The edit clears the run history, yet the stored job keeps its lastRun. History is not taken
    // from the edited record.
    edit.lastRun.reset();
    edit.lastOutcome.reset();
    edit.excludes = {"x"};
    EXPECT_TRUE(e->updateJobData(json::encode(toJson(edit))));
    EXPECT_EQ(e->jobs()[0].lastRun, stored.lastRun);
    EXPECT_EQ(e->jobs()[0].name, "renamed");
    // A new name and new excludes keep the fingerprint index.
    EXPECT_TRUE(fileops::exists(FingerprintIndex::path(r.id, w.support)));

    // Changing localPath, even only by a trailing slash, counts as repointing the rule. Its index
    // and work folder are removed.
    edit.localPath += "/";
    e->updateJob(edit);
    EXPECT_FALSE(fileops::exists(FingerprintIndex::path(r.id, w.support)));
    EXPECT_FALSE(fileops::exists(e->workFolder(r.id)));
    EXPECT_FALSE(e->updateJobData("not json"));

    e->removeJob(r.id);
    EXPECT_TRUE(e->jobs().empty());
    // After removal, state answers nothing and runJob refuses the id.
    EXPECT_FALSE(e->state(r.id));
    EXPECT_FALSE(e->runJob(r.id));
}

TEST(SyncOneWay, CopiesByContentSetsAsideAndRemembersFingerprints) {
    // Runs the same scenario in both directions by swapping which folder is source and which is
    // destination.
    for (auto direction : {SyncDirection::toRemote, SyncDirection::fromRemote}) {
        SyncWorld w;
        auto e = w.engine();
        e->start(false);
        auto r = w.rule("one-way", direction);
        e->addJob(r);
        bool up = direction == SyncDirection::toRemote;
        std::string source = up ? w.local : w.drive, destination = up ? w.drive : w.local;
        test::writeFile(source + "/a.txt", "alpha");
        test::writeFile(source + "/b.txt", "bravo new");
        test::writeFile(source + "/c/d.txt", "delta");
        test::writeFile(destination + "/b.txt", "bravo old");
        test::writeFile(destination + "/extra.txt", "extra");
        // An earlier set-aside already holds b.velmora-old.txt, so the old b must go to the next
        // free name.
        test::writeFile(destination + "/b.velmora-old.txt", "an earlier set-aside");

        auto o = e->run(r.id, true);
        EXPECT_TRUE(o.succeeded) << o.message;
        // Three files copied (a, b and c/d) and two set aside: the old b and extra.txt, which no
        // longer exists in the source.
        EXPECT_EQ(o.transferred, 3);
        EXPECT_EQ(o.setAside, 2);
        EXPECT_EQ(fileops::readFile(destination + "/b.txt"), "bravo new");
        EXPECT_EQ(fileops::readFile(destination + "/c/d.txt"), "delta");
        EXPECT_FALSE(fileops::exists(destination + "/extra.txt"));
        EXPECT_EQ(fileops::readFile(destination + "/extra.velmora-old.txt"), "extra");
        EXPECT_EQ(fileops::readFile(destination + "/b.velmora-old.txt"), "an earlier set-aside");
        // The next free name puts ".2" before the extension.
        EXPECT_EQ(fileops::readFile(destination + "/b.velmora-old.2.txt"), "bravo old");
        EXPECT_EQ(e->state(r.id), SyncState::idle());

        // Nothing changed: nothing is read again and nothing copied.
        o = e->run(r.id, true);
        EXPECT_TRUE(o.succeeded);
        EXPECT_EQ(o.summary(), "Already in step");
        // The second run compares all three files against the stored fingerprints and re-reads
        // none of them.
        EXPECT_TRUE(w.logged("already in step — 3 file(s) compared, 0 re-read"));

        test::writeFile(source + "/a.txt", "alpha two");
        o = e->run(r.id, true);
        EXPECT_EQ(o.transferred, 1);
        // Only a.txt changed. Its old content goes to a.velmora-old.txt, which was still free.
        EXPECT_EQ(o.setAside, 1);
        EXPECT_EQ(fileops::readFile(destination + "/a.txt"), "alpha two");
        EXPECT_EQ(fileops::readFile(destination + "/a.velmora-old.txt"), "alpha");
        auto stored = e->jobs()[0];
        ASSERT_TRUE(stored.lastOutcome);
        // The job record keeps the latest run's outcome, not the first one.
        EXPECT_EQ(stored.lastOutcome->transferred, 1);
    }
}

TEST(SyncOneWay, EmptySourceNextToAFullDestinationChangesNothing) {
    SyncWorld w;
    auto e = w.engine();
    e->start(false);
    auto r = w.rule("guarded", SyncDirection::toRemote);
    e->addJob(r);
    test::writeFile(w.drive + "/keep.txt", "keep");
    // An empty source beside a non-empty destination fails the run, and keep.txt is left as it
    // was.
    auto o = e->run(r.id, true);
    EXPECT_FALSE(o.succeeded);
    EXPECT_NE(o.message.find("is empty"), std::string::npos) << o.message;
    EXPECT_EQ(fileops::readFile(w.drive + "/keep.txt"), "keep");
    EXPECT_TRUE(w.logged("FAILED — Nothing was changed"));
}

TEST(SyncOneWay, SingleFileRulePlansOnlyThatFile) {
    SyncWorld w;
    auto e = w.engine();
    e->start(false);
    test::writeFile(w.local / "report.pdf", "report");
    test::writeFile(w.local / "other.txt", "other");
    test::writeFile(w.drive + "/unrelated.txt", "unrelated");
    auto r = w.rule("file", SyncDirection::toRemote);
    // Pointing localPath at a single file limits the plan to that file.
    r.localPath = w.local / "report.pdf";
    e->addJob(r);
    auto o = e->run(r.id, true);
    EXPECT_TRUE(o.succeeded) << o.message;
    EXPECT_EQ(o.transferred, 1);
    EXPECT_EQ(o.setAside, 0);
    EXPECT_EQ(fileops::readFile(w.drive + "/report.pdf"), "report");
    // Files on the drive that the rule does not cover are neither removed nor set aside, so
    // setAside stays 0.
    EXPECT_EQ(fileops::readFile(w.drive + "/unrelated.txt"), "unrelated");
    EXPECT_FALSE(fileops::exists(w.drive + "/other.txt"));
}

namespace {

// Every version present in either folder when a run starts (every byte written and not yet
// overwritten by the user on both sides) must still be somewhere afterwards.
class Ledger {
public:
    // Ledger tracks content, not names, so a file renamed to a set-aside name still counts as
    // kept. Call before() ahead of each run and checkNothingLost() after it.
    Ledger(std::string a, std::string b) : roots_{std::move(a), std::move(b)} {}
    void before() {
        atStart_.clear();
        for (auto& c : contents()) atStart_.insert(c);
    }
    void checkNothingLost(const char* step) {
        auto now = contents();
        for (auto& c : atStart_) EXPECT_TRUE(now.count(c)) << step << ": lost \"" << c << "\"";
    }

private:
    std::multiset<std::string> contents() const {
        std::multiset<std::string> out;
        for (auto& root : roots_)
            for (auto& e : fs::recursive_directory_iterator(root))
                if (e.is_regular_file()) out.insert(*fileops::readFile(e.path().string()));
        return out;
    }
    std::string roots_[2];
    std::set<std::string> atStart_;
};

void twoWayNothingLost(SyncWorld& w) {
    auto e = w.engine();
    e->start(false);
    auto r = w.rule("both", SyncDirection::bidirectional);
    e->addJob(r);
    Ledger ledger(w.local, w.drive);
    // Eight k files supply the files that later steps delete, edit and put in conflict.
    for (int i = 0; i < 8; ++i) test::writeFile(w.local / ("k" + std::to_string(i) + ".txt"), "k" + std::to_string(i));
    test::writeFile(w.local / "sub/a.txt", "a1");
    test::writeFile(w.drive + "/g.txt", "g1");
    // Each step snapshots contents, runs manually, checks the expected outcome and then checks
    // that nothing was lost.
    auto step = [&](const char* name, bool expectSuccess = true) {
        ledger.before();
        auto o = e->run(r.id, true);
        EXPECT_EQ(o.succeeded, expectSuccess) << name << ": " << o.message;
        ledger.checkNothingLost(name);
        return o;
    };

    auto o = step("first run");
    EXPECT_TRUE(e->jobs()[0].hasBaseline);
    // The first two-way run has no baseline, so it logs a resync and records one.
    EXPECT_TRUE(w.logged(" (resync)"));
    EXPECT_EQ(fileops::readFile(w.drive + "/sub/a.txt"), "a1");
    EXPECT_EQ(fileops::readFile(w.local / "g.txt"), "g1");

    // Edits on both sides, a new file, a deletion on each side.
    test::writeFile(w.local / "sub/a.txt", "a2 local edit");
    test::writeFile(w.drive + "/g.txt", "g2 drive edit");
    test::writeFile(w.local / "h.txt", "h1");
    ::unlink((w.local / "k1.txt").c_str());
    ::unlink((w.drive + "/k2.txt").c_str());
    o = step("edits");
    EXPECT_EQ(fileops::readFile(w.drive + "/sub/a.txt"), "a2 local edit");
    // The receiving side keeps the version it had under a.velmora-old.txt.
    EXPECT_EQ(fileops::readFile(w.drive + "/sub/a.velmora-old.txt"), "a1");
    EXPECT_EQ(fileops::readFile(w.local / "g.txt"), "g2 drive edit");
    EXPECT_EQ(fileops::readFile(w.local / "g.velmora-old.txt"), "g1");
    EXPECT_EQ(fileops::readFile(w.drive + "/h.txt"), "h1");
    EXPECT_FALSE(fileops::exists(w.drive + "/k1.txt"));
    // A deletion on one side sets the other side's copy aside instead of deleting it.
    EXPECT_EQ(fileops::readFile(w.drive + "/k1.velmora-old.txt"), "k1");
    EXPECT_FALSE(fileops::exists(w.local / "k2.txt"));
    EXPECT_EQ(fileops::readFile(w.local / "k2.velmora-old.txt"), "k2");
    // At least four set-asides: a1, g1, k1 and k2.
    EXPECT_GE(o.setAside, 4);

    // Changed on both sides: the local version keeps the name, the drive's is kept beside it.
    test::writeFile(w.local / "k3.txt", "k3 local");
    test::writeFile(w.drive + "/k3.txt", "k3 drive, longer");
    test::writeFile(w.local / "k4.txt", "same both");
    test::writeFile(w.drive + "/k4.txt", "same both");
    o = step("conflict");
    // k3 differs between the sides and counts as a conflict. k4 changed to the same text on both
    // sides and does not.
    EXPECT_EQ(o.conflicts, std::vector<std::string>{"k3.txt"});
    for (const std::string& root : {std::string(w.local), w.drive}) {
        EXPECT_EQ(fileops::readFile(root + "/k3.txt"), "k3 local");
        // Both roots end with the local text under the name and the drive's text under
        // ".velmora-old1".
        EXPECT_EQ(fileops::readFile(root + "/k3.velmora-old1.txt"), "k3 drive, longer");
        EXPECT_EQ(fileops::readFile(root + "/k4.txt"), "same both");
        // No intermediate "..path1" or "..path2" names are left behind.
        EXPECT_FALSE(fileops::exists(root + "/k3.txt..path1"));
        EXPECT_FALSE(fileops::exists(root + "/k4.txt..path2"));
    }

    // The settled names are the baseline: a quiet run changes nothing.
    o = step("quiet");
    // The quiet run changes nothing, which shows the settled conflict names became the baseline.
    EXPECT_EQ(o.transferred, 0);
    EXPECT_EQ(o.setAside, 0);

    // A second edit keeps the first set-aside as it is.
    test::writeFile(w.local / "sub/a.txt", "a3 again");
    step("second edit");
    EXPECT_EQ(fileops::readFile(w.drive + "/sub/a.velmora-old.txt"), "a1");
    // The first set-aside keeps its name; the new one goes to ".2".
    EXPECT_EQ(fileops::readFile(w.drive + "/sub/a.velmora-old.2.txt"), "a2 local edit");
    EXPECT_EQ(e->jobs()[0].lastOutcome->succeeded, true);
}

} // namespace

TEST(SyncTwoWay, LocalFoldersLoseNothing) {
    SyncWorld w;
    twoWayNothingLost(w);
}

TEST(SyncTwoWay, LoopMountedExt4VolumeLosesNothing) {
    SyncWorld w;
    test::makeDirs(w.root / "mnt");
    // Mounts an ext4 image and points the drive folder inside the mount.
    test::LoopVolume volume(w.root / "ext4.img", w.root / "mnt", "SyncDisk");
    ASSERT_TRUE(volume.ok());
    w.drive = w.root / "mnt/share";
    test::makeDirs(w.drive);
    twoWayNothingLost(w);
    volume.unmount();
}

TEST(SyncTwoWay, ABaselineToRebuildWaitsForTheUser) {
    SyncWorld w;
    auto e = w.engine();
    e->start(false);
    auto r = w.rule("both", SyncDirection::bidirectional);
    for (int i = 0; i < 4; ++i) test::writeFile(w.local / ("f" + std::to_string(i)), "x");
    e->addJob(r);
    ASSERT_TRUE(e->run(r.id, true).succeeded);
    // The listings vanish: a scheduled run refuses, a manual one rebuilds.
    fs::remove_all(e->workFolder(r.id));
    auto o = e->run(r.id, false);
    EXPECT_FALSE(o.succeeded);
    EXPECT_EQ(e->state(r.id)->kind, SyncState::Kind::blocked);
    EXPECT_NE(e->state(r.id)->message.find("Sync Now"), std::string::npos);
    o = e->run(r.id, true);
    EXPECT_TRUE(o.succeeded) << o.message;
}

// rclone writes a line break in a name as U+240A in its listings and reads it back from list files,
// so such names travel like any other.
TEST(SyncOneWay, NamesWithALineBreakTravelIntact) {
    SyncWorld w;
    auto e = w.engine();
    e->start(false);
    auto r = w.rule("odd names", SyncDirection::toRemote);
    e->addJob(r);
    test::writeFile(w.local / "plain.txt", "plain");
    // A name with a newline inside it.
    test::writeFile(w.local / "two\nlines.txt", "odd");
    auto o = e->run(r.id, true);
    EXPECT_TRUE(o.succeeded) << o.message;
    EXPECT_EQ(o.transferred, 2);
    // A fully successful run leaves the message empty.
    EXPECT_EQ(o.message, "");
    EXPECT_EQ(fileops::readFile(w.drive + "/two\nlines.txt"), "odd");
    EXPECT_EQ(e->run(r.id, true).summary(), "Already in step");
}

TEST(SyncRuleFile, ARulePointedElsewhereStopsItsRunBeforeItsFilesGo) {
    SyncWorld w;
    auto e = w.engine();
    e->start(false);
    // slowFolder gives an empty path when it cannot build the folder.
    std::string big = w.slowFolder(4);
    ASSERT_FALSE(big.empty());
    auto r = w.rule("moving", SyncDirection::toRemote);
    r.localPath = big;
    e->addJob(r);
    e->runJob(r.id);
    // Waits until the run is in progress, so the update below meets a live run.
    w.awaitRunning(*e, r.id);
    auto moved = r;
    moved.localPath = w.local;
    e->updateJob(moved);
    // By the time the update returns the run has ended and its files are gone for good.
    EXPECT_TRUE(w.logged("sync: stopping moving — pointed somewhere else"));
    EXPECT_TRUE(e->snapshot().progressByID.empty());
    EXPECT_FALSE(fileops::exists(FingerprintIndex::path(r.id, w.support)));
    EXPECT_FALSE(fileops::exists(e->workFolder(r.id)));
    e->waitForRuns();
    // Even after every run has finished, the stopped run has not recreated the index.
    EXPECT_FALSE(fileops::exists(FingerprintIndex::path(r.id, w.support)));
    EXPECT_EQ(e->jobs()[0].localPath, std::string(w.local));
    // Repointing also clears lastRun.
    EXPECT_FALSE(e->jobs()[0].lastRun);
}

TEST(SyncTwoWay, ConflictsOnOddNamesSettleAndStaySettled) {
    SyncWorld w;
    auto e = w.engine();
    e->start(false);
    auto r = w.rule("odd", SyncDirection::bidirectional);
    e->addJob(r);
    for (int i = 0; i < 6; ++i) test::writeFile(w.local / ("f" + std::to_string(i)), "f");
    // The path goes through a subfolder and has quotes, a non-ASCII letter and a backslash.
    const std::string odd = "deep/my \"note\" é\\file";
    test::writeFile(w.local / odd, "start");
    ASSERT_TRUE(e->run(r.id, true).succeeded);
    test::writeFile(w.local / odd, "mine");
    test::writeFile(w.drive + "/" + odd, "theirs!");
    auto o = e->run(r.id, true);
    EXPECT_TRUE(o.succeeded) << o.message;
    EXPECT_EQ(o.conflicts, std::vector<std::string>{odd});
    for (const std::string& root : {std::string(w.local), w.drive}) {
        EXPECT_EQ(fileops::readFile(root + "/" + odd), "mine");
        // A name without an extension gets the suffix appended at the very end.
        EXPECT_EQ(fileops::readFile(root + "/" + odd + ".velmora-old1"), "theirs!");
    }
    o = e->run(r.id, true);
    EXPECT_TRUE(o.succeeded) << o.message;
    EXPECT_EQ(o.transferred, 0);
    // A second run after the conflict transfers nothing and finds no conflicts.
    EXPECT_TRUE(o.conflicts.empty());
}

TEST(SyncTwoWay, ASingleFileRuleSyncsThatFileOnly) {
    SyncWorld w;
    auto e = w.engine();
    e->start(false);
    // Square brackets, which glob-style filters read as a character class, must still select only
    // this one file.
    test::writeFile(w.local / "notes[1].txt", "v1");
    test::writeFile(w.local / "other.txt", "stays here");
    test::writeFile(w.drive + "/theirs.txt", "stays there");
    auto r = w.rule("one file", SyncDirection::bidirectional);
    r.localPath = w.local / "notes[1].txt";
    e->addJob(r);
    auto o = e->run(r.id, true);
    EXPECT_TRUE(o.succeeded) << o.message;
    EXPECT_EQ(fileops::readFile(w.drive + "/notes[1].txt"), "v1");
    EXPECT_FALSE(fileops::exists(w.drive + "/other.txt"));
    EXPECT_FALSE(fileops::exists(w.local / "theirs.txt"));
    test::writeFile(w.drive + "/notes[1].txt", "v2 from the drive");
    o = e->run(r.id, true);
    EXPECT_TRUE(o.succeeded) << o.message;
    EXPECT_EQ(fileops::readFile(w.local / "notes[1].txt"), "v2 from the drive");
    // The local copy it replaced is kept beside it as notes[1].velmora-old.txt.
    EXPECT_EQ(fileops::readFile(w.local / "notes[1].velmora-old.txt"), "v1");
}
