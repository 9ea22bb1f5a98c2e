#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "DupFixtures.h"
#include "Velmora/Duplicates/DuplicateEngine.h"
#include "platform/FileOps.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
namespace fs = std::filesystem;

namespace {
DuplicateEngine::Result runEngine(const Inventory& inv, HashCache* cache = nullptr) {
    return DuplicateEngine::run(inv, cache);
}
} // namespace

// Pairs of equal size: only true twins end up in a set, whatever part of the file differs.
TEST(DuplicatesEngine, EqualSizeFilesAreGroupedOnlyWhenIdentical) {
    const size_t mib = 1048576;
    struct Case {
        const char* name;
        size_t size;
        std::vector<size_t> flips; // bytes of the second file that differ
        bool identical;
    } cases[] = {
        {"whole-8192", 8192, {}, true},
        {"ends-8193", 8193, {}, true},
        {"multi-block", 3 * mib + 17, {}, true},
        {"first-byte", 20000, {0}, false},
        {"last-byte", 20000, {19999}, false},
        {"middle", 3 * mib, {3 * mib / 2}, false},
        {"second-block", 2 * mib, {mib + 100}, false},
        {"in-small-file", 8192, {5000}, false},
    };
    TempDir t;
    unsigned seed = 10;
    for (const auto& c : cases) {
        writeFile(t / (std::string(c.name) + "/a"), patternBytes(c.size, seed));
        writeFile(t / (std::string(c.name) + "/b"), patternBytes(c.size, seed, c.flips));
        ++seed;
    }
    auto inv = listRoots({t.path()});
    auto result = runEngine(inv);
    PathSets expected;
    for (const auto& c : cases)
        if (c.identical) expected.insert({t / (std::string(c.name) + "/a"), t / (std::string(c.name) + "/b")});
    EXPECT_EQ(pathSets(result.verified, inv), expected);
    EXPECT_EQ(result.stats.groupsConfirmed, 3);
    // The middle and the late-block differences pass the sampling stage and fail the comparison.
    EXPECT_EQ(result.stats.candidatesAfterPrehash, 2 * 3 + 2 * 2);
    EXPECT_EQ(result.stats.unreadable, 0);
    for (const auto& g : result.verified) {
        auto path = inv.path(inv.records[size_t(g.members[0])]);
        EXPECT_EQ(g.hash.hex(), sha256Hex16(*fileops::readFile(path)));
    }
}

TEST(DuplicatesEngine, DifferingReferenceLeavesTheOthersToProveThemselves) {
    TempDir t;
    const size_t size = 3 * 1048576;
    writeFile(t / "g/a", patternBytes(size, 3, {size - 1}));
    writeFile(t / "g/b", patternBytes(size, 3));
    writeFile(t / "g/c", patternBytes(size, 3));
    writeFile(t / "g/d", patternBytes(size, 3));
    writeFile(t / "g/e", patternBytes(size, 3, {10}));
    auto inv = listRoots({t / "g"});
    auto result = runEngine(inv);
    ASSERT_EQ(result.verified.size(), 1u);
    EXPECT_EQ(pathSets(result.verified, inv), (PathSets{{t / "g/b", t / "g/c", t / "g/d"}}));
    EXPECT_EQ(result.verified[0].hash.hex(), sha256Hex16(patternBytes(size, 3)));
    // a and e differ in their sampled ends; b, c and d are each read once.
    EXPECT_EQ(result.stats.verifyBytesRead, int64_t(3 * size));
}

// Sets larger than the files read at once: every file still lands in the set of its content.
TEST(DuplicatesEngine, LargeSetsAreProvenWhole) {
    TempDir t;
    PathSets expected;
    std::set<std::string> same, other;
    for (int i = 0; i < 150; ++i) {
        bool odd = i % 7 == 3;
        std::string p = t / ("r/f" + std::to_string(i));
        writeFile(p, patternBytes(30000, 5, odd ? std::vector<size_t>{15000} : std::vector<size_t>{}));
        (odd ? other : same).insert(p);
    }
    auto inv = listRoots({t / "r"});
    auto result = runEngine(inv);
    EXPECT_EQ(pathSets(result.verified, inv), (PathSets{same, other}));
    for (const auto& g : result.verified)
        EXPECT_EQ(g.hash.hex(), sha256Hex16(*fileops::readFile(inv.path(inv.records[size_t(g.members[0])]))));
}

