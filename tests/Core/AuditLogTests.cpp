/*
 * Tests of the audit log. Entries given to record() go to the front of an in-memory list in the
 * order they were passed. They are kept in a JSON log file, and a separate totals file holds the
 * lifetime count of bytes moved to Trash. A new AuditLog built later reads both files back. Each
 * test runs under a temporary home, so both files start absent. The tests cover the round trip,
 * session and lifetime totals, the 5000-entry file cap, rebuilt totals, setting unreadable files
 * aside, recovery, saturation and clearing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Velmora/Core/AuditLog.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "tests/support/TestSupport.h"

using namespace velmora;

namespace {
// Builds an entry with a fixed date and feature, so only outcome, size, path and kind vary;
// passing std::nullopt for kind leaves subjectKind unset.
AuditEntry entry(std::string outcome, int64_t size, std::string path = "~/x",
                 std::optional<AuditEntry::Subject> kind = AuditEntry::Subject::file) {
    AuditEntry e;
    // The fractional date checks that sub-second precision survives the file, as the DOUBLE_EQ on
    // 700000000.25 at the end of the round-trip test shows.
    e.date = Date{700000000.25};
    e.path = std::move(path);
    e.size = size;
    e.feature = "Smart Scan";
    e.outcome = std::move(outcome);
    e.subjectKind = kind;
    return e;
}

// dir is declared before home because home is built from dir.path(); folder() is the directory
// holding the log and totals files, which the tests list to find set-aside copies.
struct AuditLogTest : ::testing::Test {
    test::TempDir dir;
    test::ScopedHome home{dir.path()};
    std::string folder() { return places::applicationSupportDirectory(); }
};
} // namespace

TEST_F(AuditLogTest, FilesRoundTripExactly) {
    std::vector<AuditEntry> written;
    {
        AuditLog log;
        auto a = entry("Moved to Trash", 4096, "~/Library/Caches/a");
        a.trashPath = dir / ".local/share/Trash/files/a";
        auto b = entry("Failed: The file couldn’t be moved.", 0, "/etc/b");
        auto c = entry("Ran", 0, "Empty Trash", AuditEntry::Subject::action);
        // d has no subject kind, so its JSON must lack the subjectKind key; its INT64_MAX size
        // checks that the largest size reads back unchanged.
        auto d = entry("Recovered", 12, "~/old", std::nullopt);
        d.size = INT64_MAX;
        log.record({a, b, c, d});
        written = log.entries();
    }
    AuditLog reloaded;
    // Comparing whole vectors checks every field, id and date included, against the file.
    EXPECT_EQ(reloaded.entries(), written);
    auto text = fileops::readFile(AuditLog::logFilePath());
    ASSERT_TRUE(text);
    auto j = json::parse(*text);
    ASSERT_EQ(j.size(), 4u);
    // An unset optional field leaves its key out of the JSON: a has trashPath and b doesn't, and d
    // has no subjectKind.
    EXPECT_TRUE(j[0].contains("trashPath"));
    EXPECT_FALSE(j[1].contains("trashPath"));
    EXPECT_FALSE(j[3].contains("subjectKind"));
    EXPECT_EQ(j[2]["subjectKind"], "action");
    // Ids are stored in their string form, and the file keeps the in-memory order.
    EXPECT_EQ(j[0]["id"], written[0].id.toString());
    EXPECT_DOUBLE_EQ(j[0]["date"].get<double>(), 700000000.25);
}

TEST_F(AuditLogTest, RecordingCountsMovesAndNewestComeFirst) {
    AuditLog log;
    int lifetimeSignals = 0;
    QObject::connect(&log, &AuditLog::lifetimeCleanedChanged, [&] { ++lifetimeSignals; });
    // Only "Moved to Trash" outcomes count: 100 + 50 = 150, and the failure adds nothing; each
    // counted move emits its own lifetimeCleanedChanged, giving 2 for this batch.
    log.record({entry("Moved to Trash", 100, "~/first"), entry("Failed: no", 0), entry("Moved to Trash", 50)});
    EXPECT_EQ(log.entries().front().path, "~/first");
    EXPECT_EQ(log.sessionCleaned(), 150);
    EXPECT_EQ(log.lifetimeCleaned(), 150);
    EXPECT_EQ(lifetimeSignals, 2);
    log.record({entry("Moved to Trash", 0)}); // a zero-byte move changes nothing observable
    EXPECT_EQ(lifetimeSignals, 2);
    EXPECT_EQ(log.movedToTrashBytes(), 150);
    // A new instance reads the lifetime total back from disk, while its session total starts at 0.
    AuditLog again;
    EXPECT_EQ(again.lifetimeCleaned(), 150);
    EXPECT_EQ(again.sessionCleaned(), 0);
}

TEST_F(AuditLogTest, KeepsTheNewest5000InTheFile) {
    AuditLog log;
    std::vector<AuditEntry> many;
    // 5001 action entries, a0 to a5000, go in one batch in that order.
    for (int i = 0; i < 5001; ++i)
        many.push_back(entry("Ran", i, "a" + std::to_string(i), AuditEntry::Subject::action));
    log.record(many);
    // Memory keeps all 5001; only the file is capped.
    EXPECT_EQ(log.entries().size(), 5001u);
    AuditLog next;
    // The batch order is kept, so a5000 sits last as the oldest and is the one left out of the
    // file.
    ASSERT_EQ(next.entries().size(), 5000u);
    EXPECT_EQ(next.entries().front().path, "a0");
    EXPECT_EQ(next.entries().back().path, "a4999");
}

TEST_F(AuditLogTest, MissingTotalsAreRebuiltFromTheLog) {
    {
        AuditLog log;
        log.record({entry("Moved to Trash", 100), entry("Moved to Trash", 200), entry("Failed: x", 999)});
    }
    // With the totals file gone, loading sums the log's "Moved to Trash" sizes (100 + 200 = 300,
    // the 999-byte failure excluded) and writes that figure back to a new totals file.
    std::filesystem::remove(AuditLog::totalsFilePath());
    AuditLog log;
    EXPECT_EQ(log.lifetimeCleaned(), 300);
    EXPECT_EQ(json::parse(*fileops::readFile(AuditLog::totalsFilePath()))["lifetimeCleaned"], 300);
}

TEST_F(AuditLogTest, AnUndecodableLogLoadsEmptyAndIsKeptAside) {
    // The entry has no "feature" key, and that alone must make the whole log unreadable.
    const std::string bad =
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":1,"path":"/a","size":1,"outcome":"Ran"}])";
    test::writeFile(AuditLog::logFilePath(), bad);
    test::writeFile(AuditLog::totalsFilePath(), "{broken");
    AuditLog log;
    // Both bad files load as nothing: no entries, and a lifetime of 0 rather than a figure rebuilt
    // from the log.
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(log.lifetimeCleaned(), 0);
    // After this record writes new files, the folder must hold exactly one set-aside copy of each
    // bad file, named with an ".unreadable-" suffix; the log copy must keep its bytes.
    log.record({entry("Moved to Trash", 5)});
    int asideLogs = 0, asideTotals = 0;
    for (auto& e : std::filesystem::directory_iterator(folder())) {
        auto name = e.path().filename().string();
        // rfind with position 0 is a starts-with test on the file name.
        if (name.rfind("audit-log.json.unreadable-", 0) == 0) {
            ++asideLogs;
            EXPECT_EQ(fileops::readFile(e.path()), bad);
        }
        if (name.rfind("audit-totals.json.unreadable-", 0) == 0) ++asideTotals;
    }
    EXPECT_EQ(asideLogs, 1);
    EXPECT_EQ(asideTotals, 1);

    // An unknown subject kind makes the file unreadable too.
    test::writeFile(
        AuditLog::logFilePath(),
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":1,"path":"/a","size":1,"feature":"F","outcome":"Ran","subjectKind":"folder"}])");
    // This entry has every field, so the subject kind "folder" alone is what makes the file
    // unreadable.
    EXPECT_TRUE(AuditLog().entries().empty());
}

TEST_F(AuditLogTest, PuttingBackLowersTheTotalsItBelongsTo) {
    // The id is kept from the first run so a later instance can mark that entry recovered.
    Uuid earlier;
    {
        AuditLog log;
        auto e = entry("Moved to Trash", 100);
        e.trashPath = "/t/x";
        earlier = e.id;
        log.record({e});
    }
    AuditLog log;
    auto now = entry("Moved to Trash", 40);
    log.record({now});
    // The lifetime holds 100 from the earlier run plus 40 from now; the session holds only the 40.
    EXPECT_EQ(log.lifetimeCleaned(), 140);
    EXPECT_EQ(log.sessionCleaned(), 40);

    log.markRecovered(earlier); // from an earlier run: only the lifetime total drops
    EXPECT_EQ(log.lifetimeCleaned(), 40);
    EXPECT_EQ(log.sessionCleaned(), 40);
    // Besides lowering totals, markRecovered sets the outcome to "Recovered" and clears trashPath.
    auto* e = log.findEntry(earlier);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->outcome, "Recovered");
    EXPECT_FALSE(e->trashPath);

    // Recovering an entry recorded this session lowers both totals and drops its id from
    // recordedThisSession.
    log.markRecovered(now.id);
    EXPECT_EQ(log.lifetimeCleaned(), 0);
    EXPECT_EQ(log.sessionCleaned(), 0);
    EXPECT_FALSE(log.recordedThisSession().count(now.id));

    AuditLog small;
    auto big = entry("Recovered", 0);
    small.record({entry("Moved to Trash", 10)});
    auto id = small.entries().front().id;
    // findEntry returns a mutable pointer; raising the size to 1000 against the 10 held checks
    // that subtraction stops at 0 and does not go negative.
    small.findEntry(id)->size = 1000; // more than the totals hold
    small.markRecovered(id);
    EXPECT_EQ(small.lifetimeCleaned(), 0);
    EXPECT_EQ(small.sessionCleaned(), 0);
    small.markRecovered(Uuid::create()); // unknown id: nothing happens
}

TEST_F(AuditLogTest, TotalsSaturateAndNegativeSizesCountNothing) {
    // 9223372036854775000 is INT64_MAX - 807, so adding 1000 would overflow; the totals must
    // saturate at INT64_MAX instead.
    test::writeFile(AuditLog::totalsFilePath(), R"({"lifetimeCleaned":9223372036854775000})");
    AuditLog log;
    ASSERT_EQ(log.lifetimeCleaned(), INT64_MAX - 807);
    // The session total also saturates: 1000 + INT64_MAX is capped at INT64_MAX.
    log.record({entry("Moved to Trash", 1000), entry("Moved to Trash", INT64_MAX)});
    EXPECT_EQ(log.lifetimeCleaned(), INT64_MAX);
    EXPECT_EQ(log.sessionCleaned(), INT64_MAX);
    EXPECT_EQ(log.movedToTrashBytes(), INT64_MAX);

    // A negative size is stored as 0 and adds nothing, so recovering that entry subtracts nothing.
    log.record({entry("Moved to Trash", -500, "~/negative")});
    EXPECT_EQ(log.lifetimeCleaned(), INT64_MAX);
    EXPECT_EQ(log.entries().front().size, 0); // recorded, without the size
    log.markRecovered(log.entries().front().id);
    EXPECT_EQ(log.lifetimeCleaned(), INT64_MAX);

    AuditLog reloaded; // the file it wrote reads back
    // Three entries: the two capped moves and the zero-sized one.
    EXPECT_EQ(reloaded.entries().size(), 3u);
    EXPECT_EQ(reloaded.lifetimeCleaned(), INT64_MAX);
}

TEST_F(AuditLogTest, FilesWithNegativeSizesOrImpossibleDatesAreSetAside) {
    // Each case splices id and rest into one entry, changing only the date, the size or the totals
    // file.
    const std::string id = R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F")";
    const std::string rest = R"("path":"/a","feature":"F","outcome":"Moved to Trash")";
    struct Case {
        std::string log, totals;
        int64_t lifetime; // after the load
    } cases[] = {
        {"[{" + id + R"(,"date":1,"size":-1,)" + rest + "}]", R"({"lifetimeCleaned":5})", 5},
        {"[{" + id + R"(,"date":1e300,"size":1,)" + rest + "}]", R"({"lifetimeCleaned":5})", 5},
        {"[{" + id + R"(,"date":1,"size":7,)" + rest + "}]", R"({"lifetimeCleaned":-5})", 7}, // rebuilt
    };
    // Size -1 or date 1e300 makes the log unreadable, and the totals file's 5 stands; a negative
    // lifetime makes the totals unreadable, so the total is rebuilt from the log's one 7-byte
    // move. Each case must set aside exactly one file, deleted after counting so the next case
    // starts with none.
    for (const auto& c : cases) {
        test::writeFile(AuditLog::logFilePath(), c.log);
        test::writeFile(AuditLog::totalsFilePath(), c.totals);
        AuditLog log;
        EXPECT_EQ(log.lifetimeCleaned(), c.lifetime) << c.log << c.totals;
        int asides = 0;
        for (auto& e : std::filesystem::directory_iterator(folder())) {
            if (e.path().filename().string().find(".unreadable-") == std::string::npos) continue;
            ++asides;
            std::filesystem::remove(e.path());
        }
        EXPECT_EQ(asides, 1) << c.log << c.totals;
        // Entries survive only in the case where the log file itself was readable.
        EXPECT_EQ(log.entries().size(), c.lifetime == 7 ? 1u : 0u);
    }
}

TEST_F(AuditLogTest, ClearingKeepsTheLifetimeTotal) {
    AuditLog log;
    log.record({entry("Moved to Trash", 70)});
    // clear empties the list in memory and on disk and resets the session total, but the lifetime
    // total is kept and still read back by new instances.
    log.clear();
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(log.sessionCleaned(), 0);
    EXPECT_EQ(log.lifetimeCleaned(), 70);
    EXPECT_TRUE(AuditLog().entries().empty());
    EXPECT_EQ(AuditLog().lifetimeCleaned(), 70);
}

// A retryable failure needs an outcome starting with "Failed" in that exact case. With no subject
// kind, a path starting with "~" or "/" counts as a file and "Empty Trash" does not. An explicit
// file kind is retryable whatever the path, and an action kind never is.
TEST(AuditEntry, RetryableFailures) {
    struct Case {
        const char* outcome;
        const char* path;
        std::optional<AuditEntry::Subject> kind;
        bool retryable;
    } cases[] = {
        {"Failed: x", "~/a", std::nullopt, true},
        {"Failed: x", "/a", std::nullopt, true},
        {"Failed: x", "Empty Trash", std::nullopt, false},
        {"Failed: x", "Empty Trash", AuditEntry::Subject::file, true},
        {"Failed: x", "/a", AuditEntry::Subject::action, false},
        {"Moved to Trash", "/a", AuditEntry::Subject::file, false},
        {"failed: x", "/a", AuditEntry::Subject::file, false},
    };
    for (auto& c : cases) {
        AuditEntry e;
        e.outcome = c.outcome;
        e.path = c.path;
        e.subjectKind = c.kind;
        EXPECT_EQ(e.isRetryableFailure(), c.retryable) << c.outcome << " " << c.path;
    }
}
