// Runs the real state-migrator on temporary folders and checks what it
// leaves: the result files, "sys.sqlite", "client.conf.new" and the event
// database.
#include "Config.h"
#include "RunProgram.h"
#include "SqliteHandle.h"
#include "TestDir.h"
#include "UpdaterV3.h"
#include "UpgradeLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace {

namespace fs = std::filesystem;

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;
using upgrade::UpdaterV3;

// Stands for SQL NULL in Query's rows, so NULL and an empty string stay apart in comparisons.
const char kNull[] = "<NULL>";
// The status every failing run ends with; the usage runs exit 0 instead.
constexpr int kExitFailure = 255;

// Printed for any argument count other than two; the run then exits 0 and writes nothing to either
// folder.
const char kUsageText[] =
    "Usage: state-migrator Vantorel_temp_folder_path\n"
    " For example in win platform: state-migrator.exe %LOCALAPPDATA%\\Vantorel_temp\n"
    "Update Vantorel client database and gen new conf given by <path>\n\n";

// The event database as the older client leaves it.
const char kEventDBSchema[] =
    "BEGIN;"
    "CREATE TABLE eventinfo (id integer primary key, fileType integer NOT NULL, "
    "isExist integer NOT NULL, syncID NUMERIC NOT NULL, pDirID NUMERIC default NULL, "
    "fileSize NUMERIC NOT NULL, fileModTime NUMERIC NOT NULL, fileCheckSum text NOT NULL, "
    "baseName text NOT NULL, path text unique NOT NULL, filePrivilege text default NULL, "
    "updateClient text NOT NULL, signPath text default NULL, macHash text default NULL, "
    "windowsHash text default NULL, linuxHash text default NULL, zevoHash text default NULL, "
    "inode INTEGER);"
    "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
    "CREATE INDEX eventinfo_syncID_idx on eventinfo(syncID);"
    "CREATE INDEX eventinfo_path_idx on eventinfo(path);"
    "INSERT INTO config_table VALUES ('sync_id', '0');"
    "CREATE TRIGGER eventinfo_delete_trigger AFTER DELETE ON eventinfo FOR EACH ROW BEGIN "
    "UPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.signPath); END;"
    "COMMIT;";

// serverName differs from server, so the migration picks connection mode 2, and watch is quoted
// because it holds a blank. The password line lets the Messages tests check that it never appears
// in a log message.
const char kMainConf[] =
    "# old client\n"
    "ConnectionMode=direct\n"
    "QBID=qb-1\n"
    "client=laptop\n"
    "db_loc=/home/alice/.old/db\n"
    "password=secret-pass\n"
    "port=7690\n"
    "server=192.0.2.10\n"
    "serverName=files.example\n"
    "session=sess-1\n"
    "user=alice\n"
    "watch=\"/home/alice/Sync Folder\"\n";

// Records a failure but still returns the handle, which sqlite3_open_v2 usually sets even on
// error, so the caller's SqliteDb owns and closes it.
sqlite3* OpenDB(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) ADD_FAILURE() << path;
    return db;
}

void Exec(const std::string& db_path, const std::string& sql) {
    // Opens with CREATE, so a missing database file is made; the tests use this to seed sys.sqlite
    // and the event database before a run.
    SqliteDb db(OpenDB(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
}

// Every value as text, NULL as kNull.
Rows Query(const std::string& db_path, const std::string& sql) {
    // Read-only without CREATE, so checking a missing database fails instead of bringing the file
    // into being.
    SqliteDb db(OpenDB(db_path, SQLITE_OPEN_READONLY));
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db.get()) << " in " << sql;
        return {};
    }
    SqliteStmt stmt(raw);
    Rows rows;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
            const unsigned char* text = sqlite3_column_text(stmt.get(), i);
            // A NULL value comes back as a null pointer from sqlite3_column_text, while numbers
            // come back as their text, which is what lets kNull stand for NULL.
            row.push_back(text ? reinterpret_cast<const char*>(text) : kNull);
        }
        rows.push_back(row);
    }
    return rows;
}

