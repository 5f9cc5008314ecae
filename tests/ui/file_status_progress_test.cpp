// The UI's progress figures, read from a file-status database the daemon's
// own store writes, and the reader's manners toward the daemon's writers.
#include "FileStatusDB.h"
#include "FileStatusProgress.h"
#include "SqliteHandle.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

struct Write {
    const char* path;
    int status;  // 0 removes the path
};

struct Step {
    const char* what;
    std::vector<Write> writes;
    int64_t syncing;
    int64_t done;
};

class FileStatusProgressTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(FileStatusDB::initialize(db_path()), 0); }
    std::string db_path() const { return dir_ / "file-status.sqlite"; }

    static void Apply(const Write& write) {
        FileStatusInfo info;
        info.path = write.path;
        info.syncStatus = write.status;
        if (write.status == FSTAT_NONE) {
            ASSERT_EQ(FileStatusDB::rmFileSyncStat(info), 0);
        } else {
            ASSERT_EQ(FileStatusDB::setFileSyncStat(info), 0);
        }
    }

    void RunSteps(FileStatusProgress& reader, const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            for (const Write& write : step.writes) Apply(write);
            SyncProgress progress;
            ASSERT_TRUE(reader.Read(progress));
            EXPECT_EQ(progress.syncing, step.syncing);
            EXPECT_EQ(progress.done, step.done);
        }
    }

    TestDir dir_;
};

TEST_F(FileStatusProgressTest, CountsARoundFromItsStart) {
    // Rows of an earlier run are synced already; they are not this round's.
    Apply({"/w/old1", FSTAT_SYNCED});
    Apply({"/w/old2", FSTAT_SYNCED});
    FileStatusProgress reader(db_path());
    RunSteps(reader, {
        {"idle", {}, 0, 0},
        {"three queued", {{"/w/a", FSTAT_SYNCING}, {"/w/b", FSTAT_SYNCING}, {"/w/old1", FSTAT_SYNCING}}, 3, 0},
        {"one synced", {{"/w/a", FSTAT_SYNCED}}, 2, 1},
        {"one refused, one more queued", {{"/w/b", FSTAT_NOT_SUPPORTED}, {"/w/c", FSTAT_SYNCING}}, 2, 2},
        // A removal carried out leaves no row, and is done all the same.
        {"a queued path removed", {{"/w/c", FSTAT_NONE}}, 1, 3},
        {"round over", {{"/w/old1", FSTAT_SYNCED}}, 0, 0},
        {"next round starts afresh", {{"/w/a", FSTAT_SYNCING}}, 1, 0},
        {"and ends", {{"/w/a", FSTAT_SYNCED}}, 0, 0},
    });
}

TEST_F(FileStatusProgressTest, RemovalsCountOnceTheirPathIsGone) {
    FileStatusProgress reader(db_path());
    RunSteps(reader, {
        {"idle", {}, 0, 0},
        {"queued", {{"/w/a", FSTAT_SYNCING}, {"/w/d", FSTAT_SYNCING}, {"/w/d/x", FSTAT_SYNCING},
                    {"/w/slow", FSTAT_SYNCING}}, 4, 0},
        // Its row replaced by a new one: still this round's, still syncing.
        {"removed and queued again", {{"/w/a", FSTAT_NONE}, {"/w/a", FSTAT_SYNCING}}, 4, 0},
        {"a folder removed with what is in it", {{"/w/d", FSTAT_NONE}}, 2, 2},
        {"removed for good", {{"/w/a", FSTAT_NONE}}, 1, 3},
        {"round over", {{"/w/slow", FSTAT_SYNCED}}, 0, 0},
        {"the next round forgets the removals", {{"/w/b", FSTAT_SYNCING}}, 1, 0},
    });
}

TEST_F(FileStatusProgressTest, ARoundUnderWayAtTheFirstReadCountsFromItsOldestEntry) {
    Apply({"/w/old", FSTAT_SYNCED});
    Apply({"/w/a", FSTAT_SYNCING});
    Apply({"/w/b", FSTAT_SYNCING});
    Apply({"/w/a", FSTAT_SYNCED});
    FileStatusProgress reader(db_path());
    RunSteps(reader, {
        // /w/a finished before the first read: it was written after /w/b.
        {"first read", {}, 1, 1},
        {"last one", {{"/w/b", FSTAT_SYNCED}}, 0, 0},
    });
}

