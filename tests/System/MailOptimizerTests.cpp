// The Mail optimiser on real SQLite databases in a fixture Library folder.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "Velmora/System/MailOptimizer.h"
#include "platform/Places.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// `dir` is declared before `home`, so the temporary folder exists before it becomes the home
// directory, and the home setting is dropped before the folder is.
class Mail : public ::testing::Test {
protected:
    std::string db(const std::string& folder) {
        // Each Mail data folder keeps its index at MailData/Envelope Index.
        return dir.path() + "/Library/Mail/" + folder + "/MailData/Envelope Index";
    }
    // With slack, 5000 rows are written and all but the first 10 deleted, leaving free pages for
    // compaction to give back; without it the database holds only the empty table and index.
    void makeDatabase(const std::string& path, bool withSlack) {
        makeDirs(places::parentPath(path));
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        std::string sql = "CREATE TABLE m(id INTEGER PRIMARY KEY, s TEXT); CREATE INDEX si ON m(s);";
        if (withSlack)
            sql += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                   "INSERT INTO m(s) SELECT printf('subject %08d padding', i) FROM n; DELETE FROM m WHERE id > 10;";
        ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
    }
    TempDir dir{"velmora-mail"};
    ScopedHome home{dir.path()};
};

} // namespace

TEST_F(Mail, NoDatabaseFound) {
    EXPECT_EQ(MailOptimizer::optimize(),
              (MailOptimizer::Result{false, "No Mail database found — Mail may not be set up on this Mac."}));
    // Only folders named with a capital V count, so neither this database nor the empty V9 folder
    // gives an index.
    makeDatabase(db("v10"), true); // lower-case v is not a data folder
    makeDirs(dir.path() + "/Library/Mail/V9");
    EXPECT_TRUE(MailOptimizer::envelopeIndexes().empty());
}

TEST_F(Mail, CompactsEveryDataVersion) {
    makeDatabase(db("V9"), true);
    makeDatabase(db("V10"), true);
    ASSERT_EQ(MailOptimizer::envelopeIndexes().size(), 2u);
    auto r = MailOptimizer::optimize();
    EXPECT_TRUE(r.success);
    // Only the prefix is compared (rfind at position 0), since the amount freed depends on page
    // layout.
    EXPECT_EQ(r.message.rfind("Mail 2 databases compacted — freed ", 0), 0u) << r.message;
    // Nothing left to give back the second time.
    EXPECT_EQ(MailOptimizer::optimize(),
              (MailOptimizer::Result{true, "Mail 2 databases reindexed — already compact."}));
}

TEST_F(Mail, ALockedDatabaseFails) {
    makeDatabase(db("V10"), false);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db("V10").c_str(), &holder), SQLITE_OK);
    // The exclusive transaction keeps its lock until the handle closes, so the optimiser cannot
    // write.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(MailOptimizer::optimize(),
              (MailOptimizer::Result{
                  false, "Couldn’t optimize the Mail database — make sure Mail is fully quit, then try again."}));
    sqlite3_close(holder);
}
