/*
 * Tests DiskExplorer, which builds a tree of UsageNode levels for a volume. The root splits
 * capacity into Used, Purgeable and Free, and a background walk on "velmora-walk" threads fills
 * Used. Opening a path loads that level's files through a separate file task. addRemainder and
 * stepThroughCandidate are tested on hand-built nodes. Fixture tests mount tmpfs volumes and spin
 * the Qt event loop until the tasks end, using a Gate to hold walk workers so in-progress states,
 * cancellation and release can be seen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "Velmora/DiskModel/DiskExplorer.h"
#include "Velmora/DiskModel/UsageLevel.h"
#include "tests/DiskModel/Mounts.h"
#include "tests/DiskModel/QtLoop.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using Kind = UsageNode::Kind;
using Path = UsageNode::Path;

namespace {

// Idle means the root walk has finished and neither the walk task nor the file task remains.
bool explorerIdle(const DiskExplorer& e) { return e.didFinishRoot() && !e.task() && !e.fileTask(); }

// Nodes default to a loaded directory so table cases need only say what differs.
UsageNode node(std::string title, int64_t size, Kind kind = Kind::directory, bool loaded = true) {
    UsageNode n;
    n.title = std::move(title);
    n.size = size;
    n.kind = kind;
    n.childrenLoaded = loaded;
    return n;
}

std::vector<std::string> titles(const UsageNode* n) {
    std::vector<std::string> t;
    if (n)
        for (auto& c : n->children) t.push_back(c.title);
    return t;
}

// Fixture files are whole multiples of this, so their allocated sizes can be asserted exactly in
// pages.
constexpr int64_t kPage = 4096;

int walkThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string comm;
            std::getline(f, comm);
            n += comm == "velmora-walk";
        }
        closedir(d);
    }
    return n;
}

// Holds walk workers at the start of a directory until opened.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int blocked = 0, reads = 0;
    std::function<bool(const std::string&)> blocks = [](const std::string&) { return true; };
    void hook(const std::string& p) {
        std::unique_lock lk(m);
        ++reads;
        if (!blocks(p)) return;
        ++blocked;
        cv.wait(lk, [&] { return open; });
    }
    void release() {
        std::lock_guard lk(m);
        open = true;
        cv.notify_all();
    }
    // Reads a counter under the lock through a member pointer, as in count(&Gate::blocked).
    int count(int Gate::*field) {
        std::lock_guard lk(m);
        return this->*field;
    }
};

// A small volume on its own tmpfs: Users/me holds nearly everything, so the explorer steps
// through Used and Users; two pages lie hidden under a second mount, out of the walk's reach.
class ExplorerFixture : public ::testing::Test {
protected:
    TempDir dir{"velmora-explorer"};
    std::string vol = dir / "vol";
    // Both mounts are optional so SetUp can build them and check ok(); cover is declared after
    // volume, so it is destroyed first and the inner mount goes before the outer.
    std::optional<ScopedMount> volume, cover;
    Gate gate;

    void SetUp() override {
        app();
        makeDirs(vol);
        volume.emplace(ScopedMount::tmpfs(vol));
        ASSERT_TRUE(volume->ok());
        writeFileOfSize(vol + "/Users/me/Documents/d1", 40 * kPage);
        writeFileOfSize(vol + "/Users/me/Documents/d2", 20 * kPage);
        writeFileOfSize(vol + "/Users/me/Documents/empty", 0);
        // The link to d1 and the empty file must never appear as nodes.
        ASSERT_EQ(symlink("d1", (vol + "/Users/me/Documents/link").c_str()), 0);
        writeFileOfSize(vol + "/Users/me/Music/m1", 60 * kPage);
        writeFileOfSize(vol + "/Users/me/note", 1 * kPage);
        writeFileOfSize(vol + "/Applications/Tool.app/Contents/bin", 1 * kPage);
        writeFileOfSize(vol + "/loose", 1 * kPage);
        // hidden/under is written before cover is mounted over hidden, so its 2 pages stay in use
        // on the volume but out of the walk's reach.
        writeFileOfSize(vol + "/hidden/under", 2 * kPage);
        cover.emplace(ScopedMount::tmpfs(vol + "/hidden"));
        ASSERT_TRUE(cover->ok());
    }
    // Clears the read hook so held walks of one test can't reach the next.
    void TearDown() override { FastWalk::setReadHookForTesting(nullptr); }

    // The predicate picks which directories wait at the gate; the others pass straight through.
    void holdWalks(std::function<bool(const std::string&)> which) {
        gate.blocks = std::move(which);
        FastWalk::setReadHookForTesting([this](const std::string& p) { gate.hook(p); });
    }
};

} // namespace

TEST(DiskExplorerLevels, CapacitySplitsIntoUsedPurgeableAndFree) {
    app();
    TempDir dir{"velmora-explorer-cap"};
    // A volume without a name of its own (a tmpfs), so its title is the mount point's last component
    // whatever the machine's own disks are called.
    makeDirs(dir / "cap");
    auto volume = ScopedMount::tmpfs(dir / "cap");
    ASSERT_TRUE(volume.ok());
    struct Case {
        int64_t total, available, important, used, purgeable;
    };
    // Used is total minus important, purgeable is important minus available, and free is
    // available, each floored at 0. So 1000/300/400 gives 600/100/300, 200 gives 800/0/300, and
    // 1200 gives 0/900/300.
    for (auto c : {Case{1000, 300, 400, 600, 100}, Case{1000, 300, 200, 800, 0}, Case{1000, 300, 1200, 0, 900}}) {
        DiskExplorer e(dir / "cap", false);
        e.buildRootLevel(c.total, c.available, c.important);
        // Nothing purgeable (always so on Linux): no slice for it.
        const auto expected = c.purgeable > 0 ? std::vector<std::string>{"Used", "Purgeable", "Free"}
                                              : std::vector<std::string>{"Used", "Free"};
        ASSERT_EQ(titles(&e.root()), expected);
        EXPECT_EQ(e.root().kind, Kind::volume);
        EXPECT_EQ(e.root().size, c.total);
        EXPECT_EQ(e.root().title, "cap");
        const auto& used = e.root().children[0];
        EXPECT_EQ(used.size, c.used);
        // The Used slice is blue and starts unloaded, so opening it waits for the walk.
        EXPECT_EQ(used.color, chartBlue());
        EXPECT_FALSE(used.childrenLoaded);
        if (c.purgeable > 0) {
            EXPECT_EQ(e.root().children[1].size, c.purgeable);
            EXPECT_EQ(e.root().children[1].color, chartAmber());
        }
        EXPECT_EQ(e.root().children.back().size, c.available);
        EXPECT_TRUE(e.root().children.back().isFreeSpace());
        // Before the walk has measured anything, "Used" holds only the placeholder.
        if (c.used > 0) {
            ASSERT_EQ(titles(&used), (std::vector<std::string>{"Measuring\u2026"}));
            EXPECT_EQ(used.children[0].size, c.used);
            EXPECT_TRUE(used.children[0].isPending);
        } else {
            EXPECT_TRUE(used.children.empty());
        }
    }
}

TEST(DiskExplorerLevels, RemainderPlaceholders) {
    struct Case {
        std::string title;
        int64_t measured;
        bool finished;
        std::optional<std::string> placeholder;
        int64_t size;
    };
    // A placeholder appears only when the unmeasured part exceeds a hundredth of the level: a gap
    // of 100 in 10000 shows nothing, 101 shows. A finished Used level gets "Unaccounted". A
    // finished folder gets nothing, and an unfinished one gets "Measuring…".
    const Case cases[] = {
        {"Used", 9900, false, std::nullopt, 0}, // a gap of a hundredth is not shown
        {"Used", 9899, false, "Measuring\u2026", 101},
        {"Used", 9899, true, "Unaccounted", 101},
        {"Documents", 5000, true, std::nullopt, 0}, // folder levels never get "Unaccounted"
        {"Documents", 5000, false, "Measuring\u2026", 5000},
        {"Used", 12000, false, std::nullopt, 0}, // more measured than used
    };
    for (const auto& c : cases) {
        UsageNode n = node(c.title, 10000);
        // The old synthetic child is always removed, so the level ends with at most one
        // placeholder, placed after the real children.
        n.children = {node("a", c.measured), node("old placeholder", 77, Kind::synthetic)};
        DiskExplorer::addRemainder(n, c.finished);
        ASSERT_EQ(n.children[0].title, "a");
        if (!c.placeholder) {
            EXPECT_EQ(n.children.size(), 1u) << c.title << c.measured;
            continue;
        }
        ASSERT_EQ(n.children.size(), 2u) << c.title << c.measured;
        const auto& p = n.children[1];
        EXPECT_EQ(p.title, *c.placeholder);
        EXPECT_EQ(p.size, c.size);
        EXPECT_EQ(p.kind, Kind::synthetic);
        EXPECT_EQ(p.isPending, !c.finished);
        // Pending and finished placeholders are drawn in two different colours.
        EXPECT_EQ(p.color->name(), c.finished ? "#6b7178" : "#58aee8");
    }
}

TEST(DiskExplorerLevels, StepThroughCandidate) {
    struct Case {
        const char* what;
        std::vector<UsageNode> children;
        int64_t levelSize;
        std::optional<std::string> into;
    };
    auto withKids = [](UsageNode n) {
        n.children = {node("x", 1)};
        return n;
    };
    // The candidate is the first largest non-synthetic child whose share of the level is at least
    // 0.92. It must be a directory that is unloaded or has children, or a pool with children.
    // Files, packages and levels of size 0 never qualify.
    const Case cases[] = {
        {"share of exactly 0.92 steps", {node("big", 92, Kind::directory, false), node("small", 8)}, 100, "big"},
        {"share of 0.91 does not", {node("big", 91, Kind::directory, false), node("small", 9)}, 100, std::nullopt},
        {"a file never", {node("f", 99, Kind::file)}, 100, std::nullopt},
        {"a package never", {node("Tool.app", 99, Kind::package)}, 100, std::nullopt},
        {"an empty loaded folder never", {node("empty", 99, Kind::directory, true)}, 100, std::nullopt},
        {"an unloaded folder does", {node("later", 99, Kind::directory, false)}, 100, "later"},
        {"made-up shares are passed over",
         {node("Unaccounted", 500, Kind::synthetic), node("d", 95, Kind::directory, false)},
         100,
         "d"},
        {"equal sizes: the first",
         {node("one", 96, Kind::directory, false), node("two", 96, Kind::directory, false)},
         100,
         "one"},
        {"a pool with children", {withKids(node("pool", 95, Kind::pool))}, 100, "pool"},
        {"a pool without", {node("pool", 95, Kind::pool)}, 100, std::nullopt},
        {"a level of size 0", {node("d", 0, Kind::directory, false)}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        UsageNode level = node("level", c.levelSize);
        level.children = c.children;
        auto got = stepThroughCandidate(level);
        EXPECT_EQ(got.has_value(), c.into.has_value()) << c.what;
        if (got && c.into) {
            EXPECT_EQ(got->child->title, *c.into) << c.what;
        }
    }
    UsageNode level = node("level", 100);
    level.children = {node("big", 150, Kind::directory, false)};
    // The share is child size over level size, 150 / 100 here, and is not capped at 1.
    EXPECT_DOUBLE_EQ(stepThroughCandidate(level)->share, 1.5); // not capped
}

TEST_F(ExplorerFixture, MeasuresStepsThroughAndNavigates) {
    DiskExplorer e(vol, false);
    e.load();
    e.open({"Used"}); // shown while the walk runs, so its end examines it
    ASSERT_TRUE(spinUntil([&] { return explorerIdle(e); }));

    // Used (96 % Users) and Users (all me) were stepped through; me is shown.
    EXPECT_EQ(e.path(), (Path{"Used", "Users", "me"}));
    // steppedThrough describes the last level skipped: its name, what it opened into, and the
    // share, 1.0 because me is all of Users; collapsed holds every skipped path.
    ASSERT_TRUE(e.steppedThrough());
    EXPECT_EQ(e.steppedThrough()->skipped, (Path{"Used", "Users"}));
    EXPECT_EQ(e.steppedThrough()->name, "Users");
    EXPECT_EQ(e.steppedThrough()->into, "me");
    EXPECT_DOUBLE_EQ(e.steppedThrough()->share, 1.0);
    EXPECT_EQ(e.collapsed(), (std::set<Path>{{"Used"}, {"Used", "Users"}}));

    const UsageNode* used = e.root().find({"Used"});
    ASSERT_TRUE(used);
    EXPECT_TRUE(used->childrenLoaded);
    EXPECT_EQ(used->children.front().title, "Users");
    // Users is 40 + 20 + 60 + 1 = 121 pages.
    EXPECT_EQ(used->children.front().size, 121 * kPage);
    // The pages under the covering mount are used space the walk could not reach.
    EXPECT_EQ(used->children.back().title, "Unaccounted");
    EXPECT_GE(used->children.back().size, 2 * kPage);
    // unmeasuredBytes is the Unaccounted size, at least the two covered pages, hence GE and not
    // EQ.
    EXPECT_EQ(e.unmeasuredBytes(), used->children.back().size);
    // The covered folder is another device; the root's loose file may have been listed already.
    auto usedTitles = titles(used);
    std::erase(usedTitles, "loose");
    EXPECT_EQ(usedTitles, (std::vector<std::string>{"Users", "Applications", "Unaccounted"}));
    EXPECT_EQ(e.scanned(), 122 * kPage);

    const UsageNode* me = e.root().find({"Used", "Users", "me"});
    ASSERT_TRUE(me);
    EXPECT_EQ(titles(me).back(), "note"); // the loose file, after the two folders
    EXPECT_EQ(me->children.back().kind, Kind::file);
    EXPECT_EQ(me->children[0].color, chartTeal()); // palette by position, starting after blue
    // Folders under me stay unloaded until opened.
    EXPECT_FALSE(me->children[0].childrenLoaded);

    // A folder with files only opens to its files; empty files and links never show.
    e.open({"Used", "Users", "me", "Documents"});
    // Opening a path by hand clears the stepped-through record.
    EXPECT_FALSE(e.steppedThrough());
    ASSERT_TRUE(spinUntil([&] { return !e.fileTask(); }));
    EXPECT_EQ(titles(e.root().find({"Used", "Users", "me", "Documents"})), (std::vector<std::string>{"d1", "d2"}));

    // A package is one node that does not open.
    e.open({"Used", "Applications"});
    ASSERT_TRUE(spinUntil([&] { return !e.fileTask(); }));
    const UsageNode* tool = e.root().find({"Used", "Applications", "Tool.app"});
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->kind, Kind::package);
    EXPECT_EQ(*tool->detail, "Application package \u2014 measured whole.");
    EXPECT_EQ(tool->size, kPage);
    e.open({"Used", "Applications", "Tool.app"});
    EXPECT_TRUE(e.root().find({"Used", "Applications", "Tool.app"})->children.empty());

    // Going up passes over the levels stepped through on the way down.
    e.open({"Used", "Users", "me"});
    // From me, going up passes over Users and Used, which were stepped through, and lands on the
    // root; at the root goUp stays put.
    e.goUp();
    EXPECT_EQ(e.path(), Path{});
    e.goUp();
    EXPECT_EQ(e.path(), Path{});
    // A level examined once is not stepped through again.
    e.open({"Used"});
    // Used is already in collapsed, so stepThrough leaves the path where it is.
    e.stepThrough({"Used"});
    EXPECT_EQ(e.path(), Path{"Used"});
    EXPECT_FALSE(e.steppedThrough());

    // Re-measuring the volume level or a made-up share: only the first walks again.
    e.open({"Free"});
    // Free is a made-up share, so rescan starts no walk for it.
    e.rescan();
    EXPECT_FALSE(e.task());
}

TEST_F(ExplorerFixture, RemeasuringAFolderKeepsLoadedLevelsAndUpdatesSizesAbove) {
    DiskExplorer e(vol, false);
    e.load();
    ASSERT_TRUE(spinUntil([&] { return explorerIdle(e); }));
    EXPECT_EQ(e.path(), Path{}); // nothing is stepped through while the volume level is shown
    EXPECT_TRUE(e.collapsed().empty());
    // Each open loads one level: the deepest that exists.
    for (Path p : {Path{"Used", "Users"}, Path{"Used", "Users", "me"}, Path{"Used", "Users", "me", "Documents"}}) {
        e.open(p);
        ASSERT_TRUE(spinUntil([&] { return !e.fileTask(); }));
        EXPECT_TRUE(e.root().find(p)->childrenLoaded);
    }

    writeFileOfSize(vol + "/Users/me/Music/m2", 10 * kPage);
    e.open({"Used", "Users", "me"});
    // rescan measures the level shown, and scanningPath reports it while the walk runs.
    e.rescan();
    EXPECT_EQ(e.scanningPath(), (Path{"Used", "Users", "me"}));
    EXPECT_TRUE(e.isScanningCurrentLevel());
    ASSERT_TRUE(spinUntil([&] { return !e.task() && !e.fileTask(); }));

    EXPECT_FALSE(e.scanningPath());
    EXPECT_EQ(e.path(), (Path{"Used", "Users", "me"}));
    // 121 + 10 = 131 pages for me, and Users above it follows; Music is 60 + 10 = 70.
    EXPECT_EQ(e.root().find({"Used", "Users", "me"})->size, 131 * kPage);
    EXPECT_EQ(e.root().find({"Used", "Users"})->size, 131 * kPage);
    EXPECT_EQ(e.root().find({"Used", "Users", "me", "Music"})->size, 70 * kPage);
    EXPECT_EQ(e.root().find({"Used", "Users", "me"})->children.back().title, "note");
    // The level loaded before the re-measure is still there, files and all.
    EXPECT_EQ(titles(e.root().find({"Used", "Users", "me", "Documents"})), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(e.scanned(), 122 * kPage); // folder walks leave the volume figure alone
}

// A folder found among the results of an earlier re-measure is measured again in turn, and every
// level above it adds up.
TEST_F(ExplorerFixture, RemeasuringInsideARemeasuredFolderUpdatesTheLevelsAbove) {
    DiskExplorer e(vol, false);
    e.load();
    ASSERT_TRUE(spinUntil([&] { return explorerIdle(e); }));
    for (Path p : {Path{"Used", "Users"}, Path{"Used", "Users", "me"}}) {
        e.open(p);
        ASSERT_TRUE(spinUntil([&] { return !e.fileTask(); }));
    }
    // Re-measuring me first makes Music part of an earlier re-measure's results.
    writeFileOfSize(vol + "/Users/me/Music/m2", 10 * kPage);
    e.rescan();
    ASSERT_TRUE(spinUntil([&] { return !e.task() && !e.fileTask(); }));
    ASSERT_EQ(e.root().find({"Used", "Users", "me"})->size, 131 * kPage);

    // m3 lies in a new folder Live, which only the second re-measure, of Music, can find.
    writeFileOfSize(vol + "/Users/me/Music/Live/m3", 5 * kPage);
    e.open({"Used", "Users", "me", "Music"});
    ASSERT_TRUE(spinUntil([&] { return !e.fileTask(); }));
    e.rescan();
    ASSERT_TRUE(e.task());
    ASSERT_TRUE(spinUntil([&] { return !e.task() && !e.fileTask(); }));
    struct Case {
        Path level;
        int64_t pages;
    };
    // Music is 60 + 10 + 5 = 75 pages, and me and Users are 131 + 5 = 136.
    for (const Case& c : {Case{{"Used", "Users", "me", "Music", "Live"}, 5}, Case{{"Used", "Users", "me", "Music"}, 75},
                          Case{{"Used", "Users", "me"}, 136}, Case{{"Used", "Users"}, 136}}) {
        const UsageNode* n = e.root().find(c.level);
        ASSERT_TRUE(n) << c.level.back();
        EXPECT_EQ(n->size, c.pages * kPage) << c.level.back();
    }
}

TEST_F(ExplorerFixture, WhileMeasuringUsedShowsMeasuringAndProgress) {
    // Only Users is held, so Applications finishes and scanned turns positive.
    holdWalks([this](const std::string& p) { return p == vol + "/Users"; });
    DiskExplorer e(vol, false);
    e.load();
    ASSERT_TRUE(spinUntil([&] { return e.scanned() > 0; })); // Applications is done, Users is held
    const UsageNode* used = e.root().find({"Used"});
    ASSERT_EQ(titles(used), (std::vector<std::string>{"Applications", "Measuring\u2026"}));
    EXPECT_TRUE(used->children[1].isPending);
    // The placeholder holds Used minus Applications' one page.
    EXPECT_EQ(used->children[1].size, used->size - kPage);
    EXPECT_EQ(e.scanningName(), "Users");
    EXPECT_FALSE(e.isScanningCurrentLevel()); // the volume level is shown
    EXPECT_EQ(e.unmeasuredBytes(), 0);
    e.open({"Used"});
    EXPECT_TRUE(e.isScanningCurrentLevel());
    ASSERT_TRUE(e.scanFraction());
    // The fraction is bytes scanned over the Used size: one page of it here.
    EXPECT_DOUBLE_EQ(*e.scanFraction(), double(kPage) / double(used->size));

    gate.release();
    ASSERT_TRUE(spinUntil([&] { return explorerIdle(e); }));
    // Once the walk ends, the remainder becomes Unaccounted and the fraction goes away.
    EXPECT_EQ(e.root().find({"Used"})->children.back().title, "Unaccounted");
    EXPECT_FALSE(e.scanFraction());
}

TEST_F(ExplorerFixture, CancelKeepsPartialResultsAndReleaseStopsTheWalk) {
    // 60 folders each holding a subfolder give well over 100 directories, so the later bound of
    // under 100 reads shows the walk stopped early.
    for (int i = 0; i < 60; ++i) makeDirs(vol + "/Users/many/d" + std::to_string(i) + "/e");
    holdWalks([](const std::string&) { return true; });
    {
        DiskExplorer e(vol, false);
        e.load();
        ASSERT_TRUE(spinUntil([&] { return gate.count(&Gate::blocked) > 0; }));
        // cancel drops the task and scanning path at once, and Used still shows only the
        // placeholder.
        e.cancel();
        EXPECT_FALSE(e.task());
        EXPECT_FALSE(e.scanningPath());
        EXPECT_EQ(titles(e.root().find({"Used"})), (std::vector<std::string>{"Measuring\u2026"}));
        // Loading again restarts the unfinished walk; releasing the explorer stops it.
        e.load();
        ASSERT_TRUE(spinUntil([&] { return e.task() != nullptr; }));
        // blocked is cumulative, so more than one means a worker of the restarted walk is now held
        // too.
        ASSERT_TRUE(spinUntil([&] { return walkThreads() > 0 && gate.count(&Gate::blocked) > 1; }));
    }
    // The explorer was destroyed while its workers were still held at the gate.
    int readsAtRelease = gate.count(&Gate::reads);
    gate.release();
    ASSERT_TRUE(spinUntil([&] { return walkThreads() == 0; }));
    // After release, each worker may read at most two more directories; the bound scales with the
    // worker count for this CPU count.
    EXPECT_LE(gate.count(&Gate::reads), readsAtRelease + 2 * FastWalk::workerCount(int(sysconf(_SC_NPROCESSORS_ONLN))));
    EXPECT_LT(gate.count(&Gate::reads), 100);
    QCoreApplication::processEvents(); // late values find no explorer
}

TEST_F(ExplorerFixture, RemeasuringAPackageTotalsItAfresh) {
    DiskExplorer e(vol, false);
    e.load();
    ASSERT_TRUE(spinUntil([&] { return explorerIdle(e); }));
    e.open({"Used", "Applications"});
    ASSERT_TRUE(spinUntil([&] { return !e.fileTask(); }));
    ASSERT_EQ(e.root().find({"Used", "Applications", "Tool.app"})->size, kPage);

    // Three pages added inside the package; re-measuring it must total 1 + 3 = 4 pages, and
    // Applications above follows.
    writeFileOfSize(vol + "/Applications/Tool.app/Contents/Resources/more", 3 * kPage);
    e.open({"Used", "Applications", "Tool.app"});
    e.rescan();
    ASSERT_TRUE(e.task());
    ASSERT_TRUE(spinUntil([&] { return !e.task() && !e.fileTask(); }));
    EXPECT_EQ(e.root().find({"Used", "Applications", "Tool.app"})->size, 4 * kPage);
    EXPECT_EQ(e.root().find({"Used", "Applications"})->size, 4 * kPage);
    ASSERT_EQ(e.branches().size(), 2u);
    for (const auto& b : e.branches()) {
        if (b->name == "Applications") {
            EXPECT_TRUE(b->subdirectories.front().subdirectories.empty()); // folded again
        }
    }
}

// Levels loaded inside a re-measured folder show its files as they are now, coloured by their new
// positions.
TEST_F(ExplorerFixture, RemeasuringRelistsTheFilesOfLevelsLoadedBelow) {
    DiskExplorer e(vol, false);
    e.load();
    ASSERT_TRUE(spinUntil([&] { return explorerIdle(e); }));
    for (Path p : {Path{"Used", "Users"}, Path{"Used", "Users", "me"}, Path{"Used", "Users", "me", "Documents"}}) {
        e.open(p);
        ASSERT_TRUE(spinUntil([&] { return !e.fileTask(); }));
    }
    ASSERT_EQ(titles(e.root().find({"Used", "Users", "me", "Documents"})), (std::vector<std::string>{"d1", "d2"}));

    // Big adds 50 pages and d2 loses 20, so Documents becomes 40 + 50 = 90.
    writeFileOfSize(vol + "/Users/me/Documents/Big/b", 50 * kPage);
    ASSERT_EQ(unlink((vol + "/Users/me/Documents/d2").c_str()), 0);
    e.open({"Used", "Users", "me"});
    // Every folder the re-measure lists is listed off the main thread: the window never waits on the disk.
    std::atomic<int> listedOnMain{0}, listed{0};
    const std::thread::id mainThread = std::this_thread::get_id();
    // Counts each listing and those made on the main thread; the hook is cleared before the
    // checks.
    FastWalk::setListingHookForTesting([&](const std::string&) {
        ++listed;
        if (std::this_thread::get_id() == mainThread) ++listedOnMain;
    });
    e.rescan();
    ASSERT_TRUE(spinUntil([&] { return !e.task() && !e.fileTask(); }));
    FastWalk::setListingHookForTesting({});
    EXPECT_GT(listed.load(), 0);
    EXPECT_EQ(listedOnMain.load(), 0);

    const UsageNode* docs = e.root().find({"Used", "Users", "me", "Documents"});
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->size, 90 * kPage);
    EXPECT_TRUE(docs->childrenLoaded);
    EXPECT_EQ(titles(docs), (std::vector<std::string>{"Big", "d1"}));
    // A non-synthetic child at index i takes palette colour (i + 1) % 8, so index 0 gets the
    // colour after blue.
    for (const Path& p : {Path{"Used", "Users", "me", "Documents"}, Path{"Used", "Users", "me"}, Path{"Used"}}) {
        const UsageNode* level = e.root().find(p);
        for (size_t i = 0; i < level->children.size(); ++i) {
            if (level->children[i].kind != Kind::synthetic) {
                EXPECT_EQ(level->children[i].color, chartPalette()[(i + 1) % 8]) << p.back() << " " << i;
            }
        }
    }
}

TEST_F(ExplorerFixture, ALevelOpenedWhileTheVolumeIsMeasuredStaysLoaded) {
    holdWalks([this](const std::string& p) { return p == vol + "/Users"; });
    DiskExplorer e(vol, false);
    e.load();
    ASSERT_TRUE(spinUntil([&] { return e.scanned() > 0; })); // Applications is measured, Users is held
    // Applications is opened while Users is still held, so its file task runs during the volume
    // walk.
    e.open({"Used", "Applications"});
    ASSERT_TRUE(spinUntil([&] { return !e.fileTask(); }));
    EXPECT_EQ(titles(e.root().find({"Used", "Applications"})), (std::vector<std::string>{"Tool.app"}));

    gate.release();
    ASSERT_TRUE(spinUntil([&] { return explorerIdle(e); }));
    EXPECT_EQ(e.path(), (Path{"Used", "Applications"}));
    const UsageNode* apps = e.root().find({"Used", "Applications"});
    ASSERT_TRUE(apps);
    EXPECT_TRUE(apps->childrenLoaded);
    EXPECT_EQ(titles(apps), (std::vector<std::string>{"Tool.app"}));
    // Once the walk ends, the opened level keeps its children and the path stays; Used now starts
    // with Users, the largest.
    EXPECT_EQ(titles(e.root().find({"Used"})).front(), "Users"); // the root's loose file was listed
    EXPECT_NE(e.root().find({"Used", "loose"}), nullptr);
}
