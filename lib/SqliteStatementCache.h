// Prepared statements kept for the life of one connection, so that a hot
// statement is parsed once instead of on every call.
#pragma once

#include "SqliteHandle.h"

#include <string>
#include <unordered_map>

class SqliteStatementCache {
public:
    SqliteStatementCache() = default;
    SqliteStatementCache(const SqliteStatementCache&) = delete;
    SqliteStatementCache& operator=(const SqliteStatementCache&) = delete;

    // The statement for `sql` on `db`, prepared on first use. nullptr with
    // SQLite's code in `rc` when it cannot be prepared (nothing is kept then).
    // The caller holds whatever lock guards `db`.
    sqlite3_stmt* Get(sqlite3* db, const char* sql, int& rc);
    // Finalizes every kept statement; must run before the connection closes.
    void Clear();

private:
    std::unordered_map<std::string, SqliteStmt> statements_;
};

// Resets a kept statement and clears its bindings when the scope ends: a
// statement left mid-step would hold its read transaction open and stop
// checkpoints and other writers.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~StatementUse() {
        if (stmt_ == nullptr) return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_;
};
