// RAII owners for SQLite connections, statements and library-allocated text.
#pragma once

#include <sqlite3.h>

#include <memory>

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
