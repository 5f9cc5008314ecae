// The event database after a power cut: whatever part of the log reached
// the disk, the next start sees the state after some prefix of the commits,
// never a mix, and never a stored sync id ahead of the rows it covers.
#include "FileEventDB.h"
#include "SignMgr.h"
#include "SqlProbe.h"
#include "TestDir.h"
#include "WalPowerCut.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kFiles = 12;
constexpr int kChanges = 24;
constexpr int kSyncIdEvery = 5;
constexpr uint64_t kInodeBase = 1000;

// What the database holds after a number of commits.
struct State {
    struct Row {
        uint64_t sync_id = 0;
        std::string checksum;
        uint64_t inode = 0;
    };
    std::map<std::string, Row> rows;  // by stored path
    uint64_t sync_id = 0;
};

std::string FilePath(int change) { return "/docs/file-" + std::to_string(change % kFiles) + ".txt"; }
std::string Checksum(int change) { return "md4-of-version-" + std::to_string(change); }

// The commits a run of workers and a syncer make: each change commits its
// row, then its inode; later changes replace earlier rows (a new upload of
// the file); every few changes the syncer stores the sync id they reached.
// Returns the state after each commit, the start state first.
std::vector<State> WriteCommits(FileEventDB& db) {
    std::vector<State> states(1);
    State state;
    for (int change = 1; change <= kChanges; ++change) {
        ClientFileEventInfo info;
        info.path = FilePath(change);
        info.isExist = 1;
        info.syncID = static_cast<uint64_t>(change);
        info.fileCheckSum = Checksum(change);
        EXPECT_EQ(db.SetEventInfo(info), 0);
        State::Row& row = state.rows[info.path.substr(1)];
        row = State::Row{info.syncID, info.fileCheckSum, 0};
        states.push_back(state);

        EXPECT_EQ(db.SetPathInode(info.path, kInodeBase + change), 0);
        row.inode = kInodeBase + change;
        states.push_back(state);

        if (change % kSyncIdEvery == 0) {
            EXPECT_EQ(db.SetSyncId(static_cast<uint64_t>(change)), 0);
            state.sync_id = static_cast<uint64_t>(change);
            states.push_back(state);
        }
    }
    return states;
}

State ReadState(const walcut::Reader& db) {
    State state;
    for (const auto& row : db.Rows("SELECT path, syncID, fileCheckSum, ifnull(inode, 0) FROM eventinfo")) {
        state.rows[row[0]] = State::Row{std::stoull(row[1]), row[2], std::stoull(row[3])};
    }
    const auto sync_id = db.Rows("SELECT value FROM config_table WHERE key = 'sync_id'");
    EXPECT_EQ(sync_id.size(), 1u);
    if (!sync_id.empty()) state.sync_id = std::stoull(sync_id[0][0]);
    return state;
}

void ExpectSame(const State& actual, const State& expected, const std::string& what) {
    EXPECT_EQ(actual.sync_id, expected.sync_id) << what;
    ASSERT_EQ(actual.rows.size(), expected.rows.size()) << what;
    for (const auto& [path, row] : expected.rows) {
        auto found = actual.rows.find(path);
        ASSERT_NE(found, actual.rows.end()) << what << ": " << path;
        EXPECT_EQ(found->second.sync_id, row.sync_id) << what << ": " << path;
        EXPECT_EQ(found->second.checksum, row.checksum) << what << ": " << path;
        EXPECT_EQ(found->second.inode, row.inode) << what << ": " << path;
    }
}

class EventDBPowerCut : public ::testing::Test {
protected:
    void SetUp() override { SignMgr::initialize(dir_ / "sign"); }

    // Writes the commits and keeps what the disk held at the end: the
    // database file and its whole log. `base` is the number of commits the
    // log held before them (the schema).
    std::vector<State> WriteAndKeep(size_t& base) {
        const std::string live = dir_ / "event-db.sqlite";
        FileEventDB db;
        EXPECT_EQ(db.Open(live), 0);
        EXPECT_EQ(SqlProbe(live).Value("PRAGMA journal_mode"), "wal");
        base = walcut::CommitEnds(live + "-wal").size();
        std::vector<State> states = WriteCommits(db);
        // Copied while the connection is open and idle: nothing checkpointed.
        std::filesystem::copy_file(live, kept());
        std::filesystem::copy_file(live + "-wal", kept() + "-wal");
        db.Close();
        return states;
    }

    // Reads what a power cut after `wal_bytes` of the log leaves, recovered
    // as at the next start.
    State Restart(size_t wal_bytes, walcut::Tail tail) {
        const std::string copy = dir_ / ("restart-" + std::to_string(restarts_++) + ".sqlite");
        EXPECT_TRUE(walcut::CopyCut(kept(), copy, wal_bytes, tail));
        walcut::Reader db(copy);
        const auto check = db.Rows("PRAGMA quick_check");
        EXPECT_TRUE(check.size() == 1 && check[0][0] == "ok") << copy;
        State state = ReadState(db);
        std::filesystem::remove(copy);
        std::filesystem::remove(copy + "-wal");
        std::filesystem::remove(copy + "-shm");
        return state;
    }

    std::string kept() const { return dir_ / "kept.sqlite"; }

    TestDir dir_;
    int restarts_ = 0;
};

// The syncer's replay relies on it: every change up to the stored sync id
// has its row, so a row lost with a commit always comes back with the replay.
void ExpectSyncIdCovered(const State& state, const std::string& what) {
    for (int change = 1; change <= static_cast<int>(state.sync_id); ++change) {
        auto found = state.rows.find(FilePath(change).substr(1));
        ASSERT_NE(found, state.rows.end()) << what << ": change " << change;
        EXPECT_GE(found->second.sync_id, static_cast<uint64_t>(change)) << what;
    }
}

TEST_F(EventDBPowerCut, EveryCutLeavesTheStateOfAPrefixOfTheCommits) {
    size_t base = 0;
    const std::vector<State> states = WriteAndKeep(base);
    const std::vector<size_t> ends = walcut::CommitEnds(kept() + "-wal");
    const size_t frame = walcut::FrameSize(kept() + "-wal");
    // Every commit must still be in the log, or the cuts below prove little.
    ASSERT_EQ(ends.size(), base + states.size() - 1);
    ASSERT_GT(base, 0u);
    ASSERT_GT(frame, 0u);

    for (size_t survived = 0; survived < states.size(); ++survived) {
        const size_t cut = ends[base + survived - 1];
        const std::string what = std::to_string(survived) + " commits survive";
        State state = Restart(cut, walcut::Tail::kNone);
        ExpectSame(state, states[survived], what);
        ExpectSyncIdCovered(state, what);

        // Inside the next commit: none of it counts.
        const bool next_spans_frames = survived + 1 < states.size() && ends[base + survived] > cut + frame;
        if (next_spans_frames) {
            ExpectSame(Restart(cut + frame, walcut::Tail::kNone), states[survived], what + ", next commit in part");
        }
        // A frame written only in part, or lost while later ones landed,
        // takes nothing after it along.
        if (survived % 3 == 0) {
            ExpectSame(Restart(cut, walcut::Tail::kTornFrame), states[survived], what + ", torn frame after");
            ExpectSame(Restart(cut, walcut::Tail::kLostFrame), states[survived], what + ", frame lost after");
        }
    }
}

}  // namespace
