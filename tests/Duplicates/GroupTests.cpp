#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DupFixtures.h"
#include "Velmora/Duplicates/DuplicateGroup.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
namespace fs = std::filesystem;

namespace {
const std::string kHome = "/home/u";

DuplicateFile file(std::string path, int64_t created = 100, uint32_t flags = 0, uint16_t links = 1) {
    DuplicateFile f;
    f.path = std::move(path);
    f.createdSec = created;
    f.flags = flags;
    f.linkCount = links;
    f.reclaimable = links == 1 ? 10 : 0;
    return f;
}
} // namespace

TEST(DuplicatesGroups, KeeperChoiceAndDefaultTicks) {
    struct Case {
        const char* name;
        std::vector<DuplicateFile> members;
        size_t keeper;
        std::set<size_t> ticked;
    } cases[] = {
        {"Documents beats Downloads", {file(kHome + "/Downloads/a"), file(kHome + "/Documents/a")}, 1, {0}},
        {"older kept, Documents never ticked",
         {file(kHome + "/Documents/x/a", 200), file(kHome + "/Documents/a", 100)},
         1,
         {}},
        {"locked copy kept over a better folder",
         {file(kHome + "/Documents/a"), file(kHome + "/Downloads/a", 100, fileflags::UF_IMMUTABLE)},
         1,
         {}},
        {"Downloadsfoo is tier 1", {file(kHome + "/Downloads/a"), file(kHome + "/Downloadsfoo/a")}, 1, {0}},
        {"more links win", {file("/d/a", 100, 0, 1), file("/d/b", 100, 0, 2)}, 1, {0}},
        {"shallower wins", {file("/d/e/a"), file("/d/a")}, 1, {0}},
        {"shorter name wins", {file("/d/abc"), file("/d/ab")}, 1, {0}},
        {"full tie keeps the first", {file("/d/ab"), file("/d/cd")}, 0, {1}},
        {"refused copies are not ticked",
         {file("/d/a"), file("/d/b", 100, fileflags::SF_DATALESS), file("/d/Lib.framework/c"), file("/d/x.key")},
         0,
         {}},
        {"append-only counts as locked", {file("/d/a"), file("/d/b", 100, fileflags::SF_APPEND)}, 1, {0}},
    };
    for (auto& c : cases) {
        auto keeper = chooseKeeper(c.members, kHome);
        EXPECT_EQ(keeper.id, c.members[c.keeper].id) << c.name;
        auto ticks = selectableExtras(c.members, keeper.id, kHome);
        std::set<Uuid> expected;
        for (size_t i : c.ticked) expected.insert(c.members[i].id);
        EXPECT_EQ(ticks, expected) << c.name;
    }
}

