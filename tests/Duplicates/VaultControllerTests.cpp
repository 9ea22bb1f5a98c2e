#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QThreadPool>

#include <QCoro/QCoroTask>

#include "DupFixtures.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Duplicates/DuplicateVaultController.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> outcomes(const AuditLog& log) {
    std::vector<std::string> out;
    for (const auto& e : log.entries()) out.push_back(e.outcome);
    return out;
}

// A Trash that refuses some paths, to show what a refusal does to the ledger.
VaultTrasher refusingTrasher(std::set<std::string> refuse) {
    return [refuse](std::vector<ScanItem> items) -> QCoro::Task<TrashResult> {
        TrashResult out;
        for (const auto& item : items) {
            if (refuse.count(item.path)) {
                out.failed.emplace_back(item.path, "It can’t be moved.");
                continue;
            }
            std::string to = item.path + " (trashed " + Uuid::create().toString() + ")";
            fs::rename(item.path, to);
            out.freed += item.size;
            out.succeeded.push_back(item);
            out.trashedURLs[item.path] = to;
        }
        co_return out;
    };
}
} // namespace

TEST(DuplicatesVaultController, MoveVerifyRestoreAndTheirRecords) {
    ensureApp();
    TempDir t;
    const std::string h = t / "home";
    ScopedHome home(h);
    for (const char* n : {"Documents/a", "Downloads/a", "Desktop/a"}) writeFile(h + "/" + n, patternBytes(9000, 1));
    for (const char* n : {"Documents/b", "Downloads/b"}) writeFile(h + "/" + n, patternBytes(7000, 2));
    AuditLog log;
    DuplicateVaultController vault;
    auto groups = scanGroups({h + "/Documents", h + "/Downloads", h + "/Desktop"}, h);

    auto moved = QCoro::waitFor(vault.moveToVault(groups, log));
    ASSERT_EQ(moved.moved.size(), 3u);
    EXPECT_EQ(vault.entries().size(), 3u);
    EXPECT_EQ(vault.heldBytes(), moved.bytesHeld);
    EXPECT_FALSE(vault.isWorking());
    EXPECT_EQ(vault.workLabel(), "");
    EXPECT_EQ(outcomes(log), std::vector<std::string>(3, "Moved to vault"));
    for (const auto& e : log.entries()) {
        EXPECT_EQ(e.feature, "Duplicates");
        EXPECT_EQ(e.path.rfind("~/", 0), 0u);
    }
    vault.waitForSaves();
    {
        DuplicateVaultController again;
        again.load();
        EXPECT_EQ(again.entries(), vault.entries());
        ASSERT_EQ(again.batches().size(), 1u);
    }

    // Verify: the kept copy of a changes, the held copy of b goes.
    const VaultEntry* ofA = nullptr;
    const VaultEntry* ofB = nullptr;
    for (const auto& e : vault.entries()) (e.size == 9000 ? ofA : ofB) = &e;
    writeFile(ofA->keeperPath, patternBytes(9000, 3));
    fs::remove(ofB->vaultPath);
    QCoro::waitFor(vault.verify(vault.entries()));
    EXPECT_EQ(vault.intactCount(), 0);
    EXPECT_EQ(vault.problemCount(), 3);
    EXPECT_EQ(vault.verifications().at(ofB->id),
              VaultVerification::Result{VaultVerification::Kind::vaultedFileMissing});
    EXPECT_EQ(vault.verifyProgress(), 0);
    QCoro::waitFor(vault.verify({})); // nothing to do: nothing changes
    EXPECT_EQ(vault.workLabel(), "");

    // Put back: both a copies find their places taken.
    for (const auto& e : vault.entries())
        if (e.size == 9000) writeFile(e.originalPath, "newcomer");
    auto all = vault.entries();
    QCoro::waitFor(vault.restore(all, log));
    EXPECT_EQ(vault.notice(), "2 files had something already at their original path, so they went back under new names "
                              "beside them. Nothing was overwritten.");
    ASSERT_EQ(vault.entries().size(), 1u); // b's copy was gone from the vault and stays listed
    // One record per copy, newest first in the order given: the two put back, then the failure.
    EXPECT_EQ(log.entries()[0].outcome, "Restored from vault");
    EXPECT_NE(log.entries()[0].path.find(" (2)"), std::string::npos);
    EXPECT_EQ(log.entries()[2].outcome, "Failed: It is no longer in the vault");
}

