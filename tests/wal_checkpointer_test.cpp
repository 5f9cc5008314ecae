// Checkpoints taken from the committing connection and run on request.
#include "SqliteHandle.h"
#include "TestDir.h"
#include "WalCheckpointer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>

namespace {

constexpr int kRowBytes = 3000;  // most of a page: one or two frames per commit
constexpr int kEvery = 100;      // frames between checkpoints
constexpr int kLongest = 400;    // frames at which writers are stopped
// How long a checkpoint that must wait is watched for finishing early.
constexpr auto kHeldBack = std::chrono::milliseconds(150);

class WalCheckpointerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SqliteOpen(path(), writer_, 0), SQLITE_OK);
        ASSERT_EQ(Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (v BLOB)"), SQLITE_OK);
        ASSERT_TRUE(checkpointer_.Attach(writer_.get(), path(), writer_lock_));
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
    std::mutex writer_lock_;
    WalCheckpointer checkpointer_{kEvery, kLongest};
};

TEST_F(WalCheckpointerTest, CommitsNoLongerCheckpointButARequestFoldsTheLogIn) {
    const off_t empty = DatabaseBytes();
    // Far past SQLite's own threshold: it would have checkpointed by now.
    Commit(WalCheckpointer::kCheckpointFrames + 100);
    EXPECT_EQ(DatabaseBytes(), empty);

    checkpointer_.MaybeCheckpoint();
    EXPECT_GT(DatabaseBytes(), static_cast<off_t>(WalCheckpointer::kCheckpointFrames) * kRowBytes);
}

TEST_F(WalCheckpointerTest, AShortLogIsLeftAlone) {
    Commit(kEvery / 4);  // a frame or two each
    const off_t before = DatabaseBytes();
    checkpointer_.MaybeCheckpoint();
    EXPECT_EQ(DatabaseBytes(), before);
}

TEST_F(WalCheckpointerTest, OnlyALogGrownTooLongWaitsForTheWriters) {
    Commit(kEvery + 10);
    {
        // Writers busy: a checkpoint of a log of ordinary length goes ahead.
        std::lock_guard<std::mutex> writing(writer_lock_);
        auto checkpoint = std::async(std::launch::async, [this] { checkpointer_.MaybeCheckpoint(); });
        EXPECT_EQ(checkpoint.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    const off_t first = DatabaseBytes();
    EXPECT_GT(first, static_cast<off_t>(kEvery) * kRowBytes);

    // The writers have not paused since: the log never started over.
    Commit(kLongest);
    std::future<void> checkpoint;
    {
        std::lock_guard<std::mutex> writing(writer_lock_);
        checkpoint = std::async(std::launch::async, [this] { checkpointer_.MaybeCheckpoint(); });
        EXPECT_EQ(checkpoint.wait_for(kHeldBack), std::future_status::timeout);
    }
    checkpoint.get();
    EXPECT_GT(DatabaseBytes(), first + static_cast<off_t>(kLongest) * kRowBytes / 2);
}

}  // namespace
