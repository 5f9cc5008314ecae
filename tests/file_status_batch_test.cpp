// Batches of file-status changes on the database's kept connection.
#include "FileStatusDB.h"
#include "LogCapture.h"
#include "SqlProbe.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

FileStatusInfo Set(const std::string& path, int status, int type = 0) {
    FileStatusInfo info;
    info.path = path;
    info.syncStatus = status;
    info.fileType = type;
    return info;
}

FileStatusInfo Remove(const std::string& path) { return Set(path, FSTAT_NONE); }

class FileStatusBatch : public ::testing::Test {
protected:
    // Each test gets a fresh database file in its own TestDir, opened as the kept connection; if
    // initialize fails, the test stops before any change is applied.
    void SetUp() override { ASSERT_EQ(FileStatusDB::initialize(db_path()), 0); }
    // Closing the kept connection here means the next test's initialize opens a new connection on
    // its own file.
    void TearDown() override { FileStatusDB::closeKeptConnection(); }

    std::string db_path() const { return dir_ / "file-status.sqlite"; }
    // Each call builds a separate SqlProbe on the file, so assertions read the tables directly
    // rather than through the FileStatusDB code under test.
    SqlProbe probe() const { return SqlProbe(db_path()); }
    // "path=status type" for every row, in path order.
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (const auto& row : probe().Rows("SELECT path, syncStatus, fileType FROM fstatinfo ORDER BY path")) {
            rows.push_back(row[0] + "=" + row[1] + " " + row[2]);
        }
        return rows;
    }

    TestDir dir_;
};

TEST_F(FileStatusBatch, TheUiReadsTheDatabaseWhileTheDaemonWrites) {
    // WAL: readers never wait for a writer, nor stop one.
    EXPECT_EQ(probe().Value("PRAGMA journal_mode"), "wal");
}

TEST_F(FileStatusBatch, ChangesApplyInTheirOrderAsTheSingleOperationsWould) {
    std::vector<size_t> failed;
    ASSERT_EQ(FileStatusDB::applyChanges({Set("/w/b", FSTAT_SYNCING)}, failed), 0);
    // The id is recorded so the later set of "/w/b" can be shown to produce a new row rather than
    // an update.
    const std::string first_id = probe().Value("SELECT id FROM fstatinfo WHERE path='/w/b'");

    // Traced in order: "/w/a" (type 1), its children "/w/a/x" and "/w/a\y", and the sibling
    // "/w/ab" are set; Remove("/w/a") then deletes the folder and both children but not "/w/ab";
    // "/w/a" is set again as synced; "/w/b" is replaced; the apostrophe path checks quoting.
    const std::vector<FileStatusInfo> changes = {
        Set("/w/a", FSTAT_SYNCING, 1), Set("/w/a/x", FSTAT_SYNCING), Set("/w/a\\y", FSTAT_SYNCING),
        Set("/w/ab", FSTAT_SYNCING),   Remove("/w/a"),               Set("/w/a", FSTAT_SYNCED, 1),
        Set("/w/b", FSTAT_SYNCED),     Set("/w/it's", FSTAT_NOT_SUPPORTED),
    };
    ASSERT_EQ(FileStatusDB::applyChanges(changes, failed), 0);
    EXPECT_TRUE(failed.empty());
    // The removal took the folder's subtree with either separator, not its
    // sibling; the folder's later row came after it.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"/w/a=1 1", "/w/ab=2 0", "/w/b=1 0", "/w/it's=3 0"}));
    // A set replaces the row, as "insert or replace" does: a new id.
    EXPECT_NE(probe().Value("SELECT id FROM fstatinfo WHERE path='/w/b'"), first_id);

    // Reading the apostrophe path back shows the quote survived both the batch write and the
    // lookup.
    FileStatusInfo read;
    ASSERT_EQ(FileStatusDB::getFileSyncStat("/w/it's", &read), 0);
    EXPECT_EQ(read.syncStatus, FSTAT_NOT_SUPPORTED);
}

TEST_F(FileStatusBatch, AFailingChangeIsReportedAloneAndLeavesItsRowAsItWas) {
    std::vector<size_t> failed;
    // "/w/bad" is written as synced before the trigger exists, so the batch's failing replace has
    // an earlier row to leave untouched.
    ASSERT_EQ(FileStatusDB::applyChanges({Set("/w/bad", FSTAT_SYNCED)}, failed), 0);
    // The trigger aborts only inserts of "/w/bad"; the other changes in the batch still insert
    // normally.
    ASSERT_EQ(probe().Exec("CREATE TRIGGER refuse BEFORE INSERT ON fstatinfo WHEN NEW.path = '/w/bad' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              0);
    LogCapture log;
    ASSERT_EQ(FileStatusDB::applyChanges({Set("/w/one", FSTAT_SYNCING), Set("/w/bad", FSTAT_SYNCING),
                                          Set("/w/two", FSTAT_SYNCING)},
                                         failed),
              0);
    // Failures are reported as indices into the batch, here the second change, while the changes
    // before and after it still apply.
    EXPECT_EQ(failed, (std::vector<size_t>{1}));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"/w/bad=1 0", "/w/one=2 0", "/w/two=2 0"}));
    // The log line carries the SQLite result code for a constraint abort and the trigger's
    // message.
    EXPECT_NE(log.text().find("sqlite3_exec error. errCode:(19) error:[refused]"), std::string::npos) << log.text();
}

