// The conflict decision between a local and a server event for one path,
// and the names and moves of conflict copies.
#include "ConflictChecker.h"
#include "FileEventDB.h"
#include "SignMgr.h"
#include "TaskManagerDoubles.h"
#include "TestDir.h"
#include "WatchFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Both go verbatim into conflict names as "_" + client + "_" + stamp, as the expected names below
// show.
constexpr const char* kClient = "office-mac";
constexpr const char* kStamp = "Dec-13-0945-2024";

// Each test gets its own sign folder and event database under a fresh TestDir. destroy in TearDown
// lets the next test's initialize open a new database.
class ConflictDecisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        SignMgr::initialize(dir_ / "sign");
        ASSERT_EQ(FileEventDB::initialize(dir_ / "event-db.sqlite"), 0);
    }
    void TearDown() override { FileEventDB::destroy(); }

    // The row is marked as existing and carries the given sync id and file type. The ASSERT only
    // leaves this helper, but its failure is still reported.
    static void Record(const std::string& path, uint64_t sync_id, int type = 0) {
        ClientFileEventInfo info;
        info.path = path;
        info.syncID = sync_id;
        info.fileType = type;
        info.isExist = 1;
        ASSERT_EQ(FileEventDB::setEventInfo(info), 0);
    }
    // getEventInfo gives 0 only when a row for the path exists.
    static bool HasRecord(const std::string& path) {
        ClientFileEventInfo info;
        return FileEventDB::getEventInfo(path, info) == 0;
    }

    TestDir dir_;
};

