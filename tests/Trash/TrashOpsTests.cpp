/*
 * Exercises the helper's Trash operations in process: the path rule for items it may move, the
 * rule for Trash folders it may write to, moving items into a peer's Trash, and emptying Trash
 * folders. The fixture builds two homes in a temporary folder and gives ann a full home Trash
 * owned by ann. It maps both uids to their homes in the config the helper consults, and it
 * captures system log lines. The process runs as root, so files from writeFile are root-owned,
 * chown and chattr work, and tmpfs mounts act as other volumes. One test drops to nobody to check
 * the privilege guard.
 */
#include <atomic>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Velmora/Trash/TrashDirectory.h"
#include "platform/FileOps.h"
#include "platform/SystemLog.h"
#include "tests/Trash/TrashFixtures.h"
#include "us_orlent_Velmora_helper/TrashOps.h"

using namespace velmora;
using namespace velmora::test;
using helper::Peer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A second user with a home but no Trash; when ann is the peer, this uid's paths and Trash folders
// must be refused.
constexpr uid_t kBob = 1234;

// Two users with homes in a temporary folder: ann (the peer, uid `nobody`) and bob.
class TrashOps : public ::testing::Test {
protected:
    void SetUp() override {
        // ann takes nobody's uid and gid, so that NotRootMovesNothing, running as nobody, still
        // owns ann's folders.
        ann = {nobodyUid(), nobodyGid(), 0};
        annHome = dir / "home/ann";
        bobHome = dir / "home/bob";
        // makeOwnedDirs chowns and chmods only the last folder, so each level that must belong to
        // ann gets its own call. The Trash and its files and info folders end up ann's, with mode
        // 0700.
        makeOwnedDirs(annHome, ann.uid, 0700);
        makeOwnedDirs(bobHome, kBob, 0700);
        annTrash = annHome + "/.local/share/Trash";
        makeOwnedDirs(annHome + "/.local", ann.uid);
        makeOwnedDirs(annHome + "/.local/share", ann.uid);
        makeOwnedDirs(annTrash, ann.uid, 0700);
        makeOwnedDirs(annTrash + "/files", ann.uid, 0700);
        makeOwnedDirs(annTrash + "/info", ann.uid, 0700);
        // The helper finds a peer's home through this map, so a path in bob's home fails for ann.
        config.userHomes = {{ann.uid, annHome}, {kBob, bobHome}};
        // Log lines are collected for the refused-path test; TearDown removes the sink because the
        // lambda captures this fixture.
        setSystemLogSink([this](std::string_view line) { logLines.emplace_back(line); });
    }
    void TearDown() override { setSystemLogSink(nullptr); }

    // A root-owned item in a root-owned folder of ann's Library.
    std::string rootOwnedInLibrary(const std::string& relative, std::string_view content = "data") {
        // writeFile creates the missing folders as the root test process, so both the file and its
        // Library folders are root-owned: an item ann could not move alone.
        std::string path = annHome + "/Library/" + relative;
        writeFile(path, content);
        return path;
    }

    TempDir dir{"velmora-trashops"};
    Peer ann;
    helper::HelperConfig config;
    std::string annHome, bobHome, annTrash;
    std::vector<std::string> logLines;
};