std::string QueryOne(const std::string& db_path, const std::string& sql) {
    Rows rows = Query(db_path, sql);
    // Anything other than exactly one row of one column gives a marker that no expected value
    // equals, so an empty or ambiguous result fails the comparison.
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "<no single value>";
}

// The old-data folder T with conf/ and db/, and the application-data folder
// A with the folder for the result file.
class MigrationFolders {
public:
    // The result-file folder is made up front, because without it the migrator writes no result
    // file at all (see no_result_folder).
    MigrationFolders() : old_data(dir / "old"), app_data(dir / "app") {
        fs::create_directories(old_data + "/conf");
        fs::create_directories(old_data + "/db");
        fs::create_directories(app_data + "/.Vantorel_temp");
    }

    // Moves A to a new folder below the test folder.
    void SetAppData(const std::string& relative) {
        // Only the app path moves; the old folder and its files stay, and the new path's result
        // folder exists, so any failure comes from the path itself.
        app_data = dir / relative;
        fs::create_directories(app_data + "/.Vantorel_temp");
    }

    void WriteConf(const std::string& name, const std::string& text) const {
        WriteFileText(old_data + "/conf/" + name, text);
    }

    // One file row per signature path (nullptr: NULL); `version` nullptr
    // leaves out the version row.
    void CreateEventDB(const std::vector<const char*>& sign_paths, const char* version = "2") const {
        // The schema already inserts sync_id; a null version leaves out the version row so the
        // no-version case can be built.
        std::string sql = kEventDBSchema;
        if (version) sql += std::string("INSERT INTO config_table VALUES ('version', ") + version + ");";
        for (size_t i = 0; i < sign_paths.size(); ++i) {
            // Row i gets sync id i + 1 and path f<i>; %Q quotes the signature path and writes NULL
            // for a null pointer, so nullptr entries store SQL NULL.
            SqliteText row(sqlite3_mprintf(
                "INSERT INTO eventinfo VALUES (NULL, 0, 1, %d, 0, 10, 1000, 'sum', '', 'f%d', '', '', "
                "%Q, '', '', '', '', NULL);",
                static_cast<int>(i + 1), static_cast<int>(i), sign_paths[i]));
            sql += row.get();
        }
        Exec(EventDB(), sql);
    }

    // The migrator takes exactly the old folder and the app folder, in that order.
    ProgramResult Run() const { return RunProgram(STATE_MIGRATOR_PATH, {old_data, app_data}); }

    std::string EventDB() const { return old_data + "/db/event-db.sqlite"; }
    std::string SysDB() const { return old_data + "/db/sys.sqlite"; }
    std::string NewConf() const { return old_data + "/conf/client.conf.new"; }
    std::string SuccessFile() const { return app_data + "/.Vantorel_temp/upgrade_v3_success"; }
    std::string FailedFile() const { return app_data + "/.Vantorel_temp/upgrade_v3_failed"; }
    // Where migrated signature paths must point once the old db_loc prefix is replaced; tests
    // write it as @NEW.
    std::string NewDBDir() const { return app_data + "/.Vantorel/session/1/db"; }

    Rows SignPaths() const { return Query(EventDB(), "SELECT signPath FROM eventinfo ORDER BY id;"); }
    std::string EventDBVersion() const {
        return QueryOne(EventDB(), "SELECT value FROM config_table WHERE key = 'version';");
    }
    bool Analyzed() const {
        // sqlite_stat1 exists only after ANALYZE, so finding it shows that the migrator analyzed
        // the event database.
        return QueryOne(EventDB(), "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1';") == "1";
    }

    // Declared before old_data and app_data, because members are built in declaration order and
    // the constructor derives both paths from dir.
    TestDir dir;
    std::string old_data;
    std::string app_data;
};

// Success means exit 0, nothing printed, the success file holding UpdaterV3's content, and no
// failed file.
void ExpectSucceeded(const MigrationFolders& f, const ProgramResult& result) {
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(ReadFileText(f.SuccessFile()), UpdaterV3::kSuccessContent);
    EXPECT_FALSE(fs::exists(f.FailedFile()));
}

