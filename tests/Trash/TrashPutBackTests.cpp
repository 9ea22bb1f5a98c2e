/*
 * Tests putting Trash items back, watching the Trash for changes, finding and sizing the Trash
 * folders, and retrying failed removals from the activity log, each inside a temporary home. The
 * TrashHome fixture makes that home, points places at it, makes sure a QCoreApplication exists,
 * and clears the override afterwards; TrashPutBack, TrashWatching, TrashFolders and TrashRetry are
 * aliases of it. Items are trashed through trashItem, so their log entries match what the app
 * records. The trash-cli tools run with HOME and XDG_DATA_HOME set to the same home, so they and
 * the code under test share one Trash folder.
 */
#include <chrono>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Trash/TrashLocations.h"
#include "Velmora/Trash/TrashPutBack.h"
#include "Velmora/Trash/Trasher.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "platform/ToolTable.h"
#include "tests/Trash/TrashFixtures.h"
#include "tests/Trash/TrashTestSupport.h"

using namespace velmora;
using namespace velmora::test;
using Kind = TrashRecovery::Failure::Kind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class TrashHome : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir / "home";
        makeDirs(home);
        // Set before anything touches the Trash, so every Trash path below resolves inside the
        // temporary home.
        places::setHomeForTesting(home);
        // Creates the process-wide QCoreApplication once, before any watcher, timer or coroutine
        // runs.
        qtApp();
    }
    // Clears the override so later suites in the same process see the real home again.
    void TearDown() override { places::setHomeForTesting(std::nullopt); }

    // Freedesktop layout of the home Trash: moved items go in files, and their .trashinfo records
    // go in info.
    std::string files() const { return home + "/.local/share/Trash/files"; }
    std::string info() const { return home + "/.local/share/Trash/info"; }

    // Moves a file to the Trash the way the app does and answers its log entry.
    AuditEntry trashed(const std::string& path, std::string_view content = "x") {
        writeFile(path, content);
        auto outcome = trashItem(path);
        // EXPECT rather than ASSERT because gtest's ASSERT can't be used in a function that
        // returns a value; a failed move still yields an entry.
        EXPECT_TRUE(outcome.ok()) << outcome.error;
        AuditEntry e;
        // abbreviateHome gives the ~/ form the log keeps, which putBack has to read back.
        e.path = places::abbreviateHome(path);
        e.size = int64_t(content.size());
        e.feature = "Smart Scan";
        e.outcome = "Moved to Trash";
        // trashPath records where the item landed, so putBack can find it without a search by
        // name.
        e.trashPath = outcome.location;
        e.subjectKind = AuditEntry::Subject::file;
        return e;
    }

    ProcessResult trashCli(const std::string& tool, const std::vector<std::string>& args) {
        ProcessOptions options;
        // Both variables point at the temporary home, so trash-put and trash-list use the test's
        // Trash rather than the real user's.
        options.environment = {{"HOME", home}, {"XDG_DATA_HOME", home + "/.local/share"}};
        // The tool's path is dereferenced unchecked, so the named tool has to be installed for
        // these tests.
        return runProcess(*ToolTable::path(tool), args, options);
    }

    // TempDir owns the whole tree; SetUp sets home to its home subfolder.
    TempDir dir{"velmora-putback"};
    std::string home;
};

using TrashPutBack = TrashHome;

// Removing Documents after trashing shows that putBack recreates every missing parent (Documents,
// then deep) before the move, and that it deletes the .trashinfo, after which the watcher no
// longer offers a put-back.
TEST_F(TrashPutBack, RestoresRecreatingMissingFoldersAndForgetsTheTrashInfo) {
    AuditEntry e = trashed(home + "/Documents/deep/report.pdf", "pdf");
    std::filesystem::remove_all(home + "/Documents");
    TrashWatcher watcher;
    EXPECT_TRUE(watcher.canPutBack(e));

    // run blocks until the coroutine finishes, through QCoro::waitFor.
    auto r = run(TrashRecovery::putBack(e));
    ASSERT_TRUE(r.ok()) << r.failure->errorDescription();
    EXPECT_EQ(*r.restoredPath, home + "/Documents/deep/report.pdf");
    EXPECT_EQ(fileops::readFile(home + "/Documents/deep/report.pdf"), "pdf");
    EXPECT_FALSE(existsNoFollow(info() + "/report.pdf.trashinfo"));
    EXPECT_FALSE(watcher.canPutBack(e));
    // trash-list also reads the Trash folders of every volume mounted when this process started
    // (other suites mount theirs): only our item must be gone from it.
    auto listed = trashCli("trash-list", {});
    ASSERT_TRUE(listed.succeeded()) << listed.err;
    EXPECT_THAT(listed.out, Not(HasSubstr("report.pdf")));
}