TEST(DuplicatesVaultController, OneRenamedCopyIsNamedInTheNotice) {
    ensureApp();
    TempDir t;
    const std::string h = t / "home";
    ScopedHome home(h);
    for (const char* n : {"Documents/p.jpg", "Downloads/p.jpg"}) writeFile(h + "/" + n, patternBytes(9000, 1));
    AuditLog log;
    DuplicateVaultController vault;
    QCoro::waitFor(vault.moveToVault(scanGroups({h + "/Documents", h + "/Downloads"}, h), log));
    ASSERT_EQ(vault.entries().size(), 1u);
    writeFile(h + "/Downloads/p.jpg", "newcomer");
    QCoro::waitFor(vault.restore(vault.entries(), log));
    EXPECT_EQ(vault.notice(),
              "Something was already at ~/Downloads/p.jpg, so the file went back as ~/Downloads/p (2).jpg "
              "instead. Nothing was overwritten.");
    EXPECT_TRUE(vault.entries().empty());
}

TEST(DuplicatesVaultController, ReleaseToTheTrash) {
    ensureApp();
    TempDir t;
    const std::string h = t / "home";
    ScopedHome home(h);
    ScopedTmpfs x(t / "mnt/X"), y(t / "mnt/Y");
    auto ledgerOf = [&](const std::vector<std::string>& folders) {
        std::vector<VaultEntry> entries;
        int64_t r = 3;
        for (const auto& f : folders) {
            fs::create_directories(f);
            VaultEntry e;
            e.originalPath = f + "/orig";
            e.vaultPath = DuplicateVaultController::vaultFolder(e.originalPath) + e.originalPath;
            e.reclaimable = r++;
            writeFile(e.vaultPath, "held");
            entries.push_back(e);
        }
        json::Json array = json::Json::array();
        for (auto& e : entries) array.push_back(e.toJson());
        json::saveStateFile(DuplicateVaultController::ledgerPath(), array);
    };
    // 3 + 4 + 3 = 10 bytes held in three vault folders: three entries of 3 bytes.
    ledgerOf({h + "/a", x.path() + "/a", y.path() + "/a"});
    {
        auto text = *fileops::readFile(DuplicateVaultController::ledgerPath());
        auto j = json::parse(text);
        j[2]["reclaimable"] = 3;
        json::saveStateFile(DuplicateVaultController::ledgerPath(), j);
    }
    AuditLog log;
    DuplicateVaultController vault;
    vault.load();
    ASSERT_EQ(vault.heldBytes(), 10);
    auto [freed, failures] = QCoro::waitFor(vault.emptyVault(log, nullptr));
    EXPECT_EQ(freed, 9);
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(log.entries().size(), 3u);
    for (const auto& e : log.entries()) {
        EXPECT_EQ(e.outcome, "Moved to Trash");
        EXPECT_EQ(e.size, 3);
        ASSERT_TRUE(e.trashPath);
        EXPECT_TRUE(fs::exists(*e.trashPath)) << *e.trashPath;
    }
    EXPECT_EQ(log.lifetimeCleaned(), 9);
    EXPECT_TRUE(vault.entries().empty());
    EXPECT_FALSE(fs::exists(places::applicationSupportDirectory() + "/Duplicates Vault"));

    // Nothing left to release: the ledger empties, nothing is recorded.
    QCoro::waitFor(vault.emptyVault(log, nullptr));
    EXPECT_EQ(log.entries().size(), 3u);

    // One folder refuses: the ledger stays whole. (The first controller's last save lands first.)
    vault.waitForSaves();
    ledgerOf({h + "/a", x.path() + "/a"});
    DuplicateVaultController second;
    second.load();
    const std::string refused = x.path() + "/.Velmora/Duplicates Vault";
    auto [freed2, failures2] = QCoro::waitFor(second.emptyVault(log, nullptr, refusingTrasher({refused})));
    EXPECT_EQ(failures2, 1);
    EXPECT_EQ(second.entries().size(), 2u);
    // The moved folder's record, then the failure's, which keeps the full path.
    EXPECT_EQ(log.entries()[0].outcome, "Moved to Trash");
    EXPECT_EQ(log.entries()[1].path, refused);
    EXPECT_EQ(log.entries()[1].outcome, "Failed: It can’t be moved.");
}

