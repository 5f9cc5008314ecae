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

TEST(SyncProgressText, ReadsAsAPersonWouldSayIt) {
    EXPECT_EQ(SyncProgress().Text(), "nothing syncing");
    SyncProgress progress;
    progress.syncing = 7;
    progress.done = 3;
    EXPECT_EQ(progress.Text(), "3 of 10 done (7 syncing)");
}

}  // namespace
