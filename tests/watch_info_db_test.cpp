/*
 * Tests the store that keeps the watched folder and the daemon's status in one SQLite table,
 * watchinfo. Each test gets a fresh database in its own directory, set up by initialize.
 * setWatchPath adds a row with status 0, updateDaemonStatus changes the status, and getWatchInfo
 * reads a row back. SqlProbe opens the same file on its own, so the checks see what is stored on
 * disk and not what the store returns.
 */
#include "SqlProbe.h"
#include "TestDir.h"
#include "WatchInfoDB.h"

#include <gtest/gtest.h>

namespace {

class WatchInfoDBTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(WatchInfoDB::initialize(db_path()), 0); }
    std::string db_path() const { return dir_ / "watch-info.sqlite"; }
    SqlProbe probe() const { return SqlProbe(db_path()); }
    TestDir dir_;
};

TEST_F(WatchInfoDBTest, StartUpSequencePublishesTheFolderAsStarted) {
    // The stored CREATE text is compared exactly, tabs and spaces included, so any change to the
    // table's statement fails here.
    EXPECT_EQ(probe().Value("SELECT sql FROM sqlite_master WHERE name='watchinfo'"),
              "CREATE TABLE watchinfo ( \t\twatchpath text unique NOT NULL,  \t\tdaestatus integer NOT NULL  )");

    // The apostrophe in the path must survive the insert and the read unchanged.
    ASSERT_EQ(WatchInfoDB::setWatchPath("/home/u/it's synced"), 0);
    EXPECT_EQ(probe().Value("SELECT daestatus FROM watchinfo"), "0");
    ASSERT_EQ(WatchInfoDB::updateDaemonStatus(1), 0);
    WatchInfo info;
    ASSERT_EQ(WatchInfoDB::getWatchInfo(&info), 0);
    EXPECT_EQ(info.watchpath, "/home/u/it's synced");
    EXPECT_EQ(info.daestatus, 1);
}

// The unique column makes a repeated path a no-op that still returns 0, while a new path adds a
// second row.
TEST_F(WatchInfoDBTest, SamePathTwiceKeepsOneRowAnotherAddsOne) {
    ASSERT_EQ(WatchInfoDB::setWatchPath("/w"), 0);
    ASSERT_EQ(WatchInfoDB::setWatchPath("/w"), 0);
    EXPECT_EQ(probe().Value("SELECT count(*) FROM watchinfo"), "1");
    ASSERT_EQ(WatchInfoDB::setWatchPath("/v"), 0);
    EXPECT_EQ(probe().Value("SELECT count(*) FROM watchinfo"), "2");
    WatchInfo info;
    ASSERT_EQ(WatchInfoDB::getWatchInfo(&info), 0);
    // With two rows, getWatchInfo must return the same row that a plain LIMIT 1 query returns.
    EXPECT_EQ(info.watchpath, probe().Value("select * from watchinfo limit 1"));
}

// An update on an empty table touches no rows and still succeeds, but a read finds nothing: it
// returns -1 and resets the record it was given, and a null record also gives -1.
TEST_F(WatchInfoDBTest, EmptyTableReadsAsFailureWithClearedRecord) {
    EXPECT_EQ(WatchInfoDB::updateDaemonStatus(1), 0);
    EXPECT_EQ(probe().Value("SELECT count(*) FROM watchinfo"), "0");
    WatchInfo info;
    info.daestatus = 7;
    info.watchpath = "stale";
    EXPECT_EQ(WatchInfoDB::getWatchInfo(&info), -1);
    EXPECT_EQ(info.daestatus, 0);
    EXPECT_EQ(info.watchpath, "");
    EXPECT_EQ(WatchInfoDB::getWatchInfo(nullptr), -1);
}

TEST_F(WatchInfoDBTest, BadPathsAreReported) {
    EXPECT_EQ(WatchInfoDB::initialize(""), -1);
    // After a failed initialize, the later calls fail as well instead of falling back to the
    // database that SetUp opened.
    EXPECT_EQ(WatchInfoDB::initialize(dir_ / "missing-dir/w.sqlite"), -1);
    EXPECT_NE(WatchInfoDB::setWatchPath("/w"), 0);
    EXPECT_NE(WatchInfoDB::updateDaemonStatus(1), 0);
    WatchInfo info;
    EXPECT_EQ(WatchInfoDB::getWatchInfo(&info), -1);
}

}  // namespace
