#include "FileEventDB.h"
#include "FileList.h"
#include "LogCapture.h"
#include "RecordedFileList.h"
#include "SignMgr.h"
#include "SqlProbe.h"
#include "TestDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kAllOnes = UINT64_MAX;
constexpr uint64_t kTopBit = uint64_t(1) << 63;

class EventDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        SignMgr::initialize(sign_dir());
        ASSERT_EQ(db_.Open(db_path()), 0);
    }

    std::string db_path() const { return dir_ / "event-db.sqlite"; }
    std::string sign_dir() const { return dir_ / "sign"; }
    SqlProbe probe() const { return SqlProbe(db_path()); }

    // A signature file in the signature folder.
    std::string Signature(const std::string& name) const { return dir_.Write("sign/" + name, "sig"); }

    static ClientFileEventInfo Row(const std::string& path, int type, uint64_t sync_id,
                                   const std::string& sign = "") {
        ClientFileEventInfo info;
        info.path = path;
        info.fileType = type;
        info.isExist = 1;
        info.syncID = sync_id;
        info.signPath = sign;
        return info;
    }
    void Put(const ClientFileEventInfo& info) { ASSERT_EQ(db_.SetEventInfo(info), 0) << info.path; }
    bool Present(const std::string& path) {
        ClientFileEventInfo info;
        return db_.GetEventInfo(path, info) == 0 && info.isExist == 1;
    }
    uint64_t SyncIdOf(const std::string& path) {
        ClientFileEventInfo info;
        EXPECT_EQ(db_.GetEventInfo(path, info), 0) << path;
        return info.syncID;
    }
    // The walk of the list read from the database; the list holds paths
    // relative to the watch folder, so the root's ancestors appear too.
    std::vector<std::string> ListPaths(const std::string& root, bool files_only = false) {
        StringBuffer buffer;
        FileList list(buffer);
        EXPECT_EQ(LoadRecordedFileList(db_, list, root), 0);
        std::vector<std::string> paths;
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (!files_only || !it->isDirectory) paths.push_back(it->path);
        }
        return paths;
    }

    TestDir dir_;
    FileEventDB db_;  // closed before its folder goes
};

// --- schema and lifecycle -----------------------------------------------------

TEST_F(EventDBTest, CreatesTheSchemaAndSettings) {
    auto columns = probe().Rows("PRAGMA table_info(eventinfo)");
    const struct {
        const char* name;
        const char* type;
        const char* not_null;
    } expected[] = {
        {"id", "INTEGER", "0"},          {"fileType", "INTEGER", "1"},    {"isExist", "INTEGER", "1"},
        {"syncID", "NUMERIC", "1"},      {"pDirID", "NUMERIC", "0"},      {"fileSize", "NUMERIC", "1"},
        {"fileModTime", "NUMERIC", "1"}, {"fileCheckSum", "TEXT", "1"},   {"baseName", "TEXT", "1"},
        {"path", "TEXT", "1"},           {"filePrivilege", "TEXT", "0"},  {"updateClient", "TEXT", "1"},
        {"signPath", "TEXT", "0"},       {"macHash", "TEXT", "0"},        {"windowsHash", "TEXT", "0"},
        {"linuxHash", "TEXT", "0"},      {"zevoHash", "TEXT", "0"},       {"inode", "INTEGER", "0"}};
    ASSERT_EQ(columns.size(), std::size(expected));
    for (size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(columns[i][1], expected[i].name);
        EXPECT_EQ(columns[i][2], expected[i].type) << expected[i].name;
        EXPECT_EQ(columns[i][3], expected[i].not_null) << expected[i].name;
        EXPECT_STREQ(g_FEventInfoFields[i].name, expected[i].name);
    }
    EXPECT_EQ(probe().Value("SELECT count(*) FROM pragma_index_list('eventinfo') WHERE origin='u'"), "1");
    EXPECT_EQ(probe().Value("SELECT sql FROM sqlite_master WHERE name='config_table'"),
              "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL)");
    EXPECT_EQ(probe().Value("SELECT value FROM config_table WHERE key='sync_id'"), "0");
    EXPECT_EQ(probe().Value("SELECT value FROM config_table WHERE key='version'"), "2");
    EXPECT_EQ(probe().Value("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                            "WHERE type IN ('index','trigger') AND sql IS NOT NULL ORDER BY name)"),
              "eventinfo_baseName_idx,eventinfo_delete_trigger,eventinfo_inode_idx,eventinfo_path_idx,"
              "eventinfo_syncID_idx,eventinfo_updateClient_idx");
}