// A record of 0 leaves the path without a row. A server sync id up to the recorded one loses to
// the local event: 7 against 7 is the echo of the own upload, and 7 against 9 is older. A server
// id of 8 against 7 wins.
TEST_F(ConflictDecisionTest, TheRecordDecidesWhichEventIsCarriedOut) {
    const struct Case {
        const char* name;
        uint64_t record;  // 0: none
        int32_t server_type;
        uint64_t server_sync_id;
        int32_t local_type;
        uint32_t dir_flags;  // both events
        int expected;
    } cases[] = {
        {"echo_of_own_upload", 7, EV_ADD, 7, EV_MODIFY, 0, ConflictChecker::CONFLICT_LOCAL_WINS},
        {"older_server_change", 9, EV_ADD, 7, EV_MODIFY, 0, ConflictChecker::CONFLICT_LOCAL_WINS},
        {"newer_server_change", 7, EV_ADD, 8, EV_MODIFY, 0, ConflictChecker::CONFLICT_SERVER_WINS},
        {"no_record", 0, EV_ADD, 1, EV_ADD, 0, ConflictChecker::CONFLICT_SERVER_WINS},
        {"local_removal_newer_server_change", 7, EV_ADD, 8, EV_REMOVE, 0, ConflictChecker::CONFLICT_SERVER_WINS},
        {"both_removed", 7, EV_REMOVE, 8, EV_REMOVE, 0, ConflictChecker::CONFLICT_SERVER_WINS_BOTH},
        {"both_directories", 7, EV_ADD, 8, EV_ADD, EV_FLAG_DIR, ConflictChecker::CONFLICT_SERVER_WINS_BOTH},
        {"server_removal_local_change", 7, EV_REMOVE, 8, EV_MODIFY, 0, ConflictChecker::CONFLICT_LOCAL_WINS},
        {"fetch_back_local_removal", 7, EV_MODIFY, kFetchBackSyncId, EV_REMOVE, 0,
         ConflictChecker::CONFLICT_LOCAL_WINS},
        {"fetch_back_local_edit", 7, EV_MODIFY, kFetchBackSyncId, EV_MODIFY, 0, ConflictChecker::CONFLICT_SERVER_WINS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own path, because rows written for earlier cases stay in this test's
        // database.
        const std::string path = std::string("/") + c.name;
        if (c.record != 0) Record(path, c.record);
        ConflictChecker checker;
        Event server = ServerEvent(c.server_type, path, c.server_sync_id, c.dir_flags);
        Event local = LocalEvent(c.local_type, path, c.dir_flags);
        // checkConflict overwrites its first argument with the event to carry out. When the local
        // event wins, server then holds the local type and is no longer a server event.
        EXPECT_EQ(checker.checkConflict(server, local), c.expected);
        // Only CONFLICT_LOCAL_WINS replaces the server event; CONFLICT_SERVER_WINS_BOTH keeps it.
        const bool local_carried_out = c.expected == ConflictChecker::CONFLICT_LOCAL_WINS;
        EXPECT_EQ(server.IsServer(), !local_carried_out);
        EXPECT_EQ(server.type, local_carried_out ? c.local_type : c.server_type);
    }
    // The server's removal met a local change: the record went at once, so
    // the change is uploaded as a new entry.
    EXPECT_FALSE(HasRecord("/server_removal_local_change"));
    // An echo answered by the local event leaves its row in place.
    EXPECT_TRUE(HasRecord("/echo_of_own_upload"));
}

// A removal queued after an upload of ours put the entry back on the
// server (the user moved its folder away meanwhile) carries that upload's
// sync id. A server removal listed before the upload does not answer it:
// the entry the upload made would come back otherwise.
TEST_F(ConflictDecisionTest, ARemovalThatKnowsALaterServerStateGoesOn) {
    // The server's removal has sync id 6. A local removal carrying 18 knows a later state and
    // wins. One carrying 0, or 5, which is older than 6, yields to the server.
    const struct {
        const char* name;
        uint64_t local_sync_id;
        int expected;
    } cases[] = {
        {"after_our_upload", 18, ConflictChecker::CONFLICT_LOCAL_WINS},
        {"user_removal", 0, ConflictChecker::CONFLICT_SERVER_WINS_BOTH},
        {"older_than_the_server_removal", 5, ConflictChecker::CONFLICT_SERVER_WINS_BOTH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        ConflictChecker checker;
        Event server = ServerEvent(EV_REMOVE, path, 6, EV_FLAG_DIR);
        Event local = LocalEvent(EV_REMOVE, path, EV_FLAG_DIR);
        // Set after LocalEvent, which gives no sync id of its own.
        local.sync_id = c.local_sync_id;
        EXPECT_EQ(checker.checkConflict(server, local), c.expected);
        EXPECT_EQ(server.IsServer(), c.expected != ConflictChecker::CONFLICT_LOCAL_WINS);
    }
}

// The server made /made for the upload of /made/file.txt; the folder's
// own upload never succeeded, so only the file has a row.
TEST_F(ConflictDecisionTest, AFolderWithoutARowIsJudgedByWhatIsRecordedInIt) {
    // Only the child's row, with sync id 8, exists. A server id of 7 for the folder loses to the
    // local removal, while 9 wins.
    Record("/made/file.txt", 8);
    const struct Case {
        uint64_t server_sync_id;
        int expected;
    } cases[] = {
        {7, ConflictChecker::CONFLICT_LOCAL_WINS},
        {9, ConflictChecker::CONFLICT_SERVER_WINS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server_sync_id);
        ConflictChecker checker;
        Event server = ServerEvent(EV_ADD, "/made", c.server_sync_id, EV_FLAG_DIR);
        Event local = LocalEvent(EV_REMOVE, "/made", EV_FLAG_DIR);
        EXPECT_EQ(checker.checkConflict(server, local), c.expected);
    }
}

// A fetch-back yields to a plain removal or to one marked EV_FLAG_EXCEPTION. It wins only over a
// removal that has EV_FLAG_RESCAN alone.
TEST_F(ConflictDecisionTest, AFetchBackYieldsOnlyToARemovalTheUserMade) {
    const struct Case {
        const char* name;
        uint32_t removal_flags;
        int expected;
    } cases[] = {
        {"seen_by_the_detector", 0, ConflictChecker::CONFLICT_LOCAL_WINS},
        {"set_aside", EV_FLAG_EXCEPTION, ConflictChecker::CONFLICT_LOCAL_WINS},
        {"inferred_by_a_rescan", EV_FLAG_RESCAN, ConflictChecker::CONFLICT_SERVER_WINS},
        {"inferred_then_set_aside", EV_FLAG_RESCAN | EV_FLAG_EXCEPTION, ConflictChecker::CONFLICT_LOCAL_WINS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        Record(path, 7);
        ConflictChecker checker;
        Event fetch_back = ServerEvent(EV_MODIFY, path, kFetchBackSyncId);
        Event removal = LocalEvent(EV_REMOVE, path, c.removal_flags);
        EXPECT_EQ(checker.checkConflict(fetch_back, removal), c.expected);
        // When the removal wins, the fetch-back event is rewritten into EV_REMOVE.
        EXPECT_EQ(fetch_back.type, c.expected == ConflictChecker::CONFLICT_SERVER_WINS ? EV_MODIFY : EV_REMOVE);
    }
}

TEST_F(ConflictDecisionTest, EitherOrderOfTheTwoEventsGivesTheSameChoice) {
    Record("/a", 5);
    ConflictChecker checker;
    Event local = LocalEvent(EV_MODIFY, "/a");
    Event server = ServerEvent(EV_ADD, "/a", 6);
    // With the local event passed first, the server event is still chosen: 6 is newer than the
    // recorded 5, and local takes on its sync id.
    EXPECT_EQ(checker.checkConflict(local, server), ConflictChecker::CONFLICT_SERVER_WINS);
    EXPECT_TRUE(local.IsServer());
    EXPECT_EQ(local.sync_id, 6u);

    Event older = ServerEvent(EV_ADD, "/a", 5);
    Event edit = LocalEvent(EV_MODIFY, "/a");
    // A server id of 5 equals the record, so the edit stays local.
    EXPECT_EQ(checker.checkConflict(edit, older), ConflictChecker::CONFLICT_LOCAL_WINS);
    EXPECT_FALSE(edit.IsServer());

    Event other = ServerEvent(EV_ADD, "/b", 6);
    // checkEventConflict separates different paths before any decision is made.
    EXPECT_EQ(checker.checkEventConflict(other, LocalEvent(EV_ADD, "/a")), ConflictChecker::CONFLICT_DIFFERENT_PATHS);
    Event first = LocalEvent(EV_ADD, "/a");
    // Two local events for one path are no conflict.
    EXPECT_EQ(checker.checkConflict(first, edit), ConflictChecker::CONFLICT_NONE);
}

// "_client_stamp" and, from k = 1 on, "_k" go before the last dot of the final component. A
// leading dot, as in ".profile", leaves the stem empty. Dots in folders are ignored, and a dot
// followed later by a backslash starts no extension. In the client, '/' and each control byte
// become '_': "me/you\n\x7f" gives "me_you__".
TEST(ConflictName, FollowsTheNameRule) {
    const struct Case {
        const char* name;
        std::string path;
        std::string client;
        int k;
        std::string expected;
    } cases[] = {
        {"extension", "/Sync/report.txt", kClient, 0, "/Sync/report_office-mac_Dec-13-0945-2024.txt"},
        {"numbered", "/Sync/report.txt", kClient, 1, "/Sync/report_office-mac_Dec-13-0945-2024_1.txt"},
        {"no_extension", "/Sync/Makefile", kClient, 0, "/Sync/Makefile_office-mac_Dec-13-0945-2024"},
        {"dot_file", "/Sync/.profile", kClient, 0, "/Sync/_office-mac_Dec-13-0945-2024.profile"},
        {"dot_in_folder", "/a.b/readme", kClient, 99, "/a.b/readme_office-mac_Dec-13-0945-2024_99"},
        {"last_dot_counts", "/x.tar.gz", kClient, 0, "/x.tar_office-mac_Dec-13-0945-2024.gz"},
        {"backslash_after_dot", "/a.b\\c", kClient, 0, "/a.b\\c_office-mac_Dec-13-0945-2024"},
        {"client_with_slash_and_controls", "/f.txt", "me/you\n\x7f", 0, "/f_me_you___Dec-13-0945-2024.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConflictChecker::ConflictName(c.path, c.client, kStamp, c.k), c.expected) << c.name;
    }
}

// The stem of 300 's' is cut so that the final component is exactly kMaxNameBytes, while the
// suffix and "_12.txt" (7 bytes) stay whole and the folder is untouched.
TEST(ConflictName, IsShortenedToFitOneName) {
    const std::string suffix = std::string("_") + kClient + "_" + kStamp;
    const std::string long_name = "/dir/" + std::string(300, 's') + ".txt";
    const std::string cut = ConflictChecker::ConflictName(long_name, kClient, kStamp, 12);
    const std::string name = cut.substr(cut.rfind('/') + 1);
    EXPECT_EQ(name.size(), ConflictChecker::kMaxNameBytes);
    EXPECT_EQ(name.substr(name.size() - suffix.size() - 7), suffix + "_12.txt");
    EXPECT_EQ(cut.substr(0, 5), "/dir/");

    // 'e' + U+00E9 repeated: a cut must not split the two-byte character.
    std::string accented;
    while (accented.size() < 300) accented += "e\xc3\xa9";
    const std::string copy = ConflictChecker::ConflictName("/" + accented, kClient, kStamp, 0);
    // The stem lies between the leading '/' and the suffix, so the cut must have fallen inside the
    // accented stem.
    const std::string stem = copy.substr(1, copy.size() - 1 - suffix.size());
    EXPECT_LE(copy.size() - 1, ConflictChecker::kMaxNameBytes);
    // Whole characters only: the stem is a run of "e" and U+00E9 pairs.
    EXPECT_EQ(accented.compare(0, stem.size(), stem), 0);
    // 0xc3 is the lead byte of U+00E9, and a stem ending in it would hold half a character.
    EXPECT_NE(static_cast<unsigned char>(stem.back()), 0xc3);

    // The client alone, at 400 bytes, is longer than one name, yet the result fits and still ends
    // in the counter "_3", so the 300-byte extension is not kept at the end.
    const std::string huge_client(400, 'c');
    const std::string odd = ConflictChecker::ConflictName("/a." + std::string(300, 'x'), huge_client, kStamp, 3);
    EXPECT_LE(odd.size() - 1, ConflictChecker::kMaxNameBytes);
    EXPECT_EQ(odd.substr(odd.size() - 2), "_3");
}

class ConflictCopyTest : public ::testing::Test {
protected:
    // folder_ is built from dir_'s path, which works because members are initialized in
    // declaration order and dir_ comes first.
    ConflictCopyTest() : folder_(dir_.path()) {}

    // The time every name of these tests carries.
    static constexpr time_t kNow = 1702460700;

    // Every candidate name of /doc.txt, for the stamp of now.
    std::vector<std::string> Candidates() const {
        // The names for k = 0 to kCandidates - 1 with the stamp of kNow. The tests pass the same
        // kNow to renameConflictFile, so these are exactly the names it tries.
        std::vector<std::string> names;
        const std::string stamp = ConflictChecker::TimeStamp(kNow);
        for (int k = 0; k < ConflictChecker::kCandidates; ++k)
            names.push_back(ConflictChecker::ConflictName("/doc.txt", kClient, stamp, k));
        return names;
    }

    TestDir dir_;
    WatchFolder folder_;
    ConflictChecker checker_;
};

// names[0] is taken, so the copy gets names[1]. The file is moved, not copied, and the earlier
// copy keeps its content.
TEST_F(ConflictCopyTest, TakesTheFirstFreeNameAndNeverReplaces) {
    const auto names = Candidates();
    WriteFileText(dir_.path() + names[0], "an earlier copy");
    WriteFileText(dir_ / "doc.txt", "mine");
    std::string copy;
    ASSERT_EQ(checker_.renameConflictFile(folder_, "/doc.txt", kClient, copy, kNow), 0);
    EXPECT_EQ(copy, names[1]);
    EXPECT_EQ(ReadFileText(dir_.path() + names[1]), "mine");
    EXPECT_EQ(ReadFileText(dir_.path() + names[0]), "an earlier copy");
    EXPECT_FALSE(fs::exists(dir_ / "doc.txt"));
}

// With every candidate taken, the result is -1, and neither the original nor any taken name is
// touched.
TEST_F(ConflictCopyTest, FailsWhenEveryNameIsTaken) {
    for (const std::string& name : Candidates()) WriteFileText(dir_.path() + name, "taken");
    WriteFileText(dir_ / "doc.txt", "mine");
    std::string copy;
    EXPECT_EQ(checker_.renameConflictFile(folder_, "/doc.txt", kClient, copy, kNow), -1);
    EXPECT_EQ(ReadFileText(dir_ / "doc.txt"), "mine");
    for (const std::string& name : Candidates()) EXPECT_EQ(ReadFileText(dir_.path() + name), "taken");
}

TEST_F(ConflictCopyTest, MovesADirectoryWithItsContents) {
    fs::create_directories(dir_ / "tree/inner");
    WriteFileText(dir_ / "tree/inner/f", "kept");
    std::string copy;
    // copy is the path inside the watched folder, starting with '/', so it is appended to the
    // folder's path.
    ASSERT_EQ(checker_.renameConflictFile(folder_, "/tree", kClient, copy), 0);
    EXPECT_EQ(ReadFileText(dir_.path() + copy + "/inner/f"), "kept");
}

}  // namespace