TEST_F(FileStatusProgressTest, NoDatabaseYetIsNotAnError) {
    FileStatusProgress reader(dir_ / "not-created-yet.sqlite");
    SyncProgress progress;
    EXPECT_FALSE(reader.Read(progress));
    // A read-only reader never creates the daemon's file.
    EXPECT_NE(access((dir_ / "not-created-yet.sqlite").c_str(), F_OK), 0);
}

SqliteDb OpenWriter(const std::string& path) {
    SqliteDb db;
    EXPECT_EQ(SqliteOpen(path, db, 0), SQLITE_OK);
    return db;
}

// A writer in the middle of a commit never stalls the screen: the reader
// sees the last committed state at once (the daemon keeps the database in
// WAL mode), and it leaves no lock behind that the next writer would wait on.
TEST_F(FileStatusProgressTest, NeitherWaitsOnAWriterNorHoldsALock) {
    Apply({"/w/a", FSTAT_SYNCING});
    constexpr int kShortWaitMs = 50;
    FileStatusProgress reader(db_path(), kShortWaitMs);
    SyncProgress progress;

    SqliteDb writer = OpenWriter(db_path());
    ASSERT_EQ(sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE; UPDATE fstatinfo SET syncStatus = 1", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(reader.Read(progress));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(progress.syncing, 1);
    ASSERT_EQ(sqlite3_exec(writer.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

    ASSERT_TRUE(reader.Read(progress));
    EXPECT_EQ(progress.syncing, 0);
    // No busy wait allowed: the lock must be free right now.
    EXPECT_EQ(sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

// The daemon hands a round on in batches: between two of them nothing is
// syncing for a moment. While it says it is syncing, that gap is part of
// the round; once it says "up to date", the round is over.
TEST_F(FileStatusProgressTest, AGapBetweenBatchesKeepsTheRoundWhileTheDaemonSyncs) {
    FileStatusProgress reader(db_path());
    SyncProgress progress;
    ASSERT_TRUE(reader.Read(progress, true));
    EXPECT_EQ(progress, SyncProgress()) << "nothing done yet";
    // A batch begun and done between two reads is part of the round.
    Apply({"/w/x", FSTAT_SYNCING});
    Apply({"/w/x", FSTAT_SYNCED});
    ASSERT_TRUE(reader.Read(progress, true));
    EXPECT_EQ(progress.Text(), "1 done so far");

    for (const char* path : {"/w/a", "/w/b", "/w/c"}) Apply({path, FSTAT_SYNCING});
    ASSERT_TRUE(reader.Read(progress, true));
    EXPECT_EQ(progress.Text(), "1 of at least 4 done (3 syncing)");
    for (const char* path : {"/w/a", "/w/b"}) Apply({path, FSTAT_SYNCED});
    Apply({"/w/c", FSTAT_NONE});
    ASSERT_TRUE(reader.Read(progress, true));
    EXPECT_EQ(progress.Text(), "4 done so far");

    for (const char* path : {"/w/d", "/w/e", "/w/f"}) Apply({path, FSTAT_SYNCING});
    ASSERT_TRUE(reader.Read(progress, true));
    EXPECT_EQ(progress.Text(), "4 of at least 7 done (3 syncing)");
    Apply({"/w/d", FSTAT_SYNCED});
    ASSERT_TRUE(reader.Read(progress, true));
    EXPECT_EQ(progress.Text(), "5 of 7 done (2 syncing)");

    for (const char* path : {"/w/e", "/w/f"}) Apply({path, FSTAT_SYNCED});
    ASSERT_TRUE(reader.Read(progress, false));
    EXPECT_EQ(progress.Text(), "nothing syncing");
    // Over: the next round counts afresh.
    Apply({"/w/g", FSTAT_SYNCING});
    ASSERT_TRUE(reader.Read(progress, true));
    EXPECT_EQ(progress.Text(), "0 of 1 done (1 syncing)");
}

std::vector<FileStatusInfo> Sized(const std::vector<std::pair<const char*, int64_t>>& rows, int status) {
    std::vector<FileStatusInfo> changes;
    for (const auto& row : rows) {
        FileStatusInfo info;
        info.path = row.first;
        info.syncStatus = status;
        info.size = row.second;
        changes.push_back(info);
    }
    return changes;
}

void ApplyBatch(const std::vector<FileStatusInfo>& changes) {
    std::vector<size_t> failed;
    ASSERT_EQ(FileStatusDB::applyChanges(changes, failed), 0);
    ASSERT_TRUE(failed.empty());
}

TEST_F(FileStatusProgressTest, CountsTheBytesOfTheRoundsSizedRows) {
    ApplyBatch(Sized({{"/w/old", 1000}}, FSTAT_SYNCED));
    FileStatusProgress reader(db_path());
    SyncProgress progress;
    ASSERT_TRUE(reader.Read(progress));
    ApplyBatch(Sized({{"/w/a", 100}, {"/w/b", 200}, {"/w/c", 400}, {"/w/gone", 0}, {"/w/old", 1000}}, FSTAT_SYNCING));
    ASSERT_TRUE(reader.Read(progress));
    EXPECT_EQ(progress.bytes_done, 0);
    EXPECT_EQ(progress.bytes_to_do, 1700);

    ApplyBatch(Sized({{"/w/a", 100}}, FSTAT_SYNCED));
    ASSERT_TRUE(reader.Read(progress));
    EXPECT_EQ(progress.bytes_done, 100);
    EXPECT_EQ(progress.bytes_to_do, 1700);

    // A removal and a set-aside entry add nothing; a row written again by
    // an older daemon keeps no size.
    Apply({"/w/gone", FSTAT_NONE});
    ApplyBatch(Sized({{"/w/b", 200}}, FSTAT_NOT_SUPPORTED));
    Apply({"/w/old", FSTAT_SYNCED});
    ASSERT_TRUE(reader.Read(progress));
    EXPECT_EQ(progress.done, 4);
    EXPECT_EQ(progress.syncing, 1);
    EXPECT_EQ(progress.bytes_done, 100);
    EXPECT_EQ(progress.bytes_to_do, 500);
    EXPECT_EQ(progress.Text(), "4 of 5 done (1 syncing), 100 B of 500 B");
}

TEST_F(FileStatusProgressTest, ADatabaseWithoutSizesCountsAsBefore) {
    const std::string old_db = dir_ / "older.sqlite";
    SqliteDb writer = OpenWriter(old_db);
    ASSERT_EQ(sqlite3_exec(writer.get(),
                           "CREATE TABLE fstatinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, path text unique NOT NULL,"
                           " fileType integer NOT NULL, syncStatus integer NOT NULL);"
                           "INSERT INTO fstatinfo (path, fileType, syncStatus) VALUES ('/w/b', 0, 2), ('/w/a', 0, 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    FileStatusProgress reader(old_db);
    SyncProgress progress;
    ASSERT_TRUE(reader.Read(progress));
    EXPECT_EQ(progress.Text(), "1 of 2 done (1 syncing)");
    EXPECT_EQ(progress.bytes_to_do, 0);
}

TEST(SyncProgressText, ReadsAsAPersonWouldSayIt) {
    const auto with = [](int64_t done, int64_t syncing, bool growing, bool so_far, int64_t bytes_done,
                         int64_t bytes_to_do) {
        SyncProgress progress;
        progress.done = done;
        progress.syncing = syncing;
        progress.growing = growing;
        progress.so_far = so_far;
        progress.bytes_done = bytes_done;
        progress.bytes_to_do = bytes_to_do;
        return progress.Text();
    };
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {SyncProgress().Text(), "nothing syncing"},
        {with(3, 7, false, false, 0, 0), "3 of 10 done (7 syncing)"},
        {with(3, 7, true, false, 0, 0), "3 of at least 10 done (7 syncing)"},
        {with(10, 0, false, true, 0, 0), "10 done so far"},
        {with(10, 0, false, true, 2048, 2048), "10 done so far, 2.0 KiB"},
        {with(0, 2, false, false, 0, 1023), "0 of 2 done (2 syncing), 0 B of 1023 B"},
        {with(1, 1, false, false, 1024, 50000 + 200000), "1 of 2 done (1 syncing), 1.0 KiB of 244.1 KiB"},
        {with(1, 1, false, false, 50000, 5 << 20), "1 of 2 done (1 syncing), 48.8 KiB of 5.0 MiB"},
        {with(1, 1, false, false, (1 << 20) - 1, int64_t(3) << 30), "1 of 2 done (1 syncing), 1.0 MiB of 3.0 GiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
