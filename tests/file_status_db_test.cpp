/*
 * Exercises FileStatusDB's single-row calls and its statement template expander against a real
 * SQLite file per test. The fixture initializes a fresh database, writes through setFileSyncStat
 * and rmFileSyncStat, and checks results both through the library's getters and through a separate
 * SqlProbe reading the tables. Table-driven and parameterized cases pin down how paths containing
 * LIKE and GLOB metacharacters, quotes, case differences and both separators are matched. The
 * final test drives ZEVODBEscapeStringEX3 directly, placeholder by placeholder.
 */
#include "FileStatusDB.h"
#include "SqlProbe.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class FileStatusDBTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(FileStatusDB::initialize(db_path()), 0); }

    std::string db_path() const { return dir_ / "file-status.sqlite"; }
    SqlProbe probe() const { return SqlProbe(db_path()); }

    static void Set(const std::string& path, int status, int type = 0) {
        FileStatusInfo info;
        info.path = path;
        info.syncStatus = status;
        info.fileType = type;
        ASSERT_EQ(FileStatusDB::setFileSyncStat(info), 0);
    }
    // A removal needs only the path; status and type are left at their defaults.
    static void Remove(const std::string& path) {
        FileStatusInfo info;
        info.path = path;
        ASSERT_EQ(FileStatusDB::rmFileSyncStat(info), 0);
    }
    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (const auto& row : probe().Rows("SELECT path FROM fstatinfo ORDER BY path")) paths.push_back(row[0]);
        return paths;
    }

    TestDir dir_;
};