TEST_F(TrashPutBack, FindsItemsByNameWhenNoTrashPathWasRecorded) {
    // Moved by another tool: trash-put.
    writeFile(home + "/Desktop/notes.txt", "n");
    auto put = trashCli("trash-put", {home + "/Desktop/notes.txt"});
    ASSERT_TRUE(put.succeeded()) << put.out << put.err;
    AuditEntry e;
    e.path = "~/Desktop/notes.txt";
    e.outcome = "Moved to Trash";
    EXPECT_EQ(TrashRecovery::trashedItemURL(e), files() + "/notes.txt");
    auto r = run(TrashRecovery::putBack(e));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(fileops::readFile(home + "/Desktop/notes.txt"), "n");
}

// Four entries that all have to fail as notInTrash: two outcomes other than "Moved to Trash", a
// recorded place that doesn't exist, and a name lookup with no match.
TEST_F(TrashPutBack, NotInTrash) {
    AuditEntry moved = trashed(home + "/a.txt");
    AuditEntry recovered = moved, failed = moved;
    recovered.outcome = "Recovered";
    failed.outcome = "Failed: It isn't there any more — something removed it before Velmora got to it.";
    // The recorded place is gone, though an item of that name lies in the Trash.
    AuditEntry stale = trashed(home + "/b.txt");
    // A name that was never used, so the recorded place is missing while b.txt itself stays in the
    // Trash; putBack must not fall back to the name here.
    stale.trashPath = files() + "/b 7.txt";
    AuditEntry byName = moved;
    // With no trashPath the lookup goes by name, and unknown.txt has no match.
    byName.trashPath.reset();
    byName.path = "~/elsewhere/unknown.txt";

    TrashWatcher watcher;
    for (auto& e : {recovered, failed, stale, byName}) {
        EXPECT_FALSE(watcher.canPutBack(e)) << e.outcome;
        auto r = run(TrashRecovery::putBack(e));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.failure->kind, Kind::notInTrash);
        EXPECT_EQ(r.failure->errorDescription(), "This item is no longer in the Trash — it can’t be put back.");
    }
}

// Put-back refuses when the original path is taken, and it leaves both the new file and the
// trashed copy as they were.
TEST_F(TrashPutBack, NeverOverwritesAndSaysWhy) {
    AuditEntry e = trashed(home + "/Documents/a.txt", "trashed");
    writeFile(home + "/Documents/a.txt", "new");
    auto r = run(TrashRecovery::putBack(e));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure->errorDescription(),
              "Something already exists at ~/Documents/a.txt. Move or rename it first, then try again.");
    EXPECT_EQ(fileops::readFile(home + "/Documents/a.txt"), "new");
    EXPECT_EQ(fileops::readFile(*e.trashPath), "trashed");

    // A dangling link counts as something there too.
    std::filesystem::remove(home + "/Documents/a.txt");
    ::symlink("/nowhere", (home + "/Documents/a.txt").c_str());
    // A dangling link exists only when links aren't followed, so this case shows the occupancy
    // check doesn't follow them.
    EXPECT_EQ(run(TrashRecovery::putBack(e)).failure->kind, Kind::destinationOccupied);
}

// A regular file at blocked makes recreating blocked/sub fail with ENOTDIR, whose text ends the
// message. Below that, an immutable folder makes the move back fail with EPERM, and the item has
// to stay in the Trash.
TEST_F(TrashPutBack, ParentAndMoveFailures) {
    AuditEntry blocked = trashed(home + "/blocked/sub/x.txt");
    std::filesystem::remove_all(home + "/blocked");
    writeFile(home + "/blocked", "a file where the folder was");
    auto r = run(TrashRecovery::putBack(blocked));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure->errorDescription(),
              "The original folder no longer exists and couldn’t be recreated: Not a directory");

    AuditEntry frozen = trashed(home + "/frozen/y.txt");
    // Cleared right after the call, before any assertion can end the test, so the temporary tree
    // stays removable.
    setImmutable(home + "/frozen", true);
    auto m = run(TrashRecovery::putBack(frozen));
    setImmutable(home + "/frozen", false);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.failure->errorDescription(), "Couldn’t put it back: Operation not permitted");
    EXPECT_TRUE(existsNoFollow(*frozen.trashPath));
}

