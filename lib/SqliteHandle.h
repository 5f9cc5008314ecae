// RAII owners for SQLite connections, statements and library-allocated text.
#pragma once

#include "PrivateDatabase.h"

#include <sqlite3.h>

#include <memory>
#include <string>

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
struct SqliteFreer {
    void operator()(void* p) const { sqlite3_free(p); }
};

using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;
// Text from sqlite3_mprintf or an error message from sqlite3_exec.
using SqliteText = std::unique_ptr<char, SqliteFreer>;

// Table from sqlite3_get_table.
struct SqliteTableFreer {
    void operator()(char** table) const { sqlite3_free_table(table); }
};
using SqliteTable = std::unique_ptr<char*, SqliteTableFreer>;

// Opens (creating if absent, private to the user) with a busy timeout, so
// that processes sharing the file wait for each other's locks. SQLite's result code; on failure
// `db` may still hold a handle that carries the error message. A connection
// that its owner guards with a lock of its own may skip SQLite's with
// SQLITE_OPEN_NOMUTEX in `extra_flags`.
inline int SqliteOpen(const std::string& path, SqliteDb& db, int busy_timeout_ms, int extra_flags = 0) {
    sqlite3* raw = nullptr;
    // SQLite reports a failure to make the file itself.
    KeepDatabasePrivate(path);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | extra_flags;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    db.reset(raw);
    if (rc == SQLITE_OK) sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    return rc;
}

// The message of a failed open.
inline const char* SqliteOpenError(sqlite3* db, int rc) {
    return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}