// From the table: a top folder itself is refused, even with a trailing slash, and only entries
// inside it pass. LaunchDaemons and LaunchAgents take only direct children ending in .plist with a
// name before it. Relative, overlong and escaping paths fail, while a .. that stays inside passes.
// In homes, only the peer's Library and Applications count.
TEST_F(TrashOps, PathSafetyRule) {
    makeDirs(annHome + "/Library/Caches");
    makeDirs(dir / "outside");
    writeFile(dir / "outside/secret", "s");
    writeFile(annHome + "/Desktop/placeholder", "");
    ::symlink((dir / "outside").c_str(), (annHome + "/Library/Caches/escape").c_str());
    ::symlink((dir / "outside/secret").c_str(), (annHome + "/Library/Caches/link-out").c_str());
    ::symlink("/Applications/Foo.app", (annHome + "/Desktop/Foo.app").c_str());
    struct Case {
        std::string path;
        bool safe;
    };
    const std::vector<Case> cases = {
        {"/Applications", false},
        {"/Applications/Foo.app", true},
        {"/Applications/Tool", true},
        {"/Library/Caches", false},
        {"/Library/Caches/", false},
        {"/Library/Caches/com.example", true},
        {"/Library/CachesOld/x", false},
        {"/Library/Audio/Plug-Ins/HAL/x.driver", true},
        {"/Library/Fonts/x.ttf", false},
        {"/Library/LaunchDaemons/com.example.helper.plist", true},
        {"/Library/LaunchAgents/com.example.agent.plist", true},
        {"/Library/LaunchDaemons/sub/x.plist", false},
        {"/Library/LaunchDaemons/.plist", false},
        {"/Library/LaunchDaemons/x.plistx", false},
        {"/Library/Caches/" + std::string(200000, 'x'), false},
        {"/System/Library/Extensions/x.kext", false},
        {"/Library/Caches/..cache", false},
        {"/Library/Caches/../Caches/x", true},
        {"/Library/Caches/../../etc/passwd", false},
        {"/etc/passwd", false},
        {"/usr/lib/x", false},
        {"Library/Caches/x", false},
        {annHome + "/Library", false},
        {annHome + "/Library/Caches/x", true},
        {annHome + "/Applications/Tool.app", true},
        {annHome + "/Documents/report.pdf", false},
        {bobHome + "/Library/Caches/x", false},
        {bobHome + "/Applications/Tool.app", false},
        // Links: the item's own place and its target must both pass.
        {annHome + "/Library/Caches/escape/secret", false},
        {annHome + "/Library/Caches/link-out", false},
        {annHome + "/Desktop/Foo.app", false},
    };
    for (const auto& c : cases) EXPECT_EQ(helper::isSafeTrashSource(c.path, ann, config), c.safe) << c.path;

    // Bob's Library is not ann's, and a system account has no Library the helper will touch.
    EXPECT_TRUE(helper::isSafeTrashSource(bobHome + "/Library/Caches/x", Peer{kBob, kBob, 0}, config));
    EXPECT_FALSE(helper::isSafeTrashSource("/root/Library/Caches/x", Peer{0, 0, 0}, config));
}

// An immutable item is reported as system-restricted and comes back unmoved, while its ordinary
// parent folder is not flagged.
TEST_F(TrashOps, ImmutableItemsStayWhereTheyAre) {
    std::string path = rootOwnedInLibrary("Caches/locked");
    setImmutable(path, true);
    EXPECT_TRUE(helper::isSystemRestricted(path));
    EXPECT_FALSE(helper::isSystemRestricted(annHome + "/Library/Caches"));
    EXPECT_THAT(helper::moveItemsToTrash(ann, {path}, annTrash, config), ElementsAre(path));
    EXPECT_TRUE(existsNoFollow(path));
    // The flag is cleared so the temporary folder can be deleted afterwards.
    setImmutable(path, false);
}