TEST(DuplicatesGroups, RefusalSentences) {
    struct Case {
        DuplicateFile f;
        std::optional<std::string> reason;
    } cases[] = {
        {file("/d/a", 1, fileflags::SF_DATALESS | fileflags::UF_IMMUTABLE),
         "Stored in iCloud and not downloaded — Velmora never downloads a file to remove it"},
        {file("/d/a", 1, fileflags::SF_IMMUTABLE), "Locked. Unlock it in Finder’s Get Info panel first"},
        {file("/d/a", 1, fileflags::SF_RESTRICTED), "Protected by System Integrity Protection"},
        {file("/d/Show.KEY"), "Inside an app or library bundle — those are removed whole, never file by file"},
        {file("/d/x.app/Contents/f"), "Inside an app or library bundle — those are removed whole, never file by file"},
        {file("/d/app/f"), std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(c.f.refusalReason(), c.reason) << c.f.path;

    EXPECT_EQ(file("/a", 1, 0, 2).freesNothingReason(),
              "Another name for the same file — removing this name frees nothing");
    auto clone = file("/a");
    clone.cloneRefCount = 2;
    EXPECT_EQ(clone.freesNothingReason(), "Shares its storage with the copy being kept — frees 0 bytes");
    EXPECT_EQ(file("/a").freesNothingReason(), "Frees 0 bytes");
}

TEST(DuplicatesGroups, MakeKeeperUnticksTheNewKeeper) {
    DuplicateGroup g;
    g.members = {file("/d/a"), file("/d/b"), file("/d/c")};
    g.keeperID = g.members[0].id;
    g.selected = {g.members[1].id, g.members[2].id};
    g.makeKeeper(g.members[1].id);
    EXPECT_EQ(g.keeperID, g.members[1].id);
    EXPECT_EQ(g.selected, std::set<Uuid>{g.members[2].id});
    g.makeKeeper(Uuid::create());
    EXPECT_EQ(g.keeperID, g.members[1].id);
    EXPECT_TRUE(g.checkSelectionInvariants());
    g.selected.insert(g.keeperID);
    EXPECT_FALSE(g.checkSelectionInvariants());
}

TEST(DuplicatesGroups, RevalidationNamesWhatChanged) {
    TempDir t;
    auto scanned = [](const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        DuplicateFile f;
        f.path = path;
        f.size = st.st_size;
        f.fileID = st.st_ino;
        f.device = st.st_dev;
        f.mtimeNsec = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        return f;
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        std::optional<std::string> reason;
    } cases[] = {
        {"unchanged", [](const std::string&) {}, std::nullopt},
        {"removed", [](const std::string& p) { fs::remove(p); }, "it is no longer there"},
        {"folder",
         [](const std::string& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "it is no longer a regular file"},
        {"link",
         [&](const std::string& p) {
             fs::remove(p);
             fs::create_symlink(t / "unchanged", p);
         },
         "it is no longer a regular file"},
        {"replaced",
         [&](const std::string& p) {
             writeFile(p + ".new", "12345");
             fs::rename(p + ".new", p);
         },
         "a different file now has that name"},
        {"grown", [](const std::string& p) { writeFile(p, "123456"); }, "its size changed"},
        {"touched", [](const std::string& p) { setMtime(p, 12345, 6); }, "it was modified"},
    };
    for (auto& c : cases) {
        std::string path = t / c.name;
        writeFile(path, "12345");
        setMtime(path, 1000);
        auto f = scanned(path);
        c.change(path);
        auto failure = f.revalidate();
        EXPECT_EQ(failure ? std::optional(failure->second) : std::nullopt, c.reason) << c.name;
        if (failure) {
            EXPECT_EQ(failure->first, path);
        }
    }

    // The same inode number on another volume is another file.
    writeFile(t / "other-volume", "12345");
    auto elsewhere = scanned(t / "other-volume");
    elsewhere.device += 1;
    EXPECT_EQ(elsewhere.revalidate(), (RevalidationFailure{t / "other-volume", "a different file now has that name"}));

    // A set checks its keeper, then its ticked copies; unticked copies are not looked at.
    DuplicateGroup g;
    writeFile(t / "k", "12345");
    writeFile(t / "x", "12345");
    writeFile(t / "y", "12345");
    g.members = {scanned(t / "k"), scanned(t / "x"), scanned(t / "y")};
    g.keeperID = g.members[0].id;
    g.selected = {g.members[2].id};
    fs::remove(t / "x");
    EXPECT_FALSE(g.revalidate());
    writeFile(t / "y", "1234");
    EXPECT_EQ(g.revalidate(), (RevalidationFailure{t / "y", "its size changed"}));
    fs::remove(t / "k");
    EXPECT_EQ(g.revalidate(), (RevalidationFailure{t / "k", "it is no longer there"}));
}

TEST(DuplicatesGroups, BuiltFromTheEngineWithLinksAndOrder) {
    TempDir t;
    const std::string home = t / "home";
    // Set 1: three copies, one of them with a second name (a hard link) outside the roots' reach.
    writeFile(home + "/Downloads/a", patternBytes(20000, 1));
    writeFile(home + "/Documents/a", patternBytes(20000, 1));
    writeFile(home + "/Desktop/a", patternBytes(20000, 1));
    ::link((home + "/Desktop/a").c_str(), (home + "/Desktop/a-again").c_str());
    // Set 2: two copies of smaller content.
    writeFile(home + "/Downloads/b", patternBytes(9000, 2));
    writeFile(home + "/Desktop/b", patternBytes(9000, 2));
    // Set 3: a file and only another name of it: frees nothing, sorts last.
    writeFile(home + "/Downloads/c", patternBytes(30000, 3));
    writeFile(home + "/Downloads/c2", patternBytes(30000, 3));
    ::link((home + "/Downloads/c").c_str(), (home + "/Desktop/c-link").c_str());
    ::link((home + "/Downloads/c2").c_str(), (home + "/Desktop/c2-link").c_str());

    FileInventory::Options o;
    o.roots = {home + "/Downloads", home + "/Documents", home + "/Desktop"};
    o.minimumSize = 4096;
    o.home = home;
    auto inv = FileInventory::collect(o);
    auto result = DuplicateEngine::run(inv, nullptr);
    auto groups = buildDuplicateGroups(result.verified, inv, home);
    ASSERT_EQ(groups.size(), 3u);

    EXPECT_EQ(groups[0].size, 20000);
    EXPECT_EQ(groups[1].size, 9000);
    EXPECT_EQ(groups[2].size, 30000);
    EXPECT_TRUE(groups[2].freesNothing());
    EXPECT_FALSE(groups[0].freesNothing());

    const auto& g = groups[0];
    EXPECT_EQ(g.keeper().path, home + "/Documents/a");
    std::set<std::string> ticked;
    for (const auto& f : g.selectedFiles()) ticked.insert(f.path);
    // Both Downloads and Desktop copies are ticked; the Desktop one is a name of a linked file.
    EXPECT_EQ(ticked.size(), 2u);
    EXPECT_TRUE(ticked.count(home + "/Downloads/a"));
    for (const auto& m : g.members) {
        if (m.linkCount == 2) {
            EXPECT_EQ(m.reclaimable, 0);
            EXPECT_EQ(m.otherNames.size(), 1u);
        } else
            EXPECT_GT(m.reclaimable, 0);
    }
    EXPECT_EQ(g.contentHash.hex(), sha256Hex16(patternBytes(20000, 1)));
}

// On a file system that shares extents, a clone of the kept copy frees nothing and says so; a
// plain copy frees its blocks.
TEST(DuplicatesGroups, ClonesShareTheirStorage) {
    TempDir t;
    ScopedBtrfs vol(t / "image", t / "vol");
    ASSERT_TRUE(vol.ok()) << "cannot make a btrfs volume";
    const std::string content = patternBytes(200 * 1024, 4);
    writeFile(vol.path() + "/a", content);
    writeFile(vol.path() + "/copy", content);
    {
        int from = ::open((vol.path() + "/a").c_str(), O_RDONLY),
            to = ::open((vol.path() + "/clone").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(::ioctl(to, FICLONE, from), 0);
        ::close(from);
        ::close(to);
    }
    ::sync();
    EXPECT_EQ(unsharedBytes(vol.path() + "/a"), 0);
    EXPECT_EQ(unsharedBytes(vol.path() + "/copy"), std::nullopt); // it shares nothing

    FileInventory::Options o;
    o.roots = {vol.path()};
    o.minimumSize = 4096;
    auto inv = FileInventory::collect(o);
    auto groups = buildDuplicateGroups(DuplicateEngine::run(inv, nullptr).verified, inv, "/home/u");
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].members.size(), 3u);
    for (const auto& m : groups[0].members) {
        if (m.path == vol.path() + "/copy") {
            EXPECT_EQ(m.reclaimable, int64_t(content.size()));
            EXPECT_EQ(m.cloneRefCount, 1u);
        } else {
            EXPECT_EQ(m.reclaimable, 0) << m.path;
            EXPECT_EQ(m.cloneRefCount, 2u) << m.path;
            EXPECT_EQ(m.freesNothingReason(), "Shares its storage with the copy being kept — frees 0 bytes");
        }
    }
}