TEST(DuplicatesVaultController, LedgerLoading) {
    ensureApp();
    TempDir t;
    ScopedHome home(t / "home");
    const std::string ledger = DuplicateVaultController::ledgerPath();
    std::vector<VaultEntry> entries;
    const Uuid first = Uuid::create(), second = Uuid::create();
    struct Row {
        Uuid batch;
        double at;
        int64_t reclaimable;
        bool present;
    } rows[] = {{first, 1.0, 5, true},
                {first, 0.0, 9, true},
                {first, 2.0, 9, true},
                {second, 10.0, 1, true},
                {second, 11.0, 1, false}};
    int n = 0;
    for (const auto& r : rows) {
        VaultEntry e;
        e.batchID = r.batch;
        e.movedAt = Date{r.at};
        e.reclaimable = r.reclaimable;
        e.vaultPath = t / ("held" + std::to_string(n++));
        if (r.present) writeFile(e.vaultPath, "x");
        entries.push_back(e);
    }
    json::Json array = json::Json::array();
    for (auto& e : entries) array.push_back(e.toJson());
    json::saveStateFile(ledger, array);

    DuplicateVaultController vault;
    vault.load();
    vault.waitForSaves();
    ASSERT_EQ(vault.entries().size(), 4u); // the held copy deleted by hand is dropped
    EXPECT_EQ(json::parse(*fileops::readFile(ledger)).size(), 4u);
    auto batches = vault.batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].id, second);
    EXPECT_EQ(batches[1].movedAt, Date{0.0});
    std::vector<int64_t> order;
    for (const auto& e : batches[1].entries) order.push_back(e.reclaimable);
    EXPECT_EQ(order, (std::vector<int64_t>{9, 9, 5}));
    EXPECT_EQ(batches[1].entries[0].movedAt, Date{0.0}); // equal sizes keep ledger order
    EXPECT_EQ(batches[1].heldBytes(), 23);

    // An element without "mtimeNsec": nothing loads, and the file is set aside, not overwritten.
    array[0].erase("mtimeNsec");
    json::saveStateFile(ledger, array);
    DuplicateVaultController broken;
    broken.load();
    EXPECT_TRUE(broken.entries().empty());
    EXPECT_EQ(broken.heldBytes(), 0);
    EXPECT_TRUE(broken.batches().empty());
    EXPECT_FALSE(fs::exists(ledger));
    int asides = 0;
    for (const auto& f : fs::directory_iterator(fs::path(ledger).parent_path()))
        asides += f.path().filename().string().rfind("duplicates-vault.json.unreadable-", 0) == 0;
    EXPECT_EQ(asides, 1);
}

// Saves run in the background and are not awaited. When the background threads are busy, the
// saves start late and together: the file must still end with the newest ledger.
TEST(DuplicatesVaultController, SavesLandInTheOrderTheyWereMade) {
    ensureApp();
    TempDir t;
    ScopedHome home(t / "home");
    const std::string ledger = DuplicateVaultController::ledgerPath();
    const int count = 6;
    json::Json array = json::Json::array();
    for (int i = 0; i < count; ++i) {
        VaultEntry e;
        e.vaultPath = t / ("held" + std::to_string(i));
        // The last entry is large: every ledger but the final, empty one takes long to write.
        if (i == count - 1) e.originalPath = std::string(8 << 20, 'x');
        writeFile(e.vaultPath, "x");
        array.push_back(e.toJson());
    }
    json::saveStateFile(ledger, array);

    QThreadPool* pool = QThreadPool::globalInstance();
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> busy{0};
    for (int i = 0; i < pool->maxThreadCount(); ++i)
        pool->start([released, &busy] {
            ++busy;
            released.wait();
        });
    while (busy < pool->maxThreadCount()) std::this_thread::yield();

    // Each load drops the copy deleted just before it and saves.
    DuplicateVaultController vault;
    for (int i = 0; i < count; ++i) {
        fs::remove(t / ("held" + std::to_string(i)));
        vault.load();
        ASSERT_EQ(vault.entries().size(), size_t(count - i - 1));
    }
    go.set_value();
    vault.waitForSaves();
    pool->waitForDone();
    EXPECT_EQ(json::parse(*fileops::readFile(ledger)), json::Json::array());
}

