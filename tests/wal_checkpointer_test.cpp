// Checkpoints taken from the committing connection and run on request.
#include "SqliteHandle.h"
#include "TestDir.h"
#include "WalCheckpointer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

constexpr int kRowBytes = 3000;  // most of a page: a frame or so per commit

class WalCheckpointerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SqliteOpen(path(), writer_, 0), SQLITE_OK);
        ASSERT_EQ(Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (v BLOB)"), SQLITE_OK);
        ASSERT_TRUE(checkpointer_.Attach(writer_.get(), path()));
    }
    void TearDown() override {
        checkpointer_.Detach();
        writer_.reset();
    }

    std::string path() const { return dir_ / "db.sqlite"; }
    int Exec(const char* sql) { return sqlite3_exec(writer_.get(), sql, nullptr, nullptr, nullptr); }
    void Commit(int rows) {
        for (int i = 0; i < rows; ++i) {
            ASSERT_EQ(Exec(("INSERT INTO t VALUES (zeroblob(" + std::to_string(kRowBytes) + "))").c_str()), SQLITE_OK);
        }
    }
    // Bytes in the database file itself: the log's pages land there only
    // through a checkpoint.
    off_t DatabaseBytes() const {
        struct stat st;
        return stat(path().c_str(), &st) == 0 ? st.st_size : -1;
    }

    TestDir dir_;
    SqliteDb writer_;
    WalCheckpointer checkpointer_;
};

TEST_F(WalCheckpointerTest, CommitsNoLongerCheckpointButARequestFoldsTheLogIn) {
    const off_t empty = DatabaseBytes();
    // Well past SQLite's own threshold: it would have checkpointed by now.
    Commit(WalCheckpointer::kCheckpointFrames + 200);
    EXPECT_EQ(DatabaseBytes(), empty);

    checkpointer_.MaybeCheckpoint();
    EXPECT_GT(DatabaseBytes(), static_cast<off_t>(WalCheckpointer::kCheckpointFrames) * kRowBytes);
}

TEST_F(WalCheckpointerTest, AShortLogIsLeftAlone) {
    Commit(WalCheckpointer::kCheckpointFrames / 4);
    const off_t before = DatabaseBytes();
    checkpointer_.MaybeCheckpoint();
    EXPECT_EQ(DatabaseBytes(), before);
}

}  // namespace