TEST_F(FileStatusDBTest, CreatesTheSchema) {
    // The stored CREATE text is compared verbatim, whitespace and tabs included, so any
    // reformatting of the schema statement changes this expectation.
    EXPECT_EQ(probe().Value("SELECT sql FROM sqlite_master WHERE name='fstatinfo'"),
              "CREATE TABLE fstatinfo (        id   INTEGER PRIMARY KEY AUTOINCREMENT, \t\tpath text unique NOT NULL,  "
              "\t\tfileType integer NOT NULL,  \t\tsyncStatus integer NOT NULL  )");
    // Automatic indexes from the unique constraint have NULL sql in sqlite_master, so this finds
    // only the explicitly created path index.
    EXPECT_EQ(probe().Value("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
              "fstatinfo_path_idx");
    // An empty database path is refused with -1.
    EXPECT_EQ(FileStatusDB::initialize(""), -1);
}

TEST_F(FileStatusDBTest, SettingTwiceReplacesTheRow) {
    Set("/w/a", FSTAT_SYNCING);
    const std::string first_id = probe().Value("SELECT id FROM fstatinfo");
    Set("/w/a", FSTAT_SYNCED, 1);
    EXPECT_EQ(probe().Value("SELECT count(*) FROM fstatinfo"), "1");
    EXPECT_NE(probe().Value("SELECT id FROM fstatinfo"), first_id);

    FileStatusInfo info;
    ASSERT_EQ(FileStatusDB::getFileSyncStat("/w/a", &info), 0);
    EXPECT_EQ(info.path, "/w/a");
    EXPECT_EQ(info.syncStatus, FSTAT_SYNCED);
    EXPECT_EQ(info.fileType, 1);
}

struct RemoveCase {
    const char* name;
    std::string target;
    std::vector<std::string> removed;
    std::vector<std::string> kept;
};

// Lets gtest print a failing parameter by its case name instead of dumping its bytes.
void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class FileStatusRemove : public FileStatusDBTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(FileStatusRemove, RemovesThePathAndEverythingBelowOnly) {
    const RemoveCase& c = GetParam();
    for (const auto& p : c.removed) Set(p, FSTAT_SYNCED);
    for (const auto& p : c.kept) Set(p, FSTAT_SYNCED);
    // Every path is stored first, so only the removal can account for the ones that disappear.
    Remove(c.target);
    std::vector<std::string> kept = c.kept;
    // Paths() comes back in SQL path order; sorting the expectation makes the comparison
    // independent of how a case lists its kept paths.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Paths(), kept);
}

// "bracket", "star" and "question_mark" check that GLOB metacharacters in the target are matched
// literally: "/a/d[1]" must not take "/a/d1", and "/a/d*" must not take "/a/dx/y".
INSTANTIATE_TEST_SUITE_P(
    Cases, FileStatusRemove,
    ::testing::Values(RemoveCase{"both_separators", "/a/b", {"/a/b", "/a/b/c", "/a/b\\c"}, {"/a/bc", "/a"}},
                      RemoveCase{"bracket", "/a/d[1]", {"/a/d[1]", "/a/d[1]/x"}, {"/a/d1", "/a/d1/x", "/a/d1\\x"}},
                      RemoveCase{"star", "/a/d*", {"/a/d*/x"}, {"/a/dx/y", "/a/dx\\y"}},
                      RemoveCase{"question_mark", "/a/d?", {"/a/d?\\x"}, {"/a/dz/y"}},
                      RemoveCase{"quote", "/a/it's", {"/a/it's", "/a/it's/x"}, {"/a/its"}}),
    [](const ::testing::TestParamInfo<RemoveCase>& info) { return info.param.name; });

TEST_F(FileStatusDBTest, LookupIsExact) {
    // "%" and "_" are LIKE wildcards, and the apostrophe and backslash test quoting; each stored
    // path must still be found exactly.
    const std::vector<std::string> stored{"/a/b", "/x%y", "/x_y", "/it's", "/back\\slash"};
    for (const auto& p : stored) Set(p, FSTAT_SYNCING);
    for (const auto& p : stored) {
        FileStatusInfo info;
        ASSERT_EQ(FileStatusDB::getFileSyncStat(p, &info), 0) << p;
        EXPECT_EQ(info.path, p);
    }
    // Linux file names differ by case; LIKE wildcards are plain characters.
    for (const char* p : {"/A/B", "/a/B", "/xAy", "/x-y", "/xzy", "/back"}) {
        FileStatusInfo info;
        info.path = "stale";
        info.syncStatus = 9;
        // A miss returns -1 and resets the output, clearing the preset path to empty and
        // syncStatus to 0.
        EXPECT_EQ(FileStatusDB::getFileSyncStat(p, &info), -1) << p;
        EXPECT_EQ(info.path, "");
        EXPECT_EQ(info.syncStatus, 0);
    }
    FileStatusInfo info;
    EXPECT_EQ(FileStatusDB::getFileSyncStat("", &info), -1);
    // A null output pointer is rejected with -1.
    EXPECT_EQ(FileStatusDB::getFileSyncStat("/a/b", nullptr), -1);
}

TEST_F(FileStatusDBTest, SubtreeSyncingLooksBelowTheFolderOnly) {
    // The folder itself being syncing does not count ("/a" under "/a"), and neither does a sibling
    // sharing a prefix ("/ab/x"); matching is case-sensitive and treats wildcards literally.
    const struct {
        const char* syncing;
        const char* dir;
        bool expected;
    } cases[] = {
        {"/a/x", "/a", true},        {"/a/x/y", "/a", true},      {"/a", "/a", false},
        {"/ab/x", "/a", false},      {"/A/x", "/a", false},       {"/d1/x", "/d[1]", false},
        {"/d[1]/x", "/d[1]", true},  {"/dx/y", "/d*", false},     {"/dz/y", "/d?", false},
        {"/a%b/x", "/a%b", true},    {"/aZb/x", "/a%b", false},   {"/a_b/x", "/a_b", true},
    };
    for (const auto& c : cases) {
        // The table is emptied through the probe so that each case sees only its own two rows.
        ASSERT_EQ(probe().Exec("DELETE FROM fstatinfo"), 0);
        Set(c.syncing, FSTAT_SYNCING);
        // A synced child under the folder makes the result depend on the status, not merely on the
        // existence of a row below it.
        Set(std::string(c.dir) + "/synced-only", FSTAT_SYNCED);
        EXPECT_EQ(FileStatusDB::isAnySubFileDirSyncing(c.dir), c.expected) << c.syncing << " under " << c.dir;
    }
    EXPECT_FALSE(FileStatusDB::isAnySubFileDirSyncing(""));
}

TEST_F(FileStatusDBTest, ClearingSyncingMarksAndRemovingByStatus) {
    Set("/a", FSTAT_SYNCING);
    Set("/b", FSTAT_NOT_SUPPORTED);
    Set("/c", FSTAT_SYNCED);
    EXPECT_TRUE(FileStatusDB::isAnyFileSyncing());
    ASSERT_EQ(FileStatusDB::updateAllSyncingEntry(), 0);
    EXPECT_FALSE(FileStatusDB::isAnyFileSyncing());
    // Never confirmed, so never shown as synced: the row goes.
    EXPECT_EQ(probe().Value("SELECT group_concat(syncStatus, ',') FROM (SELECT syncStatus FROM fstatinfo "
                            "ORDER BY path)"),
              "3,1");
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/b", "/c"}));

    // Unlike the other calls, this one takes the database path as an argument; an empty path
    // yields -1.
    EXPECT_EQ(FileStatusDB::rmEntryBySyncStatus(db_path(), FSTAT_SYNCED), 0);
    EXPECT_EQ(Paths(), std::vector<std::string>{"/b"});
    EXPECT_EQ(FileStatusDB::rmEntryBySyncStatus("", FSTAT_SYNCED), -1);
}

TEST_F(FileStatusDBTest, UnopenableDatabaseReportsTheOpenError) {
    ASSERT_EQ(FileStatusDB::initialize(dir_ / "missing-dir/x.sqlite"), -1);
    FileStatusInfo info;
    info.path = "/a";
    EXPECT_NE(FileStatusDB::setFileSyncStat(info), 0);
    EXPECT_NE(FileStatusDB::rmFileSyncStat(info), 0);
    EXPECT_EQ(FileStatusDB::updateAllSyncingEntry(), -1);
    EXPECT_EQ(FileStatusDB::getFileSyncStat("/a", &info), -1);
    // With no usable connection, every call reports failure, and isAnyFileSyncing answers false.
    EXPECT_FALSE(FileStatusDB::isAnyFileSyncing());
}

// --- statement templates -------------------------------------------------------

TEST(ZEVODBEscapeStringEX3, ExpandsEachPlaceholder) {
    // VAR doubles quotes and turns null into empty; LVAR backslash-escapes "%", "_" and "\" and
    // adds an escape clause after the literal; GVAR brackets "[", "*" and "?"; NEVAR inserts the
    // value raw; unknown "@" sequences are copied unchanged, and arguments are consumed in
    // placeholder order.
    const struct {
        const char* name;
        EscapedSql result;
        const char* expected;
    } cases[] = {
        {"var_quotes", EscapedSql(ZEVODBEscapeStringEX3("a='@ZEVO:VAR'", "it's")), "a='it''s'"},
        {"var_null_is_empty", EscapedSql(ZEVODBEscapeStringEX3("a='@ZEVO:VAR'", nullptr)), "a=''"},
        {"like_escapes", EscapedSql(ZEVODBEscapeStringEX3("p like '@ZEVO:LVAR%' and x='y'", "a%b_c\\d'e")),
         "p like 'a\\%b\\_c\\\\d''e%' escape '\\' and x='y'"},
        {"glob_escapes", EscapedSql(ZEVODBEscapeStringEX3("p GLOB '@ZEVO:GVAR*'", "d[1]*?'")),
         "p GLOB 'd[[]1][*][?]''*'"},
        {"integers", EscapedSql(ZEVODBEscapeStringEX3("@ZEVO:INT @ZEVO:LLINT", -5, -9000000000LL)),
         "-5 -9000000000"},
        {"raw", EscapedSql(ZEVODBEscapeStringEX3("x @ZEVO:NEVAR y", "a'b")), "x a'b y"},
        {"unknown_at_sign_copied", EscapedSql(ZEVODBEscapeStringEX3("@ZEVO:X @home @ZEVO:VAR", "v")),
         "@ZEVO:X @home v"},
    };
    for (const auto& c : cases) {
        // A null result would mean expansion failed, so it is checked before the text is compared.
        ASSERT_TRUE(c.result) << c.name;
        EXPECT_STREQ(c.result.get(), c.expected) << c.name;
    }
    // A null template gives a null result.
    EXPECT_EQ(ZEVODBEscapeStringEX3(nullptr), nullptr);

    // A 10000-character value checks that expansion grows the output to fit rather than truncating
    // it.
    const std::string long_text(10000, 'x');
    EscapedSql big(ZEVODBEscapeStringEX3("'@ZEVO:VAR'", long_text.c_str()));
    EXPECT_EQ(std::string(big.get()), "'" + long_text + "'");
}

}  // namespace