namespace {
// The content of every file below the folders, by path.
std::map<std::string, std::string> contents(const std::vector<std::string>& folders) {
    std::map<std::string, std::string> out;
    for (const auto& folder : folders)
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file()) out[e.path().string()] = *fileops::readFile(e.path().string());
    return out;
}

std::vector<std::string> journals() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(places::applicationSupportDirectory()))
        if (e.path().extension() == ".journal") out.push_back(e.path().string());
    return out;
}
} // namespace

// A move killed at any step of any copy leaves each copy where it was or in the vault and on
// record: the next load takes up the move's journal, and every copy can be put back.
TEST(DuplicatesVaultController, AMoveKilledMidwayLeavesEveryHeldCopyRestorable) {
    ensureApp();
    using Step = DuplicateVaultController::MoveStep;
    struct Case {
        int copy; // 0-based, in the order of the move
        Step step;
        size_t held; // copies of this move in the vault after the kill
    } cases[] = {
        {0, Step::journaled, 0}, // on record, not yet moved
        {1, Step::moved, 2},     // moved, not yet marked with its origin
        {2, Step::marked, 3},
        {3, Step::marked, 4}, // every copy moved; the ledger not yet written
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::string h = t / "home";
        ScopedHome home(h);
        for (int i = 0; i < 4; ++i)
            for (const char* folder : {"/Documents/f", "/Downloads/f"})
                writeFile(h + folder + std::to_string(i), patternBytes(5000 + size_t(i), unsigned(i) + 1));
        for (const char* name : {"/Desktop/old", "/Documents/old"}) writeFile(h + name, patternBytes(3000, 9));
        const auto before = contents({h + "/Documents", h + "/Downloads", h + "/Desktop"});
        AuditLog log;
        {
            DuplicateVaultController earlier; // one copy held and on record already
            ASSERT_EQ(QCoro::waitFor(earlier.moveToVault(scanGroups({h + "/Desktop", h + "/Documents"}, h), log))
                          .moved.size(),
                      1u);
        }
        auto groups = scanGroups({h + "/Documents", h + "/Downloads"}, h);
        ASSERT_EQ(groups.size(), 4u);

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int copy = -1;
            DuplicateVaultController::moveTickedCopies(groups, DuplicateVaultController::newJournalPath(),
                                                       [&](Step step, const VaultEntry&) {
                                                           if (step == Step::journaled) ++copy;
                                                           if (copy == c.copy && step == c.step) raise(SIGKILL);
                                                       });
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        std::set<std::string> away;
        for (const auto& [path, bytes] : before)
            if (!fs::exists(path)) away.insert(path);
        ASSERT_EQ(away.size(), c.held + 1) << int(c.step);
        DuplicateVaultController vault;
        vault.load();
        vault.waitForSaves();
        std::set<std::string> listed;
        for (const auto& e : vault.entries()) listed.insert(e.originalPath);
        EXPECT_EQ(listed, away) << c.copy;
        EXPECT_TRUE(journals().empty());
        DuplicateVaultController reloaded; // the ledger holds them now
        reloaded.load();
        EXPECT_EQ(reloaded.entries(), vault.entries());

        QCoro::waitFor(vault.restore(vault.entries(), log));
        EXPECT_TRUE(vault.entries().empty());
        EXPECT_EQ(contents({h + "/Documents", h + "/Downloads", h + "/Desktop"}), before) << c.copy;
    }
}