TEST_F(EventDBTest, ReopeningKeepsTheStoredSyncIdAndSecondInitializeIsNoOp) {
    ASSERT_EQ(db_.SetSyncId(4711), 0);
    EXPECT_EQ(db_.Open(dir_ / "other.sqlite"), 0);  // already open: no-op
    db_.Close();
    ASSERT_EQ(db_.Open(db_path()), 0);
    uint64_t id = 0;
    ASSERT_EQ(db_.GetSyncId(id), 0);
    EXPECT_EQ(id, 4711u);
    EXPECT_EQ(probe().Value("SELECT count(*) FROM config_table"), "2");
}

TEST_F(EventDBTest, OperationsOnAClosedDatabaseFail) {
    db_.Close();
    ClientFileEventInfo info;
    uint64_t id = 0;
    std::string path;
    StringBuffer buffer;
    FileList list(buffer);
    EXPECT_EQ(db_.GetEventInfo("/a", info), -1);
    EXPECT_EQ(db_.SetEventInfo(Row("/a", 0, 1)), -1);
    EXPECT_EQ(db_.RemoveEventInfo("/a"), -1);
    EXPECT_EQ(db_.RemoveEventInfoRaisingParent("/a/b"), -1);
    EXPECT_EQ(db_.GetSyncId(id), -1);
    EXPECT_EQ(db_.SetSyncId(1), -1);
    EXPECT_EQ(db_.SetPathInode("/a", 1), -1);
    EXPECT_EQ(db_.GetPathByInode(1, path), -1);
    EXPECT_EQ(LoadRecordedFileList(db_, list, "/"), -1);
    db_.Close();  // twice is harmless
}

// The static operations reach the process's database and nothing else: a
// database of one's own shares no connection, statement or row with it.
TEST_F(EventDBTest, TheStaticOperationsWorkOnTheProcessDatabaseAlone) {
    const std::string process_path = dir_ / "process.sqlite";
    ASSERT_EQ(FileEventDB::initialize(process_path), 0);
    ASSERT_EQ(FileEventDB::setEventInfo(Row("/p", 0, 7)), 0);
    Put(Row("/own", 0, 3));

    ClientFileEventInfo info;
    EXPECT_EQ(FileEventDB::getEventInfo("/p", info), 0);
    EXPECT_EQ(info.syncID, 7u);
    EXPECT_EQ(FileEventDB::getEventInfo("/own", info), -1);
    EXPECT_FALSE(Present("/p"));
    EXPECT_EQ(SyncIdOf("/own"), 3u);
    EXPECT_EQ(SqlProbe(process_path).Value("SELECT group_concat(path) FROM eventinfo"), "p");
    EXPECT_EQ(probe().Value("SELECT group_concat(path) FROM eventinfo"), "own");

    FileEventDB::destroy();
    EXPECT_EQ(FileEventDB::getEventInfo("/p", info), -1);
    EXPECT_TRUE(Present("/own"));
}

// --- rows ----------------------------------------------------------------------

