/*
 * Keeps the watched folder and the daemon's status in a one-table SQLite file whose path sits in
 * static members; each read or write opens a connection just for itself. The operations all use
 * the path that CreateSchema, reached from the constructor or initialize, last stored.
 */
#include "WatchInfoDB.h"

#include "Logger.h"
#include "PerCallDb.h"
#include "SqliteHandle.h"

#include <cstdlib>

#define LOG_COMPONENT "watchinfo_db_debug"
#define LOG_UNIT "watchinfo-db"

std::string WatchInfoDB::m_watchinfoDBPath;
bool WatchInfoDB::m_isInitialized = false;

namespace {

// watchpath is unique, which lets the insert-or-replace below overwrite the row of a path already
// stored.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS watchinfo ( \t\twatchpath text unique NOT NULL,  "
    "\t\tdaestatus integer NOT NULL  ); ";
// %q doubles any single quote in the path; storing a known path again replaces its row and resets
// its status to 0.
constexpr const char* kSetWatchPath = "insert or replace into watchinfo  (watchpath, daestatus)  values('%q', %d);";
// No WHERE clause: the status of every stored row changes.
constexpr const char* kSetStatus = "update watchinfo  set daestatus=%d; ";
constexpr const char* kGetFirst = "select * from watchinfo limit 1";
constexpr int kStatusWritten = 0;
constexpr int kColumnWatchPath = 0;
constexpr int kColumnStatus = 1;

constexpr DbLogSite kLogSite = {LOG_COMPONENT, LOG_UNIT};

// Opens a connection for one operation; an open failure is logged.
int OpenDatabase(const std::string& path, SqliteDb& db) {
    return OpenPerCallDb(path, db, WatchInfoDB::kBusyTimeoutMs, kLogSite);
}

}  // namespace

WatchInfoDB::WatchInfoDB(const std::string& db_path) { CreateSchema(db_path, false); }

int WatchInfoDB::CreateSchema(const std::string& db_path, bool chown) {
    if (db_path.empty()) {
        LOG_ERROR("watchinfo-db path is empty.\n");
        return -1;
    }
    // The path is kept even when schema creation then fails; only the initialized flag waits for
    // success.
    m_watchinfoDBPath = db_path;
    if (CreatePerCallSchema(db_path, {kCreateTable}, chown, kBusyTimeoutMs, kLogSite) != 0) return -1;
    m_isInitialized = true;
    return 0;
}

int WatchInfoDB::initialize(const std::string& db_path) { return CreateSchema(db_path, true); }

// Statement failures are only logged: the result tells whether the database
// could be opened.
int WatchInfoDB::ExecWrite(const char* sql, const char* build_error) {
    SqliteDb db;
    const int rc = OpenDatabase(m_watchinfoDBPath, db);
    if (rc != SQLITE_OK) {
        return rc;
    }
    // A null statement means sqlite3_mprintf failed; that is logged but still reported as
    // SQLITE_OK.
    if (sql == nullptr) {
        LOG_ERROR("%s", build_error);
        return SQLITE_OK;
    }
    ExecLoggedWrite(db.get(), sql, kLogSite);
    return SQLITE_OK;
}

int WatchInfoDB::setWatchPath(const std::string& path) {
    SqliteText sql(sqlite3_mprintf(kSetWatchPath, path.c_str(), kStatusWritten));
    // Built whether or not the statement was, with a fixed text when this formatting fails as
    // well.
    SqliteText message(sqlite3_mprintf("sqlite3_mprintf error. folder:(%s)\n", path.c_str()));
    return ExecWrite(sql.get(), message ? message.get() : "sqlite3_mprintf error.\n");
}

int WatchInfoDB::updateDaemonStatus(int status) {
    SqliteText sql(sqlite3_mprintf(kSetStatus, status));
    return ExecWrite(sql.get(), "sqlite3_mprintf update watchinfo error.\n");
}

int WatchInfoDB::getWatchInfo(WatchInfo* info) {
    if (info == nullptr) {
        LOG_ERROR("input parameter of pwatchInfo is NULL.\n");
        return -1;
    }
    *info = WatchInfo();
    SqliteDb db;
    const int rc = OpenDatabase(m_watchinfoDBPath, db);
    if (rc != SQLITE_OK) {
        return -1;
    }
    char** raw = nullptr;
    int rows = 0;
    int columns = 0;
    char* raw_error = nullptr;
    const int query_rc = sqlite3_get_table(db.get(), kGetFirst, &raw, &rows, &columns, &raw_error);
    // Owners take the table and the error text at once, so they are freed on each return below.
    SqliteTable table(raw);
    SqliteText error(raw_error);
    if (query_rc != SQLITE_OK) {
        LOG_ERROR("get fstat info failed. file-path:[%s] errCode:[%d] errmsg:[%s]\n", m_watchinfoDBPath.c_str(),
                  query_rc, error ? error.get() : "");
        return -1;
    }
    if (rows < 1) return -1;
    // Row 0 of the table holds the column names.
    for (int column = 0; column < columns; ++column) {
        // Row 1 starts at index columns: with two columns, raw[2] is the path and raw[3] the
        // status, in the table's column order that select * follows.
        const char* value = raw[columns + column];
        switch (column) {
            case kColumnWatchPath: info->watchpath = value != nullptr ? value : ""; break;
            case kColumnStatus: info->daestatus = value != nullptr ? atoi(value) : 0; break;
            default:
                LOG_ERROR("watchinfo mismatched db output index. row-idx:[%d] col-idx:[%d]\n", 1, column);
                break;
        }
    }
    return 0;
}