// A completed move leaves no journal behind, and a copy whose journal line could not be written
// is not moved.
TEST(DuplicatesVaultController, MovesWriteTheirJournalAhead) {
    ensureApp();
    TempDir t;
    const std::string h = t / "home";
    ScopedHome home(h);
    for (const char* name : {"/Documents/a", "/Downloads/a"}) writeFile(h + name, patternBytes(4000, 7));
    AuditLog log;
    DuplicateVaultController vault;
    ASSERT_EQ(QCoro::waitFor(vault.moveToVault(scanGroups({h + "/Documents", h + "/Downloads"}, h), log)).moved.size(),
              1u);
    vault.waitForSaves();
    EXPECT_TRUE(journals().empty());
    QCoro::waitFor(vault.restore(vault.entries(), log));

    // A journal that cannot be created: the copy stays.
    const std::string blocked = places::applicationSupportDirectory() + "/blocked.journal";
    fs::create_directories(blocked);
    auto result =
        DuplicateVaultController::moveTickedCopies(scanGroups({h + "/Documents", h + "/Downloads"}, h), blocked);
    EXPECT_TRUE(result.moved.empty());
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_EQ(result.failed[0].second.rfind("The vault’s record could not be written: ", 0), 0u)
        << result.failed[0].second;
    EXPECT_TRUE(fs::exists(h + "/Documents/a") && fs::exists(h + "/Downloads/a"));
}

namespace {
// An ext4 file system in an image file, mounted and unmounted at will (its content stays).
class LoopVolume {
public:
    LoopVolume(std::string image, std::string dir) : image_(std::move(image)), dir_(std::move(dir)) {
        fs::create_directories(dir_);
        { std::ofstream(image_).close(); }
        fs::resize_file(image_, 16 << 20);
        made_ = runProcess("/usr/sbin/mkfs.ext4", {"-q", "-F", image_}).succeeded();
    }
    ~LoopVolume() { unmount(); }
    bool mount() { return mounted_ = made_ && runProcess("/usr/bin/mount", {"-o", "loop", image_, dir_}).succeeded(); }
    void unmount() {
        if (mounted_) runProcess("/usr/bin/umount", {dir_});
        mounted_ = false;
    }
    const std::string& path() const { return dir_; }

private:
    std::string image_, dir_;
    bool made_ = false, mounted_ = false;
};
} // namespace

TEST(DuplicatesVaultController, CopiesOnAnUnmountedVolumeStayOnRecord) {
    ensureApp();
    TempDir t;
    const std::string h = t / "home";
    ScopedHome home(h);
    LoopVolume volume(t / "ext.img", t / "mnt/Ext");
    ASSERT_TRUE(volume.mount());
    const std::string onVolume = patternBytes(6000, 4);
    for (const char* name : {"/a", "/b"}) writeFile(volume.path() + name, onVolume);
    for (const char* name : {"/Documents/c", "/Downloads/c"}) writeFile(h + name, patternBytes(3000, 5));
    AuditLog log;
    VaultEntry held;
    {
        DuplicateVaultController vault;
        auto moved =
            QCoro::waitFor(vault.moveToVault(scanGroups({volume.path(), h + "/Documents", h + "/Downloads"}, h), log));
        ASSERT_EQ(moved.moved.size(), 2u);
        for (const auto& e : moved.moved) {
            if (e.vaultPath.rfind(volume.path() + "/.Velmora/", 0) == 0)
                held = e;
            else
                fs::remove(e.vaultPath); // deleted by hand: the next load drops it and saves
        }
        ASSERT_TRUE(held.volumeUUID);
    }
    volume.unmount();
    EXPECT_FALSE(DuplicateVaultController::isVolumePresent(held));
    {
        DuplicateVaultController vault;
        vault.load();
        vault.waitForSaves();
        EXPECT_EQ(vault.entries(), std::vector<VaultEntry>{held});
        auto saved = json::parse(*fileops::readFile(DuplicateVaultController::ledgerPath()));
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(VaultEntry::fromJson(saved[0]), held);
    }
    {
        ScopedTmpfs stranger(volume.path()); // another volume at the same place is not it
        EXPECT_FALSE(DuplicateVaultController::isVolumePresent(held));
        DuplicateVaultController vault;
        vault.load();
        EXPECT_EQ(vault.entries().size(), 1u);
    }
    ASSERT_TRUE(volume.mount());
    EXPECT_TRUE(DuplicateVaultController::isVolumePresent(held));
    DuplicateVaultController vault;
    vault.load();
    ASSERT_EQ(vault.entries().size(), 1u);
    QCoro::waitFor(vault.restore(vault.entries(), log));
    EXPECT_TRUE(vault.entries().empty());
    EXPECT_EQ(fileops::readFile(held.originalPath), onVolume);
}