TEST_F(EventDBTest, RowRoundTripsEveryField) {
    ClientFileEventInfo in;
    in.fileType = 0;
    in.isExist = 1;
    in.fileModTime = 4000000000u;
    in.syncID = 42;
    in.pDirID = 7;
    in.fileSize = 123456789012ull;
    in.fileCheckSum = "0123abcd";
    in.baseName = "base";
    in.path = "/docs/it's a file.txt";
    in.filePrivilege = "rw";
    in.updateClient = "client";
    in.signPath = sign_dir() + "/AbC123";
    in.macHash = "mac";
    in.windowsHash = "win";
    in.linuxHash = "lin";
    in.zevoHash = "zev";
    Put(in);
    EXPECT_EQ(probe().Value("SELECT path FROM eventinfo"), "docs/it's a file.txt");

    ClientFileEventInfo out;
    ASSERT_EQ(db_.GetEventInfo(in.path, out), 0);
    EXPECT_EQ(out.fileType, in.fileType);
    EXPECT_EQ(out.isExist, in.isExist);
    EXPECT_EQ(out.fileModTime, in.fileModTime);
    EXPECT_EQ(out.syncID, in.syncID);
    EXPECT_EQ(out.pDirID, in.pDirID);
    EXPECT_EQ(out.fileSize, in.fileSize);
    EXPECT_EQ(out.fileCheckSum, in.fileCheckSum);
    EXPECT_EQ(out.baseName, in.baseName);
    EXPECT_EQ(out.path, in.path);
    EXPECT_EQ(out.filePrivilege, in.filePrivilege);
    EXPECT_EQ(out.updateClient, in.updateClient);
    EXPECT_EQ(out.signPath, in.signPath);
    EXPECT_EQ(out.macHash, in.macHash);
    EXPECT_EQ(out.windowsHash, in.windowsHash);
    EXPECT_EQ(out.linuxHash, in.linuxHash);
    EXPECT_EQ(out.zevoHash, in.zevoHash);
}

TEST_F(EventDBTest, MissingRowFailsAndClearsOnlyThePath) {
    ClientFileEventInfo out;
    out.path = "/stale";
    out.syncID = 99;
    EXPECT_EQ(db_.GetEventInfo("/nothing", out), -1);
    EXPECT_EQ(out.path, "");
    EXPECT_EQ(out.syncID, 99u);
    EXPECT_EQ(db_.GetEventInfo("", out), -1);
    EXPECT_EQ(db_.GetEventInfo("/", out), -1);
}

TEST_F(EventDBTest, NullColumnsReadAsEmptyAndZero) {
    ASSERT_EQ(probe().Exec("INSERT INTO eventinfo (fileType, isExist, syncID, pDirID, fileSize, fileModTime, "
                           "fileCheckSum, baseName, path, updateClient) VALUES (0, 1, 3, NULL, 0, 0, '', '', "
                           "'legacy', '')"),
              0);
    ClientFileEventInfo out;
    out.pDirID = 5;
    out.signPath = "x";
    ASSERT_EQ(db_.GetEventInfo("/legacy", out), 0);
    EXPECT_EQ(out.pDirID, 0u);
    EXPECT_EQ(out.signPath, "");
}

TEST_F(EventDBTest, DirectorySyncIdIsTheLargestOfItsSubtree) {
    Put(Row("/d", 1, 5));
    Put(Row("/d/sub", 1, 6));
    Put(Row("/d/sub/f", 0, 9));
    Put(Row("/d/g", 0, 3));
    Put(Row("/dx", 0, 50));  // not below /d
    EXPECT_EQ(SyncIdOf("/d"), 9u);
    EXPECT_EQ(SyncIdOf("/d/sub/f"), 9u);
    EXPECT_EQ(SyncIdOf("/d/g"), 3u);  // a file reports its own

    // A tombstone below counts too.
    ClientFileEventInfo gone = Row("/d/sub", 1, 12);
    gone.isExist = 0;
    Put(gone);
    EXPECT_EQ(SyncIdOf("/d"), 12u);
}

TEST_F(EventDBTest, ReplacingARowClearsItsInode) {
    Put(Row("/f", 0, 1));
    ASSERT_EQ(db_.SetPathInode("/f", 777), 0);
    std::string path;
    ASSERT_EQ(db_.GetPathByInode(777, path), 0);
    EXPECT_EQ(path, "/f");
    Put(Row("/f", 0, 2));
    EXPECT_EQ(db_.GetPathByInode(777, path), -1);
    EXPECT_EQ(probe().Value("SELECT count(*) FROM eventinfo"), "1");
    EXPECT_EQ(db_.SetPathInode("/no-row", 1), 0);
}

