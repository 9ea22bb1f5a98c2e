/*
 * Tests of measuring on disk. allocatedSize counts allocated blocks without following symlinks and
 * reports to the shared ScanPulse. It stops between batches once the current CancellationScope's
 * token is cancelled. Other tests cover directoryChildren, brokenSymlinks, and how ProtectedFS
 * sends container paths to a helper transport. When the helper is silent, ProtectedFS falls back
 * to a local walk and mutes the helper for a period measured on the shared Clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "Velmora/Core/ProtectedFS.h"
#include "Velmora/Core/ScanModels.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

using namespace velmora;

namespace {
// st_blocks counts 512-byte units; lstat measures a link as itself, and a failed call leaves the
// zeroed struct, giving 0.
int64_t blocksOf(const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return int64_t(st.st_blocks) * 512;
}

// Keeps only the last path component and sorts, so listing order doesn't matter.
std::vector<std::string> names(std::vector<std::string> paths) {
    for (auto& p : paths) p = p.substr(p.rfind('/') + 1);
    std::sort(paths.begin(), paths.end());
    return paths;
}
} // namespace

TEST(AllocatedSize, CountsAllocatedBytesAndNeverFollowsLinks) {
    test::TempDir dir;
    test::TempDir outside;
    test::writeFileOfSize(outside / "big", 1 << 20);
    test::writeFileOfSize(dir / "tree/a", 10000);
    test::writeFileOfSize(dir / "tree/.hidden", 5000);
    test::writeFileOfSize(dir / "tree/sub/b", 3000);
    ASSERT_EQ(symlink((outside / "big").c_str(), (dir / "tree/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (dir / "tree/link-to-folder").c_str()), 0);
    ASSERT_EQ(link((dir / "tree/a").c_str(), (dir / "tree/sub/a-again").c_str()), 0);

    // The hard link a-again adds a's blocks a second time, and the 1 MiB file outside the tree is
    // never reached through either symlink.
    int64_t expected = 2 * blocksOf(dir / "tree/a") + blocksOf(dir / "tree/.hidden") + blocksOf(dir / "tree/sub/b");
    EXPECT_EQ(allocatedSize(dir / "tree"), expected);
    EXPECT_EQ(allocatedSize(dir / "tree/a"), blocksOf(dir / "tree/a"));
    // A link named directly is measured as itself, not as what it points at.
    EXPECT_LT(allocatedSize(dir / "tree/link-to-file"), 1 << 20);
    EXPECT_LT(allocatedSize(dir / "tree/link-to-folder"), 1 << 20);
    EXPECT_EQ(allocatedSize(dir / "nothing-here"), 0);
}

TEST(AllocatedSize, EmptyFoldersMeasureZeroButCountEntries) {
    test::TempDir dir;
    for (int i = 0; i < 5; ++i) test::makeDirs(dir / ("f/" + std::to_string(i)));
    // The pulse is process-wide, so it is reset first; otherwise its counts would include earlier
    // calls.
    ScanPulse::shared().reset();
    EXPECT_EQ(allocatedSize(dir / "f"), 0);
    // Five empty subfolders measure 0 bytes, yet each adds one to files; the measured folder
    // itself is not counted.
    EXPECT_EQ(ScanPulse::shared().read().files, 5);
}

TEST(AllocatedSize, PulseGetsEveryEntryAndRegularFileBytes) {
    test::TempDir dir;
    for (int i = 0; i < 1000; ++i) test::writeFileOfSize(dir / ("f/" + std::to_string(i)), 10);
    ScanPulse::shared().reset();
    int64_t total = allocatedSize(dir / "f");
    auto pulse = ScanPulse::shared().read();
    EXPECT_EQ(pulse.files, 1000);
    EXPECT_EQ(pulse.bytes, total);
    // All 1000 ten-byte files take the same block count, so the total is 1000 times one file's
    // blocks.
    EXPECT_EQ(total, 1000 * blocksOf(dir / "f/0"));
}

TEST(AllocatedSize, CancelledWorkStopsAtTheNextBatch) {
    test::TempDir dir;
    for (int i = 0; i < 2000; ++i) test::writeFileOfSize(dir / ("f/" + std::to_string(i)), 10);
    CancellationToken token;
    token.cancel();
    CancellationScope scope(token);
    // With the token cancelled before the call, exactly 512 of the 2000 files are still counted,
    // so the walk finishes its first batch before it checks the token.
    EXPECT_EQ(allocatedSize(dir / "f"), 512 * blocksOf(dir / "f/0"));
}

TEST(AllocatedSize, UnreadableFolderAndFileMeasureZeroAsAnOrdinaryUser) {
    test::TempDir dir;
    test::writeFileOfSize(dir / "closed/inside", 10000);
    // Mode 0700 shuts out any other user; runAsNobody runs the lambda as another user and returns
    // its code, and each nonzero code names the check that failed.
    chmod((dir / "closed").c_str(), 0700);
    test::writeFileOfSize(dir / "open/ok", 10000);
    int rc = test::runAsNobody([&] {
        if (allocatedSize(dir / "closed") != 0) return 1;
        if (allocatedSize(dir / "closed/inside") != 0) return 2;
        if (allocatedSize(dir / "open") == 0) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(DirectoryChildren, HiddenEntriesAndUnreadableFolders) {
    test::TempDir dir;
    test::writeFile(dir / "f/visible", "");
    test::writeFile(dir / "f/.hidden", "");
    test::makeDirs(dir / "f/sub");
    EXPECT_EQ(names(directoryChildren(dir / "f", false)), (std::vector<std::string>{"sub", "visible"}));
    EXPECT_EQ(names(directoryChildren(dir / "f", true)), (std::vector<std::string>{".hidden", "sub", "visible"}));
    // Children come back as full paths under the listed folder.
    EXPECT_EQ(directoryChildren(dir / "f", true).front().rfind(dir / "f/", 0), 0u);
    EXPECT_TRUE(directoryChildren(dir / "missing", true).empty());
    // The pulse names the folder being listed even when that folder is missing.
    EXPECT_EQ(ScanPulse::shared().read().location, "missing");

    chmod((dir / "f").c_str(), 0700);
    EXPECT_EQ(test::runAsNobody([&] { return directoryChildren(dir / "f", true).empty() ? 0 : 1; }), 0);
}

TEST(BrokenSymlinks, OnlyDirectChildrenWhoseTargetIsMissing) {
    test::TempDir dir;
    test::writeFile(dir / "d/real", "x");
    // ok-relative resolves to real. chain-to-broken points at a broken link, so it is broken too.
    // sub/broken-deeper is not a direct child, so it is not reported, and the missing folder
    // yields nothing.
    symlink("real", (dir / "d/ok-relative").c_str());
    symlink("../d/gone", (dir / "d/broken-relative").c_str());
    symlink((dir / "nowhere/x").c_str(), (dir / "d/broken-absolute").c_str());
    symlink("broken-relative", (dir / "d/chain-to-broken").c_str());
    test::makeDirs(dir / "d/sub");
    symlink("gone", (dir / "d/sub/broken-deeper").c_str());

    auto items = brokenSymlinks({dir / "d", dir / "missing-folder"});
    std::vector<std::pair<std::string, std::string>> found;
    for (auto& i : items) {
        found.emplace_back(i.path.substr(i.path.rfind('/') + 1), i.detail);
        EXPECT_EQ(i.size, 0);
        EXPECT_EQ(i.risk, RiskLevel::safe);
    }
    std::sort(found.begin(), found.end());
    // The detail shows each link's target as stored, not resolved.
    EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                         {"broken-absolute", "Broken symlink → " + (dir / "nowhere/x")},
                         {"broken-relative", "Broken symlink → ../d/gone"},
                         {"chain-to-broken", "Broken symlink → broken-relative"},
                     }));
}

namespace {
// A helper link that answers from a table, or stays silent.
struct TableTransport : ProtectedFS::Transport {
    std::optional<nlohmann::json> answer;
    // The counter lives in the test, so the count outlives each transport the factory hands out.
    int* calls;
    TableTransport(std::optional<nlohmann::json> a, int* c) : answer(std::move(a)), calls(c) {}
    // Gives the same answer whatever the method and parameters; nullopt stands for no reply.
    std::optional<nlohmann::json> call(std::string_view, const nlohmann::json&) override {
        ++*calls;
        return answer;
    }
};
} // namespace

TEST(ProtectedContainers, TextTest) {
    struct Case {
        const char* path;
        bool container;
    } cases[] = {
        {"/home/a/Library/Containers", true},           {"/home/a/Library/Containers/com.x/Data", true},
        {"/home/a/Library/Group Containers/g.x", true}, {"/home/a/Library/ContainersBackup", false},
        {"/home/a/Library/containers/x", false},        {"/home/a/Library", false},
    };
    // The match is case-sensitive and on whole components: "Containers" or "Group Containers"
    // directly under Library, the folder itself included; "ContainersBackup" and "containers"
    // don't match.
    for (auto& c : cases) EXPECT_EQ(ProtectedFS::isContainer(c.path), c.container) << c.path;
}

TEST(ProtectedContainers, HelperAnswerWinsAndSilenceFallsBackAndMutes) {
    test::TempDir dir;
    // A ManualClock lets the test pass the mute period without waiting.
    auto clock = std::make_shared<ManualClock>();
    Clock::setShared(clock);
    std::string container = dir / "Library/Containers/app";
    test::writeFileOfSize(container + "/data", 50000);

    int calls = 0;
    ProtectedFS::setTransportFactory([&] {
        return std::make_unique<TableTransport>(nlohmann::json::array({{{container, 0}}}), &calls);
    });
    // The helper's answer lists the container with size 0, and the expected 0 shows no local walk
    // was used.
    EXPECT_EQ(allocatedSize(container), 0); // the helper said 0: no local walk

    ProtectedFS::setTransportFactory([&] { return std::make_unique<TableTransport>(std::nullopt, &calls); });
    calls = 0;
    EXPECT_GT(allocatedSize(container), 0); // no answer: measured locally
    EXPECT_EQ(calls, 1);
    EXPECT_GT(allocatedSize(container), 0); // muted: the helper is not asked again
    EXPECT_EQ(calls, 1);
    // Moving the clock 61 seconds ends the mute, so the next measure asks the helper again.
    clock->advance(std::chrono::seconds(61));
    allocatedSize(container);
    EXPECT_EQ(calls, 2);

    // Suspended: unknown without a call.
    ProtectedFS::suspend();
    // While suspended, exists returns unknown without calling the transport.
    EXPECT_EQ(ProtectedFS::exists(container), std::nullopt);
    ProtectedFS::resume();
    // Clears the transport factory and the shared clock this test installed.
    ProtectedFS::setTransportFactory(nullptr);
    Clock::setShared(nullptr);
}
