/*
 * Checks FastWalk against an independent single-threaded count that follows the same rules.
 * FastWalk measures the folders below a root on worker threads and reports progress through a
 * stream. Collector and walk() start a run and wait for the stream to end, IndependentCount
 * recounts with chdir and lstat, and checkAgainstCount compares the final progress value with that
 * count branch by branch. WalkFixture builds a tmpfs volume with links, mounts, a package, an
 * unreadable folder and a very deep chain, which several tests share. Other tests steer worker
 * timing through a read hook held by Gate, and check name storage, totals, mount detection and
 * worker counts directly.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include "Velmora/DiskModel/FastWalk.h"
#include "platform/MountTable.h"
#include "platform/Places.h"
#include "tests/DiskModel/Mounts.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Gathers what a walk sends; waitEnd() blocks until the stream has ended.
struct Collector {
    // Guards values and ended, which the stream's callback writes from walk threads while the test
    // thread waits.
    std::mutex m;
    std::condition_variable cv;
    std::vector<FastWalk::Progress> values;
    bool ended = false;
    std::shared_ptr<FastWalk::ProgressStream> stream =
        std::make_shared<FastWalk::ProgressStream>([this](std::optional<FastWalk::Progress> p) {
            std::lock_guard lk(m);
            if (p)
                values.push_back(std::move(*p));
            else
                ended = true;
            cv.notify_all();
        });
    void waitEnd() {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return ended; });
    }
    // Returns once n values have arrived or the stream has ended, so a caller must still check the
    // size, as the ordering test does under the lock.
    void waitValues(size_t n) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return values.size() >= n || ended; });
    }
};

// Runs a walk to its end and returns every progress value in arrival order; when the walk
// finished, the last one is the final value.
std::vector<FastWalk::Progress> walk(const std::string& root, std::unordered_set<std::string> skip = {}) {
    Collector c;
    FastWalk::run(c.stream, root, std::move(skip));
    c.waitEnd();
    return c.values;
}

// An independent count by the walk's rules: allocated bytes of the non-folder items below each
// top-level folder; links skipped; other devices and skipped paths not entered; each folder
// (device, inode) entered once. Uses chdir so that paths of any length work.
struct Count {
    int64_t bytes = 0;
    int64_t files = 0;
};
struct IndependentCount {
    dev_t rootDev = 0;
    // Folders already entered, as (device, inode); a bind mount shows the same pair a second time,
    // so its second place is not walked.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::set<std::string> skip;

    // Files inside a package's subfolders are in its bytes but not in the walk's file counts.
    void folder(const std::string& path, Count& c, bool countFiles = true) {
        // Lists the current directory, which the caller has already made the folder named by path;
        // path serves only for skip lookups and the package check, so its length never matters.
        DIR* d = opendir(".");
        if (!d) return;
        std::vector<std::string> names;
        while (dirent* e = readdir(d))
            if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
        // The listing is closed before recursing, so open directory handles do not pile up with
        // depth; on the chain that would mean one handle per level held at once.
        closedir(d);
        for (auto& n : names) {
            struct stat st;
            // Entries that vanished and links add nothing; following the link to the root would
            // loop back to the top.
            if (lstat(n.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
            if (!S_ISDIR(st.st_mode)) {
                // Allocated size, not length: a file whose st_blocks is 16 adds 16 * 512 = 8192
                // bytes.
                c.bytes += int64_t(st.st_blocks) * 512;
                c.files += countFiles ? 1 : 0;
                continue;
            }
            std::string child = path + "/" + n;
            // Three cases are not entered: another device (the nested tmpfs), a skipped folder,
            // and a folder seen before (the bind mount), for which insert's second member is
            // false.
            if (st.st_dev != rootDev || skip.count(child) || !seen.insert({st.st_dev, st.st_ino}).second) continue;
            if (chdir(n.c_str()) != 0) continue;
            // File counting stops once path, the folder being read, is a package. Files directly
            // in Alpha/Tool.app still count (Info.plist), but Tool.app/Contents is read with
            // countFiles false, so MacOS/tool adds only bytes.
            folder(child, c, countFiles && !FastWalk::isPackageName(places::lastComponent(path)));
            // The count goes on from the parent by relative names, so failing to climb back would
            // count the wrong folders.
            if (chdir("..") != 0) std::abort();
        }
    }

    // Returns each top-level folder's count keyed by its name; files lying directly in root are
    // not counted, matching the walk, which reports only branches.
    std::map<std::string, Count> branches(const std::string& root) {
        struct stat st;
        stat(root.c_str(), &st);
        rootDev = st.st_dev;
        // The process's working directory is saved here and restored at the end, since folder()
        // moves it.
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) std::abort();
        std::map<std::string, Count> out;
        DIR* d = opendir(root.c_str());
        std::vector<std::string> names;
        while (d && (errno = 0, true)) {
            dirent* e = readdir(d);
            if (!e) break;
            if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
        }
        if (d) closedir(d);
        // A first pass marks every eligible top-level folder as seen before any is entered, so a
        // top-level folder reached again from inside another branch is not counted twice.
        for (auto& n : names) {
            std::string p = root + "/" + n;
            struct stat cst;
            if (lstat(p.c_str(), &cst) != 0 || !S_ISDIR(cst.st_mode) || cst.st_dev != rootDev || skip.count(p))
                continue;
            seen.insert({cst.st_dev, cst.st_ino});
        }
        // The second pass uses the same filter; a folder that chdir cannot enter still gets an
        // entry with zero counts.
        for (auto& n : names) {
            std::string p = root + "/" + n;
            struct stat cst;
            if (lstat(p.c_str(), &cst) != 0 || !S_ISDIR(cst.st_mode) || cst.st_dev != rootDev || skip.count(p))
                continue;
            Count c;
            if (chdir(p.c_str()) == 0) folder(p, c);
            out[n] = c;
        }
        if (chdir(cwd) != 0) std::abort();
        return out;
    }
};

// Counts files in a folder and in all of its subfolders; recursion depth follows the tree, about
// 2100 frames for the chain.
int64_t fileCount(const FastWalk::DirNode& n) {
    int64_t c = n.directFileCount;
    for (auto& s : n.subdirectories) c += fileCount(s);
    return c;
}

// Linear scan of the direct subfolders; nullptr when absent, which tests use to show a folder was
// not kept.
const FastWalk::DirNode* sub(const FastWalk::DirNode& n, const std::string& name) {
    for (auto& s : n.subdirectories)
        if (s.name == name) return &s;
    return nullptr;
}

// Compares a walk's final value with the independent count; "" when they agree.
std::string checkAgainstCount(const std::vector<FastWalk::Progress>& values, const std::string& root,
                              const std::unordered_set<std::string>& skip) {
    // Only a finished final value is compared; a cancelled or empty run is reported as such.
    if (values.empty() || !values.back().finished) return "no final value";
    IndependentCount ic;
    for (auto& s : skip) ic.skip.insert(s);
    auto expected = ic.branches(root);
    const auto& fin = values.back();
    std::string out;
    int64_t sum = 0, expectedSum = 0;
    std::map<std::string, const FastWalk::DirNode*> got;
    // Branches are matched by name, and sum collects their totals to compare with measuredTotal.
    for (auto& b : fin.measured) got[b->name.str()] = b.get(), sum += b->total;
    for (auto& [name, c] : expected) {
        expectedSum += c.bytes;
        auto it = got.find(name);
        if (it == got.end()) {
            out += "missing branch " + name + "; ";
            continue;
        }
        // A branch total includes its subfolders, so this compares the whole branch with the
        // independent byte count.
        if (it->second->total != c.bytes)
            out += name + ": " + std::to_string(it->second->total) + " != " + std::to_string(c.bytes) + "; ";
        if (fileCount(*it->second) != c.files)
            out += name + " files: " + std::to_string(fileCount(*it->second)) + " != " + std::to_string(c.files) + "; ";
    }
    // Catches branches the walk reported but the count did not, since the loop above only looks up
    // expected names.
    if (got.size() != expected.size()) out += "branch count differs; ";
    // Both must hold: the final total equals the sum of its branches, and that sum equals the
    // independent total.
    if (fin.measuredTotal != sum || sum != expectedSum) out += "sum differs; ";
    return out;
}

// A fixture volume: a tmpfs with hard links, symbolic links, a nested tmpfs, a bind mount (one
// folder reached twice), an unreadable folder, a package, a skipped folder and a chain of
// folders deeper than one path can name.
class WalkFixture : public ::testing::Test {
protected:
    TempDir dir{"velmora-walk"};
    std::string root = dir / "vol";
    // Held as members so that all three mounts last for the whole test.
    std::optional<ScopedMount> volume, nested, twice;
    // Levels below root/chain; makeChain places files along them.
    int chainDepth = 2100;
    const std::string longName = "a folder whose name is longer than most";

    void SetUp() override {
        makeDirs(root);
        // The volume is its own tmpfs, so its device differs from the nested mount's and from the
        // one holding the temporary folder.
        volume.emplace(ScopedMount::tmpfs(root));
        ASSERT_TRUE(volume->ok());
        writeFileOfSize(root + "/loose-file", 50000); // files in the root are not measured
        writeFileOfSize(root + "/Alpha/a1", 5000);
        writeFileOfSize(root + "/Alpha/sub/a2", 9000);
        writeFileOfSize(root + "/Alpha/sub/" + longName + "/a3", 6000);
        writeFileOfSize(root + "/Alpha/Tool.app/Contents/MacOS/tool", 70000);
        writeFileOfSize(root + "/Alpha/Tool.app/Info.plist", 100);
        writeFileOfSize(root + "/Alpha/skipme/ignored", 300000);
        writeFileOfSize(root + "/beta/shared", 20000);
        // The hard link puts the same inode in both beta and Alpha, and each folder counts it.
        ASSERT_EQ(link((root + "/beta/shared").c_str(), (root + "/Alpha/shared-again").c_str()), 0);
        // A link back to the root; following it would loop.
        ASSERT_EQ(symlink(root.c_str(), (root + "/Alpha/to-root").c_str()), 0);
        ASSERT_EQ(symlink((root + "/beta/shared").c_str(), (root + "/beta/file-link").c_str()), 0);
        writeFileOfSize(root + "/beta/orig/o1", 12000);
        makeDirs(root + "/beta/again");
        // Binding orig onto again shows the same folder, with the same device and inode, twice
        // within beta.
        twice.emplace(ScopedMount::bind(root + "/beta/orig", root + "/beta/again"));
        ASSERT_TRUE(twice->ok());
        makeDirs(root + "/beta/mnt");
        // A separate tmpfs, so a different device inside beta, which neither the walk nor the
        // count enters.
        nested.emplace(ScopedMount::tmpfs(root + "/beta/mnt"));
        ASSERT_TRUE(nested->ok());
        writeFileOfSize(root + "/beta/mnt/elsewhere", 400000);
        // A top-level folder whose name starts with a dot is still a branch.
        writeFileOfSize(root + "/.hidden/h1", 3000);
        writeFileOfSize(root + "/gamma/open", 1000);
        writeFileOfSize(root + "/gamma/locked/secret", 64000);
        writeFileOfSize(root + "/gamma/locked/inner/more", 8000);
        // Only the owner may list or enter locked, so a walk run as another user is refused there.
        ASSERT_EQ(chmod((root + "/gamma/locked").c_str(), 0700), 0);
        makeChain();
    }

    // Each call names only one level relative to the open parent's descriptor, so no call needs
    // the full path.
    void makeChain() {
        makeDirs(root + "/chain");
        int fd = open((root + "/chain").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < chainDepth; ++i) {
            // A seven-byte file f lands at levels 0, 500, 1000, 1500 and 2000, five in all.
            if (i % 500 == 0) {
                int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
                ASSERT_EQ(write(f, "1234567", 7), 7);
                close(f);
            }
            ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
            int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
            // Only the newest level's descriptor stays open, however deep the chain grows.
            close(fd);
            fd = next;
            ASSERT_GE(fd, 0);
        }
        int f = openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(f, "x", 1), 1);
        close(f);
        close(fd);
    }

    // Walk and count are given the same skip set.
    std::unordered_set<std::string> skip() const { return {root + "/Alpha/skipme"}; }

    // Compares the walk's final value with the independent count; "" when they agree.
    std::string check(const std::vector<FastWalk::Progress>& values, const std::string& top = {}) {
        return checkAgainstCount(values, top.empty() ? root : top, skip());
    }
};

} // namespace

TEST_F(WalkFixture, TotalsFollowTheWalkRules) {
    auto values = walk(root, skip());
    EXPECT_EQ(check(values), "");
    const auto& fin = values.back();

    // Branches: the four folders and the chain; the nested tmpfs and the root's own file add nothing.
    std::set<std::string> names;
    for (auto& b : fin.measured) names.insert(b->name.str());
    EXPECT_EQ(names, (std::set<std::string>{"Alpha", "beta", ".hidden", "gamma", "chain"}));
    // Branches come largest first.
    for (size_t i = 1; i < fin.measured.size(); ++i) EXPECT_GE(fin.measured[i - 1]->total, fin.measured[i]->total);

    const FastWalk::DirNode* alpha = nullptr;
    const FastWalk::DirNode* beta = nullptr;
    for (auto& b : fin.measured) {
        if (b->name == "Alpha") alpha = b.get();
        if (b->name == "beta") beta = b.get();
    }
    ASSERT_TRUE(alpha && beta);
    // The package is totalled whole and keeps no subfolders.
    auto* app = sub(*alpha, "Tool.app");
    ASSERT_NE(app, nullptr);
    EXPECT_TRUE(app->isPackage);
    EXPECT_TRUE(app->subdirectories.empty());
    EXPECT_GE(app->total, 70000);
    EXPECT_EQ(sub(*alpha, "skipme"), nullptr);
    EXPECT_EQ(alpha->path(), root + "/Alpha");
    EXPECT_EQ(app->path(), root + "/Alpha/Tool.app");
    const FastWalk::DirNode* named = sub(*sub(*alpha, "sub"), longName);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->path(), root + "/Alpha/sub/" + longName);
    EXPECT_EQ(named->directFileCount, 1);
    // The hard-linked file is counted in both folders; the symbolic link to it in neither.
    struct stat st;
    ASSERT_EQ(stat((root + "/beta/shared").c_str(), &st), 0);
    EXPECT_EQ(beta->directFileCount, 1);
    EXPECT_EQ(beta->directFileBytes, int64_t(st.st_blocks) * 512);
    EXPECT_EQ(alpha->directFileCount, 2); // a1 and shared-again
    // The folder mounted a second time is walked once; the nested tmpfs is not entered.
    EXPECT_EQ(beta->subdirectories.size(), 1u);
    EXPECT_EQ(sub(*beta, "mnt"), nullptr);
    // The deep chain is measured to the bottom.
    const FastWalk::DirNode* chain = nullptr;
    for (auto& b : fin.measured)
        if (b->name == "chain") chain = b.get();
    ASSERT_NE(chain, nullptr);
    // Five f files plus the bottom file: 2100 / 500 + 1 = 5, plus 1 = 6.
    EXPECT_EQ(fileCount(*chain), chainDepth / 500 + 1 + 1);
    // Paths are rebuilt from the folders above, however deep.
    std::string expected = root + "/chain";
    const FastWalk::DirNode* bottom = chain;
    // Follows the first subfolder down to the bottom, adding one "/d" per level.
    for (; !bottom->subdirectories.empty(); bottom = &bottom->subdirectories.front()) expected += "/d";
    EXPECT_EQ(bottom->path(), expected);
    EXPECT_EQ(bottom->directFileCount, 1);
}

// A nested folder held as the explorer holds a level keeps the folders above it once everything
// else of its walk is dropped.
TEST_F(WalkFixture, ANestedFolderHeldOnItsOwnKeepsItsPlace) {
    auto values = walk(root, skip());
    ASSERT_FALSE(values.empty());
    FastWalk::DirNodePtr held;
    for (auto& b : values.back().measured)
        if (b->name == "chain") held = b;
    ASSERT_TRUE(held);
    std::string expected = root + "/chain";
    while (!held->subdirectories.empty()) {
        // share is given held, the node whose subfolder is taken; the test relies on the returned
        // pointer alone keeping every ancestor reachable after held is replaced.
        held = held->subdirectories.share(0, held);
        expected += "/d";
    }
    // Drops every progress value, and with them every other reference into the tree.
    values.clear();
    EXPECT_EQ(held->path(), expected);
    EXPECT_EQ(held->directFileCount, 1);
    ASSERT_NE(held->parent, nullptr);
    // The level above is still readable: another "d".
    EXPECT_EQ(held->parent->name, "d");
}

TEST_F(WalkFixture, AFolderWithNothingMountedInsideAgreesWithTheCount) {
    // Nothing is mounted below Alpha: its folders are taken from the listing without a status call.
    const std::string alpha = root + "/Alpha";
    // With Alpha as root, its files a1 and shared-again are root files and are not measured, and
    // skipme is skipped, leaving two branches.
    auto values = walk(alpha, skip());
    EXPECT_EQ(check(values, alpha), "");
    std::set<std::string> names;
    for (auto& b : values.back().measured) names.insert(b->path());
    EXPECT_EQ(names, (std::set<std::string>{alpha + "/sub", alpha + "/Tool.app"}));
}

TEST_F(WalkFixture, UnreadableFoldersCountNothingForAnUnprivilegedUser) {
    // The fixture's own user walks first; locked is readable here, so no errors are reported.
    auto asRoot = walk(root, skip());
    ASSERT_EQ(check(asRoot), "");
    EXPECT_TRUE(asRoot.back().errors.empty());
    int64_t rootTotal = asRoot.back().measuredTotal;
    struct stat s1, s2;
    ASSERT_EQ(stat((root + "/gamma/locked/secret").c_str(), &s1), 0);
    ASSERT_EQ(stat((root + "/gamma/locked/inner/more").c_str(), &s2), 0);
    // The bytes lost when locked cannot be opened: both files below it, in 512-byte blocks.
    int64_t locked = int64_t(s1.st_blocks + s2.st_blocks) * 512;

    // The walk runs again as another user, and the return code names the first check that failed.
    int rc = runAsNobody([&] {
        auto values = walk(root, skip());
        // The independent count is also refused at locked, so the two sides still agree.
        if (!check(values).empty()) return 1;
        if (values.back().measuredTotal != rootTotal - locked) return 2;
        // The folder that could not be opened is kept with its error.
        const auto& errors = values.back().errors;
        // Exactly one error is counted, and it is kept with its path and EACCES; inner, below
        // locked, is never reached and adds no second error.
        if (errors.count != 1 || errors.kept != std::vector<PathError>{{root + "/gamma/locked", EACCES}}) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(WalkFixture, ProgressIsMonotoneAndEndsFinished) {
    auto values = walk(root, skip());
    ASSERT_FALSE(values.empty());
    for (size_t i = 0; i < values.size(); ++i) {
        // Only the last value is marked finished.
        EXPECT_EQ(values[i].finished, i + 1 == values.size());
        if (i == 0) continue;
        EXPECT_GE(values[i].measuredTotal, values[i - 1].measuredTotal);
        // Each value reports one more completed branch than the one before.
        EXPECT_GT(values[i].measured.size(), values[i - 1].measured.size());
    }
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        // Until the end, some branch is always named as in progress, and never one that is already
        // measured.
        EXPECT_FALSE(values[i].scanning.empty());
        for (auto& m : values[i].measured) EXPECT_NE(m->name, values[i].scanning);
    }
    EXPECT_TRUE(values.back().scanning.empty());
}

namespace {
// Holds every worker at the start of its next directory until opened.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> blockedOn;
    std::function<bool(const std::string&)> blocks;
    // Runs on a walk thread before it reads path. A blocked path is recorded, the test thread is
    // woken, and the walk thread waits for release(); once open is set, later blocked paths are
    // still recorded but pass straight through.
    void hook(const std::string& path) {
        std::unique_lock lk(m);
        if (!blocks(path)) return;
        blockedOn.push_back(path);
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    // Lets the test thread wait until n reads have been held.
    void waitBlocked(size_t n) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return blockedOn.size() >= n; });
    }
    void release() {
        std::lock_guard lk(m);
        open = true;
        cv.notify_all();
    }
};
// Clears the hook on scope exit, even when an ASSERT returns early, so a hook capturing this
// test's locals cannot reach later walks.
struct HookGuard {
    ~HookGuard() { FastWalk::setReadHookForTesting(nullptr); }
};
} // namespace

// On ext4 a listing ends where the last item's offset marks the end: folders that fit one listing
// call, and folders that take several, are read whole.
TEST(FastWalk, Ext4FoldersOfEverySizeAreListedWhole) {
    TempDir dir{"velmora-ext4"};
    const std::string root = dir / "vol";
    makeDirs(root);
    // A loop-mounted ext4 volume at root.
    LoopVolume volume(dir / "walk.img", root, "Walk");
    ASSERT_TRUE(volume.ok());
    struct Folder {
        const char* name;
        int files;
        size_t nameLength;
    } folders[] = {
        {"empty", 0, 1},          {"one", 1, 8}, {"some", 20, 8}, {"two-calls", 2500, 12}, // about 80 KiB of listing
        {"long-names", 600, 255},                                                          // about 170 KiB of listing
    };
    for (const auto& f : folders) {
        std::string folder = root + "/" + f.name;
        // Each folder also gets an inner subfolder holding one file, checked below.
        makeDirs(folder + "/inner");
        writeFileOfSize(folder + "/inner/last", 100);
        for (int i = 0; i < f.files; ++i) {
            std::string name = std::to_string(i);
            // Each name is the index padded with 'x': index 7 at length 8 becomes "7xxxxxxx".
            name.resize(f.nameLength, 'x');
            // Every fiftieth file has data; the rest are empty.
            writeFileOfSize(folder + "/" + name, i % 50 == 0 ? 5000 : 0);
        }
    }
    auto values = walk(root);
    EXPECT_EQ(checkAgainstCount(values, root, {}), "");
    ASSERT_FALSE(values.empty());
    for (const auto& f : folders) {
        SCOPED_TRACE(f.name);
        auto b = std::find_if(values.back().measured.begin(), values.back().measured.end(),
                              [&](const FastWalk::DirNodePtr& n) { return n->name == f.name; });
        ASSERT_NE(b, values.back().measured.end());
        // An exact file count shows every listing call's entries were seen, and the inner folder
        // shows reading went on past the listing.
        EXPECT_EQ((*b)->directFileCount, f.files);
        ASSERT_EQ((*b)->subdirectories.size(), 1u);
        EXPECT_EQ((*b)->subdirectories.front().directFileCount, 1);
    }
}

TEST(FastWalk, CancelStopsEveryWorkerAtItsNextDirectory) {
    TempDir dir{"velmora-walk-cancel"};
    // Builds 4 b folders, 40 d folders and 800 e folders, each e holding one file: 845 directories
    // counting the root.
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 20; ++j)
            writeFileOfSize(
                dir / ("b" + std::to_string(i % 4) + "/d" + std::to_string(i) + "/e" + std::to_string(j) + "/f"), 10);

    Gate gate;
    std::atomic<int> reads{0};
    // Every directory read is held until release.
    gate.blocks = [&](const std::string&) { return true; };
    HookGuard guard;
    FastWalk::setReadHookForTesting([&](const std::string& p) {
        reads++;
        gate.hook(p);
    });
    Collector c;
    FastWalk::run(c.stream, dir.path(), {});
    // At least one worker is held at a directory when cancel is called.
    gate.waitBlocked(1);
    c.stream->cancel();
    // Read after cancel, so reads begun before it are included.
    int readsAtCancel = reads.load();
    gate.release();
    c.waitEnd();
    // Each worker finishes the directory it holds and takes no other.
    EXPECT_LE(reads.load(), readsAtCancel + FastWalk::workerCount(int(sysconf(_SC_NPROCESSORS_ONLN))));
    // Far below the 845 directories a full walk would read.
    EXPECT_LT(reads.load(), 100);
    // A cancelled walk never reports finished.
    for (auto& v : c.values) EXPECT_FALSE(v.finished);
}

TEST(FastWalk, BranchOrderAndScanningName) {
    TempDir dir{"velmora-walk-order"};
    writeFileOfSize(dir / "beta/f", 10);
    writeFileOfSize(dir / ".hidden/f", 10);
    writeFileOfSize(dir / "Alpha/f", 10);
    Gate gate;
    // Only Alpha and beta are held, so .hidden alone can complete.
    gate.blocks = [&](const std::string& p) { return p == dir / "Alpha" || p == dir / "beta"; };
    HookGuard guard;
    FastWalk::setReadHookForTesting([&](const std::string& p) { gate.hook(p); });
    Collector c;
    FastWalk::run(c.stream, dir.path(), {});
    c.waitValues(1); // .hidden completes while the others are held
    {
        std::lock_guard lk(c.m);
        ASSERT_FALSE(c.values.empty());
        // Scanning names Alpha, a held branch, while .hidden is the only one measured.
        EXPECT_EQ(c.values[0].scanning, "Alpha");
        ASSERT_EQ(c.values[0].measured.size(), 1u);
        EXPECT_EQ(c.values[0].measured[0]->name, ".hidden");
    }
    // After release both held branches complete and the walk finishes.
    gate.release();
    c.waitEnd();
    EXPECT_TRUE(c.values.back().finished);
}

TEST(FastWalk, EmptyUnreadableAndFullySkippedRoots) {
    TempDir dir{"velmora-walk-empty"};
    // An empty root gives exactly one value: finished, with nothing measured.
    auto empty = walk(dir.path());
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0].finished);
    EXPECT_TRUE(empty[0].measured.empty());

    writeFileOfSize(dir / "only/f", 10);
    writeFileOfSize(dir / "file", 10);
    // With the only folder skipped and the root's file unmeasured, the final total is zero.
    auto skipped = walk(dir.path(), {dir / "only"});
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_TRUE(skipped[0].finished);
    EXPECT_EQ(skipped[0].measuredTotal, 0);

    // A missing root produces no values, yet the stream still ends, or walk() would not return.
    EXPECT_TRUE(walk(dir / "does-not-exist").empty());
}

TEST(FastWalk, ReadEntriesReportsTypesAndAllocatedSizes) {
    TempDir dir{"velmora-walk-entries"};
    writeFileOfSize(dir / "file", 10000);
    makeDirs(dir / "folder");
    ASSERT_EQ(symlink("folder", (dir / "link").c_str()), 0);
    std::map<std::string, FastWalk::Entry> byName;
    // Entries are keyed by name; a repeated name would overwrite the earlier one.
    for (auto& e : FastWalk::readEntries(dir.path())) byName[e.name] = e;
    ASSERT_EQ(byName.size(), 3u);
    struct stat st;
    ASSERT_EQ(stat((dir / "file").c_str(), &st), 0);
    // The listed allocated size matches stat's blocks times 512, and the inode and device match as
    // well.
    EXPECT_EQ(byName["file"].allocatedSize, int64_t(st.st_blocks) * 512);
    EXPECT_EQ(byName["file"].fileID, st.st_ino);
    EXPECT_EQ(byName["file"].device, st.st_dev);
    EXPECT_TRUE(byName["folder"].isDirectory);
    // Folders report no size of their own.
    EXPECT_EQ(byName["folder"].allocatedSize, 0);
    EXPECT_TRUE(byName["link"].isSymlink);
    // A link to a folder is reported as a link and is not followed to the folder.
    EXPECT_FALSE(byName["link"].isDirectory);
    EXPECT_TRUE(FastWalk::readEntries(dir / "missing").empty());
}

TEST(FastWalk, NamesOfEveryLengthKeepTheirBytes) {
    std::vector<std::string> cases = {
        "", "a", std::string(15, 'b'), std::string(16, 'c'), std::string(255, 'd'), std::string("nul\0inside", 10)};
    for (const auto& text : cases) {
        SCOPED_TRACE(text.size());
        FastWalk::Name n(text);
        EXPECT_EQ(n.view(), text);
        EXPECT_EQ(n.size(), text.size());
        // The stored bytes are NUL-terminated after size(), even when a NUL sits inside.
        EXPECT_EQ(n.c_str()[text.size()], '\0');
        FastWalk::Name copy = n;
        FastWalk::Name moved = std::move(n);
        EXPECT_EQ(copy, text);
        EXPECT_EQ(moved, text);
        for (const auto& other : cases) {
            FastWalk::Name replaced(other);
            replaced = text;
            EXPECT_EQ(replaced, text);
            // The source is a view of replaced's own bytes, so the assignment must read them
            // correctly while overwriting them.
            replaced = replaced.view().substr(text.size() / 2); // from its own bytes
            EXPECT_EQ(replaced, text.substr(text.size() / 2));
        }
    }
}

TEST(FastWalk, FinishTotalsIsIterativeAndKeepsPackageTotals) {
    // A chain far deeper than any stack could recurse through.
    auto top = std::make_shared<FastWalk::DirNode>();
    FastWalk::DirNode* cur = top.get();
    const int depth = 300000;
    // Every level but the last gets two bytes, so 300000 levels give 600000.
    for (int i = 0; i < depth; ++i) {
        cur->directFileBytes = 2;
        FastWalk::DirNode* next = cur->subdirectories.make(1);
        next->parent = cur;
        cur = next;
    }
    FastWalk::finishTotals(*top);
    EXPECT_EQ(top->total, 2 * depth);
    top.reset(); // and destroying it does not recurse either

    // A package beside a plain folder whose subfolders were measured by a walk of their own.
    auto parent = std::make_shared<FastWalk::DirNode>();
    parent->directFileBytes = 1;
    // make(2) creates two subfolders; the package is the first and the plain folder the second.
    FastWalk::DirNode* pkg = parent->subdirectories.make(2);
    pkg->isPackage = true;
    pkg->directFileBytes = 10;
    pkg->subdirectories.make(1)->directFileBytes = 90;
    FastWalk::DirNode& plain = parent->subdirectories[1];
    auto remeasured = std::make_shared<FastWalk::DirNode>();
    remeasured->directFileBytes = 3;
    remeasured->subdirectories.make(1)->directFileBytes = 4;
    // The plain folder's subfolders are replaced by a shared node measured elsewhere.
    plain.subdirectories = std::vector<FastWalk::DirNodePtr>{remeasured};
    // pkg becomes 10 + 90 = 100 and drops its subfolder; plain is 3 + 4 = 7; parent is 1 + 100 + 7
    // = 108.
    FastWalk::finishTotals(*parent);
    EXPECT_EQ(pkg->total, 100);
    EXPECT_TRUE(pkg->subdirectories.empty());
    EXPECT_EQ(plain.total, 7);
    EXPECT_EQ(parent->total, 108);
    // With its subfolder gone the package still keeps 100, so parent becomes 5 + 100 + 7 = 112.
    parent->directFileBytes = 5; // a second run keeps the package's whole total
    FastWalk::finishTotals(*parent);
    EXPECT_EQ(pkg->total, 100);
    EXPECT_EQ(parent->total, 112);
    // Folders measured on their own and held elsewhere outlive the folder that took them in.
    parent.reset();
    EXPECT_EQ(remeasured->subdirectories.size(), 1u);
    EXPECT_EQ(remeasured->total, 7);
}

TEST(FastWalk, FoldersAreStatusCheckedAndToldApartOnlyWhenSomethingIsMountedInside) {
    TempDir dir{"velmora-mounts"};
    const std::string here = dir.path();
    // Builds a mount table entry for device 8:minor at the given place.
    auto mount = [](unsigned minor, std::string at) {
        MountEntry m;
        m.major = 8;
        m.minor = minor;
        m.mountPoint = std::move(at);
        return m;
    };
    // The root's device, the same as entries made with minor 1.
    const uint64_t device = makedev(8, 1);
    using Below = FastWalk::MountsBelow;
    // any: something is mounted below the root; sameDevice: a mount below is of the root's own
    // device, as a bind mount is.
    const Below nothing{false, false}, other{true, false}, again{true, true};
    struct Case {
        std::string root;
        std::vector<MountEntry> mounts;
        Below below;
    } cases[] = {
        {"/", {mount(1, "/")}, nothing},
        {"/", {mount(1, "/"), mount(2, "/srv")}, other},
        {"/", {mount(1, "/"), mount(1, "/srv/again")}, again},         // a bind mount inside
        {here, {mount(1, "/"), mount(1, here)}, nothing},              // the root's own mount
        {here, {mount(1, "/"), mount(2, here + "-sibling")}, nothing}, // beside it, not inside
        {here, {mount(1, "/"), mount(2, here + "/inner")}, other},
        {here + "/../" + places::lastComponent(here), {mount(1, "/"), mount(1, here + "/inner")}, again},
        {here, {}, again},                           // no mount table: play safe
        {here + "/missing", {mount(1, "/")}, again}, // nothing to resolve: play safe
    };
    // A mount at the root itself, or at a sibling sharing its text prefix, is not inside it. The
    // ".." case resolves to here, so inner is found below it. An empty table, or a root that
    // cannot be resolved, reports both flags.
    for (const auto& c : cases) {
        auto got = FastWalk::mountsBelow(c.root, device, c.mounts);
        EXPECT_EQ(got.any, c.below.any) << c.root << " with " << c.mounts.size() << " mounts";
        EXPECT_EQ(got.sameDevice, c.below.sameDevice) << c.root << " with " << c.mounts.size() << " mounts";
    }
}

TEST(FastWalk, NamesPathsAndWorkers) {
    struct PackageCase {
        const char* name;
        bool package;
    };
    // Packages are recognised by suffix, without regard to case, including a name that is only the
    // suffix; a suffix followed by more text is not a package.
    for (auto c : {PackageCase{"Safari.app", true},
                   {"X.APP", true},
                   {".app", true},
                   {"Photos Library.photoslibrary", true},
                   {"a.Mailbundle", true},
                   {"app", false},
                   {"x.apps", false},
                   {"x.app.bak", false},
                   {"plain", false}})
        EXPECT_EQ(FastWalk::isPackageName(c.name), c.package) << c.name;
    // The root gets no doubled slash.
    EXPECT_EQ(FastWalk::childPath("/", "usr"), "/usr");
    EXPECT_EQ(FastWalk::childPath("/usr", "lib"), "/usr/lib");
    // At least two workers, never more than the processors, and a bounded pool.
    for (int cpus = 1, previous = 0; cpus <= 256; ++cpus) {
        int n = FastWalk::workerCount(cpus);
        EXPECT_GE(n, 2) << cpus;
        EXPECT_LE(n, std::max(2, cpus)) << cpus;
        EXPECT_LE(n, 8) << cpus;
        EXPECT_GE(n, previous) << cpus; // more processors never mean fewer workers
        previous = n;
    }
    // /proc is among the paths skipped below the root; /home is not.
    EXPECT_TRUE(FastWalk::skippedRootPaths().count("/proc"));
    EXPECT_FALSE(FastWalk::skippedRootPaths().count("/home"));
}