// The worker's store: the row and its inode in one call. An inode whose
// statement would not fit is left out, the row still stored.
TEST_F(EventDBTest, ARowStoredWithItsInodeIsFoundByIt) {
    bool inode_set = false;
    ASSERT_EQ(db_.SetEventInfoWithInode(Row("/f", 0, 3), 4242, inode_set), 0);
    EXPECT_TRUE(inode_set);
    std::string path;
    ASSERT_EQ(db_.GetPathByInode(4242, path), 0);
    EXPECT_EQ(path, "/f");
    EXPECT_EQ(SyncIdOf("/f"), 3u);

    const std::string quotes(1000, '\'');
    inode_set = true;
    ASSERT_EQ(db_.SetEventInfoWithInode(Row("/" + quotes, 0, 5), 77, inode_set), 0);
    EXPECT_FALSE(inode_set);
    EXPECT_EQ(SyncIdOf("/" + quotes), 5u);
    EXPECT_EQ(db_.GetPathByInode(77, path), -1);
}

TEST_F(EventDBTest, TombstoneOnlyTouchesPresentRowsNotNewer) {
    Put(Row("/d", 1, 5));
    Put(Row("/d/old", 0, 8));
    Put(Row("/d/new", 0, 30));
    ClientFileEventInfo gone = Row("/d", 1, 20);
    gone.isExist = 0;
    gone.updateClient = "peer";
    Put(gone);

    EXPECT_FALSE(Present("/d"));
    EXPECT_FALSE(Present("/d/old"));
    EXPECT_TRUE(Present("/d/new"));
    EXPECT_EQ(probe().Value("SELECT syncID || ',' || updateClient FROM eventinfo WHERE path='d/old'"), "20,peer");

    // A tombstone for a path without a row inserts nothing.
    ClientFileEventInfo none = Row("/nowhere", 1, 1);
    none.isExist = 0;
    Put(none);
    EXPECT_EQ(probe().Value("SELECT count(*) FROM eventinfo"), "3");
}

TEST_F(EventDBTest, RemoveV3RaisesParentOnlyWhenLower) {
    const struct {
        uint64_t parent;
        uint64_t child;
        uint64_t parent_after;
    } cases[] = {{5, 9, 9}, {12, 9, 12}, {5, kAllOnes, kAllOnes}, {kTopBit, kTopBit - 1, kTopBit}};
    for (const auto& c : cases) {
        Put(Row("/a/b", 1, c.parent));
        Put(Row("/a/b/c", 1, c.child));
        Put(Row("/a/b/c/d", 0, 1));
        ASSERT_EQ(db_.RemoveEventInfoRaisingParent("/a/b/c"), 0);
        EXPECT_FALSE(Present("/a/b/c"));
        EXPECT_FALSE(Present("/a/b/c/d"));
        EXPECT_EQ(SyncIdOf("/a/b"), c.parent_after) << c.parent << " " << c.child;
        ASSERT_EQ(db_.RemoveEventInfo("/a/b"), 0);
    }
    Put(Row("/top", 0, 1));
    EXPECT_EQ(db_.RemoveEventInfoRaisingParent("/top"), 0);
    EXPECT_FALSE(Present("/top"));
    EXPECT_EQ(db_.RemoveEventInfo("/"), -1);
}

TEST_F(EventDBTest, InodeLookup) {
    Put(Row("/x/y", 0, 1));
    for (uint64_t inode : {uint64_t(1), kTopBit - 1, kTopBit, kAllOnes}) {
        ASSERT_EQ(db_.SetPathInode("/x/y", inode), 0);
        std::string path;
        ASSERT_EQ(db_.GetPathByInode(inode, path), 0) << inode;
        EXPECT_EQ(path, "/x/y");
    }
    std::string path = "unchanged";
    EXPECT_EQ(db_.GetPathByInode(12345, path), -1);
    EXPECT_EQ(path, "unchanged");
}