// The volume has no usable Trash, so the item goes to the home Trash on another file system, and
// putBack has to move it back across the mount.
TEST_F(TrashPutBack, AcrossVolumes) {
    TmpfsVolume vol(dir / "vols/USB");
    ASSERT_TRUE(vol.mounted());
    // A file where the volume's Trash folder would be, so the item can't be trashed on the volume
    // itself.
    writeFile(vol.path() + "/.Trash-" + std::to_string(getuid()), "no Trash folder here");
    writeFile(vol.path() + "/album/p.jpg", "jpg");
    TrashResult moved =
        run(trashItems({ScanItem{Uuid::create(), vol.path() + "/album", 3, RiskLevel::safe, ""}}, nullptr));
    ASSERT_TRUE(moved.failed.empty());
    AuditEntry e;
    e.path = vol.path() + "/album";
    e.outcome = "Moved to Trash";
    // trashedURLs maps each original path to the place it landed.
    e.trashPath = moved.trashedURLs.at(vol.path() + "/album");
    auto r = run(TrashRecovery::putBack(e));
    ASSERT_TRUE(r.ok()) << r.failure->errorDescription();
    EXPECT_EQ(fileops::readFile(vol.path() + "/album/p.jpg"), "jpg");
    EXPECT_FALSE(existsNoFollow(*e.trashPath));
}

// --- Watching the Trash ---

bool waitFor(const std::function<bool()>& done) {
    // Bounded by an event count, not by time: inotify delivers at once.
    for (int i = 0; i < 2000 && !done(); ++i) {
        // Lets the watcher's queued notifications run on this thread, waiting at most 5 ms a round
        // when nothing is pending.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Checked once more so that a condition met in the last round still counts.
    return done();
}

using TrashWatching = TrashHome;

// start does nothing while the home Trash is missing. Once the Trash exists, a second start adds
// no watch, and revision counts noticed changes from 1.
TEST_F(TrashWatching, NoticesChangesAndOnlyChanges) {
    TrashWatcher watcher;
    watcher.start(); // no Trash yet: stays idle
    EXPECT_FALSE(watcher.isWatching());
    // true creates the Trash folders if they are missing.
    TrashLocations::userTrashDirectory(true);

    // Called twice: revision stays 1, which shows that a repeated start doesn't count as a change.
    watcher.start();
    watcher.start();
    EXPECT_TRUE(watcher.isWatching());
    EXPECT_GE(watcher.descriptor(), 0);
    EXPECT_EQ(watcher.revision(), 1);
    ASSERT_TRUE(watcher.ticker());
    // The ticker re-checks every 10 000 ms, in case inotify reported nothing.
    EXPECT_EQ(watcher.ticker()->interval(), 10'000);
    EXPECT_TRUE(watcher.ticker()->isActive());

    AuditEntry e = trashed(home + "/a.txt");
    // Trashing adds an entry, which the watcher turns into revision 2.
    EXPECT_TRUE(waitFor([&] { return watcher.revision() == 2; }));
    EXPECT_TRUE(watcher.canPutBack(e));

    // Writing inside an item changes neither the count nor the folder's time.
    writeFile(*e.trashPath, "changed content");
    // tick runs the periodic re-check at once instead of waiting for the timer.
    watcher.tick();
    QCoreApplication::processEvents();
    EXPECT_EQ(watcher.revision(), 2);

    // Emptied by another tool. (Not trash-empty: it would empty every volume's Trash of this user.)
    for (auto folder : {files(), info()})
        for (auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry.path());
    // At least 3, since removing entries from both files and info may be seen as more than one
    // change.
    EXPECT_TRUE(waitFor([&] { return watcher.revision() >= 3; }));
    EXPECT_FALSE(watcher.canPutBack(e));

    // stop closes the descriptor and drops the ticker; a second stop is allowed.
    watcher.stop();
    EXPECT_FALSE(watcher.isWatching());
    EXPECT_EQ(watcher.descriptor(), -1);
    EXPECT_EQ(watcher.ticker(), nullptr);
    watcher.stop();
    // Stopped: changes go unnoticed until the next start.
    int before = watcher.revision();
    trashed(home + "/b.txt");
    QCoreApplication::processEvents();
    EXPECT_EQ(watcher.revision(), before);
    watcher.start();
    // start reads the Trash again, and the change missed while stopped counts as one revision.
    EXPECT_EQ(watcher.revision(), before + 1);
}

// No events are processed, so the inotify notifications stay queued, and only tick's check can
// raise the revision.
TEST_F(TrashWatching, TickerCatchesWhatNoEventReported) {
    TrashLocations::userTrashDirectory(true);
    TrashWatcher watcher;
    watcher.start();
    int before = watcher.revision();
    trashed(home + "/c.txt"); // no events processed: only the periodic re-check sees it
    watcher.tick();
    EXPECT_EQ(watcher.revision(), before + 1);
}

TEST(TrashFingerprint, CountAndTime) {
    TempDir dir("velmora-fingerprint");
    writeFile(dir / "folder/.hidden", "");
    writeFile(dir / "folder/x", "");
    // UTIME_OMIT keeps the access time, so only the modification time is set.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "folder").c_str(), times, 0), 0);
    EXPECT_EQ(TrashWatcher::fingerprintOf(dir / "folder").toStdString(), "2@1700000000.0");
    times[1] = {1700000000, 250000000};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "folder").c_str(), times, 0), 0);
    EXPECT_EQ(TrashWatcher::fingerprintOf(dir / "folder").toStdString(), "2@1700000000.25");
    EXPECT_EQ(TrashWatcher::fingerprintOf(dir / "missing").toStdString(), "-1@0.0");
}