TEST(StateMigrator, MigratesConfigurationAndEventDatabase) {
    MigrationFolders f;
    f.WriteConf("client.conf", kMainConf);
    // One path lies under the old db_loc and must move; a NULL and an empty path must stay as they
    // are.
    f.CreateEventDB({"/home/alice/.old/db/sign/a.sig", nullptr, ""});

    ExpectSucceeded(f, f.Run());

    EXPECT_EQ(Query(f.SysDB(), "SELECT * FROM connection_table;"),
              (Rows{{"1", "2", "files.example", "192.0.2.10", "7690", "direct", "alice", "qb-1", "sess-1", "40",
                     "1", "0", kNull, kNull}}));
    // The sync folder gains a trailing slash here, while client.conf.new keeps the watch value
    // without it.
    EXPECT_EQ(Query(f.SysDB(),
                    "SELECT id, conn_id, share_name, session, attribute, view_id, status, error, sync_folder, "
                    "computer_name, ctime IS NOT NULL FROM session_table;"),
              (Rows{{"1", "1", "home", "sess-1", "7", "0", "0", "0", "/home/alice/Sync Folder/", "laptop", "1"}}));
    // Every proxy setting is empty or 0 and release_version is 4; linked is 1 because client.conf
    // itself was read (see only_old_conf_not_linked).
    EXPECT_EQ(Query(f.SysDB(), "SELECT key, value FROM system_table ORDER BY key;"),
              (Rows{{"computer_name", "laptop"},
                    {"linked", "1"},
                    {"proxy_domain", ""},
                    {"proxy_host", ""},
                    {"proxy_ip", ""},
                    {"proxy_pass", ""},
                    {"proxy_port", "0"},
                    {"proxy_user", ""},
                    {"release_version", "4"},
                    {"use_proxy", "0"},
                    {"use_sys_proxy", "0"}}));

    const std::string session_dir = f.app_data + "/.Vantorel/session/1";
    // Every value is quoted and the keys come in byte order; the location keys point into the
    // session folder below the app folder, and the password, QBID and old db_loc are not carried
    // over.
    EXPECT_EQ(ReadFileText(f.NewConf()),
              "ProxyPassword=\"\"\n"
              "ProxySrvIP=\"\"\n"
              "ProxySrvPort=\"0\"\n"
              "ProxyUsrName=\"\"\n"
              "TunnelSrvIP=\"\"\n"
              "TunnelSrvPort=\"0\"\n"
              "UseProxy=\"false\"\n"
              "UseSSL=\"false\"\n"
              "UseSysProxy=\"false\"\n"
              "UseTunnel=\"false\"\n"
              "client=\"laptop\"\n"
              "conf_loc=\"" + session_dir + "/conf\"\n"
              "db_loc=\"" + session_dir + "/db\"\n"
              "log_loc=\"" + session_dir + "/log\"\n"
              "port=\"7690\"\n"
              "proto_version=\"40\"\n"
              "server=\"192.0.2.10\"\n"
              "serverName=\"files.example\"\n"
              "session=\"sess-1\"\n"
              "session_loc=\"" + session_dir + "\"\n"
              "user=\"alice\"\n"
              "watch=\"/home/alice/Sync Folder\"\n");

    // Only the path under the old db_loc is rewritten into the new database folder; NULL and the
    // empty path stay.
    EXPECT_EQ(f.SignPaths(), (Rows{{f.NewDBDir() + "/sign/a.sig"}, {kNull}, {""}}));
    EXPECT_EQ(f.EventDBVersion(), "3");
    EXPECT_TRUE(f.Analyzed());
    // The old configuration stays where it was.
    EXPECT_EQ(ReadFileText(f.old_data + "/conf/client.conf"), kMainConf);
}