TEST_F(EventDBTest, FileListHoldsPresentEntriesBelowTheRoot) {
    Put(Row("/docs", 1, 1));
    Put(Row("/docs/a.txt", 0, 1));
    Put(Row("/docs/sub", 1, 1));
    Put(Row("/docs/sub/b", 0, 1));
    Put(Row("/other", 0, 1));
    ClientFileEventInfo gone = Row("/docs/sub", 1, 5);
    gone.isExist = 0;
    Put(gone);

    EXPECT_EQ(ListPaths("/"), (std::vector<std::string>{"/other", "/docs/a.txt", "/docs"}));
    EXPECT_EQ(ListPaths(""), ListPaths("/"));
    EXPECT_EQ(ListPaths("/docs"), (std::vector<std::string>{"/docs/a.txt", "/docs"}));
}

TEST_F(EventDBTest, FileListCarriesTimesAndSizes) {
    ClientFileEventInfo file = Row("/f", 0, 1);
    file.fileModTime = 1700000000;
    file.fileSize = kTopBit + 5;
    Put(file);
    StringBuffer buffer;
    FileList list(buffer);
    ASSERT_EQ(LoadRecordedFileList(db_, list, "/"), 0);
    auto it = list.rbegin();
    ASSERT_NE(it, list.rend());
    EXPECT_EQ(it->mtime, 1700000000u);
    EXPECT_EQ(it->size, kTopBit + 5);
}

// --- subtree selection with GLOB metacharacters ------------------------------------
//
// Each case names a directory whose name holds a GLOB metacharacter, and a
// sibling that the unescaped pattern would also match.

struct GlobCase {
    const char* name;
    std::string target;
    std::string victim;
};

void PrintTo(const GlobCase& c, std::ostream* os) { *os << c.name; }

class EventDBGlob : public EventDBTest, public ::testing::WithParamInterface<GlobCase> {
protected:
    void SetUp() override {
        EventDBTest::SetUp();
        const GlobCase& c = GetParam();
        victim_sign_ = Signature("victim");
        Put(Row(c.target, 1, 10));
        Put(Row(c.target + "/in", 0, 11));
        Put(Row(c.victim, 1, 10));
        Put(Row(c.victim + "/out", 0, 99, victim_sign_));
    }
    std::string victim_sign_;
};

TEST_P(EventDBGlob, RemoveTouchesOnlyTheSubtree) {
    const GlobCase& c = GetParam();
    ASSERT_EQ(db_.RemoveEventInfo(c.target), 0);
    EXPECT_FALSE(Present(c.target + "/in"));
    EXPECT_TRUE(Present(c.victim + "/out"));
    EXPECT_EQ(access(victim_sign_.c_str(), F_OK), 0);
}

TEST_P(EventDBGlob, RemoveV3TouchesOnlyTheSubtree) {
    const GlobCase& c = GetParam();
    ASSERT_EQ(db_.RemoveEventInfoRaisingParent(c.target), 0);
    EXPECT_FALSE(Present(c.target));
    EXPECT_FALSE(Present(c.target + "/in"));
    EXPECT_TRUE(Present(c.victim + "/out"));
    EXPECT_EQ(access(victim_sign_.c_str(), F_OK), 0);
}

TEST_P(EventDBGlob, TombstoneTouchesOnlyTheSubtree) {
    const GlobCase& c = GetParam();
    ClientFileEventInfo gone = Row(c.target, 1, 1000);
    gone.isExist = 0;
    Put(gone);
    EXPECT_FALSE(Present(c.target + "/in"));
    EXPECT_TRUE(Present(c.victim + "/out"));
    EXPECT_EQ(SyncIdOf(c.victim + "/out"), 99u);
    EXPECT_EQ(access(victim_sign_.c_str(), F_OK), 0);
}

TEST_P(EventDBGlob, DirectorySyncIdIgnoresTheSibling) {
    EXPECT_EQ(SyncIdOf(GetParam().target), 11u);
}

