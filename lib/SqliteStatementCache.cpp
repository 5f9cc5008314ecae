/*
 * Holds one prepared statement per SQL text; SqliteStmt finalizes it on Clear or destruction.
 */
#include "SqliteStatementCache.h"

sqlite3_stmt* SqliteStatementCache::Get(sqlite3* db, const char* sql, int& rc) {
    rc = SQLITE_OK;
    // Keyed by the text's contents, so equal SQL from different pointers shares one statement.
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second.get();
    sqlite3_stmt* raw = nullptr;
    // The tail is ignored, so only the first statement in sql is prepared.
    rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return statements_.emplace(sql, SqliteStmt(raw)).first->second.get();
}

void SqliteStatementCache::Clear() { statements_.clear(); }