TEST(StateMigrator, KeepsExistingProxyChoiceAndOverwritesTheRest) {
    MigrationFolders f;
    f.WriteConf("client.conf", kMainConf);
    f.CreateEventDB({});
    // An existing system_table holds a proxy choice, an address, an older release and an unrelated
    // key.
    Exec(f.SysDB(),
         "CREATE TABLE system_table ( \tkey    VARCHAR PRIMARY KEY ON CONFLICT IGNORE, \tvalue  VARCHAR NOT NULL );"
         "INSERT INTO system_table VALUES ('use_proxy', '1'), ('proxy_ip', '10.0.0.1'), "
         "('release_version', '3'), ('other', 'kept');");

    ExpectSucceeded(f, f.Run());
    const Rows settings = Query(f.SysDB(),
                                "SELECT key, value FROM system_table WHERE key IN "
                                "('use_proxy', 'proxy_ip', 'release_version', 'other') ORDER BY key;");
    // use_proxy keeps its 1 and the unrelated key survives, while proxy_ip is reset to empty and
    // release_version is raised to 4.
    EXPECT_EQ(settings, (Rows{{"other", "kept"}, {"proxy_ip", ""}, {"release_version", "4"}, {"use_proxy", "1"}}));
}

// conf_text follows the session and watch lines that every case starts with; conf_name says which
// file it is written to.
struct ConnectionCase {
    const char* name;
    const char* conf_name;  // "client.conf" or "client.conf.old"
    std::string conf_text;
    const char* other_old_conf;  // also written as client.conf.old when set
    Row connection;              // conn_mode, server_name, server_port, linked
    const char* system_linked;
    const char* conf_port;  // "port" of client.conf.new
};

void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.name; }

class ConnectionRow : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionRow, FollowsTheOldConfiguration) {
    // The cases show the rule: mode 1 when serverName equals server, 2 when it differs (a trailing
    // dot is enough), and 3 when serverID is set, which then becomes server_name. Reading only
    // client.conf.old gives linked 0 in both tables, client.conf wins when both exist, and a port
    // that is not a number becomes 0.
    const ConnectionCase& c = GetParam();
    MigrationFolders f;
    // Every case gives session and watch, so only the connection lines vary.
    f.WriteConf(c.conf_name, "session=s\nwatch=/w\n" + c.conf_text);
    if (c.other_old_conf) f.WriteConf("client.conf.old", c.other_old_conf);
    f.CreateEventDB({});