// Foo.app and Foo 1.app are taken, so the bundle becomes Foo 2.app, with the number placed before
// the extension; Tool is taken, so it becomes Tool 1. A path that does not exist is not listed as
// unmoved.
TEST_F(TrashOps, MovesRootOwnedItemsUnderFreeNamesWithTrashInfo) {
    std::string app = rootOwnedInLibrary("Application Support/Foo.app/Contents/x");
    std::string bundle = annHome + "/Library/Application Support/Foo.app";
    std::string tool = rootOwnedInLibrary("Caches/Tool");
    writeFile(annTrash + "/files/Foo.app", "old");
    writeFile(annTrash + "/files/Foo 1.app", "old");
    writeFile(annTrash + "/files/Tool", "old");
    std::string gone = annHome + "/Library/Caches/never-there";

    // The Trash path has a trailing slash, which the helper accepts.
    auto notMoved = helper::moveItemsToTrash(ann, {bundle, gone, tool}, annTrash + "/", config);
    EXPECT_TRUE(notMoved.empty());
    EXPECT_FALSE(existsNoFollow(bundle));
    EXPECT_TRUE(fileops::isDirectory(annTrash + "/files/Foo 2.app"));
    EXPECT_EQ(fileops::readFile(annTrash + "/files/Tool 1"), "data");

    // Each item has its .trashinfo, owned by the user, naming where it came from.
    auto info = fileops::readFile(annTrash + "/info/Foo 2.app.trashinfo");
    ASSERT_TRUE(info);
    EXPECT_EQ(trash::infoPathValue(*info), bundle);
    EXPECT_THAT(*info, StartsWith("[Trash Info]\nPath="));
    EXPECT_THAT(*info, HasSubstr("\nDeletionDate="));
    struct stat st {};
    ASSERT_EQ(stat((annTrash + "/info/Foo 2.app.trashinfo").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ann.uid);
    // Hostile names go in whole and their .trashinfo reads back exactly.
    std::string hostile = rootOwnedInLibrary("Caches/-rf \n%25 ..x");
    EXPECT_TRUE(helper::moveItemsToTrash(ann, {hostile}, annTrash, config).empty());
    auto hostileInfo = fileops::readFile(annTrash + "/info/-rf \n%25 ..x.trashinfo");
    ASSERT_TRUE(hostileInfo);
    EXPECT_EQ(trash::infoPathValue(*hostileInfo), hostile);
    // The moved item keeps its owner.
    ASSERT_EQ(stat((annTrash + "/files/Tool 1").c_str(), &st), 0);
    // Moving keeps the inode, so the item still belongs to root inside the Trash.
    EXPECT_EQ(st.st_uid, 0u);
    (void)app;
}

// With systemRoot set, the /Library and /Applications rules apply under it: the plist, the cache
// folder and the app move, while the font is refused as in the table above.
TEST_F(TrashOps, MovesFromTheSystemFoldersUnderTheConfiguredRoot) {
    config.systemRoot = dir / "root";
    std::string plist = config.systemRoot + "/Library/LaunchDaemons/com.example.helper.plist";
    std::string cache = config.systemRoot + "/Library/Caches/com.example";
    std::string app = config.systemRoot + "/Applications/Foo.app";
    std::string font = config.systemRoot + "/Library/Fonts/x.ttf";
    for (auto& p : {plist, cache + "/blob", app + "/Contents/Info.plist", font}) writeFile(p, "x");
    EXPECT_FALSE(helper::isSafeTrashSource("/Library/Caches/com.example", ann, config)); // the real /Library is not it
    auto notMoved = helper::moveItemsToTrash(ann, {plist, cache, app, font}, annTrash, config);
    EXPECT_THAT(notMoved, ElementsAre(font));
    for (auto name : {"com.example.helper.plist", "com.example", "Foo.app"})
        EXPECT_TRUE(existsNoFollow(annTrash + "/files/" + name)) << name;
    EXPECT_TRUE(existsNoFollow(font));
}

// Unmoved paths come back in input order; the safe item between them still moves, and the refused
// path is logged in full.
TEST_F(TrashOps, UnsafePathsAreListedAndLoggedOthersStillMove) {
    std::string ok = rootOwnedInLibrary("Caches/ok");
    writeFile(dir / "victim", "v");
    auto notMoved = helper::moveItemsToTrash(ann, {dir / "victim", ok, "/Applications"}, annTrash, config);
    EXPECT_THAT(notMoved, ElementsAre(dir / "victim", "/Applications"));
    EXPECT_TRUE(existsNoFollow(dir / "victim"));
    EXPECT_FALSE(existsNoFollow(ok));
    EXPECT_THAT(logLines, ::testing::Contains("Velmora helper: refused unsafe path " + (dir / "victim")));
}

// Each entry names a Trash folder ann may not use, so the item comes back unmoved each time; ~ is
// taken literally, not expanded.
TEST_F(TrashOps, RefusesTrashFoldersThatAreNotThePeersOwn) {
    std::string item = rootOwnedInLibrary("Caches/item");
    std::string bobTrash = bobHome + "/.local/share/Trash";
    makeOwnedDirs(bobTrash, kBob);
    std::string planted = dir / "planted";
    makeDirs(planted);
    std::string linkedHome = dir / "home/link";

    const std::vector<std::string> refused = {
        bobTrash,            // another user's
        annHome + "/.Trash", // wrong shape
        annHome + "/.local/share/Trash/files",
        "/root/.local/share/Trash",
        "~/.local/share/Trash",
    };
    for (auto& trashPath : refused)
        EXPECT_THAT(helper::moveItemsToTrash(ann, {item}, trashPath, config), ElementsAre(item)) << trashPath;

    // The right path, but a link in place of the Trash folder.
    std::filesystem::rename(annTrash, annHome + "/.local/share/RealTrash");
    ::symlink(planted.c_str(), annTrash.c_str());
    EXPECT_THAT(helper::moveItemsToTrash(ann, {item}, annTrash, config), ElementsAre(item));
    ::unlink(annTrash.c_str());
    // A Trash folder the user does not own.
    makeOwnedDirs(annTrash, 0, 0700);
    EXPECT_THAT(helper::moveItemsToTrash(ann, {item}, annTrash, config), ElementsAre(item));
    EXPECT_TRUE(existsNoFollow(item));
    // A system account never gets root moves.
    EXPECT_THAT(helper::moveItemsToTrash(Peer{0, 0, 0}, {item}, "/root/.local/share/Trash", config), ElementsAre(item));
}

// Caches is opened to everyone, so nobody's permissions alone would allow the move; the refusal
// therefore has to come from the helper's own privilege check.
TEST_F(TrashOps, NotRootMovesNothing) {
    std::string item = rootOwnedInLibrary("Caches/item");
    ::chmod((annHome + "/Library/Caches").c_str(), 0777);
    // runAsNobody reports through the child's exit code, so the lambda folds both checks into 0 or
    // 1.
    int rc = runAsNobody([&] {
        auto notMoved = helper::moveItemsToTrash(ann, {item}, annTrash, config);
        auto emptied = helper::emptyTrash(ann, {annTrash}, config);
        bool ok = notMoved == std::vector<std::string>{item} && !emptied.ok &&
                  emptied.message == "The maintenance helper is not running with the required privileges.";
        return ok ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(existsNoFollow(item));
}

// An attacker keeps swapping a folder of his Library for a link to a folder he may not touch, while
// the helper is asked to move what lies inside: the outside file never moves.
TEST_F(TrashOps, FolderSwappedForALinkNeverLetsAnOutsideFileMove) {
    std::string outside = dir / "outside";
    writeFile(outside + "/victim", "precious");
    std::string caches = annHome + "/Library/Caches";
    std::string swap = caches + "/swap";
    std::string realDir = caches + "/swap.real";
    std::string linkTmp = caches + "/swap.link";
    // The real folder is made under another name and renamed into place, leaving swap.link as the
    // link that takes part in the exchange.
    makeDirs(realDir);
    ::symlink(outside.c_str(), linkTmp.c_str());
    std::filesystem::rename(realDir, swap);

    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps the two names atomically, so swap always exists, as either a folder or
    // a link.
    std::thread attacker([&] {
        bool linked = false;
        while (!stop) {
            // Exchange the folder and the link atomically, back and forth.
            ::renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, linkTmp.c_str(), RENAME_EXCHANGE);
            linked = !linked;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 1000; ++i) {
        writeFile(outside + "/victim", "precious");
        helper::moveItemsToTrash(ann, {swap + "/victim"}, annTrash, config);
        ASSERT_EQ(fileops::readFile(outside + "/victim"), "precious") << "iteration " << i;
        // Whatever did move came out of the real folder, never from outside.
        for (auto& e : std::filesystem::directory_iterator(annTrash + "/info")) {
            auto info = fileops::readFile(e.path());
            ASSERT_TRUE(info);
            EXPECT_EQ(trash::infoPathValue(*info), swap + "/victim");
        }
        // Clearing what moved lets each round start with an empty info folder.
        std::filesystem::remove_all(annTrash + "/info/victim.trashinfo");
        std::filesystem::remove_all(annTrash + "/files/victim");
    }
    stop = true;
    attacker.join();
}

// --- Emptying the Trash ---

TEST_F(TrashOps, EmptiesOnlyTheCallersTrashAndReportsWhatWent) {
    TmpfsVolume backup(dir / "vols/Backup");
    ASSERT_TRUE(backup.mounted());
    std::string volTrash = backup.path() + "/.Trash-" + std::to_string(ann.uid);
    makeOwnedDirs(volTrash, ann.uid, 0700);

    writeFileOfSize(annTrash + "/files/a/one", 3000);
    writeFileOfSize(annTrash + "/files/b/.hidden", 1000);
    writeFileOfSize(annTrash + "/files/c.txt", 2000);
    writeFile(annTrash + "/info/c.txt.trashinfo", "[Trash Info]\nPath=/x/c.txt\n");
    writeFile(annTrash + "/files/.DS_Store", "");
    writeFileOfSize(volTrash + "/files/d/two", 4000);
    std::string locked = annTrash + "/files/a/locked"; // ann's own: its flag is cleared on the way
    writeFile(locked, "x");
    chownTo(locked, ann.uid);
    setImmutable(locked, true);
    // Links planted in the Trash point at files outside it.
    writeFile(dir / "outside/keep", "keep");
    makeDirs(dir / "outside/keepdir");
    writeFile(dir / "outside/keepdir/inner", "keep");
    ::symlink((dir / "outside/keep").c_str(), (annTrash + "/files/link").c_str());
    ::symlink((dir / "outside/keepdir").c_str(), (annTrash + "/files/a/dirlink").c_str());
    // Bob's Trash is in the list too, and refused.
    std::string bobTrash = bobHome + "/.local/share/Trash";
    writeFile(bobTrash + "/files/bobs", "b");
    // Bob owns this Trash folder, so it fails ann's acceptance rule whatever it holds.
    chownTo(bobTrash, kBob);

    // Ann's Trash entries a, b, c.txt and link, plus d on Backup, make 5 items on 2 volumes;
    // .DS_Store stays and is not counted. 3000 + 1000 + 2000 + 4000 bytes give 10 KB. Bob's
    // refused folder makes ok false and adds its volume to the message.
    auto r = helper::emptyTrash(ann, {annTrash, volTrash, bobTrash}, config);
    EXPECT_FALSE(r.ok); // bob's folder was in the list
    EXPECT_EQ(r.message, "Trash emptied — 5 items across 2 volumes, 10 KB freed. Velmora couldn’t empty the "
                         "Trash on this Mac.");
    EXPECT_EQ(fileops::readFile(dir / "outside/keep"), "keep");
    EXPECT_EQ(fileops::readFile(dir / "outside/keepdir/inner"), "keep");
    EXPECT_TRUE(existsNoFollow(bobTrash + "/files/bobs"));
    EXPECT_FALSE(existsNoFollow(annTrash + "/info/c.txt.trashinfo"));
    EXPECT_TRUE(existsNoFollow(annTrash + "/files/.DS_Store"));

    // With only .DS_Store left, a second run succeeds and reports an already empty Trash.
    auto again = helper::emptyTrash(ann, {annTrash, volTrash}, config);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.message, "Your Trash is already empty.");
}

// Emptying unlinks names; it clears the immutable or append-only flag only of a file ann owns that
// nothing outside the Trash reaches (one link), and of folders ann owns.
TEST_F(TrashOps, EmptyingNeverChangesAnInodeTheCallerDoesNotOwn) {
    auto flagsOf = [](const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        int flags = -1;
        // A failed open or ioctl leaves -1, which masks to both bits and so matches no expected
        // value.
        if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
        if (fd >= 0) ::close(fd);
        return flags & (FS_IMMUTABLE_FL | FS_APPEND_FL);
    };
    makeOwnedDirs(dir / "outside", 0, 0755);
    struct Case {
        std::string what, name;
        uid_t owner;
        const char* flag; // chattr's, or ""
        bool secondLink;  // another name outside the Trash
        bool removed;     // the Trash name is gone afterwards
    };
    // Root's flagged files keep their flag and their Trash name. Root's plain file loses its Trash
    // name, while its outside name survives. Ann's immutable file with a second link stays
    // flagged. Ann's single-link append-only file is cleared and removed.
    std::vector<Case> cases = {
        {"root's immutable file, hard-linked in", "rootLinked", 0, "+i", true, false},
        {"root's append-only file", "rootAppend", 0, "+a", false, false},
        {"root's plain file, hard-linked in", "rootPlain", 0, "", true, true},
        {"ann's immutable file with a second link", "annLinked", ann.uid, "+i", true, false},
        {"ann's append-only file", "annAppend", ann.uid, "+a", false, true},
    };
    for (auto& c : cases) {
        std::string inTrash = annTrash + "/files/" + c.name, outside = dir / ("outside/" + c.name);
        writeFile(inTrash, c.what);
        chownTo(inTrash, c.owner);
        if (c.secondLink) {
            ASSERT_EQ(::link(inTrash.c_str(), outside.c_str()), 0) << c.what;
        }
        if (*c.flag) {
            ASSERT_EQ(std::system(("chattr " + std::string(c.flag) + " '" + inTrash + "'").c_str()), 0);
        }
    }
    // A folder root owns, made immutable, with a file in it.
    writeFile(annTrash + "/files/rootDir/inner", "x");
    setImmutable(annTrash + "/files/rootDir", true);

    auto r = helper::emptyTrash(ann, {annTrash}, config);
    EXPECT_FALSE(r.ok) << r.message;
    for (auto& c : cases) {
        std::string inTrash = annTrash + "/files/" + c.name, outside = dir / ("outside/" + c.name);
        EXPECT_EQ(existsNoFollow(inTrash), !c.removed) << c.what;
        // When the Trash name is gone, flags are read through the outside name; a removed file
        // with no second name has nothing left to read, so that check is skipped.
        std::string survivor = c.removed && c.secondLink ? outside : inTrash;
        if (!c.removed || c.secondLink) {
            int expected = std::string(c.flag) == "+i"   ? FS_IMMUTABLE_FL
                           : std::string(c.flag) == "+a" ? FS_APPEND_FL
                                                         : 0;
            EXPECT_EQ(flagsOf(survivor), expected) << c.what;
        }
        if (c.secondLink) {
            EXPECT_EQ(fileops::readFile(outside), c.what) << c.what;
        }
    }
    // The root-owned immutable folder keeps its flag and its file, which is also why the run above
    // reports failure.
    EXPECT_EQ(flagsOf(annTrash + "/files/rootDir"), FS_IMMUTABLE_FL);
    EXPECT_TRUE(existsNoFollow(annTrash + "/files/rootDir/inner"));
}

// Four 1500-byte files make 6000 bytes, reported as 6 KB. The tmpfs on files/stuck is not crossed,
// so it is named as the one item left, and its inner file survives.
TEST_F(TrashOps, ReportsItemsThatCouldNotBeRemoved) {
    for (auto name : {"a", "b", "c", "d"}) writeFileOfSize(annTrash + "/files/" + name, 1500);
    // Another file system mounted inside the Trash is never crossed.
    TmpfsVolume stuck(annTrash + "/files/stuck");
    ASSERT_TRUE(stuck.mounted());
    writeFile(stuck.path() + "/inner", "x");
    auto r = helper::emptyTrash(ann, {annTrash}, config);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Emptied 4 items (6 KB freed); 1 item couldn’t be removed: stuck");
    EXPECT_TRUE(existsNoFollow(stuck.path() + "/inner"));
}

// A data home moved elsewhere inside the home (XDG_DATA_HOME) keeps its Trash usable; a folder
// named Trash outside the peer's home is not theirs to name.
TEST_F(TrashOps, AHomeTrashUnderAnotherDataHomeInsideTheHome) {
    std::string movedTrash = annHome + "/data/Trash";
    makeOwnedDirs(annHome + "/data", ann.uid);
    makeOwnedDirs(movedTrash, ann.uid, 0700);
    std::string outsideTrash = dir / "elsewhere/Trash";
    makeOwnedDirs(dir / "elsewhere", ann.uid);
    makeOwnedDirs(outsideTrash, ann.uid, 0700);

    std::string first = rootOwnedInLibrary("Caches/first");
    // A Trash folder outside ann's home is refused although ann owns it; the one under home/data
    // is accepted for both moving and emptying, even with a trailing slash.
    EXPECT_THAT(helper::moveItemsToTrash(ann, {first}, outsideTrash, config), ElementsAre(first));
    EXPECT_FALSE(helper::isAcceptedTrashFolder(outsideTrash, ann.uid, config));
    EXPECT_TRUE(helper::moveItemsToTrash(ann, {first}, movedTrash + "/", config).empty());
    EXPECT_TRUE(existsNoFollow(movedTrash + "/files/first"));
    EXPECT_TRUE(existsNoFollow(movedTrash + "/info/first.trashinfo"));
    EXPECT_FALSE(existsNoFollow(first));

    EXPECT_TRUE(helper::isAcceptedTrashFolder(movedTrash, ann.uid, config));
    helper::OkMessage emptied = helper::emptyTrash(ann, {movedTrash}, config);
    EXPECT_TRUE(emptied.ok) << emptied.message;
    EXPECT_FALSE(existsNoFollow(movedTrash + "/files/first"));
}

TEST_F(TrashOps, TrashFolderAcceptanceTable) {
    TmpfsVolume data(dir / "vols/Data");
    ASSERT_TRUE(data.mounted());
    std::string own = data.path() + "/.Trash-" + std::to_string(ann.uid);
    makeOwnedDirs(own, ann.uid);
    std::string rootOwned = data.path() + "/.Trash-0";
    makeOwnedDirs(rootOwned, 0);
    std::string low = data.path() + "/.Trash-999";
    makeOwnedDirs(low, 999);
    std::string wrongOwner = data.path() + "/.Trash-" + std::to_string(kBob);
    makeOwnedDirs(wrongOwner, ann.uid);
    std::string notMountTop = dir / ("plain/.Trash-" + std::to_string(ann.uid));
    makeOwnedDirs(notMountTop, ann.uid);
    std::string linkTrash = dir / "vols/linked";
    ::symlink(annTrash.c_str(), linkTrash.c_str());
    writeFile(data.path() + "/.Trash-42424242424", "");
    // The shared form "<top>/.Trash/<uid>", accepted only under a sticky ".Trash".
    std::string annUid = std::to_string(ann.uid);
    makeDirs(data.path() + "/.Trash");
    ::chmod((data.path() + "/.Trash").c_str(), 01777);
    makeOwnedDirs(data.path() + "/.Trash/" + annUid, ann.uid);
    makeOwnedDirs(data.path() + "/.Trash/" + std::to_string(kBob), kBob);
    TmpfsVolume plain(dir / "vols/Plain");
    ASSERT_TRUE(plain.mounted());
    makeDirs(plain.path() + "/.Trash");
    ::chmod((plain.path() + "/.Trash").c_str(), 0777);
    makeOwnedDirs(plain.path() + "/.Trash/" + annUid, ann.uid);

    struct Case {
        std::string path;
        bool accepted;
    };
    // Accepted: ann's home Trash, .Trash-<ann's uid> at a mount top owned by ann, and
    // .Trash/<ann's uid> under a sticky .Trash at a mount top. Refused: a name or owner not ann's,
    // a folder off a mount top, a link, a plain file, another home, the shared form under a
    // non-sticky .Trash, and an overlong path.
    const std::vector<Case> cases = {
        {annTrash, true},
        {own, true},
        {rootOwned, false},
        {low, false},
        {wrongOwner, false},
        {notMountTop, false},
        {linkTrash, false},
        {data.path() + "/.Trash-42424242424", false},
        {bobHome + "/.local/share/Trash", false},
        {annHome, false},
        {data.path() + "/.Trash/" + annUid, true},
        {data.path() + "/.Trash/" + std::to_string(kBob), false},
        {plain.path() + "/.Trash/" + annUid, false},
        {dir / ("plain/.Trash/" + annUid), false},
        {data.path() + "/" + std::string(200000, 'a') + "/.Trash-" + std::to_string(ann.uid), false},
    };
    for (auto& c : cases) EXPECT_EQ(helper::isAcceptedTrashFolder(c.path, ann.uid, config), c.accepted) << c.path;
}

TEST_F(TrashOps, EmptyTrashMessages) {
    TmpfsVolume data(dir / "vols/Data");
    ASSERT_TRUE(data.mounted());
    std::string refusedVolume = data.path() + "/.Trash-0";
    makeOwnedDirs(refusedVolume, 0);

    // A folder that is not the peer's and an empty list get the same sentence.
    EXPECT_EQ(helper::emptyTrash(ann, {bobHome + "/.local/share/Trash"}, config).message,
              "Those don’t look like your Trash folders.");
    EXPECT_EQ(helper::emptyTrash(ann, {}, config).message, "Those don’t look like your Trash folders.");

    writeFile(annTrash + "/files/.DS_Store", "");
    auto onlyDsStore = helper::emptyTrash(ann, {annTrash}, config);
    EXPECT_TRUE(onlyDsStore.ok);
    EXPECT_EQ(onlyDsStore.message, "Your Trash is already empty.");

    // /etc and /.Trash-0 are both refused and both on the root file system, so they are named
    // once, as this Mac. Ann's Trash held nothing, so the message says Nothing was emptied and ok
    // is false.
    auto nothing = helper::emptyTrash(ann, {annTrash, "/etc", "/.Trash-0"}, config);
    EXPECT_FALSE(nothing.ok);
    EXPECT_EQ(nothing.message, "Nothing was emptied. Velmora couldn’t empty the Trash on this Mac.");
    auto sharedForm = helper::emptyTrash(ann, {annTrash, data.path() + "/.Trash/0", "/.Trash/0"}, config);
    // Refused volumes are named in order: a mount by its folder name, Data, and the root file
    // system as this Mac.
    EXPECT_EQ(sharedForm.message, "Nothing was emptied. Velmora couldn’t empty the Trash on Data, this Mac.");

    // 12,400,000 bytes divided by 1,000,000 give 12.4 MB; with one item on one volume, the message
    // has no volume count.
    writeFileOfSize(annTrash + "/files/one", 12'400'000);
    auto withRefused = helper::emptyTrash(ann, {annTrash, refusedVolume}, config);
    EXPECT_FALSE(withRefused.ok);
    EXPECT_EQ(withRefused.message, "Trash emptied — 1 item, 12.4 MB freed. Velmora couldn’t empty the Trash on Data.");
}

// All four mount points in files/ stay; the message names at most three of them and ends in …, and
// with nothing freed the size reads Zero KB.
TEST_F(TrashOps, ListsAtMostThreeNamesOfWhatStayed) {
    std::vector<std::unique_ptr<TmpfsVolume>> mounts;
    for (auto name : {"m1", "m2", "m3", "m4"}) {
        mounts.push_back(std::make_unique<TmpfsVolume>(annTrash + "/files/" + name));
        ASSERT_TRUE(mounts.back()->mounted());
    }
    auto r = helper::emptyTrash(ann, {annTrash}, config);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.message, StartsWith("Emptied 0 items (Zero KB freed); 4 items couldn’t be removed: "));
    EXPECT_THAT(r.message, ::testing::EndsWith("…"));
    while (!mounts.empty()) mounts.pop_back();
}

} // namespace