TEST_P(EventDBGlob, FileListHoldsOnlyTheSubtree) {
    const GlobCase& c = GetParam();
    EXPECT_EQ(ListPaths(c.target, true), (std::vector<std::string>{c.target + "/in"}));
    for (const std::string& path : ListPaths(c.target)) EXPECT_NE(path.rfind(c.victim, 0), 0u) << path;
}

INSTANTIATE_TEST_SUITE_P(Names, EventDBGlob,
                         ::testing::Values(GlobCase{"bracket", "/p/d[1]", "/p/d1"},
                                           GlobCase{"star", "/p/d*", "/p/dx"},
                                           GlobCase{"question_mark", "/p/d?", "/p/dz"},
                                           GlobCase{"top_level_bracket", "/[a]", "/a"}),
                         [](const ::testing::TestParamInfo<GlobCase>& info) { return info.param.name; });

// --- limits --------------------------------------------------------------------

TEST_F(EventDBTest, TextOverTheLimitIsRefusedNotCut) {
    const std::string stored1023(1023, 'p');
    const std::string stored1024(1024, 'p');
    Put(Row("/" + stored1023, 0, 1));
    ClientFileEventInfo out;
    ASSERT_EQ(db_.GetEventInfo("/" + stored1023, out), 0);
    EXPECT_EQ(out.path, "/" + stored1023);

    // A 1024-byte path would be cut to the 1023-byte one: another row.
    LogCapture log;
    EXPECT_EQ(db_.SetEventInfo(Row("/" + stored1024, 0, 7)), -1);
    EXPECT_NE(log.text().find("path is longer than 1023 bytes (1024): refused"), std::string::npos);
    EXPECT_EQ(db_.GetEventInfo("/" + stored1024, out), -1);
    EXPECT_EQ(db_.RemoveEventInfo("/" + stored1024), -1);
    EXPECT_EQ(db_.RemoveEventInfoRaisingParent("/d/" + stored1024), -1);
    EXPECT_EQ(db_.SetPathInode("/" + stored1024, 5), -1);
    EXPECT_EQ(SyncIdOf("/" + stored1023), 1u);
    EXPECT_EQ(probe().Value("SELECT count(*) FROM eventinfo"), "1");

    ClientFileEventInfo long_field = Row("/f", 0, 1);
    long_field.fileCheckSum = std::string(1024, 'c');
    EXPECT_EQ(db_.SetEventInfo(long_field), -1);
    EXPECT_FALSE(Present("/f"));
}

TEST_F(EventDBTest, StoredTextOverTheLimitIsNotReadBackCut) {
    const std::string long_path(1500, 'q');
    ASSERT_EQ(probe().Exec("INSERT INTO eventinfo (fileType, isExist, syncID, fileSize, fileModTime, fileCheckSum, "
                           "baseName, path, updateClient, inode) VALUES (0, 1, 1, 0, 0, '', '', '" +
                           long_path + "', '', 31)"),
              0);
    std::string path;
    EXPECT_EQ(db_.GetPathByInode(31, path), -1);
    EXPECT_EQ(path, "");
}

TEST_F(EventDBTest, StatementsThatDoNotFitTheirBufferAreRefused) {
    // Quotes double when quoted: these paths pass the text limit but their
    // statements exceed the 1280- and 1536-byte buffers.
    const std::string quotes(1000, '\'');
    Put(Row("/" + quotes, 1, 1));
    Put(Row("/" + quotes + "/x", 0, 1));
    StringBuffer buffer;
    FileList list(buffer);
    EXPECT_EQ(LoadRecordedFileList(db_, list, "/" + quotes), -1);
    EXPECT_EQ(list.rbegin(), list.rend());
    EXPECT_EQ(db_.SetPathInode("/" + quotes, 5), -1);

    const std::string fits(100, '\'');
    Put(Row("/" + fits + "/x", 0, 1));
    EXPECT_EQ(ListPaths("/" + fits, true), (std::vector<std::string>{"/" + fits + "/x"}));
    EXPECT_EQ(db_.SetPathInode("/" + fits + "/x", 5), 0);
}