    ExpectSucceeded(f, f.Run());
    EXPECT_EQ(Query(f.SysDB(), "SELECT conn_mode, server_name, server_port, linked FROM connection_table;"),
              (Rows{c.connection}));
    EXPECT_EQ(QueryOne(f.SysDB(), "SELECT value FROM system_table WHERE key = 'linked';"), c.system_linked);
    Config new_conf;
    ASSERT_EQ(new_conf.read(f.NewConf().c_str()), 0);
    EXPECT_EQ(new_conf["port"], c.conf_port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionRow,
    ::testing::Values(
        ConnectionCase{"server_name_is_address", "client.conf", "server=10.0.0.1\nserverName=10.0.0.1\nport=7690\n",
                       nullptr, {"1", "10.0.0.1", "7690", "1"}, "1", "7690"},
        ConnectionCase{"server_name_differs", "client.conf", "server=10.0.0.1\nserverName=10.0.0.1.\nport=7690\n",
                       nullptr, {"2", "10.0.0.1.", "7690", "1"}, "1", "7690"},
        ConnectionCase{"server_id_set", "client.conf",
                       "server=10.0.0.1\nserverName=10.0.0.1\nserverID=srv-42\nport=7690\n", nullptr,
                       {"3", "srv-42", "7690", "1"}, "1", "7690"},
        ConnectionCase{"only_old_conf_not_linked", "client.conf.old", "server=h\nserverName=h\nport=7690\n",
                       nullptr, {"1", "h", "7690", "0"}, "0", "7690"},
        ConnectionCase{"current_conf_wins_over_old", "client.conf", "server=h\nserverName=h\nport=1\n",
                       "server=o\nserverName=o\nport=2\n", {"1", "h", "1", "1"}, "1", "1"},
        ConnectionCase{"port_not_a_number", "client.conf", "server=h\nserverName=h\nport=abc\n", nullptr,
                       {"1", "h", "0", "1"}, "1", "0"}),
    [](const ::testing::TestParamInfo<ConnectionCase>& info) { return info.param.name; });

struct QuoteCase {
    const char* name;
    const char* old_line;  // the "client" line of the old configuration
    const char* value;     // what the reader makes of it
    const char* new_line;  // its line in client.conf.new
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuotedValue : public ::testing::TestWithParam<QuoteCase> {};

// The reader strips one level of quotes, and client.conf.new must quote the value so that it reads
// back the same: double quotes around a blank, single quotes when the value holds a double quote,
// and no quotes when it holds both kinds.
TEST_P(QuotedValue, ReachesBothOutputsUnchanged) {
    const QuoteCase& c = GetParam();
    MigrationFolders f;
    f.WriteConf("client.conf", std::string("session=s\n") + c.old_line + "\n");
    f.CreateEventDB({});

    ExpectSucceeded(f, f.Run());
    const std::string text = ReadFileText(f.NewConf());
    // Searched with a newline on each side, so the whole line must match and not only part of a
    // longer one.
    EXPECT_NE(text.find(std::string("\n") + c.new_line + "\n"), std::string::npos) << text;
    Config new_conf;
    ASSERT_EQ(new_conf.read(f.NewConf().c_str()), 0);
    EXPECT_EQ(new_conf["client"], c.value);
    // The same value must also reach the session row and the system setting.
    EXPECT_EQ(QueryOne(f.SysDB(), "SELECT computer_name FROM session_table;"), c.value);
    EXPECT_EQ(QueryOne(f.SysDB(), "SELECT value FROM system_table WHERE key = 'computer_name';"), c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuotedValue,
                         ::testing::Values(QuoteCase{"blank", "client=\"my laptop\"", "my laptop",
                                                     "client=\"my laptop\""},
                                           QuoteCase{"double_quote", "client='say \"hi\"'", "say \"hi\"",
                                                     "client='say \"hi\"'"},
                                           QuoteCase{"both_quotes", "client=it's\"x", "it's\"x",
                                                     "client=it's\"x"}),
                         [](const ::testing::TestParamInfo<QuoteCase>& info) { return info.param.name; });

struct EventDBCase {
    const char* name;
    const char* db_loc_line;  // the "db_loc" line of the old configuration, or ""
    const char* version;      // nullptr: no version row
    std::vector<const char*> before;
    std::vector<const char*> after;  // "@NEW" stands for the new database folder
    bool analyzed;
};

void PrintTo(const EventDBCase& c, std::ostream* os) { *os << c.name; }

class EventDBMigration : public ::testing::TestWithParam<EventDBCase> {};

TEST_P(EventDBMigration, MovesExactlyThePathsUnderTheOldFolder) {
    const EventDBCase& c = GetParam();
    MigrationFolders f;
    // db_loc is matched as a literal, case-sensitive, byte-for-byte prefix: % and _ are plain
    // characters, a later occurrence is ignored, and with no db_loc nothing moves, although the
    // version still becomes 3. An event database already at version 3 is neither changed nor
    // analyzed.
    f.WriteConf("client.conf", std::string("session=s\n") + c.db_loc_line);
    f.CreateEventDB(c.before, c.version);

    ExpectSucceeded(f, f.Run());
    Rows expected;
    for (const char* path : c.after) {
        std::string value = path ? path : kNull;
        // @NEW at the start of an expected path becomes this run's new database folder, which is
        // known only once the folders exist.
        if (value.compare(0, 4, "@NEW") == 0) value = f.NewDBDir() + value.substr(4);
        expected.push_back({value});
    }
    EXPECT_EQ(f.SignPaths(), expected);
    EXPECT_EQ(f.EventDBVersion(), "3");
    EXPECT_EQ(f.Analyzed(), c.analyzed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventDBMigration,
    ::testing::Values(
        EventDBCase{"ordinary_paths", "db_loc=/old/db\n", "2",
                    {"/old/db/sign/a", "/old/db/sign/sub/b", nullptr, "", "/elsewhere/sign/c"},
                    {"@NEW/sign/a", "@NEW/sign/sub/b", nullptr, "", "/elsewhere/sign/c"}, true},
        EventDBCase{"percent_and_underscore_are_plain", "db_loc=/old/d_b%\n", "2",
                    {"/old/dXb%/sign/old/d_b%/a", "/old/d_bZZ/sign/old/d_b%/b", "/old/d_b%/sign/c"},
                    {"/old/dXb%/sign/old/d_b%/a", "/old/d_bZZ/sign/old/d_b%/b", "@NEW/sign/c"}, true},
        EventDBCase{"case_is_significant", "db_loc=/Old/DB\n", "2", {"/old/db/sign/Old/DB/a", "/Old/DB/sign/b"},
                    {"/old/db/sign/Old/DB/a", "@NEW/sign/b"}, true},
        EventDBCase{"only_the_leading_occurrence", "db_loc=/old/db\n", "2",
                    {"/old/db/sign/old/db/x", "/x/old/db/sign/y"}, {"@NEW/sign/old/db/x", "/x/old/db/sign/y"},
                    true},
        EventDBCase{"non_ascii_bytes", "db_loc=/old/d\xc3\xa9\n", "2",
                    {"/old/d\xc3\xa9/sign/a", "/old/d\xc3\x89/sign/b"}, {"@NEW/sign/a", "/old/d\xc3\x89/sign/b"},
                    true},
        EventDBCase{"no_version_row_is_migrated", "db_loc=/old/db\n", nullptr, {"/old/db/sign/a"},
                    {"@NEW/sign/a"}, true},
        EventDBCase{"version_3_is_left_alone", "db_loc=/old/db\n", "3", {"/old/db/sign/a"}, {"/old/db/sign/a"},
                    false},
        EventDBCase{"no_old_folder_moves_nothing", "", "2", {"/old/db/sign/a", ""}, {"/old/db/sign/a", ""},
                    true}),
    [](const ::testing::TestParamInfo<EventDBCase>& info) { return info.param.name; });

// Which result file a failure leaves: none, or an empty failed file; a success file must never
// appear.
enum class ResultFile { NONE, FAILED };

struct FailureCase {
    const char* name;
    std::function<void(MigrationFolders&)> setup;  // after the main configuration and event database
    ResultFile result;
    // Set only for failures that stop before the event database is updated; other cases make no
    // claim about it.
    bool event_db_untouched;  // still version 2 with the old paths
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, EndsWithFailedStatusAndResult) {
    const FailureCase& c = GetParam();
    MigrationFolders f;
    f.WriteConf("client.conf", kMainConf);
    f.CreateEventDB({"/home/alice/.old/db/sign/a.sig"});
    c.setup(f);

    const ProgramResult result = f.Run();
    EXPECT_EQ(result.exit_status, kExitFailure);
    EXPECT_EQ(result.output, "");
    EXPECT_FALSE(fs::exists(f.SuccessFile()));
    if (c.result == ResultFile::FAILED) {
        ASSERT_TRUE(fs::exists(f.FailedFile()));
        // The failed file exists but is empty.
        EXPECT_EQ(ReadFileText(f.FailedFile()), "");
    } else {
        EXPECT_FALSE(fs::exists(f.FailedFile()));
    }
    if (c.event_db_untouched) {
        EXPECT_EQ(f.EventDBVersion(), "2");
        EXPECT_EQ(f.SignPaths(), (Rows{{"/home/alice/.old/db/sign/a.sig"}}));
    }
}

// With neither client.conf nor client.conf.old present, the migrator fails without writing any
// result file.
void RemoveOldConf(MigrationFolders& f) { fs::remove(f.old_data + "/conf/client.conf"); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    ::testing::Values(
        FailureCase{"no_old_configuration", RemoveOldConf, ResultFile::NONE, true},
        FailureCase{"malformed_old_configuration",
                    [](MigrationFolders& f) {
                        RemoveOldConf(f);
                        // Falls back to client.conf.old, which the reader rejects, so this failure
                        // does write the failed file.
                        f.WriteConf("client.conf.old", "session=s\nuser=\n");
                    },
                    ResultFile::FAILED, true},
        FailureCase{"missing_db_folder",
                    [](MigrationFolders& f) { fs::remove_all(f.old_data + "/db"); }, ResultFile::FAILED, false},
        FailureCase{"new_conf_not_writable",
                    [](MigrationFolders& f) { fs::create_directory(f.NewConf()); }, ResultFile::FAILED, true},
        FailureCase{"app_path_too_long_for_new_conf",
                    [](MigrationFolders& f) { f.SetAppData(std::string(250, 'a') + "/" + std::string(250, 'b') +
                                                           "/" + std::string(250, 'c') + "/" +
                                                           std::string(250, 'd')); },
                    ResultFile::FAILED, true},
        FailureCase{"app_path_with_both_quotes_and_blank",
                    [](MigrationFolders& f) { f.SetAppData("it's \"app\""); }, ResultFile::FAILED, true},
        FailureCase{"app_path_with_tab", [](MigrationFolders& f) { f.SetAppData("a\tb"); }, ResultFile::FAILED,
                    true},
        FailureCase{"event_database_without_config_table",
                    [](MigrationFolders& f) {
                        fs::remove(f.EventDB());
                        // A database with eventinfo but no config_table fails the migration; the
                        // file is replaced, so the untouched check does not apply.
                        Exec(f.EventDB(), "CREATE TABLE eventinfo (signPath text);");
                    },
                    ResultFile::FAILED, false},
        FailureCase{"no_result_folder",
                    [](MigrationFolders& f) { fs::remove_all(f.app_data + "/.Vantorel_temp"); }, ResultFile::NONE,
                    false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(StateMigrator, MissingEventDatabaseIsNotCreated) {
    MigrationFolders f;
    f.WriteConf("client.conf", kMainConf);

    const ProgramResult result = f.Run();
    EXPECT_EQ(result.exit_status, kExitFailure);
    // A missing event database fails but is not created, while client.conf.new and the session row
    // written before that step remain, with no rollback.
    EXPECT_TRUE(fs::exists(f.FailedFile()));
    EXPECT_FALSE(fs::exists(f.EventDB()));
    // What came before the event database stays.
    EXPECT_TRUE(fs::exists(f.NewConf()));
    EXPECT_EQ(QueryOne(f.SysDB(), "SELECT count(*) FROM session_table;"), "1");
}

TEST(StateMigrator, CorruptEventDatabaseIsLeftAsItWas) {
    MigrationFolders f;
    f.WriteConf("client.conf", kMainConf);
    const std::string garbage(4096, 'x');
    WriteFileText(f.EventDB(), garbage);

    EXPECT_EQ(f.Run().exit_status, kExitFailure);
    EXPECT_EQ(ReadFileText(f.FailedFile()), "");
    // A file that is not a database is left byte for byte as it was.
    EXPECT_EQ(ReadFileText(f.EventDB()), garbage);
}

TEST(StateMigrator, SecondRunFailsAtTheSessionInsert) {
    MigrationFolders f;
    f.WriteConf("client.conf", kMainConf);
    f.CreateEventDB({"/home/alice/.old/db/sign/a.sig"});
    ExpectSucceeded(f, f.Run());
    const Rows paths_after_first = f.SignPaths();

    const ProgramResult second = f.Run();
    EXPECT_EQ(second.exit_status, kExitFailure);
    EXPECT_EQ(ReadFileText(f.FailedFile()), "");
    // The second run adds another connection row but fails on the session insert, so session_table
    // keeps one row and the signature paths keep the first run's values.
    EXPECT_EQ(QueryOne(f.SysDB(), "SELECT count(*) FROM connection_table;"), "2");
    EXPECT_EQ(QueryOne(f.SysDB(), "SELECT count(*) FROM session_table;"), "1");
    EXPECT_EQ(f.SignPaths(), paths_after_first);
}

TEST(StateMigrator, WrongArgumentCountPrintsUsage) {
    MigrationFolders f;
    const std::vector<std::vector<std::string>> argument_lists = {
        {}, {f.old_data}, {f.old_data, f.app_data, "extra"}};
    for (const auto& args : argument_lists) {
        const ProgramResult result = RunProgram(STATE_MIGRATOR_PATH, args);
        // Zero, one and three arguments all print the usage and exit 0.
        EXPECT_EQ(result.exit_status, 0) << args.size();
        EXPECT_EQ(result.output, kUsageText) << args.size();
    }
    // Nothing is written to either folder for a wrong argument count.
    EXPECT_TRUE(fs::is_empty(f.old_data + "/db"));
    EXPECT_TRUE(fs::is_empty(f.app_data + "/.Vantorel_temp"));
}

// The messages, seen through an injected sink instead of the system log.
struct MessageCase {
    const char* name;
    std::function<void(MigrationFolders&)> setup;
    int status;
    std::function<std::vector<std::string>(const MigrationFolders&)> expected;  // in order, among others
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, AreLoggedInOrder) {
    const MessageCase& c = GetParam();
    MigrationFolders f;
    f.WriteConf("client.conf", kMainConf);
    f.CreateEventDB({"/home/alice/.old/db/sign/a.sig"});
    c.setup(f);

    std::vector<std::string> messages;
    // UpdaterV3 runs in-process with a sink that collects each message instead of the system log;
    // Run returns the status that the program exits with.
    upgrade::UpgradeLog log([&messages](const std::string& m) { messages.push_back(m); });
    EXPECT_EQ(UpdaterV3(f.app_data, log).Run(f.old_data), c.status);

    size_t at = 0;
    // Each wanted message is searched for from where the previous one was found, so wants must
    // appear in order with any other messages in between.
    for (const std::string& want : c.expected(f)) {
        while (at < messages.size() && messages[at] != want) ++at;
        ASSERT_LT(at, messages.size()) << "missing or out of order: " << want;
    }
    // No message may contain the old configuration's password.
    for (const std::string& m : messages) EXPECT_EQ(m.find("secret-pass"), std::string::npos) << m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Messages,
    ::testing::Values(
        MessageCase{"success", [](MigrationFolders&) {}, 0,
                    [](const MigrationFolders&) {
                        return std::vector<std::string>{"[INFO] start to updating event database ...\n",
                                                        "[INFO] finalizing ...\n", "[INFO] Updater v3 Done!!\n"};
                    }},
        MessageCase{"malformed_old_configuration",
                    [](MigrationFolders& f) { f.WriteConf("client.conf", "password=secret-pass\nuser=\n"); },
                    kExitFailure,
                    [](const MigrationFolders&) {
                        return std::vector<std::string>{"[ERROR] Failed to read old conf file.\n",
                                                        "[ERROR]Failed to GetOldConf.\n"};
                    }},
        MessageCase{"missing_event_database", [](MigrationFolders& f) { fs::remove(f.EventDB()); }, kExitFailure,
                    [](const MigrationFolders& f) {
                        return std::vector<std::string>{"[ERROR] Failed to InitEventDB: " + f.EventDB() + " \n"};
                    }},
        MessageCase{"second_session",
                    [](MigrationFolders& f) {
                        // The session is already present and the column is unique, so the
                        // migrator's insert fails with a constraint error that is logged with
                        // SQLite's message and its code 19.
                        Exec(f.SysDB(),
                             "CREATE TABLE session_table (id INTEGER primary key autoincrement, conn_id INTEGER, "
                             "share_name TEXT, session TEXT UNIQUE ON CONFLICT ABORT, attribute INTEGER, "
                             "ctime DATATIME, view_id INTEGER, status INTEGER, error INTEGER, "
                             "sync_folder TEXT, computer_name TEXT);"
                             "INSERT INTO session_table (session) VALUES ('sess-1');");
                    },
                    kExitFailure,
                    [](const MigrationFolders&) {
                        return std::vector<std::string>{
                            "Failed to insert session table schema: UNIQUE constraint failed: "
                            "session_table.session (19)\n",
                            "[ERROR]Failed to UpdateSessionTable.\n"};
                    }}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

}  // namespace