// --- Where the Trash folders are and what they hold ---

using TrashFolders = TrashHome;

// all() lists the home Trash first, and only if it exists, then each mounted volume's .Trash-uid
// that is a folder on a writable mount.
TEST_F(TrashFolders, AllListsTheHomeTrashFirstThenWritableVolumes) {
    auto before = TrashLocations::all();
    EXPECT_EQ(std::find(before.begin(), before.end(), home + "/.local/share/Trash"), before.end());
    EXPECT_FALSE(existsNoFollow(home + "/.local/share/Trash")); // not created by looking
    TrashLocations::userTrashDirectory(true);

    std::string uid = std::to_string(getuid());
    TmpfsVolume usb(dir / "vols/USB"), readOnly(dir / "vols/RO"), plain(dir / "vols/Plain"), none(dir / "vols/None");
    ASSERT_TRUE(usb.mounted() && readOnly.mounted() && plain.mounted() && none.mounted());
    makeDirs(usb.path() + "/.Trash-" + uid);
    makeDirs(readOnly.path() + "/.Trash-" + uid);
    // Remounted read-only after its folder was made, so the folder exists yet is left out.
    ASSERT_EQ(::mount(nullptr, readOnly.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    // A file instead of a folder doesn't count as a Trash.
    writeFile(plain.path() + "/.Trash-" + uid, "not a folder");

    auto all = TrashLocations::all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), home + "/.local/share/Trash");
    auto has = [&](const std::string& p) { return std::find(all.begin(), all.end(), p) != all.end(); };
    EXPECT_TRUE(has(usb.path() + "/.Trash-" + uid));
    EXPECT_FALSE(has(readOnly.path() + "/.Trash-" + uid));
    EXPECT_FALSE(has(plain.path() + "/.Trash-" + uid));
    EXPECT_FALSE(has(none.path() + "/.Trash-" + uid));
}