// --- 64-bit values -------------------------------------------------------------

class EventDBSyncId : public EventDBTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(EventDBSyncId, RoundTripsExactly) {
    const uint64_t value = GetParam();
    ClientFileEventInfo in = Row("/f", 0, value);
    in.pDirID = value;
    in.fileSize = value;
    Put(in);
    ClientFileEventInfo out;
    ASSERT_EQ(db_.GetEventInfo("/f", out), 0);
    EXPECT_EQ(out.syncID, value);
    EXPECT_EQ(out.pDirID, value);
    EXPECT_EQ(out.fileSize, value);

    Put(Row("/d", 1, 0));
    Put(Row("/d/f", 0, value));
    EXPECT_EQ(SyncIdOf("/d"), value);

    ASSERT_EQ(db_.SetSyncId(value), 0);
    uint64_t read = 0;
    ASSERT_EQ(db_.GetSyncId(read), 0);
    EXPECT_EQ(read, value);
    EXPECT_EQ(probe().Value("SELECT value FROM config_table WHERE key='sync_id'"), std::to_string(value));

    // Below 2^63 the column keeps its plain integer form.
    const std::string form = probe().Value("SELECT typeof(syncID) || ':' || quote(syncID) FROM eventinfo "
                                           "WHERE path='f'");
    if (value < kTopBit) {
        EXPECT_EQ(form, "integer:" + std::to_string(value));
    } else {
        EXPECT_EQ(form.substr(0, 5), "blob:");
    }
}

INSTANTIATE_TEST_SUITE_P(Values, EventDBSyncId,
                         ::testing::Values(uint64_t(0), uint64_t(1), kTopBit - 1, kTopBit, kAllOnes - 1, kAllOnes));

TEST_F(EventDBTest, LargeSyncIdsKeepTheirOrder) {
    // Tombstoning at 2^63 must cover rows up to it and leave the all-ones row.
    Put(Row("/d", 1, 1));
    Put(Row("/d/small", 0, kTopBit - 1));
    Put(Row("/d/equal", 0, kTopBit));
    Put(Row("/d/ones", 0, kAllOnes));
    ClientFileEventInfo gone = Row("/d", 1, kTopBit);
    gone.isExist = 0;
    Put(gone);
    EXPECT_FALSE(Present("/d/small"));
    EXPECT_FALSE(Present("/d/equal"));
    EXPECT_TRUE(Present("/d/ones"));
    EXPECT_EQ(SyncIdOf("/d/small"), kTopBit);
    EXPECT_EQ(SyncIdOf("/d"), kAllOnes);
}

// --- signature files -----------------------------------------------------------

TEST_F(EventDBTest, DeletingRowsDeletesTheirSignatures) {
    const std::string a = Signature("aaaaaa");
    const std::string b = Signature("bbbbbb");
    const std::string keep = Signature("keep00");
    Put(Row("/d", 1, 1));
    Put(Row("/d/a", 0, 1, a));
    Put(Row("/d/s/b", 0, 1, b));
    Put(Row("/e", 0, 1, keep));
    ASSERT_EQ(db_.RemoveEventInfo("/d"), 0);
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_NE(access(b.c_str(), F_OK), 0);
    EXPECT_EQ(access(keep.c_str(), F_OK), 0);
}

TEST_F(EventDBTest, DeletingARowLeavesFilesOutsideTheSignatureFolder) {
    const std::string outside = dir_.Write("precious", "data");
    const std::string traversal = sign_dir() + "/../precious";
    mkdir((sign_dir() + "/subdir").c_str(), 0755);
    Put(Row("/a", 0, 1, outside));
    Put(Row("/b", 0, 1, traversal));
    Put(Row("/c", 0, 1, sign_dir() + "/subdir"));
    for (const char* path : {"/a", "/b", "/c"}) ASSERT_EQ(db_.RemoveEventInfo(path), 0);
    EXPECT_EQ(ReadFileText(outside), "data");
    struct stat st;
    EXPECT_EQ(stat((sign_dir() + "/subdir").c_str(), &st), 0);
}