// A rescan of an unchanged tree reads nothing: not the sets, not the files of a size shared with
// others, not the near copies that only a full comparison told apart.
TEST(DuplicatesEngine, RescanOfAnUnchangedTreeReadsNoContent) {
    TempDir t;
    ScopedHome home(t / "home");
    const size_t size = 300000;
    writeFile(t / "r/twin1", patternBytes(size, 1));
    writeFile(t / "r/twin2", patternBytes(size, 1));
    writeFile(t / "r/near1", patternBytes(size, 2));
    writeFile(t / "r/near2", patternBytes(size, 2, {size / 2}));
    writeFile(t / "r/lone", patternBytes(size, 3));
    writeFile(t / "r/small1", patternBytes(5000, 4));
    writeFile(t / "r/small2", patternBytes(5000, 5));
    // Same size, different ends: the cache knows them by their ends alone.
    const size_t apart = 200000;
    writeFile(t / "r/apart1", patternBytes(apart, 6));
    writeFile(t / "r/apart2", patternBytes(apart, 7));
    struct stat st {};
    ::stat((t / "r").c_str(), &st);
    const PathSets expected{{t / "r/twin1", t / "r/twin2"}};
    int64_t firstRead = 0;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        HashCache cache("RESCAN", st.st_dev);
        auto inv = listRoots({t / "r"});
        auto result = runEngine(inv, &cache);
        EXPECT_EQ(pathSets(result.verified, inv), expected);
        int64_t read = result.stats.prehashBytesRead + result.stats.verifyBytesRead;
        if (run == 0) {
            firstRead = read;
            // The two small files of one size are read whole once, by the comparison.
            EXPECT_EQ(result.stats.verifyBytesRead, int64_t(4 * size + 2 * 5000));
        } else {
            EXPECT_EQ(read, 0);
            EXPECT_EQ(result.stats.prunedByCache, 9);
            EXPECT_FALSE(cache.isDirty());
        }
        // Sets the cache proves are reported as the ones the comparison proved.
        EXPECT_EQ(result.stats.groupsConfirmed, 1);
        ASSERT_EQ(result.verified.size(), 1u);
        EXPECT_EQ(result.stats.reclaimableBytes, inv.records[size_t(result.verified[0].members[0])].privateSize());
        EXPECT_GT(result.stats.reclaimableBytes, 0);
    }
    EXPECT_GT(firstRead, 0);
    // A near copy that becomes a twin is read again, with the file it now meets; so is a file that
    // becomes a copy of one the cache knew by its ends alone.
    writeFile(t / "r/near2", patternBytes(size, 2));
    writeFile(t / "r/apart2", patternBytes(apart, 6));
    HashCache cache("RESCAN", st.st_dev);
    auto inv = listRoots({t / "r"});
    auto result = runEngine(inv, &cache);
    EXPECT_EQ(
        pathSets(result.verified, inv),
        (PathSets{{t / "r/twin1", t / "r/twin2"}, {t / "r/near1", t / "r/near2"}, {t / "r/apart1", t / "r/apart2"}}));
    EXPECT_EQ(result.stats.verifyBytesRead, int64_t(2 * size + 2 * apart));
}