TEST_F(FileStatusBatch, AnUnopenableDatabaseFailsEveryChange) {
    LogCapture log;
    ASSERT_EQ(FileStatusDB::initialize(dir_ / "missing/file-status.sqlite"), -1);
    std::vector<size_t> failed;
    // The earlier successful open in SetUp does not help here: after the failed initialize, the
    // call returns nonzero and every index is listed as failed.
    EXPECT_NE(FileStatusDB::applyChanges({Set("/w/a", FSTAT_SYNCING), Remove("/w/b")}, failed), 0);
    EXPECT_EQ(failed, (std::vector<size_t>{0, 1}));
    EXPECT_NE(log.text().find("open db failed."), std::string::npos);
}

TEST_F(FileStatusBatch, ANewDatabaseIsNotWrittenThroughTheOldConnection) {
    std::vector<size_t> failed;
    ASSERT_EQ(FileStatusDB::applyChanges({Set("/w/old", FSTAT_SYNCED)}, failed), 0);
    const std::string other = dir_ / "other.sqlite";
    ASSERT_EQ(FileStatusDB::initialize(other), 0);
    ASSERT_EQ(FileStatusDB::applyChanges({Set("/w/new", FSTAT_SYNCED)}, failed), 0);
    // The first file keeps only the row written before the re-initialize, so the kept connection
    // followed the new path.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"/w/old=1 0"}));
    EXPECT_EQ(SqlProbe(other).Value("SELECT path FROM fstatinfo"), "/w/new");
}

// Same as Set but with a size; a change built by Set keeps FileStatusInfo's default size, which
// the cases below expect to produce no fstatsize row.
FileStatusInfo Sized(const std::string& path, int status, int64_t size) {
    FileStatusInfo info = Set(path, status);
    info.size = size;
    return info;
}

// One write of a size case: a batch, the single-row write an older daemon
// uses (insert or replace), or the start-up clearing of "syncing" rows.
struct SizeStep {
    // Selects which FileStatusDB call a step makes: applyChanges, setFileSyncStat per change, or
    // updateAllSyncingEntry.
    enum Kind { kBatch, kSingleSet, kClearSyncing } kind;
    std::vector<FileStatusInfo> changes;
};

struct SizeCase {
    const char* name;
    std::vector<SizeStep> steps;
    // "path=size" of the rows that have a size, in path order.
    std::vector<std::string> sized_rows;
    // Rows of fstatsize: none left over from a row that is gone.
    int size_rows;
};

TEST_F(FileStatusBatch, SizesGoWithTheirRowsAndOnlyWithThem) {
    using S = SizeStep;
    // In the last case, the single write replaces the row with a new id, leaving the old size row
    // unmatched; only the following clear of syncing rows takes it, hence 0 size rows.
    const SizeCase cases[] = {
        {"a row with its size", {{S::kBatch, {Sized("/w/a", FSTAT_SYNCING, 10), Set("/w/b", FSTAT_SYNCING)}}},
         {"/w/a=10"}, 1},
        {"a replaced row gets the new size",
         {{S::kBatch, {Sized("/w/a", FSTAT_SYNCING, 10)}}, {S::kBatch, {Sized("/w/a", FSTAT_SYNCED, 12)}}},
         {"/w/a=12"}, 1},
        {"a row replaced without a size has none",
         {{S::kBatch, {Sized("/w/a", FSTAT_SYNCING, 10)}}, {S::kBatch, {Set("/w/a", FSTAT_SYNCED)}}}, {}, 0},
        {"a subtree's removal takes its sizes",
         {{S::kBatch,
           {Sized("/w/d", FSTAT_SYNCED, 5), Sized("/w/d/x", FSTAT_SYNCED, 7), Sized("/w/d\\y", FSTAT_SYNCED, 8),
            Sized("/w/dz", FSTAT_SYNCED, 9)}},
          {S::kBatch, {Remove("/w/d")}}},
         {"/w/dz=9"}, 1},
        {"clearing the syncing rows takes their sizes",
         {{S::kBatch, {Sized("/w/a", FSTAT_SYNCING, 10), Sized("/w/b", FSTAT_SYNCED, 3)}}, {S::kClearSyncing, {}}},
         {"/w/b=3"}, 1},
        {"a single write leaves the old size to the sweep",
         {{S::kBatch, {Sized("/w/a", FSTAT_SYNCED, 10)}}, {S::kSingleSet, {Set("/w/a", FSTAT_SYNCED)}},
          {S::kClearSyncing, {}}},
         {}, 0},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case closes the kept connection and opens its own file named after the case, so no
        // rows carry over between cases.
        FileStatusDB::closeKeptConnection();
        const std::string path = dir_ / (std::string(c.name) + ".sqlite");
        ASSERT_EQ(FileStatusDB::initialize(path), 0);
        for (const SizeStep& step : c.steps) {
            std::vector<size_t> failed;
            switch (step.kind) {
            case S::kBatch:
                ASSERT_EQ(FileStatusDB::applyChanges(step.changes, failed), 0);
                ASSERT_TRUE(failed.empty());
                break;
            case S::kSingleSet:
                for (const FileStatusInfo& change : step.changes) ASSERT_EQ(FileStatusDB::setFileSyncStat(change), 0);
                break;
            case S::kClearSyncing:
                ASSERT_EQ(FileStatusDB::updateAllSyncingEntry(), 0);
                break;
            }
        }
        SqlProbe db(path);
        std::vector<std::string> sized;
        for (const auto& row :
             db.Rows("SELECT f.path, s.size FROM fstatinfo f JOIN fstatsize s ON s.id = f.id ORDER BY f.path")) {
            sized.push_back(row[0] + "=" + row[1]);
        }
        EXPECT_EQ(sized, c.sized_rows);
        EXPECT_EQ(db.Value("SELECT count(*) FROM fstatsize"), std::to_string(c.size_rows));
    }
}

}  // namespace
