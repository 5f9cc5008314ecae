/*
 * Upgrades an event database in place. InitEventDB must succeed first, because the other methods
 * use the handle it stores in db_. GetEventDBVersion reads the version from config_table.
 * UpdateEventDB then rewrites the signPath prefixes and records version 3 inside one transaction.
 * FinalizeEventDB runs ANALYZE and VACUUM afterwards. The local Transaction guard rolls back on
 * any early return, so a failure never leaves paths moved without the version, or the reverse.
 */
#include "EventDBUpgrade.h"

namespace upgrade {

namespace {

const char kSelectVersion[] = "SELECT value FROM config_table WHERE key = 'version';";

// Compared and cut as blobs so that the match is an exact byte prefix: no
// pattern characters, no case folding, and only the leading occurrence is
// replaced. ?1 is the old folder, ?2 the new one.
const char kRewriteSignPaths[] =
    "UPDATE eventinfo SET signPath = CAST(?2 || substr(CAST(signPath AS BLOB), length(?1) + 1) AS TEXT) "
    "WHERE substr(CAST(signPath AS BLOB), 1, length(?1)) = ?1;";

// The literal 3 here is the version the header names kToVersion.
const char kSetVersion[] = "INSERT OR REPLACE INTO config_table VALUES ('version', 3);";
const char kBegin[] = "BEGIN TRANSACTION;";
const char kCommit[] = "END TRANSACTION;";
const char kRollback[] = "ROLLBACK;";
const char kFinalize[] = "ANALYZE; VACUUM;";

// Rolls the transaction back unless it was committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {}
    ~Transaction() {
        // Issues ROLLBACK only when Begin succeeded and Commit did not, so a failed BEGIN never
        // leads to a stray ROLLBACK.
        if (open_) sqlite3_exec(db_, kRollback, nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    int Begin() {
        const int rc = sqlite3_exec(db_, kBegin, nullptr, nullptr, nullptr);
        open_ = rc == SQLITE_OK;
        return rc;
    }
    int Commit() {
        const int rc = sqlite3_exec(db_, kCommit, nullptr, nullptr, nullptr);
        // After a failed commit open_ stays true, and the destructor then rolls the transaction
        // back.
        if (rc == SQLITE_OK) open_ = false;
        return rc;
    }

private:
    sqlite3* db_;
    bool open_ = false;
};

int BindBlob(sqlite3_stmt* stmt, int index, const std::string& bytes) {
    // Binding as a blob makes the comparison with CAST(signPath AS BLOB) exact byte for byte.
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string need not outlive the
    // statement.
    return sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

}  // namespace

int EventDBUpgrade::InitEventDB(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // The handle is adopted even on failure, because sqlite3_open_v2 usually returns a connection
    // that still has to be closed. The reset below releases it once the error message has been
    // read.
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        // raw can be null when SQLite could not allocate a connection, so the text for the result
        // code is used instead.
        log_.Error("Open Event DB failed : %s (%d)\n", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), rc);
        db_.reset();
        return rc;
    }
    return SQLITE_OK;
}

int EventDBUpgrade::GetEventDBVersion(int& version) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), kSelectVersion, -1, &raw, nullptr);
    SqliteStmt stmt(raw);
    if (rc != SQLITE_OK) {
        log_.Error("Vantorel: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db_.get()), rc);
        return -1;
    }
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
        // Only the first row counts. If the row is missing, the result is still 0 and version
        // keeps the caller's value; MigrateEventDB passes in 0.
        version = sqlite3_column_int(stmt.get(), 0);
        return 0;
    }
    if (rc != SQLITE_DONE) {
        log_.Error("Vantorel: sqlite3_step: %s (%d)\n", sqlite3_errmsg(db_.get()), rc);
        return -1;
    }
    return 0;
}

int EventDBUpgrade::RewriteSignPaths(const std::string& old_dir, const std::string& new_dir) {
    // Every path begins with the empty string: without an old folder there
    // is nothing to move.
    if (old_dir.empty()) return SQLITE_OK;

    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), kRewriteSignPaths, -1, &raw, nullptr);
    SqliteStmt stmt(raw);
    if (rc != SQLITE_OK) return rc;
    // Example: with old_dir "/old/db" and new_dir "/new/db", a signPath of "/old/db/f1" becomes
    // "/new/db/f1", while "/other/f1" is left as it is.
    rc = BindBlob(stmt.get(), 1, old_dir);
    if (rc == SQLITE_OK) rc = BindBlob(stmt.get(), 2, new_dir);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(stmt.get());
    // An UPDATE yields no rows, so SQLITE_DONE means success. It is mapped to SQLITE_OK so that
    // UpdateEventDB's chain continues.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int EventDBUpgrade::UpdateEventDB(const std::string& old_dir, const std::string& new_dir) {
    Transaction transaction(db_.get());
    int rc = transaction.Begin();
    // Each step runs only while rc is SQLITE_OK. The first failure skips the rest, and the guard's
    // destructor rolls back. An empty old_dir still lets the version be recorded.
    if (rc == SQLITE_OK) rc = RewriteSignPaths(old_dir, new_dir);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_.get(), kSetVersion, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = transaction.Commit();
    if (rc != SQLITE_OK) {
        log_.Error("Failed to update event database schema: %s (%d)\n", sqlite3_errmsg(db_.get()), rc);
    }
    return rc;
}

int EventDBUpgrade::FinalizeEventDB() {
    char* error = nullptr;
    // Runs after the commit. VACUUM cannot run inside an open transaction.
    const int rc = sqlite3_exec(db_.get(), kFinalize, nullptr, nullptr, &error);
    SqliteText error_text(error);
    if (rc != SQLITE_OK) {
        log_.Error("Vantorel: Update database schema: %s (%d)\n", error ? error : sqlite3_errstr(rc), rc);
        return -1;
    }
    return 0;
}

}  // namespace upgrade