// Small files are read whole, once. What the cache learns of them lets an unchanged tree go unread
// and a later copy, sampled on its own, meet the file it copies.
TEST(DuplicatesEngine, SmallFilesAreReadOnceAndMeetLaterCopies) {
    struct Case {
        const char* name;
        size_t size;
        int others; // files of other content and the same size
        bool near;  // with a file of the same ends and another middle
    } cases[] = {
        {"ends are the whole file", 6000, 1, false},
        {"ends apart", 12000, 1, true},
        {"more than are read at once", 15000, 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        ScopedHome home(t / "home");
        writeFile(t / "r/a", patternBytes(c.size, 1));
        for (int i = 0; i < c.others; ++i)
            writeFile(t / ("r/o" + std::to_string(i)), patternBytes(c.size, 100 + unsigned(i)));
        if (c.near) writeFile(t / "r/near", patternBytes(c.size, 1, {c.size / 2}));
        const int64_t files = 1 + c.others + (c.near ? 1 : 0);
        struct stat st {};
        ::stat((t / "r").c_str(), &st);
        for (int run = 0; run < 2; ++run) {
            HashCache cache("SMALL", st.st_dev);
            auto inv = listRoots({t / "r"});
            auto result = runEngine(inv, &cache);
            EXPECT_TRUE(result.verified.empty());
            EXPECT_EQ(result.stats.prehashBytesRead + result.stats.verifyBytesRead,
                      run == 0 ? int64_t(c.size) * files : 0);
            if (run == 0) {
                EXPECT_EQ(result.stats.candidatesAfterPrehash, c.near ? 2 : 0);
            }
        }
        writeFile(t / "r/copy", patternBytes(c.size, 1));
        HashCache cache("SMALL", st.st_dev);
        auto inv = listRoots({t / "r"});
        auto result = runEngine(inv, &cache);
        EXPECT_EQ(pathSets(result.verified, inv), (PathSets{{t / "r/a", t / "r/copy"}}));
        ASSERT_EQ(result.verified.size(), 1u);
        EXPECT_EQ(result.verified[0].hash.hex(), sha256Hex16(patternBytes(c.size, 1)));
    }
}

TEST(DuplicatesEngine, NoSizeTwinsMeansOneReportAndNoCacheUse) {
    TempDir t;
    ScopedHome home(t / "home");
    writeFileOfSize(t / "r/a", 5000);
    writeFileOfSize(t / "r/b", 6000);
    auto inv = listRoots({t / "r"});
    HashCache cache("no-twins");
    int reports = 0;
    auto result = DuplicateEngine::run(inv, &cache, [&](const EngineStats& s) {
        ++reports;
        EXPECT_EQ(s.phase, EnginePhase::bucketing);
    });
    EXPECT_TRUE(result.verified.empty());
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(fs::exists(cache.filePath()));
}

TEST(DuplicatesEngine, FilesThatCannotBeReadDropOut) {
    TempDir t;
    writeFile(t / "r/a", patternBytes(10000, 1));
    writeFile(t / "r/b", patternBytes(10000, 1));
    writeFile(t / "r/c", patternBytes(10000, 1));
    writeFile(t / "r/secret", patternBytes(10000, 1));
    writeFile(t / "r/gone", patternBytes(10000, 1));
    writeFile(t / "elsewhere", patternBytes(10000, 1));
    writeFile(t / "r/sub/x", patternBytes(10000, 1));
    writeFile(t / "r/sub/y", patternBytes(10000, 1));
    ::chmod((t / "r/secret").c_str(), 0600);
    ::chmod(t.path().c_str(), 0755);
    ::chmod((t / "r").c_str(), 0777);
    auto inv = listRoots({t / "r"});
    // After the listing: one name becomes a symbolic link to an identical file, and a folder a
    // link to where it was moved: neither link is followed.
    fs::remove(t / "r/gone");
    fs::create_symlink(t / "elsewhere", t / "r/gone");
    fs::rename(t / "r/sub", t / "moved");
    fs::create_directory_symlink(t / "moved", t / "r/sub");
    int rc = runAsNobody([&] {
        auto result = DuplicateEngine::run(inv, nullptr);
        if (pathSets(result.verified, inv) != PathSets{{t / "r/a", t / "r/b", t / "r/c"}}) return 10;
        if (result.stats.unreadable != 4) return 11;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(DuplicatesEngine, ShrunkFileDropsOut) {
    TempDir t;
    writeFile(t / "r/a", patternBytes(50000, 2));
    writeFile(t / "r/b", patternBytes(50000, 2));
    writeFile(t / "r/c", patternBytes(50000, 2));
    auto inv = listRoots({t / "r"});
    ::truncate((t / "r/b").c_str(), 30000);
    // b now ends early: it no longer meets a and c.
    auto result = runEngine(inv);
    EXPECT_EQ(pathSets(result.verified, inv), (PathSets{{t / "r/a", t / "r/c"}}));
}

TEST(DuplicatesEngine, CancelDuringSamplingReturnsNothing) {
    TempDir t;
    for (int i = 0; i < 4; ++i) writeFile(t / ("r/f" + std::to_string(i)), patternBytes(9000, 1));
    auto inv = listRoots({t / "r"});
    CancellationToken cancelled;
    cancelled.cancel();
    auto result = DuplicateEngine::run(inv, nullptr, {}, {}, cancelled);
    EXPECT_TRUE(result.verified.empty());
    EXPECT_EQ(result.stats.phase, EnginePhase::verifying);
}

TEST(DuplicatesEngine, HardLinkedSetsAddNothingToReclaimable) {
    TempDir t;
    writeFile(t / "r/a", patternBytes(9000, 1));
    writeFile(t / "r/b", patternBytes(9000, 1));
    writeFile(t / "r/c", patternBytes(12000, 1));
    writeFile(t / "r/d", patternBytes(12000, 1));
    ::link((t / "r/a").c_str(), (t / "outside-a").c_str());
    ::link((t / "r/b").c_str(), (t / "outside-b").c_str());
    auto inv = listRoots({t / "r"});
    auto result = runEngine(inv);
    ASSERT_EQ(result.verified.size(), 2u);
    struct stat st {};
    ::stat((t / "r/c").c_str(), &st);
    EXPECT_EQ(result.stats.reclaimableBytes, int64_t(st.st_blocks) * 512);
}

TEST(DuplicatesEngine, CacheSparesUnchangedFilesAndMissesChangedOnes) {
    TempDir t;
    ScopedHome home(t / "home");
    const size_t size = 200000;
    for (const char* n : {"a", "b", "c"}) writeFile(t / (std::string("r/") + n), patternBytes(size, 4));
    writeFile(t / "r/d", patternBytes(size, 5));
    writeFile(t / "r/e", patternBytes(size, 5));
    struct stat st {};
    ::stat((t / "r").c_str(), &st);
    const uint64_t device = st.st_dev;
    const PathSets expected{{t / "r/a", t / "r/b", t / "r/c"}, {t / "r/d", t / "r/e"}};

    {
        HashCache cache("VOL-1", device);
        auto inv = listRoots({t / "r"});
        auto first = runEngine(inv, &cache);
        EXPECT_EQ(pathSets(first.verified, inv), expected);
        EXPECT_EQ(cache.count(), 5u);
    }
    { // Nothing changed: no content is read at all.
        HashCache cache("VOL-1", device);
        auto inv = listRoots({t / "r"});
        auto second = runEngine(inv, &cache);
        EXPECT_EQ(pathSets(second.verified, inv), expected);
        EXPECT_EQ(second.stats.prehashBytesRead + second.stats.verifyBytesRead, 0);
        EXPECT_EQ(second.stats.prunedByCache, 5);
        EXPECT_FALSE(cache.isDirty());
    }
    // Changes: d is rewritten with other content under the same size and a new time; a new copy
    // of a's content appears; e's time moves.
    writeFile(t / "r/d", patternBytes(size, 6));
    writeFile(t / "r/new", patternBytes(size, 4));
    setMtime(t / "r/e", 1000);
    {
        HashCache cache("VOL-1", device);
        auto inv = listRoots({t / "r"});
        auto third = runEngine(inv, &cache);
        EXPECT_EQ(pathSets(third.verified, inv), (PathSets{{t / "r/a", t / "r/b", t / "r/c", t / "r/new"}}));
        EXPECT_GT(third.stats.verifyBytesRead, 0);
        // b and c ride on a's comparison with the new copy and are not read.
        EXPECT_EQ(third.stats.prunedByCache, 2);
    }
    // A cache of another volume's device is not consulted for these files.
    {
        HashCache cache("VOL-1", device + 1);
        auto inv = listRoots({t / "r"});
        auto other = runEngine(inv, &cache);
        EXPECT_EQ(other.stats.prunedByCache, 0);
    }
}

// Content rewritten under a modification time put back, in place on the same inode, moves the
// change time, which users cannot set: the cached hash no longer stands and the file is read.
TEST(DuplicatesEngine, ContentChangedUnderARestoredTimeIsReadAgain) {
    const size_t size = 200000;
    struct Case {
        const char* name;
        std::function<void(const std::string& target, const std::string& source)> change;
    } cases[] = {
        {"rewritten, then touch -r",
         [](const std::string& target, const std::string& source) {
             writeFile(target, *fileops::readFile(source));
             setMtime(target, 5000);
         }},
        {"cp -p onto the same inode",
         [](const std::string& target, const std::string& source) {
             fs::copy_file(source, target, fs::copy_options::overwrite_existing);
             struct stat st {};
             ::stat(source.c_str(), &st);
             setMtime(target, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        ScopedHome home(t / "home");
        const std::string a = t / "r/a", b = t / "r/b", other = t / "r/other";
        writeFile(a, patternBytes(size, 4));
        writeFile(b, patternBytes(size, 4));
        writeFile(other, patternBytes(size, 5));
        for (const auto& p : {a, b, other}) setMtime(p, 5000);
        struct stat before {};
        ::stat(b.c_str(), &before);
        {
            HashCache cache("CTIME", before.st_dev);
            auto inv = listRoots({t / "r"});
            ASSERT_EQ(pathSets(runEngine(inv, &cache).verified, inv), (PathSets{{a, b}}));
        }
        // The change time is kept in clock ticks: let one pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.change(b, other);
        struct stat after {};
        ::stat(b.c_str(), &after);
        ASSERT_EQ(after.st_ino, before.st_ino);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

        HashCache cache("CTIME", before.st_dev);
        auto inv = listRoots({t / "r"});
        auto result = runEngine(inv, &cache);
        EXPECT_EQ(pathSets(result.verified, inv), (PathSets{{b, other}}));
        // Only a is spared: its known ends now meet no other file.
        EXPECT_EQ(result.stats.prunedByCache, 1);
        EXPECT_EQ(result.stats.verifyBytesRead, int64_t(2 * size));
    }
}

// A cache file written before the change and birth times were kept loads; its entries are
// checked by reading, and the file is written again with the new fields.
TEST(DuplicatesEngine, CacheFileWithoutChangeTimesLoadsAndIsReadAgain) {
    TempDir t;
    ScopedHome home(t / "home");
    const std::string a = t / "r/a", b = t / "r/b";
    writeFile(a, patternBytes(50000, 4));
    writeFile(b, patternBytes(50000, 4));
    struct stat st {};
    ::stat(a.c_str(), &st);
    std::string file;
    {
        HashCache cache("OLD", st.st_dev);
        auto inv = listRoots({t / "r"});
        ASSERT_EQ(runEngine(inv, &cache).verified.size(), 1u);
        file = cache.filePath();
    }
    std::string text = *fileops::readFile(file);
    ASSERT_NE(text.find("\"ctimeNsec\""), std::string::npos);
    text = std::regex_replace(text, std::regex(R"(,"(ctime|btime)Nsec":-?[0-9]+)"), "");
    writeFile(file, text);

    HashCache old("OLD", st.st_dev);
    EXPECT_EQ(old.count(), 2u);
    auto inv = listRoots({t / "r"});
    auto second = runEngine(inv, &old);
    EXPECT_EQ(pathSets(second.verified, inv), (PathSets{{a, b}}));
    EXPECT_EQ(second.stats.prunedByCache, 0);
    EXPECT_GT(second.stats.verifyBytesRead, 0);

    HashCache again("OLD", st.st_dev);
    auto third = runEngine(listRoots({t / "r"}), &again);
    EXPECT_EQ(third.verified.size(), 1u);
    EXPECT_EQ(third.stats.prunedByCache, 2);
    EXPECT_EQ(third.stats.prehashBytesRead + third.stats.verifyBytesRead, 0);
}

// Two large identical files: progress counts the bytes compared while the comparison runs, and a
// cancellation stops it within a mebibyte of each file.
TEST(DuplicatesEngine, CancelStopsALargeComparisonWithinAMebibyte) {
    TempDir t;
    const int64_t size = 512ll * 1048576;
    for (const char* n : {"a", "b"}) {
        std::string p = t / (std::string("r/") + n);
        writeFile(p, "");
        ASSERT_EQ(::truncate(p.c_str(), off_t(size)), 0); // sparse: reads are quick
    }
    auto inv = listRoots({t / "r"});
    CancellationToken token;
    std::mutex m;
    std::vector<int64_t> verifyReports;
    auto result = DuplicateEngine::run(
        inv, nullptr,
        [&](const EngineStats& s) {
            if (s.phase != EnginePhase::verifying || s.verifyBytesRead == 0) return;
            std::lock_guard lock(m);
            verifyReports.push_back(s.verifyBytesRead);
            token.cancel();
        },
        {}, token);
    EXPECT_TRUE(result.verified.empty());
    ASSERT_FALSE(verifyReports.empty());
    EXPECT_GT(verifyReports[0], 0);
    EXPECT_LT(verifyReports[0], 2 * size);
    EXPECT_LE(result.stats.verifyBytesRead, verifyReports[0] + 2 * 1048576);
}

TEST(DuplicatesEngine, ProgressAndConfirmationsAreReported) {
    TempDir t;
    for (int g = 0; g < 5; ++g)
        for (int k = 0; k < 2; ++k)
            writeFile(t / ("r/g" + std::to_string(g) + "_" + std::to_string(k)), patternBytes(10000 + g, g));
    auto inv = listRoots({t / "r"});
    std::mutex m;
    std::vector<EnginePhase> phases;
    int confirmed = 0;
    auto result = DuplicateEngine::run(
        inv, nullptr,
        [&](const EngineStats& s) {
            std::lock_guard g(m);
            phases.push_back(s.phase);
        },
        [&](const VerifiedGroup&) {
            std::lock_guard g(m);
            ++confirmed;
        });
    EXPECT_EQ(confirmed, 5);
    EXPECT_EQ(result.stats.groupsConfirmed, 5);
    // One bucketing report, at least one while sampling (workers report every few size groups),
    // one between stages, one per set read.
    EXPECT_EQ(phases.front(), EnginePhase::bucketing);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), EnginePhase::bucketing), 1);
    auto sampling = std::count(phases.begin(), phases.end(), EnginePhase::prehashing);
    EXPECT_GE(sampling, 1);
    EXPECT_LE(sampling, 5);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), EnginePhase::verifying), 6);
    EXPECT_TRUE(std::is_sorted(phases.begin(), phases.end()));
}

namespace {
// The index of the record at `path`.
int indexOf(const Inventory& inv, const std::string& path) {
    for (size_t i = 0; i < inv.records.size(); ++i)
        if (inv.path(inv.records[i]) == path) return int(i);
    throw std::runtime_error("not listed: " + path);
}

// Rewrites a file in place (same inode) and puts its modification time back.
void rewriteKeepingTime(const std::string& path, const std::string& content) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    ::close(fd);
    setMtime(path, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}
} // namespace

// A file that fails after it passed the sampling stage drops out; when it is the reference, the
// others are compared again under the next one.
TEST(DuplicatesEngine, FailureDuringTheComparison) {
    const size_t size = 3 * 1048576;
    struct Case {
        const char* name;
        bool reference; // the reference fails (else the last member)
        std::function<void(const std::string&)> spoil;
    } cases[] = {
        {"reference gone", true, [](const std::string& p) { ::unlink(p.c_str()); }},
        {"reference shrunk", true, [&](const std::string& p) { ::truncate(p.c_str(), off_t(size / 2)); }},
        {"member gone", false, [](const std::string& p) { ::unlink(p.c_str()); }},
        {"member shrunk", false, [&](const std::string& p) { ::truncate(p.c_str(), off_t(size / 2)); }},
    };
    for (const auto& c : cases) {
        TempDir t;
        std::vector<std::string> paths;
        for (const char* n : {"a", "b", "c", "d"}) {
            paths.push_back(t / (std::string("r/") + n));
            writeFile(paths.back(), patternBytes(size, 8));
        }
        auto inv = listRoots({t / "r"});
        std::sort(paths.begin(), paths.end(),
                  [&](const auto& x, const auto& y) { return indexOf(inv, x) < indexOf(inv, y); });
        const std::string victim = c.reference ? paths.front() : paths.back();
        bool spoiled = false;
        auto result = DuplicateEngine::run(inv, nullptr, [&](const EngineStats& s) {
            // The report between the stages comes before any comparison starts.
            if (s.phase == EnginePhase::verifying && !spoiled) {
                spoiled = true;
                c.spoil(victim);
            }
        });
        std::set<std::string> rest(paths.begin(), paths.end());
        rest.erase(victim);
        EXPECT_EQ(pathSets(result.verified, inv), PathSets{rest}) << c.name;
        EXPECT_EQ(result.stats.unreadable, 1) << c.name;
        EXPECT_EQ(result.stats.candidatesAfterPrehash, 4) << c.name;
        ASSERT_EQ(result.verified.size(), 1u);
        EXPECT_EQ(result.verified[0].hash.hex(), sha256Hex16(patternBytes(size, 8))) << c.name;
    }
}

TEST(DuplicatesEngine, CancelDuringTheComparisonKeepsWhatWasProven) {
    TempDir t;
    ScopedHome home(t / "home");
    for (int g = 0; g < 12; ++g)
        for (const char* n : {"a", "b"})
            writeFile(t / ("r/g" + std::to_string(g) + n), patternBytes(20000 + size_t(g), unsigned(g)));
    struct stat st {};
    ::stat((t / "r").c_str(), &st);
    auto inv = listRoots({t / "r"});
    CancellationToken token;
    std::optional<std::string> cacheFile;
    DuplicateEngine::Result result;
    {
        HashCache cache("CANCEL", st.st_dev);
        cacheFile = cache.filePath();
        result = DuplicateEngine::run(
            inv, &cache, {}, [&](const VerifiedGroup&) { token.cancel(); }, token);
    }
    // The proven sets so far come back; the workers stop at their next set.
    EXPECT_GE(result.verified.size(), 1u);
    EXPECT_LT(result.verified.size(), 12u);
    EXPECT_EQ(result.stats.groupsConfirmed, int(result.verified.size()));
    EXPECT_EQ(result.stats.phase, EnginePhase::verifying);
    for (const auto& g : result.verified) {
        EXPECT_EQ(g.members.size(), 2u);
        EXPECT_EQ(g.hash.hex(), sha256Hex16(*fileops::readFile(inv.path(inv.records[size_t(g.members[0])]))));
    }
    // The cache was saved with what was proven.
    ASSERT_TRUE(fs::exists(*cacheFile));
    EXPECT_EQ(HashCache("CANCEL", st.st_dev).count(), 2 * result.verified.size());
}

// Files known to the cache ride on one representative of their content; when it cannot be read
// another takes its place, and one whose content changed unnoticed belongs to one set only.
TEST(DuplicatesEngine, CacheRepresentativesThatFailOrChanged) {
    const size_t size = 50000;
    for (bool gone : {true, false}) {
        SCOPED_TRACE(gone ? "representative gone" : "representative changed under the same time");
        TempDir t;
        ScopedHome home(t / "home");
        writeFile(t / "r/a", patternBytes(size, 1));
        writeFile(t / "r/b", patternBytes(size, 1));
        struct stat st {};
        ::stat((t / "r").c_str(), &st);
        {
            HashCache cache("REP", st.st_dev);
            auto inv = listRoots({t / "r"});
            ASSERT_EQ(DuplicateEngine::run(inv, &cache).verified.size(), 1u);
        }
        // The representative is the first listed of the known pair.
        auto inv = listRoots({t / "r"});
        const bool aFirst = indexOf(inv, t / "r/a") < indexOf(inv, t / "r/b");
        const std::string rep = t / (aFirst ? "r/a" : "r/b"), other = t / (aFirst ? "r/b" : "r/a");
        if (gone) {
            writeFile(t / "r/new", patternBytes(size, 1));
            inv = listRoots({t / "r"});
            ::unlink(rep.c_str());
        } else {
            rewriteKeepingTime(rep, patternBytes(size, 2));
            writeFile(t / "r/new", patternBytes(size, 2));
            inv = listRoots({t / "r"});
        }
        HashCache cache("REP", st.st_dev);
        auto result = DuplicateEngine::run(inv, &cache);
        if (gone) {
            EXPECT_EQ(pathSets(result.verified, inv), (PathSets{{other, t / "r/new"}}));
            EXPECT_EQ(result.stats.unreadable, 1);
        } else {
            EXPECT_EQ(pathSets(result.verified, inv), (PathSets{{rep, t / "r/new"}}));
        }
    }
}

// The same file listed under two folder names (a link to a folder, a name gained mid-listing) is
// one file, never a duplicate of itself.
TEST(DuplicatesEngine, OneFileListedTwiceIsNotItsOwnDuplicate) {
    // With a true copy beside it, and alone (a size group of two names of one file).
    for (bool copy : {true, false}) {
        TempDir t;
        writeFile(t / "r/a", patternBytes(10000, 1));
        if (copy) writeFile(t / "r/b", patternBytes(10000, 1));
        fs::create_directory_symlink(t / "r", t / "alias");
        auto inv = listRoots({t / "r"});
        ASSERT_EQ(inv.records.size(), copy ? 2u : 1u);
        inv.folders.push_back(FolderRecord{-1, *inv.names.add(t / "alias")});
        FileRecord again = inv.records[size_t(indexOf(inv, t / "r/a"))];
        again.directory = int32_t(inv.folders.size() - 1);
        inv.records.push_back(again);
        auto result = runEngine(inv);
        const PathSets expected = copy ? PathSets{{t / "r/a", t / "r/b"}} : PathSets{};
        EXPECT_EQ(pathSets(result.verified, inv), expected) << copy;
        EXPECT_EQ(result.stats.candidatesAfterSize, copy ? 2 : 0) << copy;
    }
}

// Sizes alike in their low bits, listed interleaved, still form one group per size.
// Many records in runs of three of one size: every run is one candidate set, wherever the size
// order is cut to be shared among workers.
TEST(DuplicatesEngine, RunsOfOneSizeStayWholeInALargeInventory) {
    TempDir t;
    writeFile(t / "r/a", "x");
    auto inv = listRoots({t / "r"});
    ASSERT_EQ(inv.records.size(), 1u);
    const FileRecord model = inv.records[0];
    FileRecords records;
    const int runs = 40000;
    for (int k = 0; k < 3 * runs; ++k) {
        FileRecord r = model;
        r.fileID = uint64_t(k) + 1;
        r.size = 4096 + int64_t((k * 7919) % (3 * runs)) / 3; // the runs' members listed apart
        records.push_back(r);
    }
    inv.records = std::move(records);
    CancellationToken token;
    EngineStats grouped;
    DuplicateEngine::run(
        inv, nullptr,
        [&](const EngineStats& s) {
            if (s.phase == EnginePhase::bucketing) {
                grouped = s;
                token.cancel(); // the files are not there to be read
            }
        },
        {}, token);
    EXPECT_EQ(grouped.sizeBuckets, runs);
    EXPECT_EQ(grouped.candidatesAfterSize, 3 * runs);
}

TEST(DuplicatesEngine, SizesAlikeInTheirLowBitsAreGroupedApart) {
    TempDir t;
    const int64_t base = 5000;
    const int64_t sizes[] = {base, base + (int64_t(1) << 22), base + (int64_t(1) << 23) + (int64_t(1) << 22)};
    std::vector<std::string> paths;
    for (int copy = 0; copy < 2; ++copy)
        for (size_t k = 0; k < std::size(sizes); ++k) {
            paths.push_back(t / ("r/" + std::to_string(k) + "-" + std::to_string(copy)));
            writeFile(paths.back(), "");
            ASSERT_EQ(::truncate(paths.back().c_str(), sizes[k]), 0); // sparse: zeros
        }
    auto inv = listRoots({t / "r"});
    ASSERT_EQ(inv.records.size(), paths.size());
    // Listed as the paths were made: the sizes alternate.
    FileRecords ordered;
    for (const auto& p : paths) ordered.push_back(inv.records[size_t(indexOf(inv, p))]);
    inv.records = std::move(ordered);
    auto result = runEngine(inv);
    PathSets expected;
    for (size_t k = 0; k < std::size(sizes); ++k) expected.insert({paths[k], paths[k + std::size(sizes)]});
    EXPECT_EQ(pathSets(result.verified, inv), expected);
}
