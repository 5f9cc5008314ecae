// Three workers committing to the event database at once, as after their
// transfers: their writes share transactions, yet each ends exactly as if
// it had been alone.
#include "FileEventDB.h"
#include "SignMgr.h"
#include "SqlProbe.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// With 3 workers of 150 files each there are 450 paths. Index is always below 450, so the old
// inodes (5000 onward) and new inodes (9000 onward) never overlap.
constexpr int kWorkers = 3;
constexpr int kFilesPerWorker = 150;
constexpr uint64_t kInodeBase = 5000;
constexpr uint64_t kNewInodeBase = 9000;

class EventDBConcurrency : public ::testing::Test {
protected:
    // SignMgr is pointed at the sign folder before the database opens, and every signature file is
    // written under that folder.
    void SetUp() override {
        SignMgr::initialize(dir_ / "sign");
        ASSERT_EQ(db_.Open(dir_ / "event-db.sqlite"), 0);
    }

    // Writes a small signature file and returns the string from Write, which the checks below use
    // as that file's path.
    std::string Signature(const std::string& name) const { return dir_.Write("sign/" + name, "sig"); }

    TestDir dir_;
    FileEventDB db_;  // closed before its folder goes
};

// Each worker gets its own folder, so no two threads ever write the same path.
std::string PathOf(int worker, int file) {
    return "/w" + std::to_string(worker) + "/f" + std::to_string(file);
}

TEST_F(EventDBConcurrency, WorkersCommittingTogetherEachGetTheirOwnOutcome) {
    std::vector<std::string> first_signatures, last_signatures;
    for (int w = 0; w < kWorkers; ++w) {
        for (int f = 0; f < kFilesPerWorker; ++f) {
            first_signatures.push_back(Signature("a-" + std::to_string(w) + "-" + std::to_string(f)));
            last_signatures.push_back(Signature("b-" + std::to_string(w) + "-" + std::to_string(f)));
        }
    }
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // The worker number is captured by copy because the loop variable changes; an ASSERT
        // failure inside ends only this thread's lambda.
        workers.emplace_back([&, w] {
            for (int f = 0; f < kFilesPerWorker; ++f) {
                const size_t index = static_cast<size_t>(w * kFilesPerWorker + f);
                ClientFileEventInfo info;
                info.path = PathOf(w, f);
                info.isExist = 1;
                // Sync ids run 1 to 450 for first uploads and 1001 to 1450 for second ones, so no
                // two rows ever share an id.
                info.syncID = index + 1;
                info.signPath = first_signatures[index];
                ASSERT_EQ(db_.SetEventInfo(info), 0);
                ASSERT_EQ(db_.SetPathInode(info.path, kInodeBase + index), 0);
                // A second upload of the file: a new row, signature and inode.
                info.syncID += 1000;
                info.signPath = last_signatures[index];
                ASSERT_EQ(db_.SetEventInfo(info), 0);
                ASSERT_EQ(db_.SetPathInode(info.path, kNewInodeBase + index), 0);
                ClientFileEventInfo read;
                ASSERT_EQ(db_.GetEventInfo(info.path, read), 0);
                // The thread reads back at once and must see its own latest upload, not an older
                // one from a shared transaction.
                EXPECT_EQ(read.syncID, info.syncID);
            }
        });
    }
    for (auto& worker : workers) worker.join();

    // A separate connection on the file sees only what was committed.
    SqlProbe probe(dir_ / "event-db.sqlite");
    // One row per path: each second SetEventInfo replaced the first rather than adding a row.
    EXPECT_EQ(probe.Value("SELECT count(*) FROM eventinfo"), std::to_string(kWorkers * kFilesPerWorker));
    for (int w = 0; w < kWorkers; ++w) {
        for (int f = 0; f < kFilesPerWorker; ++f) {
            const size_t index = static_cast<size_t>(w * kFilesPerWorker + f);
            // The replaced signature file must be deleted while the latest one stays.
            EXPECT_NE(access(first_signatures[index].c_str(), F_OK), 0) << index;
            EXPECT_EQ(access(last_signatures[index].c_str(), F_OK), 0) << index;
            std::string path;
            // The old inode must no longer map to any path, and the new one must map to the
            // worker's path.
            EXPECT_NE(db_.GetPathByInode(kInodeBase + index, path), 0) << index;
            ASSERT_EQ(db_.GetPathByInode(kNewInodeBase + index, path), 0) << index;
            EXPECT_EQ(path, PathOf(w, f));
        }
    }
}

}  // namespace
