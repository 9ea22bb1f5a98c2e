/*
 * Tests the vault's building blocks without a running controller: an entry's JSON round trip,
 * checking a held copy against the kept one and the sentence for each result, choosing free names
 * and vault folders, moving ticked copies in and putting them back, and stopping a move once a
 * file has changed since the scan. The anonymous helpers build a bare entry, read the origin mark
 * a held file carries, and find a scanned group or member by path. Groups are edited in place
 * after scanning so each test chooses exactly what is ticked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "DupFixtures.h"
#include "Velmora/Duplicates/DuplicateVaultController.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
namespace fs = std::filesystem;
using Kind = VaultVerification::Kind;

namespace {
// Only the two paths that VaultVerification::check compares are set; every other field keeps its
// default.
VaultEntry entry(std::string held, std::string kept) {
    VaultEntry e;
    e.vaultPath = std::move(held);
    e.keeperPath = std::move(kept);
    return e;
}

// lgetxattr reads the mark on the path itself, never through a link; an absent mark or a failed
// read both give an empty string, so "" means unmarked.
std::string origin(const std::string& path) {
    char buf[4096];
    ssize_t n = ::lgetxattr(path.c_str(), DuplicateVaultController::kOriginAttribute, buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// A reference is returned so the caller can change members and selection inside the scanned
// vector; throwing makes a missing path fail the test.
DuplicateGroup& groupOf(std::vector<DuplicateGroup>& groups, const std::string& memberPath) {
    for (auto& g : groups)
        for (auto& m : g.members)
            if (m.path == memberPath) return g;
    throw std::runtime_error("no group holds " + memberPath);
}

const DuplicateFile& member(const DuplicateGroup& g, const std::string& path) {
    for (auto& m : g.members)
        if (m.path == path) return m;
    throw std::runtime_error("no member " + path);
}
} // namespace

TEST(DuplicatesVaultRecords, JsonFormAndHashText) {
    VaultEntry e;
    e.originalPath = "/a";
    e.vaultPath = "/v/a";
    e.keeperPath = "/k";
    e.size = 5;
    e.reclaimable = 4;
    // hex() writes each 64-bit half low byte first: 0x0807060504030201 becomes "0102030405060708",
    // and the second half supplies the rest.
    e.contentHashHex = ContentHash{0x0807060504030201ull, 0x100F0E0D0C0B0A09ull}.hex();
    EXPECT_EQ(e.contentHashHex, "0102030405060708090a0b0c0d0e0f10");
    e.movedAt = Date{12.5};
    // A file ID above INT64_MAX and a negative nanosecond count must both survive toJson and
    // fromJson unchanged.
    e.fileID = (1ull << 63) + 1;
    e.mtimeNsec = -5;
    auto j = e.toJson();
    // An unset volumeUUID is left out of the JSON; fromJson reads an absent key or null as unset
    // and a string as set.
    EXPECT_FALSE(j.contains("volumeUUID"));
    EXPECT_EQ(VaultEntry::fromJson(j), e);
    j["volumeUUID"] = nullptr;
    EXPECT_FALSE(VaultEntry::fromJson(j).volumeUUID);
    j["volumeUUID"] = "U";
    EXPECT_EQ(VaultEntry::fromJson(j).volumeUUID, "U");
    // mtimeNsec is required: fromJson throws DecodeError when it is missing.
    j.erase("mtimeNsec");
    EXPECT_THROW(VaultEntry::fromJson(j), json::DecodeError);
}

TEST(DuplicatesVaultRecords, VerificationResultsAndSentences) {
    TempDir t;
    ScopedHome home(t / "home");
    const std::string h = t / "home";
    // Just over 1 MiB, so the "last byte" case puts its one difference past the first mebibyte of
    // the file.
    const std::string content = patternBytes(1048576 + 100, 9);
    struct Case {
        const char* name;
        std::function<void(const std::string& held, const std::string& kept)> setup;
        VaultVerification::Result result;
    } cases[] = {
        {"intact",
         [&](auto& held, auto& kept) {
             writeFile(held, content);
             writeFile(kept, content);
         },
         Kind::keeperIntact},
        {"empty",
         [&](auto& held, auto& kept) {
             writeFile(held, "");
             writeFile(kept, "");
         },
         Kind::keeperIntact},
        {"last byte",
         [&](auto& held, auto& kept) {
             writeFile(held, content);
             writeFile(kept, patternBytes(content.size(), 9, {content.size() - 1}));
         },
         Kind::keeperChanged},
        {"truncated",
         [&](auto& held, auto& kept) {
             writeFile(held, content);
             writeFile(kept, content.substr(1));
         },
         Kind::keeperChanged},
        {"kept gone", [&](auto& held, auto&) { writeFile(held, content); }, Kind::keeperMissing},
        {"kept is a link",
         [&](auto& held, auto& kept) {
             writeFile(held, content);
             // A symbolic link in the kept copy's place counts as missing, even though it leads to
             // identical content.
             fs::create_symlink(held, kept);
         },
         Kind::keeperMissing},
        {"held gone too", [&](auto&, auto&) {}, Kind::vaultedFileMissing},
    };
    for (auto& c : cases) {
        std::string dir = h + "/Pictures/" + c.name;
        fs::create_directories(dir);
        c.setup(dir + "/held", dir + "/kept");
        EXPECT_EQ(VaultVerification::check(entry(dir + "/held", dir + "/kept")), c.result) << c.name;
    }

    const std::string kept = h + "/Pictures/IMG_0042.jpg";
    EXPECT_EQ(VaultVerification::message(Kind::keeperMissing, kept),
              "The copy that was kept is no longer at ~/Pictures/IMG_0042.jpg — this may be the only one left");
    EXPECT_EQ(VaultVerification::message(Kind::keeperIntact, kept),
              "The copy at ~/Pictures/IMG_0042.jpg is present and identical");
    // Paths outside home are shown in full; only the home prefix becomes "~".
    EXPECT_EQ(VaultVerification::message(Kind::keeperChanged, "/mnt" + kept),
              "The copy at /mnt" + kept + " is no longer identical to this one");
    EXPECT_EQ(VaultVerification::message(Kind::vaultedFileMissing, kept), "This file is no longer in the vault");

    // A copy the checker may not read.
    writeFile(t / "locked/held", "abc");
    // The kept copy is 0600 while its folders and the held copy stay readable, so only reading the
    // kept copy fails for nobody, and the message carries the system's error text.
    writeFile(t / "locked/kept", "abc");
    ::chmod((t / "locked/kept").c_str(), 0600);
    ::chmod(t.path().c_str(), 0755);
    ::chmod((t / "locked").c_str(), 0755);
    ::chmod((t / "locked/held").c_str(), 0644);
    // The check runs as nobody, and the child's exit code carries the comparison back: 0 means the
    // expected message was produced.
    int rc = runAsNobody([&] {
        auto r = VaultVerification::check(entry(t / "locked/held", t / "locked/kept"));
        return VaultVerification::message(r, "") == "Could not check: Permission denied" ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(DuplicatesVaultFiles, NamesAndPlaces) {
    TempDir t;
    ScopedHome home(t / "home");
    struct Case {
        std::string name;
        std::vector<std::string> taken;
        std::string expected;
    } cases[] = {
        {"photo.jpg", {}, "photo.jpg"},
        {"photo.jpg", {"photo.jpg"}, "photo (2).jpg"},
        {"photo.jpg", {"photo.jpg", "photo (2).jpg"}, "photo (3).jpg"},
        {"README", {"README"}, "README (2)"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
    };
    // Each case gets its own folder, so names taken in one case cannot affect another.
    int n = 0;
    for (const auto& c : cases) {
        std::string dir = t / ("names" + std::to_string(n++));
        fs::create_directories(dir);
        for (const auto& taken : c.taken) writeFile(dir + "/" + taken, "x");
        // The first free "stem (N)" from N = 2 goes before the last extension only: archive.tar.gz
        // becomes archive.tar (2).gz, and README becomes README (2).
        EXPECT_EQ(DuplicateVaultController::freeDestination(dir + "/" + c.name), dir + "/" + c.expected);
    }
    // A symbolic link that leads nowhere still takes the name.
    fs::create_directories(t / "dangling");
    // Whether a name is taken is judged without following links, so a link that leads nowhere
    // still blocks photo.jpg.
    fs::create_symlink(t / "nowhere", t / "dangling/photo.jpg");
    EXPECT_EQ(DuplicateVaultController::freeDestination(t / "dangling/photo.jpg"), t / "dangling/photo (2).jpg");
    // The absolute original path is mirrored under the vault root, with the doubled slash
    // collapsed.
    EXPECT_EQ(DuplicateVaultController::mirroredLocation("/a//b/c.txt", "/v/Vault"), "/v/Vault/a/b/c.txt");

    const std::string appVault = places::applicationSupportDirectory() + "/Duplicates Vault";
    writeFile(t / "same/f", "x");
    // A file on the home volume is held in the application's vault; a file on another mount is
    // held in .Velmora/Duplicates Vault at that mount's root; a path that does not exist falls
    // back to the application's vault.
    EXPECT_EQ(DuplicateVaultController::vaultFolder(t / "same/f"), appVault);
    ScopedTmpfs other(t / "mnt/X");
    writeFile(other.path() + "/sub/f", "x");
    EXPECT_EQ(DuplicateVaultController::mountPoint(other.path() + "/sub"), other.path());
    EXPECT_EQ(DuplicateVaultController::vaultFolder(other.path() + "/sub/f"),
              other.path() + "/.Velmora/Duplicates Vault");
    EXPECT_EQ(DuplicateVaultController::vaultFolder(t / "gone/folder/f"), appVault);
}

TEST(DuplicatesVaultFiles, MoveInAndPutBack) {
    TempDir t;
    const std::string h = t / "home";
    ScopedHome home(h);
    ScopedTmpfs ext(t / "mnt/Ext");
    const std::string a = patternBytes(30000, 1), b = patternBytes(20000, 2), c = patternBytes(10000, 3);
    writeFile(h + "/Documents/a", a);
    writeFile(h + "/Downloads/a", a);
    writeFile(ext.path() + "/2019/a", a); // another volume: held on that volume
    writeFile(h + "/Documents/b", b);
    writeFile(h + "/Downloads/b", b);
    writeFile(h + "/Downloads/b-locked", b);
    ::link((h + "/Documents/b").c_str(), (h + "/Desktop-b-link").c_str());
    writeFile(h + "/Documents/c", c);
    writeFile(h + "/Downloads/c", c);

    auto groups = scanGroups({h + "/Documents", h + "/Downloads", ext.path()}, h);
    auto& ga = groupOf(groups, h + "/Downloads/a");
    auto& gb = groupOf(groups, h + "/Downloads/b");
    ASSERT_EQ(ga.keeper().path, h + "/Documents/a");
    ASSERT_EQ(gb.keeper().path, h + "/Documents/b");
    // Tick everything in b, including a name of the kept file and a locked copy.
    DuplicateFile linkName = gb.keeper();
    linkName.id = Uuid::create();
    linkName.path = h + "/Desktop-b-link";
    gb.members.push_back(linkName);
    for (auto& m : gb.members)
        if (m.path == h + "/Downloads/b-locked") m.flags |= fileflags::SF_IMMUTABLE;
    for (auto& m : gb.members)
        if (m.id != gb.keeperID) gb.selected.insert(m.id);
    auto& gc = groupOf(groups, h + "/Downloads/c");
    // With nothing ticked, c's set is left alone; the check at the end confirms it.
    gc.selected.clear();

    auto result = DuplicateVaultController::moveTickedCopies(groups);
    EXPECT_FALSE(result.abortedBecause);
    std::map<std::string, std::string> held;
    for (const auto& e : result.moved) held[e.originalPath] = e.vaultPath;
    const std::string appVault = places::applicationSupportDirectory() + "/Duplicates Vault";
    EXPECT_EQ(held[h + "/Downloads/a"], appVault + h + "/Downloads/a");
    EXPECT_EQ(held[ext.path() + "/2019/a"], ext.path() + "/.Velmora/Duplicates Vault" + ext.path() + "/2019/a");
    EXPECT_EQ(held[h + "/Downloads/b"], appVault + h + "/Downloads/b");
    // Three moves result: a from Downloads and from the other volume, plus b from Downloads; the
    // locked copy and the link name fail.
    EXPECT_EQ(held.size(), 3u);
    std::map<std::string, std::string> failures(result.failed.begin(), result.failed.end());
    EXPECT_EQ(failures[h + "/Downloads/b-locked"], "Locked. Unlock it in Finder’s Get Info panel first");
    EXPECT_EQ(failures[h + "/Desktop-b-link"],
              "Another name for the copy being kept — removing it would not free anything");
    for (const auto& e : result.moved) {
        EXPECT_EQ(e.batchID, result.moved[0].batchID);
        EXPECT_FALSE(fs::exists(e.originalPath));
        // Every held copy is marked with the path it came from.
        EXPECT_EQ(origin(e.vaultPath), e.originalPath);
        EXPECT_EQ(VaultVerification::check(e), VaultVerification::Result{Kind::keeperIntact});
    }
    int64_t bytes = 0;
    for (const auto& e : result.moved) bytes += e.reclaimable;
    EXPECT_EQ(result.bytesHeld, bytes);
    EXPECT_TRUE(fs::exists(h + "/Downloads/c"));

    // Put back: one place is taken by a new file, one folder was deleted, one held copy vanished.
    writeFile(h + "/Downloads/a", "new file");
    fs::remove_all(ext.path() + "/2019");
    std::vector<VaultEntry> back = result.moved;
    fs::remove(held[h + "/Downloads/b"]);
    auto restored = DuplicateVaultController::putBack(back);
    ASSERT_EQ(restored.renamed.size(), 1u);
    // The taken place leads to a free name beside it; the newcomer keeps its content.
    EXPECT_EQ(restored.renamed[0].second, h + "/Downloads/a (2)");
    EXPECT_EQ(*fileops::readFile(h + "/Downloads/a"), "new file");
    EXPECT_EQ(*fileops::readFile(h + "/Downloads/a (2)"), a);
    // A copy put back carries no origin mark.
    EXPECT_EQ(origin(h + "/Downloads/a (2)"), "");
    ASSERT_EQ(restored.restored.size(), 1u);
    // The deleted folder is recreated so the copy returns to its exact original path.
    EXPECT_EQ(restored.restored[0].originalPath, ext.path() + "/2019/a");
    EXPECT_EQ(*fileops::readFile(ext.path() + "/2019/a"), a);
    ASSERT_EQ(restored.failed.size(), 1u);
    EXPECT_EQ(restored.failed[0].second, "It is no longer in the vault");
    // The emptied mirrored folders are gone; the vault folders stay.
    EXPECT_TRUE(fs::is_empty(appVault));
    EXPECT_TRUE(fs::is_empty(ext.path() + "/.Velmora/Duplicates Vault"));
}

TEST(DuplicatesVaultFiles, AChangeSinceTheScanStopsTheMove) {
    TempDir t;
    const std::string h = t / "home";
    ScopedHome home(h);
    for (const char* n : {"Pictures/a.jpg", "Downloads/a.jpg"}) writeFile(h + "/" + n, patternBytes(9000, 1));
    for (const char* n : {"Pictures/b.jpg", "Downloads/b.jpg"}) writeFile(h + "/" + n, patternBytes(8000, 2));
    auto groups = scanGroups({h + "/Pictures", h + "/Downloads"}, h);
    ASSERT_EQ(groups.size(), 2u);
    // The first set moves; the second set's kept copy is touched after the scan.
    std::string secondKeeper = groups[1].keeper().path;
    // Changing only the kept copy's mtime after the scan is enough to stop the move.
    setMtime(secondKeeper, 777);
    auto result = DuplicateVaultController::moveTickedCopies(groups);
    // Groups are taken in order: the first set moves before the change is seen, and nothing after
    // it moves.
    EXPECT_EQ(result.moved.size(), 1u);
    EXPECT_EQ(result.abortedBecause,
              places::abbreviateHome(secondKeeper) +
                  " changed while you were reviewing — it was modified. Nothing further was moved; scan again to pick "
                  "up the current state.");
    EXPECT_EQ(result.abortedBecause->rfind("~/Pictures/", 0), 0u);
    // The second set's unkept copy is still in its original place.
    EXPECT_TRUE(fs::exists(member(groups[1], groups[1].extras()[0].path).path));
}