TEST_F(EventDBTest, ReplacedRowsSignatureIsDeletedAfterCommit) {
    const std::string first = Signature("first0");
    const std::string second = Signature("second");
    Put(Row("/f", 0, 1, first));
    Put(Row("/f", 0, 2, second));
    EXPECT_NE(access(first.c_str(), F_OK), 0);
    EXPECT_EQ(access(second.c_str(), F_OK), 0);

    Put(Row("/f", 0, 3, second));  // the same signature again stays
    EXPECT_EQ(access(second.c_str(), F_OK), 0);

    ClientFileEventInfo refused = Row("/f", 0, 4, Signature("third0"));
    refused.macHash = std::string(1024, 'm');
    EXPECT_EQ(db_.SetEventInfo(refused), -1);  // nothing committed: old one stays
    EXPECT_EQ(access(second.c_str(), F_OK), 0);
}

TEST_F(EventDBTest, TombstonedRowsSignaturesAreDeleted) {
    const std::string old_sig = Signature("old000");
    const std::string new_sig = Signature("new000");
    Put(Row("/d", 1, 1));
    Put(Row("/d/old", 0, 5, old_sig));
    Put(Row("/d/new", 0, 50, new_sig));
    ClientFileEventInfo gone = Row("/d", 1, 10);
    gone.isExist = 0;
    Put(gone);
    EXPECT_NE(access(old_sig.c_str(), F_OK), 0);
    EXPECT_EQ(access(new_sig.c_str(), F_OK), 0);
}

// --- statement lists -----------------------------------------------------------

TEST_F(EventDBTest, FailedStatementListRollsBack) {
    Put(Row("/a", 1, 1));
    Put(Row("/a/b", 0, 9));
    // Make the DELETE of the list fail after its UPDATE has run.
    ASSERT_EQ(probe().Exec("CREATE TRIGGER block BEFORE DELETE ON eventinfo BEGIN SELECT RAISE(ABORT, 'blocked'); "
                           "END;"),
              0);
    EXPECT_EQ(db_.RemoveEventInfoRaisingParent("/a/b"), -1);

    // The parent's raise was undone, and the connection is out of the
    // transaction: its next write is visible to others, who can write too.
    EXPECT_EQ(probe().Value("SELECT syncID FROM eventinfo WHERE path='a'"), "1");
    Put(Row("/later", 0, 3));
    EXPECT_EQ(probe().Value("SELECT count(*) FROM eventinfo WHERE path='later'"), "1");
    EXPECT_EQ(probe().Exec("DROP TRIGGER block;"), 0);
    EXPECT_EQ(db_.RemoveEventInfoRaisingParent("/a/b"), 0);
    EXPECT_EQ(SyncIdOf("/a"), 9u);
}

// A removal the database refuses reports -1 whichever operation, and
// whether or not the entry has a parent to raise.
TEST_F(EventDBTest, RefusedRemovalsReportMinusOne) {
    Put(Row("/top", 1, 1));
    Put(Row("/top/f", 0, 2));
    ASSERT_EQ(probe().Exec("CREATE TRIGGER block BEFORE DELETE ON eventinfo BEGIN SELECT RAISE(ABORT, 'blocked'); "
                           "END;"),
              0);
    const struct {
        const char* path;
        int (FileEventDB::*remove)(const std::string&);
    } cases[] = {
        {"/top", &FileEventDB::RemoveEventInfo},
        {"/top/f", &FileEventDB::RemoveEventInfo},
        {"/top", &FileEventDB::RemoveEventInfoRaisingParent},
        {"/top/f", &FileEventDB::RemoveEventInfoRaisingParent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((db_.*c.remove)(c.path), -1) << c.path;
        EXPECT_TRUE(Present(c.path)) << c.path;
    }
}

}  // namespace
