/*
 * Opens per-operation SQLite connections, runs single write statements and creates a schema. Each
 * failure is logged under the caller's component and unit. CreatePerCallSchema closes its
 * connection when it returns, while OpenPerCallDb leaves the open connection with the caller.
 */
#include "PerCallDb.h"

#include "FileOp.h"
#include "Logger.h"

int OpenPerCallDb(const std::string& path, SqliteDb& db, int busy_timeout_ms, const DbLogSite& site) {
    const int rc = SqliteOpen(path, db, busy_timeout_ms);
    if (rc != SQLITE_OK) {
        // __LINE__ here is this file's line, not the caller's; the unit names the store that
        // called.
        Logger::LogMsg(Logger::ERROR, site.component,
                       "[ERROR] %s(%d): open db failed. db-path:[%s] errCode:[%d] errmsg:[%s]\n", site.unit,
                       __LINE__, path.c_str(), rc, SqliteOpenError(db.get(), rc));
    }
    return rc;
}

int ExecLoggedWrite(sqlite3* db, const char* sql, const DbLogSite& site) {
    char* raw_error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &raw_error);
    // Held from here on, so the message lives until the function ends. It is null when the
    // statement succeeded.
    SqliteText error(raw_error);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::ERROR, site.component, "[ERROR] %s(%d): sqlite3_exec error. errCode:(%d) error:[%s]\n",
                       site.unit, __LINE__, rc, error ? error.get() : "");
    }
    return rc;
}

int CreatePerCallSchema(const std::string& path, std::initializer_list<const char*> statements, bool chown,
                        int busy_timeout_ms, const DbLogSite& site) {
    SqliteDb db;
    // db may be null when the open ran out of memory, so it is checked before sqlite3_errmsg is
    // called.
    if (SqliteOpen(path, db, busy_timeout_ms) != SQLITE_OK) {
        Logger::LogMsg(Logger::ERROR, site.component, "[ERROR] %s(%d): open db failed. db-path:[%s] errmsg:[%s]\n",
                       site.unit, __LINE__, path.c_str(), db ? sqlite3_errmsg(db.get()) : "out of memory");
        return -1;
    }
    // Runs after the open has created the file and before any statement. Its result is not
    // checked.
    if (chown) FSChown(path);
    // Statements run in order. The first failure logs the statement text and returns -1, and
    // statements that ran before it stay applied.
    for (const char* statement : statements) {
        char* raw_error = nullptr;
        const int rc = sqlite3_exec(db.get(), statement, nullptr, nullptr, &raw_error);
        SqliteText error(raw_error);
        if (rc != SQLITE_OK) {
            Logger::LogMsg(Logger::ERROR, site.component, "[ERROR] %s(%d): sqlite3_exec error. cmd:(%s)  error:(%s)\n",
                           site.unit, __LINE__, statement, error ? error.get() : "");
            return -1;
        }
    }
    return 0;
}
