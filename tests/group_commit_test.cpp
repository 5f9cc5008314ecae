// Writes of several threads sharing transactions on one connection.
#include "GroupCommit.h"
#include "SqliteHandle.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kWritesPerThread = 150;

class GroupCommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SqliteOpen(path(), db_, 0), SQLITE_OK);
        raw_ = db_.get();
        ASSERT_EQ(Exec("PRAGMA journal_mode=WAL; CREATE TABLE t (k TEXT PRIMARY KEY)"), SQLITE_OK);
        sqlite3_commit_hook(raw_, [](void* commits) { return ++*static_cast<std::atomic<int>*>(commits), 0; },
                            &commits_);
    }

    std::string path() const { return dir_ / "group.sqlite"; }
    int Exec(const std::string& sql) { return sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, nullptr); }
    GroupCommit::Write Insert(const std::string& key) {
        return [this, key] { return Exec("INSERT INTO t VALUES ('" + key + "')"); };
    }
    // What another connection sees committed.
    int Committed(const std::string& where = "1") const {
        SqliteDb other;
        SqliteOpen(path(), other, 0);
        // The writer's commit can hold the log's locks for a moment: a busy
        // reader waits rather than counting as "not committed".
        sqlite3_busy_timeout(other.get(), 5000);
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(other.get(), ("SELECT count(*) FROM t WHERE " + where).c_str(), -1, &raw, nullptr);
        SqliteStmt stmt(raw);
        return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : -1;
    }

    // Runs the writes as one group: they queue while the connection is held,
    // behind a first write that leads alone.
    std::vector<int> RunAsOneGroup(const std::vector<GroupCommit::Write>& writes) {
        const GroupCommit::Write first = Insert("first");
        auto run = [this](const GroupCommit::Write& write) {
            return std::async(std::launch::async, [this, &write] { return group_.Run(raw_, connection_, write); });
        };
        std::vector<std::future<int>> results;
        {
            std::lock_guard<std::mutex> hold(connection_);
            results.push_back(run(first));
            for (const auto& write : writes) {
                while (group_.QueuedWrites() < results.size()) std::this_thread::yield();
                results.push_back(run(write));
            }
            while (group_.QueuedWrites() < results.size()) std::this_thread::yield();
        }
        std::vector<int> codes;
        for (auto& result : results) codes.push_back(result.get());
        codes.erase(codes.begin());  // the leader's own
        return codes;
    }

    TestDir dir_;
    SqliteDb db_;
    sqlite3* raw_ = nullptr;
    std::mutex connection_;
    GroupCommit group_;
    std::atomic<int> commits_{0};
};

TEST_F(GroupCommitTest, EveryWriteIsCommittedWhenItsCallReturns) {
    std::atomic<int> unseen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWritesPerThread; ++i) {
                const std::string key = std::to_string(t) + "-" + std::to_string(i);
                ASSERT_EQ(group_.Run(raw_, connection_, Insert(key)), SQLITE_OK);
                if (i % 25 == 0 && Committed("k = '" + key + "'") != 1) ++unseen;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(unseen, 0);
    EXPECT_EQ(Committed(), kThreads * kWritesPerThread);
    EXPECT_LE(commits_, kThreads * kWritesPerThread);
}

TEST_F(GroupCommitTest, WritesThatWaitTogetherShareOneCommit) {
    const int before = commits_;
    const std::vector<int> codes = RunAsOneGroup({Insert("a"), Insert("b"), Insert("c")});
    EXPECT_EQ(codes, (std::vector<int>{SQLITE_OK, SQLITE_OK, SQLITE_OK}));
    // The leader's commit, then one for the three that queued behind it.
    EXPECT_EQ(commits_ - before, 2);
    EXPECT_EQ(Committed(), 4);
}

TEST_F(GroupCommitTest, AFailedWriteFailsAlone) {
    const std::vector<int> codes = RunAsOneGroup({Insert("a"), Insert("a"), Insert("b")});
    EXPECT_EQ(codes, (std::vector<int>{SQLITE_OK, SQLITE_CONSTRAINT, SQLITE_OK}));
    EXPECT_EQ(Committed(), 3);
}

TEST_F(GroupCommitTest, AWriteThatEndsTheTransactionFailsItsWholeGroup) {
    // As SQLite does on a full disk: the transaction is rolled back under the
    // writes that ran before.
    const GroupCommit::Write ends_it = [this] { return Exec("ROLLBACK") == SQLITE_OK ? SQLITE_FULL : SQLITE_ERROR; };
    const std::vector<int> codes = RunAsOneGroup({Insert("a"), ends_it, Insert("b")});
    EXPECT_EQ(codes, (std::vector<int>{SQLITE_FULL, SQLITE_FULL, SQLITE_FULL}));
    EXPECT_EQ(Committed(), 1);  // the leader's, committed before
    EXPECT_EQ(sqlite3_get_autocommit(raw_), 1);
    EXPECT_EQ(group_.Run(raw_, connection_, Insert("later")), SQLITE_OK);
}

}  // namespace