// summary counts top-level entries of each files folder, skipping .DS_Store, and adds logical
// sizes. The folder of 1000 three-byte files is one item of 3000 bytes, the sparse file counts
// 1000000, the link counts its target's text (8 bytes for /usr/bin), then the volume's 500 and
// trash-put's 7: five items in two locations.
TEST_F(TrashFolders, SummaryCountsTopEntriesAndLogicalBytes) {
    std::string trash = *TrashLocations::userTrashDirectory(true);
    TmpfsVolume usb(dir / "vols/USB");
    ASSERT_TRUE(usb.mounted());
    std::string volTrash = usb.path() + "/.Trash-" + std::to_string(getuid());
    // Holds only .DS_Store, so it adds neither an item nor a location; the missing folder adds
    // nothing either.
    std::string onlyDsStore = dir / "other/.Trash-1";
    writeFile(onlyDsStore + "/files/.DS_Store", "ignored");

    for (int i = 0; i < 1000; ++i) writeFileOfSize(files() + "/folder/f" + std::to_string(i), 3);
    writeFile(files() + "/.DS_Store", "ignored");
    // Sparse: counted at its full length.
    {
        int fd = ::open((files() + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
        // Extended without writing, so the file is sparse yet has to count at its full length.
        ASSERT_EQ(::ftruncate(fd, 1'000'000), 0);
        ::close(fd);
    }
    ::symlink("/usr/bin", (files() + "/link").c_str());
    writeFileOfSize(volTrash + "/files/v", 500);
    // Moved there by trash-put: seen like ours.
    writeFileOfSize(home + "/from-trash-put", 7);
    auto put = trashCli("trash-put", {home + "/from-trash-put"});
    ASSERT_TRUE(put.succeeded()) << put.out << put.err;

    auto s = TrashLocations::summary({trash, volTrash, onlyDsStore, dir / "missing"});
    EXPECT_EQ(s.items, 5) << put.out << put.err;
    EXPECT_EQ(s.locations, 2);
    EXPECT_EQ(s.bytes, 3000 + 1'000'000 + int64_t(std::string("/usr/bin").size()) + 500 + 7);
    EXPECT_EQ(TrashLocations::itemCount({trash, volTrash, onlyDsStore}), 5);

    // A Trash the user can't list adds nothing.
    ::chmod(files().c_str(), 0700);
    // runAsNobody gives back the child's exit code, 0 meaning both checks held.
    int rc = runAsNobody([&] {
        auto t = TrashLocations::summary({trash});
        return t == TrashLocations::Summary{} && TrashLocations::itemCount({trash}) == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

// --- Retrying failed removals from the activity log ---

using TrashRetry = TrashHome;

// Builds a log entry in the failed state that retryFailed acts on; the kind defaults to file.
AuditEntry failure(const std::string& path, std::optional<AuditEntry::Subject> kind = AuditEntry::Subject::file) {
    AuditEntry e;
    e.path = path;
    e.feature = "Smart Scan";
    e.outcome = "Failed: Needs “Full Disk Access” to reach this protected data. Turn it on for Velmora, then Retry.";
    e.subjectKind = kind;
    return e;
}

// retryFailed rewrites matching log entries where they stand. The now-movable file becomes "Moved
// to Trash" with a measured size, a new date and a trashPath; the vanished one gets the gone
// sentence and size 0; the action entry is left alone; notInLog adds no entry, even though its
// file exists.
TEST_F(TrashRetry, RewritesEntriesInPlace) {
    writeFileOfSize(home + "/Library/Caches/now-movable", 10000);
    AuditLog log;
    AuditEntry nowOk = failure("~/Library/Caches/now-movable");
    AuditEntry vanished = failure(home + "/gone");
    AuditEntry action = failure("Empty Trash", AuditEntry::Subject::action);
    AuditEntry notInLog = failure("~/not-in-log");
    writeFile(home + "/not-in-log", "x");
    log.record({nowOk, vanished, action});
    Date before = log.entries()[0].date;
    auto sessionBefore = log.sessionCleaned();

    run(log.retryFailed({nowOk, notInLog, vanished, action}, nullptr));
    auto& e = log.entries();
    ASSERT_EQ(e.size(), 3u);
    int64_t measured = e[0].size;
    EXPECT_EQ(e[0].outcome, "Moved to Trash");
    // The size is measured from disk, at least the 10000 bytes written, since the failed entry
    // carried none.
    EXPECT_GE(measured, 10000);
    EXPECT_EQ(e[0].path, "~/Library/Caches/now-movable");
    EXPECT_EQ(e[0].trashPath, files() + "/now-movable");
    EXPECT_GT(e[0].date, before);
    EXPECT_EQ(e[1].outcome, "Failed: It isn't there any more — something removed it before Velmora got to it.");
    EXPECT_EQ(e[1].size, 0);
    EXPECT_EQ(e[2].outcome, action.outcome);
    // Only the retried move adds to the session total.
    EXPECT_EQ(log.sessionCleaned(), sessionBefore + measured);
    // Saved: a new log reads the same.
    AuditLog reread;
    EXPECT_EQ(reread.entries()[0].outcome, "Moved to Trash");
    EXPECT_EQ(reread.lifetimeCleaned(), measured);
}

// With an action and an entry already moved, nothing is retryable: the log stays empty and its
// file is never created.
TEST_F(TrashRetry, NothingRetryableChangesNothing) {
    AuditLog log;
    AuditEntry action = failure("Empty Trash", AuditEntry::Subject::action);
    AuditEntry done = failure("~/x");
    done.outcome = "Moved to Trash";
    run(log.retryFailed({action, done}, nullptr));
    EXPECT_EQ(log.count(), 0);
    EXPECT_FALSE(existsNoFollow(AuditLog::logFilePath()));
}

} // namespace
