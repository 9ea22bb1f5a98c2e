/*
 * Tests the walk that builds an Inventory of candidate files for duplicate finding. The cases
 * cover which paths the size floor, exclusion, package, symlink and volume rules let through, and
 * how hard links collapse into one record whose other names stay reachable through otherNames.
 * They also cover how the stats count folders, aliases and size bands, how an unreadable folder or
 * a cancelled token ends the walk, and how FileRecord packs device, flags and allocated size. Most
 * tests build a tree under a TempDir, call FileInventory::collect or listRoots, and compare record
 * paths and stats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "DupFixtures.h"
#include "Velmora/Duplicates/FileInventory.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
namespace fs = std::filesystem;

namespace {
// Turns each record into its full path through inv.path and gathers them in a set, so comparisons
// ignore the order in which the walk produced records.
std::set<std::string> recordPaths(const Inventory& inv) {
    std::set<std::string> out;
    for (const auto& r : inv.records) out.insert(inv.path(r));
    return out;
}
} // namespace

TEST(DuplicatesInventory, ListsWhatTheRulesAllowAndNothingElse) {
    TempDir t;
    const std::string home = t / "home";
    const std::string root = home + "/Stuff";
    // With minimumSize 100 the floor is inclusive: the 100-byte file is listed, and the 99-byte
    // one only raises belowFloorSkipped.
    writeFileOfSize(root + "/at-floor", 100);
    writeFileOfSize(root + "/below-floor", 99);
    writeFileOfSize(root + "/.hidden", 200);
    writeFileOfSize(root + "/sub/deep/file", 300);
    writeFileOfSize(root + "/Photos.APP/Contents/big", 500); // package, by extension
    writeFileOfSize(root + "/notes.key", 500);               // a file named like a package: listed
    writeFileOfSize(root + "/.git/objects/pack", 500);       // skipped folder name
    writeFileOfSize(root + "/.git-file", 500);
    writeFileOfSize(root + "/x/Library/Caches/cached", 500); // excluded by its ending
    writeFileOfSize(root + "/x/Library/Caches2/kept", 500);
    writeFileOfSize(root + "/Library/inside", 500);  // not the home's Library
    writeFileOfSize(home + "/Library/Prefs/p", 500); // the home's Library: excluded
    writeFileOfSize(home + "/Libraryfiles/kept", 500);
    writeFileOfSize(t / "outside/target", 500);
    // Neither symlink is followed or listed, so nothing under outside appears in the result.
    fs::create_symlink(t / "outside/target", root + "/link-to-file");
    fs::create_directory_symlink(t / "outside", root + "/link-to-dir");
    ::mkfifo((root + "/fifo").c_str(), 0600);
    writeFileOfSize(root + "/dir.verylongextensionname1234/in", 100); // long extension: entered

    FileInventory::Options o;
    // The roots repeat root, nest root/sub inside it and name the home's Library. The repeat adds
    // no folder, the Library root is refused, and root/sub keeps its own folder index 2, while its
    // file is still listed once.
    o.roots = {root, home + "/Libraryfiles", home + "/Library", root + "/sub", root};
    o.minimumSize = 100;
    o.home = home;
    auto inv = FileInventory::collect(o);

    EXPECT_EQ(recordPaths(inv), (std::set<std::string>{
                                    root + "/at-floor", root + "/.hidden", root + "/sub/deep/file", root + "/notes.key",
                                    root + "/.git-file", root + "/x/Library/Caches2/kept", root + "/Library/inside",
                                    home + "/Libraryfiles/kept", root + "/dir.verylongextensionname1234/in"}));
    EXPECT_EQ(inv.stats.belowFloorSkipped, 1);
    EXPECT_EQ(inv.stats.packagesHalted, 1);
    EXPECT_EQ(inv.stats.aliasesCollapsed, 1); // the nested root reached again from its parent
    EXPECT_EQ(inv.stats.filesIndexed, int(inv.records.size()));
    EXPECT_EQ(inv.directory(0), root);
    EXPECT_EQ(inv.directory(1), home + "/Libraryfiles");
    EXPECT_EQ(inv.directory(2), root + "/sub"); // the home's Library root was refused
    EXPECT_EQ(inv.stats.directoriesDiscovered, int(inv.folders.size()));
    // Every folder that was discovered was also read, because nothing failed or was cancelled
    // here.
    EXPECT_EQ(inv.stats.directoriesRead, int(inv.folders.size()));
    EXPECT_EQ(inv.stats.sizeHistogram[6], 2); // the two files of 100 bytes
}

// One file with three names: a, b and sub/c.
TEST(DuplicatesInventory, HardLinksGiveOneRecordAndTheOtherNames) {
    TempDir t;
    writeFileOfSize(t / "r/a", 5000);
    ::link((t / "r/a").c_str(), (t / "r/b").c_str());
    fs::create_directories(t / "r/sub");
    ::link((t / "r/a").c_str(), (t / "r/sub/c").c_str());
    auto inv = listRoots({t / "r"});
    ASSERT_EQ(inv.records.size(), 1u);
    // linkCount comes from the file itself, while aliasesCollapsed counts the two names that were
    // met after the first one.
    EXPECT_EQ(inv.records[0].linkCount, 3);
    EXPECT_EQ(inv.stats.aliasesCollapsed, 2);
    auto names = inv.otherNames(inv.records[0].identity());
    EXPECT_EQ(names.size(), 2u);
    names.push_back(inv.path(inv.records[0]));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{t / "r/a", t / "r/b", t / "r/sub/c"}));
    // An identity no record has, here the same device with the next fileID, yields no names.
    EXPECT_TRUE(inv.otherNames(FileIdentity{inv.records[0].device(), inv.records[0].fileID + 1}).empty());
    EXPECT_EQ(inv.stats.sizeHistogram[12], 1);
}

// Enough files for every worker to hand several batches over, hard links across folders among
// them: each file is listed once under its own folder's path, and the counts add up.
TEST(DuplicatesInventory, ManyFoldersAndLinksListedOnceEach) {
    // The tree has 6 parents d0 to d5 holding 60 folders, each with 150 entries. Every folder
    // after the first turns the entries with f a multiple of 10 into links, 15 per folder, giving
    // 59 × 15 = 885 links and 9000 − 885 = 8115 real files. Each file's size, 100 + d·150 + f, is
    // unique.
    TempDir t;
    std::set<std::string> expected;
    int links = 0;
    std::array<int, 32> bands{};
    for (int d = 0; d < 60; ++d) {
        const std::string folder =
            t / ("r/d" + std::to_string(d % 6) + "/folder-with-a-longer-name-" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < 150; ++f) {
            const std::string path = folder + "/f" + std::to_string(f);
            // The target f+1 never ends in 0, so it is a real file in the previous folder, never
            // itself a link, and it gets exactly one extra name.
            if (d > 0 && f % 10 == 0) { // a further name of a file in the previous folder
                const std::string target =
                    t / ("r/d" + std::to_string((d - 1) % 6) + "/folder-with-a-longer-name-" + std::to_string(d - 1)) +
                    "/f" + std::to_string(f + 1);
                ASSERT_EQ(::link(target.c_str(), path.c_str()), 0);
                ++links;
                continue;
            }
            const int size = 100 + d * 150 + f;
            writeFileOfSize(path, size_t(size));
            expected.insert(path);
            bands[size_t(sizeBand(size))] += 1;
        }
    }
    auto inv = listRoots({t / "r"});
    ASSERT_EQ(inv.records.size(), expected.size());
    std::set<std::string> listed;
    for (const auto& r : inv.records) {
        const std::string path = inv.path(r);
        // The record of a linked file may carry either of its names.
        if (r.linkCount > 1) {
            auto names = inv.otherNames(r.identity());
            ASSERT_EQ(names.size(), 1u) << path;
            // The record may carry the linked name instead of the expected one; in that case its
            // single other name is the expected path.
            listed.insert(expected.count(path) ? path : names.front());
        } else {
            listed.insert(path);
        }
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(inv.stats.aliasesCollapsed, links);
    EXPECT_EQ(inv.stats.filesIndexed, int(expected.size()));
    EXPECT_EQ(inv.stats.sizeHistogram, bands);
    // 67 folders: r itself, the 6 parents and the 60 leaf folders.
    EXPECT_EQ(inv.stats.directoriesRead, 67);
    EXPECT_EQ(inv.folders.size(), 67u);
    for (size_t f = 1; f < inv.folders.size(); ++f)
        EXPECT_TRUE(fs::is_directory(inv.directory(int32_t(f)))) << inv.directory(int32_t(f));
}

TEST(DuplicatesInventory, VolumesAreToldApartByDeviceAndNotCrossed) {
    TempDir t;
    // Two fresh file systems number their files alike: the inode numbers collide.
    ScopedTmpfs one(t / "one"), two(t / "two");
    writeFileOfSize(one.path() + "/f", 4096, 'a');
    writeFileOfSize(two.path() + "/f", 4096, 'b');
    struct stat s1 {
    }, s2{};
    ::stat((one.path() + "/f").c_str(), &s1);
    ::stat((two.path() + "/f").c_str(), &s2);
    // Without colliding inode numbers the test could not show that records are told apart by
    // device as well as by inode.
    ASSERT_EQ(s1.st_ino, s2.st_ino) << "fixture needs colliding inode numbers";

    auto inv = listRoots({one.path(), two.path()});
    EXPECT_EQ(recordPaths(inv), (std::set<std::string>{one.path() + "/f", two.path() + "/f"}));

    // A volume mounted inside a root is not entered.
    writeFileOfSize(t / "outer/own", 10);
    ScopedTmpfs inner(t / "outer/mnt");
    writeFileOfSize(inner.path() + "/theirs", 10);
    // The walk stays on the root's volume, so the file on the mount inside outer is never listed.
    EXPECT_EQ(recordPaths(listRoots({t / "outer"})), (std::set<std::string>{t / "outer/own"}));
}

TEST(DuplicatesInventory, UnreadableFolderIsCountedAndTheWalkGoesOn) {
    TempDir t;
    writeFileOfSize(t / "r/open/a", 10);
    writeFileOfSize(t / "r/closed/b", 10);
    ::chmod((t / "r/closed").c_str(), 0700);
    ::chmod(t.path().c_str(), 0755);
    // Each check returns its own code, so a nonzero rc tells which expectation failed in the walk
    // run as nobody.
    int rc = runAsNobody([&] {
        auto inv = listRoots({t / "r"});
        if (inv.stats.unreadableDirectories != 1) return 10;
        if (inv.records.size() != 1 || inv.path(inv.records[0]) != t / "r/open/a") return 11;
        // The error list records the refused folder with EACCES, and its count matches the single
        // error kept.
        if (inv.errors.count != 1 || inv.errors.kept != std::vector<PathError>{{t / "r/closed", EACCES}}) return 12;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(DuplicatesInventory, CancelStopsTheWalk) {
    TempDir t;
    for (int i = 0; i < 50; ++i) writeFileOfSize(t / ("r/d" + std::to_string(i) + "/f"), 10);
    FileInventory::Options o;
    o.roots = {t / "r"};
    CancellationToken cancelled;
    // The token is cancelled before collect starts, so not even the root folder is read.
    cancelled.cancel();
    auto inv = FileInventory::collect(o, {}, cancelled);
    EXPECT_EQ(inv.stats.directoriesRead, 0);
    EXPECT_TRUE(inv.records.empty());
}

// Exclusions match whole path components: /usrlocal passes while /usr is excluded. Library is
// excluded only directly under the given home, Library/Caches is excluded under any path, and the
// extra folder list adds prefixes of its own.
TEST(DuplicatesInventory, ExclusionAndPackageRules) {
    const std::string home = "/home/u";
    struct Case {
        std::string path;
        bool excluded;
    } cases[] = {
        {"/proc/1", true},
        {"/usr", true},
        {"/usrlocal", false},
        {"/home", false},
        {"/home/u/Library", true},
        {"/home/u/Library/x", true},
        {"/home/u/Libraryfiles", false},
        {"/mnt/Ext/Users/v/Library/Caches", true},
        {"/mnt/Ext/Users/v/Library/Caches2", false},
        {"/home/u/.cache/thing", true}, // an extra folder given by the caller
        {"/tmp/x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileInventory::isExcluded(c.path, home, {"/home/u/.cache"}), c.excluded) << c.path;

    // Only the last component counts: a trailing slash, a package as a parent folder, or a
    // 17-letter extension all give false.
    struct Pkg {
        std::string path;
        bool package;
    } pkgs[] = {{"/a/B.PhotosLibrary", true}, {"/a/b.app", true},  {"/a/b.app/", false},
                {"/a.app/b", false},          {"/a/plain", false}, {"/a/x.abcdefghijklmnopq", false}};
    for (const auto& p : pkgs) EXPECT_EQ(FileInventory::isPackage(p.path), p.package) << p.path;
}

// createdSec uses btimeNsec whenever it is nonzero, even -1, and otherwise mtimeNsec. It rounds
// toward minus infinity, so -1 ns gives -1 and -1'500'000'000 ns (-1.5 s) gives -2.
TEST(DuplicatesInventory, CreationSecondComesFromTheBirthTimeElseTheModificationTime) {
    struct Case {
        int64_t btimeNsec, mtimeNsec, createdSec;
    };
    const Case cases[] = {
        {1'700'000'000'999'999'999, 5'000'000'000, 1'700'000'000}, // birth time, rounded down
        {0, 1'600'000'000'500'000'000, 1'600'000'000},             // no birth time: modification time
        {-1, 7, -1},                                               // before 1970: still rounded down
        {0, -1'500'000'000, -2},
    };
    for (const auto& c : cases) {
        FileRecord r;
        r.btimeNsec = c.btimeNsec;
        r.mtimeNsec = c.mtimeNsec;
        EXPECT_EQ(r.createdSec(), c.createdSec) << c.btimeNsec << " " << c.mtimeNsec;
    }
}

// A record keeps its device, flags and allocated size exactly, however they are packed.
TEST(DuplicatesInventory, RecordsKeepDeviceFlagsAndAllocatedSizeExactly) {
    // One tebibyte; the cases sit on both sides of the largest value the test calls packed, tib −
    // 512.
    const int64_t tib = int64_t(1) << 40;
    struct Case {
        uint64_t device;
        uint32_t flags;
        int64_t privateSize;
    } cases[] = {
        {0, 0, 0},
        {makedev(8, 1), 0, 4096},
        {makedev(8, 1), fileflags::SF_IMMUTABLE, 512},
        {makedev(259, 3), fileflags::SF_APPEND | fileflags::SF_IMMUTABLE, tib - 512}, // the largest packed
        {makedev(0, 45), 0, tib},                                                     // a terabyte and more
        {~uint64_t(0), fileflags::SF_DATALESS, 5 * tib + 1},
        {makedev(8, 1), 0, 100}, // not whole blocks
        {makedev(8, 1), 0, -1},
    };
    std::vector<FileRecord> records;
    for (const auto& c : cases) {
        FileRecord r;
        r.fileID = 7;
        // Every case must be accepted, including an all-ones device with SF_DATALESS.
        ASSERT_TRUE(r.setDeviceAndFlags(c.device, c.flags));
        r.setPrivateSize(c.privateSize);
        records.push_back(r);
    }
    // Records are read back only after all of them have been stored, so each value is checked
    // after the vector has copied the records around.
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].device(), cases[i].device);
        EXPECT_EQ(records[i].flags(), cases[i].flags);
        EXPECT_EQ(records[i].privateSize(), cases[i].privateSize);
        EXPECT_EQ(records[i].identity(), (FileIdentity{cases[i].device, 7}));
    }
    // A default record reads as device 0 and allocated size 0.
    EXPECT_EQ(FileRecord().device(), 0u);
    EXPECT_EQ(FileRecord().privateSize(), 0);
    // Pins the record at 56 bytes, so a change to the packing shows up here.
    EXPECT_EQ(sizeof(FileRecord), 56u);
}
