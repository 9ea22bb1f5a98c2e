/*
 * Tests trashItems and the code around it: moving items into the freedesktop Trash of their own
 * volume or into the home Trash, clash naming, recycle through gio, the failure sentences, logging
 * through trashItemsAndRecord, and the path rules for bundles and protected places. The Trasher
 * fixture points places at a temporary home. TrasherAsUser re-runs this same binary as nobody,
 * filtered to TrasherScenario.Child. It passes a JSON spec through VELMORA_TRASH_SCENARIO and
 * reads back a JSON result, because the permission failures need a process without root.
 * FakeHelper plays the privileged helper in the helper cases.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Trash/ProtectedLocations.h"
#include "Velmora/Trash/TrashDirectory.h"
#include "Velmora/Trash/TrashLocations.h"
#include "Velmora/Trash/Trasher.h"
#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "platform/ToolTable.h"
#include "tests/Trash/TrashFixtures.h"
#include "tests/Trash/TrashTestSupport.h"

using namespace velmora;
using namespace velmora::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

namespace {

// Expected failure sentences, compared byte for byte, so their quotes and dashes have to match the
// app's text exactly.
const std::string kGone = "It isn't there any more — something removed it before Velmora got to it.";
const std::string kProtected =
    "macOS protects this — System Integrity Protection refuses it even as root. It can't be removed from here.";
const std::string kAppManagement =
    "Needs “App Management” access — a separate permission from Full Disk Access — before any app can delete "
    "another. Turn it on for Velmora, then Retry.";
const std::string kFullDiskAccess =
    "Needs “Full Disk Access” to reach this protected data. Turn it on for Velmora, then Retry.";
const std::string kRootNoHelper =
    "Root owns this. Set up the Maintenance Helper in Settings and Velmora can move it for "
    "you — no Terminal, no password each time.";
// Ends in a space because the move's own error sentence follows it, as the refuses and claimsAll
// cases show.
const std::string kRootHelperRefused =
    "Root owns this and Velmora's helper wouldn't remove it — it's outside what the helper will ever touch. ";

// A safe ScanItem with a fresh id; its size is what freed adds up, not a measurement.
ScanItem item(const std::string& path, int64_t size = 10) {
    return ScanItem{Uuid::create(), path, size, RiskLevel::safe, ""};
}

class Trasher : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir / "home";
        makeDirs(home);
        places::setHomeForTesting(home);
    }
    void TearDown() override { places::setHomeForTesting(std::nullopt); }
    std::string trashFiles() const { return home + "/.local/share/Trash/files"; }
    std::string trashInfo() const { return home + "/.local/share/Trash/info"; }

    TempDir dir{"velmora-trasher"};
    std::string home;
};

// The older report.pdf already in the Trash pushes the new one to "report 1.pdf", while the cache
// folder keeps its name. freed adds the declared sizes, 100 + 200, not the one-byte contents.
TEST_F(Trasher, MovesItemsIntoTheFreedesktopTrashThatTrashCliReads) {
    writeFile(home + "/Documents/report.pdf", "r");
    writeFile(home + "/Library/Caches/com.example/blob", "b");
    writeFile(trashFiles() + "/report.pdf", "older");
    auto a = item(home + "/Documents/report.pdf", 100), b = item(home + "/Library/Caches/com.example", 200);

    TrashResult r = run(trashItems({a, b}, nullptr));
    EXPECT_EQ(r.freed, 300);
    EXPECT_TRUE(r.failed.empty());
    ASSERT_EQ(r.succeeded.size(), 2u);
    EXPECT_EQ(r.succeeded[0], a);
    EXPECT_THAT(r.trashedURLs,
                ElementsAre(Pair(a.path, trashFiles() + "/report 1.pdf"), Pair(b.path, trashFiles() + "/com.example")));
    EXPECT_FALSE(existsNoFollow(a.path));

    // trash-cli lists both with their original places.
    ProcessOptions options;
    options.environment = {{"HOME", home}, {"XDG_DATA_HOME", home + "/.local/share"}};
    auto listed = runProcess(*ToolTable::path("trash-list"), {}, options);
    // Every process field is printed, so a failing trash-list run shows why it failed.
    ASSERT_TRUE(listed.succeeded()) << listed.err << " exit " << listed.exitCode << " start " << listed.startError
                                    << " sig " << listed.termSignal << " cancelled " << listed.cancelled << " timedout "
                                    << listed.timedOut;
    // The leading space and the newline match the whole original path as trash-list prints it on
    // each line.
    EXPECT_THAT(listed.out, HasSubstr(" " + a.path + "\n"));
    EXPECT_THAT(listed.out, HasSubstr(" " + b.path + "\n"));
}

// An item on another mount goes to that volume's .Trash-uid, and its .trashinfo Path is relative
// to the volume top.
TEST_F(Trasher, ItemsOnAnotherVolumeGoToThatVolumesTrash) {
    TmpfsVolume vol(dir / "vols/USB");
    ASSERT_TRUE(vol.mounted());
    writeFile(vol.path() + "/photos/a.jpg", "jpg");
    TrashResult r = run(trashItems({item(vol.path() + "/photos/a.jpg")}, nullptr));
    ASSERT_TRUE(r.failed.empty());
    std::string volTrash = vol.path() + "/.Trash-" + std::to_string(getuid());
    EXPECT_EQ(r.trashedURLs.at(vol.path() + "/photos/a.jpg"), volTrash + "/files/a.jpg");
    // Relative to the volume's top, as the freedesktop layout wants it there.
    auto info = fileops::readFile(volTrash + "/info/a.jpg.trashinfo");
    ASSERT_TRUE(info);
    EXPECT_EQ(trash::infoPathValue(*info), "photos/a.jpg");
}

// An administrator's sticky "<top>/.Trash" holds the user's trash as ".Trash/<uid>"; a ".Trash"
// without the sticky bit is passed over for ".Trash-<uid>".
TEST_F(Trasher, ASharedStickyTrashOnAVolumeIsUsedFirst) {
    std::string uid = std::to_string(getuid());
    TmpfsVolume shared(dir / "vols/Shared");
    TmpfsVolume plain(dir / "vols/Plain");
    ASSERT_TRUE(shared.mounted() && plain.mounted());
    // The shared volume's .Trash has the sticky bit (01777); the plain one's (0777) does not.
    for (auto& [vol, mode] : {std::pair{&shared, mode_t(01777)}, std::pair{&plain, mode_t(0777)}}) {
        makeDirs(vol->path() + "/.Trash");
        ::chmod((vol->path() + "/.Trash").c_str(), mode);
        writeFile(vol->path() + "/a.jpg", "jpg");
    }
    TrashResult r = run(trashItems({item(shared.path() + "/a.jpg"), item(plain.path() + "/a.jpg")}, nullptr));
    ASSERT_TRUE(r.failed.empty());
    EXPECT_EQ(r.trashedURLs.at(shared.path() + "/a.jpg"), shared.path() + "/.Trash/" + uid + "/files/a.jpg");
    EXPECT_EQ(r.trashedURLs.at(plain.path() + "/a.jpg"), plain.path() + "/.Trash-" + uid + "/files/a.jpg");
    // The plain volume's non-sticky .Trash gains no per-user folder.
    EXPECT_FALSE(existsNoFollow(plain.path() + "/.Trash/" + uid));
    auto folders = TrashLocations::all();
    EXPECT_THAT(folders, ::testing::Contains(shared.path() + "/.Trash/" + uid));
    EXPECT_THAT(folders, ::testing::Contains(plain.path() + "/.Trash-" + uid));
    // The shared per-user folder is listed and counted like any other Trash.
    EXPECT_EQ(TrashLocations::itemCount({shared.path() + "/.Trash/" + uid}), 1);
}

// With .Trash-uid blocked by a file, the folder is copied into the home Trash, keeping its
// relative symlink as a link, and the original is removed. The existing "folder" in the Trash
// pushes the name to "folder 1".
TEST_F(Trasher, WhenTheVolumeHasNoTrashTheItemIsCopiedIntoTheUsersTrash) {
    TmpfsVolume vol(dir / "vols/USB");
    ASSERT_TRUE(vol.mounted());
    writeFile(vol.path() + "/.Trash-" + std::to_string(getuid()), "a file where the Trash folder would be");
    writeFile(vol.path() + "/folder/inner/x", "x");
    ::symlink("inner/x", (vol.path() + "/folder/link").c_str());
    writeFile(trashFiles() + "/folder", "taken");
    TrashResult r = run(trashItems({item(vol.path() + "/folder")}, nullptr));
    ASSERT_TRUE(r.failed.empty());
    EXPECT_EQ(r.trashedURLs.at(vol.path() + "/folder"), trashFiles() + "/folder 1");
    EXPECT_FALSE(existsNoFollow(vol.path() + "/folder"));
    EXPECT_EQ(fileops::readFile(trashFiles() + "/folder 1/inner/x"), "x");
    EXPECT_EQ(std::filesystem::read_symlink(trashFiles() + "/folder 1/link"), "inner/x");
    EXPECT_TRUE(existsNoFollow(trashInfo() + "/folder 1.trashinfo"));
}

// A folder with another file system mounted inside can't be copied across as one item: the manual
// move leaves it whole, and nothing on the inner file system is removed.
TEST_F(Trasher, AFolderHoldingAnotherFileSystemIsNotCopiedAcross) {
    TmpfsVolume vol(dir / "vols/USB");
    ASSERT_TRUE(vol.mounted());
    writeFile(vol.path() + "/.Trash-" + std::to_string(getuid()), "a file where the Trash folder would be");
    writeFile(vol.path() + "/folder/own", "o");
    // A tmpfs mounted inside the folder makes it span two file systems.
    TmpfsVolume inner(vol.path() + "/folder/inner");
    ASSERT_TRUE(inner.mounted());
    writeFile(inner.path() + "/precious", "p");
    // moveIntoUserTrash returns the moves it made. Empty means the folder was skipped whole: both
    // file systems keep their files, and no entry or .trashinfo is left behind.
    EXPECT_TRUE(moveIntoUserTrash({vol.path() + "/folder"}).empty());
    EXPECT_EQ(fileops::readFile(inner.path() + "/precious"), "p");
    EXPECT_EQ(fileops::readFile(vol.path() + "/folder/own"), "o");
    EXPECT_FALSE(existsNoFollow(trashFiles() + "/folder"));
    EXPECT_FALSE(existsNoFollow(trashInfo() + "/folder.trashinfo"));
}

// Each clash takes the next free "name N" across the batch: two report.pdf files become "report 1"
// and "report 2", and Notes becomes "Notes 1". The dangling link is skipped and stays where it
// was.
TEST_F(Trasher, ManualMoveNamesAndSkips) {
    // Creates the home Trash folders before the manual move.
    std::string trash = *TrashLocations::userTrashDirectory(true);
    writeFile(trashFiles() + "/report.pdf", "");
    writeFile(dir / "a/report.pdf", "1");
    writeFile(dir / "b/report.pdf", "2");
    makeDirs(dir / "c/Notes");
    makeDirs(trashFiles() + "/Notes");
    ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
    auto moved = moveIntoUserTrash({dir / "a/report.pdf", dir / "b/report.pdf", dir / "c/Notes", dir / "dangling"});
    EXPECT_THAT(moved, ElementsAre(Pair(dir / "a/report.pdf", trashFiles() + "/report 1.pdf"),
                                   Pair(dir / "b/report.pdf", trashFiles() + "/report 2.pdf"),
                                   Pair(dir / "c/Notes", trashFiles() + "/Notes 1")));
    EXPECT_TRUE(existsNoFollow(dir / "dangling"));
    (void)trash;
}

// recycle goes through gio. Its result maps each moved path to its place in the home Trash, and
// the missing path is left out. gio picks its own clash name, so only the parent folder is
// checked.
TEST_F(Trasher, RecycleGoesThroughTheDesktopsOwnTrash) {
    writeFile(home + "/Downloads/setup.iso", "iso");
    writeFile(trashFiles() + "/setup.iso", "older");
    auto moved = run(recycle({home + "/Downloads/setup.iso", dir / "not-there"}));
    ASSERT_EQ(moved.size(), 1u);
    auto location = moved.at(home + "/Downloads/setup.iso");
    ASSERT_TRUE(location);
    EXPECT_EQ(fileops::readFile(*location), "iso");
    EXPECT_EQ(places::parentPath(*location), trashFiles());

    // Without the program nothing moves, and nothing fails loudly.
    writeFile(home + "/Downloads/b", "b");
    // An empty tool path makes gio unavailable; reset restores the table for later tests.
    ToolTable::set("gio", "");
    EXPECT_TRUE(run(recycle({home + "/Downloads/b"})).empty());
    ToolTable::reset();
    EXPECT_TRUE(existsNoFollow(home + "/Downloads/b"));
}

// As root: the second copy of twice fails as gone, as does the path that never existed, and the
// immutable file and the file in an immutable folder get the protected sentence. freed counts only
// the one success, 7.
TEST_F(Trasher, FailuresAsRootGiveTheirSentences) {
    writeFile(dir / "twice", "t");
    std::string locked = home + "/Documents/locked.txt";
    writeFile(locked, "l");
    setImmutable(locked, true);
    std::string lockedFolder = dir / "frozen";
    writeFile(lockedFolder + "/inside", "i");
    setImmutable(lockedFolder, true);

    auto twice = item(dir / "twice", 7);
    TrashResult r = run(
        trashItems({twice, twice, item(dir / "never-there"), item(locked), item(lockedFolder + "/inside")}, nullptr));
    EXPECT_EQ(r.freed, 7);
    ASSERT_EQ(r.succeeded.size(), 1u);
    EXPECT_THAT(r.failed, ElementsAre(Pair(dir / "twice", kGone), Pair(dir / "never-there", kGone),
                                      Pair(locked, kProtected), Pair(lockedFolder + "/inside", kProtected)));
    EXPECT_TRUE(existsNoFollow(locked));
    setImmutable(locked, false);
    setImmutable(lockedFolder, false);
}

// A token cancelled before the call stops trashItems before its first item: nothing succeeds,
// nothing fails, and the file stays.
TEST_F(Trasher, ACancelledCleanStopsBeforeTheNextItem) {
    writeFile(home + "/a", "a");
    CancellationToken token;
    token.cancel();
    CancellationScope scope(token);
    TrashResult r = run(trashItems({item(home + "/a")}, nullptr));
    EXPECT_TRUE(r.succeeded.empty() && r.failed.empty());
    EXPECT_TRUE(existsNoFollow(home + "/a"));
}

// An empty list frees nothing and writes no log entry.
TEST_F(Trasher, EmptyListDoesNothingAndRecordsNothing) {
    AuditLog log;
    TrashResult r = run(trashItemsAndRecord({}, "Smart Scan", log, nullptr));
    EXPECT_EQ(r.freed, 0);
    EXPECT_TRUE(r.failed.empty() && r.succeeded.empty() && r.trashedURLs.empty());
    EXPECT_EQ(log.count(), 0);
}

// One entry per item, in input order. Only a leading home turns into "~"; a path outside home
// stays absolute. The failed item gets size 0 and no trashPath. sessionCleaned adds only the
// successes, 5 + 6 = 11.
TEST_F(Trasher, RecordsOneEntryPerItem) {
    // A home that also appears further down a path: only the leading one becomes "~".
    std::string nested = home + "/Projects" + home + "/x";
    writeFile(nested, "n");
    writeFile(home + "/Desktop/old.log", "o");
    AuditLog log;
    TrashResult r = run(trashItemsAndRecord(
        {item(nested, 5), item(home + "/Desktop/old.log", 6), item(dir / "gone", 9)}, "Leftovers", log, nullptr));
    ASSERT_EQ(log.count(), 3);
    auto& e = log.entries();
    EXPECT_EQ(e[0].path, "~/Projects" + home + "/x");
    EXPECT_EQ(e[0].outcome, "Moved to Trash");
    EXPECT_EQ(e[0].size, 5);
    EXPECT_EQ(e[0].trashPath, r.trashedURLs.at(nested));
    EXPECT_EQ(e[0].subjectKind, AuditEntry::Subject::file);
    EXPECT_EQ(e[0].feature, "Leftovers");
    EXPECT_EQ(e[1].path, "~/Desktop/old.log");
    EXPECT_EQ(e[2].path, dir / "gone");
    EXPECT_EQ(e[2].outcome, "Failed: " + kGone);
    EXPECT_EQ(e[2].size, 0);
    EXPECT_FALSE(e[2].trashPath);
    EXPECT_EQ(log.sessionCleaned(), 11);
}

// A lowercase .app inside an Applications folder counts as a bundle, whether in the system folder,
// a user's or the home one, subfolders included. A different case, another folder, a path inside
// the bundle or a name without .app does not.
TEST(TrashRules, ApplicationBundles) {
    ScopedHome scoped("/home/ann");
    struct Case {
        std::string path;
        bool bundle;
    };
    const std::vector<Case> cases = {
        {"/Applications/Foo.app", true},
        {"/Users/ann/Applications/Tools/Foo.app", true},
        {"/home/ann/Applications/Tools/Foo.app", true},
        {"/Applications/Foo.App", false},
        {"/Users/ann/Desktop/Foo.app", false},
        {"/Applications/Foo.app/Contents/MacOS/Foo", false},
        {"/Applications/Foo", false},
    };
    for (auto& c : cases) EXPECT_EQ(needsAppManagement(c.path), c.bundle) << c.path;
}

// isSystemProtected covers system folders and anything in or under an immutable folder, even a
// path that doesn't exist yet. The resolving variant also follows links, so home links to /usr/bin
// or to the frozen folder are protected only by it. "/" and media paths are not protected.
TEST(TrashRules, ProtectedLocations) {
    TempDir dir("velmora-protected");
    writeFile(dir / "frozen/child", "");
    setImmutable(dir / "frozen", true);
    std::string home = dir / "home";
    makeDirs(home);
    ::symlink("/usr/bin", (home + "/tools").c_str());
    ::symlink((dir / "frozen").c_str(), (home + "/ice").c_str());
    struct Case {
        std::string path;
        bool protectedPath;
        bool resolving;
    };
    const std::vector<Case> cases = {
        {"/System", true, true},        {"/System/Library/x", true, true},      {"/usr/bin/env", true, true},
        {"/etc", true, true},           {"/run/media/ann/USB/x", false, false}, {"/", false, false},
        {dir / "frozen", true, true},   {dir / "frozen/child", true, true},     {dir / "frozen/not-there", true, true},
        {home + "/tools", false, true}, {home + "/tools/env", false, true},     {home + "/plain", false, false},
        {home + "/ice", false, true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(isSystemProtected(c.path), c.protectedPath) << c.path;
        EXPECT_EQ(isSystemProtectedResolvingLinks(c.path), c.resolving) << c.path;
    }
    setImmutable(dir / "frozen", false);

    // Under a configured system root its own System folder is protected too.
    places::setSystemRootForTesting(dir / "root");
    EXPECT_TRUE(isSystemProtected(dir / "root/System/Applications/Safari.app"));
    EXPECT_TRUE(isSystemProtected(dir / "root/System"));
    EXPECT_FALSE(isSystemProtected(dir / "root/SystemBackup/x"));
    EXPECT_FALSE(isSystemProtected(dir / "root/Applications/Safari.app"));
    places::setSystemRootForTesting(std::nullopt);

    auto folders = systemLibraryFolders();
    // Pins the list's length and order by index.
    ASSERT_EQ(folders.size(), 29u);
    EXPECT_EQ(folders.front(), "/Library/Application Support");
    EXPECT_EQ(folders[23], "/Library/Audio/Plug-Ins");
    // A match needs a path strictly below one of the folders, with exact case and a whole-name
    // boundary.
    EXPECT_TRUE(isInSystemLibraryFolder("/Library/Audio/Plug-Ins/HAL/x.driver"));
    EXPECT_TRUE(isInSystemLibraryFolder("/Library/Caches/x"));
    for (auto p :
         {"/Library/Audio/x", "/Library/Caches", "/Library/Caches/", "/Library/CachesOld/x", "/library/Caches/x"})
        EXPECT_FALSE(isInSystemLibraryFolder(p)) << p;
}

// --- As an unprivileged user: the same binary runs one scenario as `nobody` ---

// The scenario child: runs trashItems on the listed paths with the named helper and writes the
// result as JSON. Does nothing unless started by AsUser below.
TEST(TrasherScenario, Child) {
    const char* spec = std::getenv("VELMORA_TRASH_SCENARIO");
    // Skipped in a normal run; only the parent sets this variable, to the spec file's path.
    if (!spec) GTEST_SKIP() << "run by the scenario tests";
    auto input = json::parse(*fileops::readFile(spec));
    places::setHomeForTesting(input["home"].get<std::string>());
    places::setSystemRootForTesting(input["systemRoot"].get<std::string>());
    std::vector<ScanItem> items;
    for (auto& p : input["paths"]) items.push_back(item(p.get<std::string>()));
    // A mode the branches below don't match, such as "none", leaves helper null, so trashItems
    // runs without one.
    std::string mode = input["helper"];
    std::unique_ptr<FakeHelper> helper;
    if (mode == "notReady") helper = std::make_unique<FakeHelper>(FakeHelper::Mode::notReady);
    if (mode == "refuses") helper = std::make_unique<FakeHelper>(FakeHelper::Mode::refuses);
    if (mode == "claimsAll") helper = std::make_unique<FakeHelper>(FakeHelper::Mode::claimsAll);
    TrashResult r = run(trashItems(items, helper.get()));
    json::Json out = resultJson(r);
    out["helperCalls"] = helper ? helper->calls.size() : 0;
    out["helperTimeout"] = helper ? helper->lastTimeout : 0;
    // Written atomically, so the parent never reads a half-written result.
    ASSERT_TRUE(fileops::writeFileAtomically(input["output"].get<std::string>(), json::encode(out)));
}

class TrasherAsUser : public ::testing::Test {
protected:
    // The home and its folders belong to nobody, while rootDir, the sticky folders' files and the
    // system root stay root's, giving one fixture per failure reason.
    void SetUp() override {
        home = dir / "home";
        makeOwnedDirs(home, nobodyUid());
        for (auto sub : {"/.local", "/.local/share", "/Documents"}) makeOwnedDirs(home + sub, nobodyUid());
        rootDir = dir / "rootdir";
        writeFile(rootDir + "/owned-by-root", "r");
        makeDirs(home + "/shared");
        ::chmod((home + "/shared").c_str(), 01777);
        writeFile(home + "/shared/roots-file", "r");
        makeDirs(dir / "public");
        ::chmod((dir / "public").c_str(), 01777);
        writeFile(dir / "public/roots-file", "r");
        writeFile(dir / "sysroot/Applications/Foo.app/Contents/Info.plist", "p");
        writeFile(home + "/Documents/mine.txt", "m");
        chownTo(home + "/Documents/mine.txt", nobodyUid());
        ::symlink((dir / "nowhere").c_str(), (rootDir + "/dangling").c_str());
        ::symlink("/usr/bin", (home + "/shared/tools").c_str());
    }

    // Writes the spec into home, then runs this binary as nobody, filtered to the child test, with
    // a 120-second limit. If no result was written, an empty Json comes back.
    json::Json runScenario(const std::vector<std::string>& paths, const std::string& helper) {
        std::string spec = home + "/scenario.json", output = home + "/result.json";
        json::Json in{
            {"home", home}, {"systemRoot", dir / "sysroot"}, {"paths", paths}, {"helper", helper}, {"output", output}};
        writeFile(spec, json::encode(in));
        ::unlink(output.c_str());
        ProcessOptions options;
        options.uid = nobodyUid();
        options.gid = nobodyGid();
        options.environment = {{"VELMORA_TRASH_SCENARIO", spec}};
        options.timeout = std::chrono::seconds(120);
        // /proc/self/exe is the running test binary itself.
        auto r = runProcess("/proc/self/exe", {"--gtest_filter=TrasherScenario.Child"}, options);
        EXPECT_TRUE(r.succeeded()) << r.out << r.err;
        auto text = fileops::readFile(output);
        if (!text) return {};
        return json::parse(*text);
    }

    TempDir dir{"velmora-asuser"};
    std::string home, rootDir;
};

// With no helper, only mine moves, and every other path gets its own reason: root-owned, sticky,
// outside home, a bundle, gone, a dangling link, a link into the system, and a file inside a
// bundle.
TEST_F(TrasherAsUser, EveryReasonSentenceFromARealFixture) {
    std::string rootOwned = rootDir + "/owned-by-root";
    std::string sticky = home + "/shared/roots-file";
    std::string outside = dir / "public/roots-file";
    std::string bundle = dir / "sysroot/Applications/Foo.app";
    std::string mine = home + "/Documents/mine.txt";
    std::string gone = home + "/Documents/gone.txt";
    std::string dangling = rootDir + "/dangling";               // skipped by the manual move, still there
    std::string intoSystem = home + "/shared/tools";            // a link of root's into /usr
    std::string insideBundle = bundle + "/Contents/Info.plist"; // not a bundle itself
    std::vector<std::string> paths = {rootOwned, sticky,   outside,    bundle,      mine,
                                      gone,      dangling, intoSystem, insideBundle};

    auto none = runScenario(paths, "none");
    EXPECT_EQ(none["moved"], json::Json::array({mine}));
    EXPECT_FALSE(existsNoFollow(mine));
    EXPECT_EQ(none["failed"][rootOwned], kRootNoHelper);
    EXPECT_EQ(none["failed"][sticky], kFullDiskAccess);
    EXPECT_EQ(none["failed"][outside], "“roots-file” couldn’t be moved to the Trash: Operation not permitted.");
    EXPECT_EQ(none["failed"][bundle], kAppManagement);
    EXPECT_EQ(none["failed"][gone], kGone);
    EXPECT_EQ(none["failed"][dangling], kRootNoHelper);
    EXPECT_EQ(none["failed"][intoSystem], kProtected);
    EXPECT_EQ(none["failed"][insideBundle], kRootNoHelper);
    // Every path but mine failed.
    EXPECT_EQ(none["failed"].size(), paths.size() - 1);

    auto notReady = runScenario({rootOwned}, "notReady");
    EXPECT_EQ(notReady["failed"][rootOwned], kRootNoHelper);

    auto refuses = runScenario({rootOwned}, "refuses");
    EXPECT_EQ(refuses["helperCalls"], 1);
    // The helper is called once, with a 25-second timeout.
    EXPECT_EQ(refuses["helperTimeout"], 25.0);
    EXPECT_EQ(refuses["failed"][rootOwned],
              kRootHelperRefused + "“owned-by-root” couldn’t be moved to the Trash: Permission denied.");

    // A helper that claims a move it did not make: the item is still there, so it failed.
    auto claims = runScenario({rootOwned}, "claimsAll");
    EXPECT_EQ(claims["moved"], json::Json::array());
    // The helper claims the move but the file is still there, so the result is the same as a
    // refusal.
    EXPECT_EQ(claims["failed"][rootOwned], refuses["failed"][rootOwned]);
    EXPECT_TRUE(existsNoFollow(rootOwned));
}

// The helper answers the paths it did not move, so an item that was already gone comes back as
// "moved": that claim is not a success.
TEST_F(Trasher, AHelperClaimingAVanishedItemDoesNotCountIt) {
    // The helper claims every path it was sent. The item never existed, so it is reported gone and
    // nothing is freed.
    FakeHelper helper(FakeHelper::Mode::claimsAll);
    TrashResult r = run(trashItems({item(dir / "never-there", 9)}, &helper));
    ASSERT_EQ(helper.calls.size(), 1u);
    EXPECT_EQ(r.freed, 0);
    EXPECT_TRUE(r.succeeded.empty());
    EXPECT_THAT(r.failed, ElementsAre(Pair(dir / "never-there", kGone)));
}

// A helper that really moves (as root, in-process here) rescues what the user could not move.
TEST_F(Trasher, HelperRescuesWhatIsLeftAndGetsNoLocation) {
    // The mover clears the immutable flag and renames the file outside the Trash. The helper gives
    // no location, so the path has no trashedURLs entry, while freed still counts its 4.
    std::string lockedFolder = dir / "frozen";
    writeFile(lockedFolder + "/stuck", "s");
    setImmutable(lockedFolder, true);
    FakeHelper helper(FakeHelper::Mode::moves, [&](const std::string& p) {
        setImmutable(lockedFolder, false);
        std::filesystem::rename(p, dir / "moved-by-helper");
    });
    TrashResult r = run(trashItems({item(lockedFolder + "/stuck", 4)}, &helper));
    ASSERT_EQ(helper.calls.size(), 1u);
    EXPECT_THAT(helper.calls[0], ElementsAre(lockedFolder + "/stuck"));
    EXPECT_TRUE(r.failed.empty()) << r.failed[0].second;
    EXPECT_EQ(r.freed, 4);
    EXPECT_EQ(r.trashedURLs.count(lockedFolder + "/stuck"), 0u);
}

} // namespace
