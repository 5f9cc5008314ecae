/*
 * Creates or opens sys.sqlite, then builds its tables, indexes and release_version with one
 * script. From the old configuration it inserts one connection row, one session row and the proxy
 * and identity rows of system_table. SqlParam and RunBound bind values to the "?" placeholders by
 * position, so each brace list must follow the column order of its insert statement. InitSystemDB
 * must succeed first, because the update methods use the handle it stores in db_.
 */
#include "SystemDB.h"

#include "PrivateDatabase.h"

#include <cstdint>
#include <initializer_list>

namespace upgrade {

namespace {

// Runs as a single exec. IF NOT EXISTS leaves an existing database's tables and rows in place.
// release_version is rewritten to 4 on every run.
const char kCreateScript[] =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS connection_table ( \tid INTEGER primary key autoincrement, "
    "\tconn_mode INTEGER, \tserver_name TEXT, \tserver_ip TEXT, \tserver_port INTEGER, "
    "\tconnect_mode TEXT, \tusername TEXT, \tqb_id TEXT, \tsession TEXT, "
    "\tprotocol_version INTEGER, \tlinked INTEGER, \tuse_tunnel INTEGER, \ttunnel_ip TEXT, "
    "\ttunnel_port INTEGER ); "
    "CREATE TABLE IF NOT EXISTS session_table ( \tid INTEGER primary key autoincrement, "
    "\tconn_id INTEGER, \tshare_name TEXT, \tsession TEXT UNIQUE ON CONFLICT ABORT, "
    "\tattribute INTEGER, \tctime DATATIME DEFAULT (strftime('%s','now')), \tview_id INTEGER, "
    "\tstatus INTEGER, \terror INTEGER, \tsync_folder TEXT, \tcomputer_name TEXT );"
    "CREATE TABLE IF NOT EXISTS system_table ( \tkey    VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
    "\tvalue  VARCHAR NOT NULL );"
    "CREATE INDEX IF NOT EXISTS session_table_session_idx on session_table(session); "
    "CREATE INDEX IF NOT EXISTS session_table_name_idx on session_table(share_name); "
    "CREATE INDEX IF NOT EXISTS session_table_view_idx on session_table(view_id); "
    "CREATE INDEX IF NOT EXISTS session_table_attr_idx on session_table(attribute); "
    "insert or replace into system_table values ('release_version', 4); "
    "COMMIT; ";

// Eleven columns take eleven placeholders. id comes from autoincrement, and tunnel_ip and
// tunnel_port are left NULL.
const char kInsertConnection[] =
    "insert into connection_table ( conn_mode, server_name, server_ip, server_port, "
    "connect_mode, username, qb_id, session, protocol_version,use_tunnel,linked)"
    "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// Nine placeholders. id autoincrements and ctime takes its default of the current time.
const char kInsertSession[] =
    "insert into session_table ( conn_id, share_name, session, attribute, view_id, status, "
    "error, sync_folder, computer_name)"
    "values (?, ?, ?, ?, ?, ?, ?, ?, ?);";

// use_proxy is a plain insert so that a value already there survives; the
// rest overwrite.
const char kSystemRowsFormat[] =
    "insert into system_table values ('use_proxy', 0);"
    "insert or replace into system_table values ('use_sys_proxy', 0);"
    "insert or replace into system_table values ('proxy_ip', '');"
    "insert or replace into system_table values ('proxy_port', 0);"
    "insert or replace into system_table values ('proxy_domain', '');"
    "insert or replace into system_table values ('proxy_host', '');"
    "insert or replace into system_table values ('proxy_user', '');"
    "insert or replace into system_table values ('proxy_pass', '');"
    "insert or replace into system_table values ('linked', '%d');"
    "insert or replace into system_table values ('computer_name', %Q);";

// The three conn_mode values chosen by ConnModeOf.
constexpr int kConnModeByServerId = 3;
constexpr int kConnModeDirect = 1;
constexpr int kConnModeByName = 2;
// Matches the proto_version "40" that UpdaterV3 writes to the new conf file.
constexpr int kProtocolVersion = 40;
constexpr int kNoTunnel = 0;

// The one connection row this tool writes.
constexpr int kSessionConnId = 1;
const char kSessionShareName[] = "home";
constexpr int kSessionAttribute = 7;
constexpr int kSessionViewId = 0;
constexpr int kSessionStatus = 0;
constexpr int kSessionError = 0;

// A value bound to one "?" of a statement.
struct SqlParam {
    // The constructors are not explicit, so an int, a std::string or a string literal in a brace
    // list converts straight to a SqlParam.
    SqlParam(int value) : is_text(false), number(value) {}
    // Keeps a pointer, not a copy. The string must live until RunBound returns; a named local such
    // as sync_folder does.
    SqlParam(const std::string& value) : is_text(true), text(&value) {}
    SqlParam(const char* value) : is_text(true), literal(value) {}

    bool is_text;
    int64_t number = 0;
    const std::string* text = nullptr;
    const char* literal = nullptr;
};

int BindParam(sqlite3_stmt* stmt, int index, const SqlParam& param) {
    if (!param.is_text) return sqlite3_bind_int64(stmt, index, param.number);
    // Literals have static storage, so SQLITE_STATIC avoids a copy. A length of -1 makes SQLite
    // read up to the NUL.
    if (param.literal) return sqlite3_bind_text(stmt, index, param.literal, -1, SQLITE_STATIC);
    return sqlite3_bind_text(stmt, index, param.text->data(), static_cast<int>(param.text->size()),
                             SQLITE_TRANSIENT);
}

// Prepares, binds and runs one statement that returns no rows.
int RunBound(sqlite3* db, const char* sql, std::initializer_list<SqlParam> params) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    SqliteStmt stmt(raw);
    if (rc != SQLITE_OK) return rc;
    // SQLite numbers parameters from 1. Binding stops at the first failure.
    int index = 1;
    for (const SqlParam& param : params) {
        rc = BindParam(stmt.get(), index++, param);
        if (rc != SQLITE_OK) return rc;
    }
    rc = sqlite3_step(stmt.get());
    // A statement with no result rows ends in SQLITE_DONE, which is reported as SQLITE_OK.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

int SystemDB::ConnModeOf(const _tag_Old_Conf& conf) {
    if (!conf.serverID.empty()) return kConnModeByServerId;
    return conf.serverName == conf.server ? kConnModeDirect : kConnModeByName;
}

int SystemDB::InitSystemDB(const std::string& path) {
    sqlite3* raw = nullptr;
    // SQLite reports a failure to make the file itself.
    KeepDatabasePrivate(path);
    // Unlike the event database, a missing file is created here.
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        log_.Error("[ERROR]: Open system database failed: %s (%d)\n",
                   raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), rc);
        db_.reset();
        return rc;
    }
    char* error = nullptr;
    rc = sqlite3_exec(db_.get(), kCreateScript, nullptr, nullptr, &error);
    SqliteText error_text(error);
    if (rc != SQLITE_OK) {
        log_.Error("[ERROR]: Failed to create system db table: %s. (%d)\n",
                   error ? error : sqlite3_errstr(rc), rc);
        return rc;
    }
    return SQLITE_OK;
}

int SystemDB::UpdateConnectionTable(const _tag_Old_Conf& conf) {
    // Stores serverID when one is set, otherwise serverName, in step with the mode ConnModeOf
    // chooses.
    const std::string& server_name = conf.serverID.empty() ? conf.serverName : conf.serverID;
    // Order follows kInsertConnection: conn_mode, server_name, server_ip, server_port,
    // connect_mode, username, qb_id, session, protocol_version, use_tunnel, linked.
    const int rc = RunBound(db_.get(), kInsertConnection,
                            {ConnModeOf(conf), server_name, conf.server, conf.port,
                             conf.ConnectionMode, conf.user, conf.QBID, conf.session,
                             kProtocolVersion, kNoTunnel, conf.linked});
    if (rc != SQLITE_OK) {
        log_.Error("Failed to insert connection table schema: %s (%d)\n", sqlite3_errmsg(db_.get()), rc);
    }
    return rc;
}

int SystemDB::UpdateSessionTable(const _tag_Old_Conf& conf) {
    // Adds a trailing slash: "/home/u/Sync" becomes "/home/u/Sync/", and an empty watch becomes
    // "/".
    const std::string sync_folder = conf.watch + "/";
    // Order follows kInsertSession. The old client value becomes computer_name.
    const int rc = RunBound(db_.get(), kInsertSession,
                            {kSessionConnId, kSessionShareName, conf.session, kSessionAttribute,
                             kSessionViewId, kSessionStatus, kSessionError, sync_folder, conf.client});
    if (rc != SQLITE_OK) {
        log_.Error("Failed to insert session table schema: %s (%d)\n", sqlite3_errmsg(db_.get()), rc);
    }
    return rc;
}

int SystemDB::UpdateSystemTable(const _tag_Old_Conf& conf) {
    // %Q quotes the client name and doubles any single quote inside it, so "my'pc" is written as
    // 'my''pc'. linked is printed as text inside quotes.
    SqliteText sql(sqlite3_mprintf(kSystemRowsFormat, conf.linked, conf.client.c_str()));
    // A null result means sqlite3_mprintf could not allocate. No SQLite call has failed, so -1 is
    // returned.
    if (!sql) {
        log_.Error("sqlite3_mprintf failed.\n");
        return -1;
    }
    char* error = nullptr;
    // The ten statements run in order, and sqlite3_exec stops at the first error. No transaction
    // wraps them, so rows written before a failure remain.
    const int rc = sqlite3_exec(db_.get(), sql.get(), nullptr, nullptr, &error);
    SqliteText error_text(error);
    if (rc != SQLITE_OK) {
        log_.Error("Failed to update system table: %s (%d)\n", error ? error : sqlite3_errstr(rc), rc);
    }
    return rc;
}

}  // namespace upgrade
