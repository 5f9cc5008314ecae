/*
 * Stores the share's entry metadata and version history in SQLite. Open creates or opens the
 * database, sets a busy wait and runs kSchema, which creates any missing tables and seeds the sync
 * id counter at 0. Each query goes through Prepare, which caches one compiled statement per SQL
 * text in statements_. A Use guard resets and unbinds the statement afterwards so it can be
 * reused. Methods return 0 on success and -1 on failure; single-row lookups return 1 when found
 * and 0 when not, and Begin, Commit and Rollback group several writes into one transaction.
 */
#include "MetaDb.h"

#include "Logger.h"

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "meta-db"

namespace {

// Another process (a subcommand) may hold the database for a moment.
constexpr int kBusyTimeoutMs = 10000;

// WAL mode lets readers proceed while a writer holds the database, and INSERT OR IGNORE seeds the
// counter only on a fresh database, so reopening keeps the current sync id.
const char* const kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS entries ("
    " path TEXT PRIMARY KEY, type INTEGER NOT NULL, exist INTEGER NOT NULL, sync_id INTEGER NOT NULL,"
    " size INTEGER NOT NULL, mtime INTEGER NOT NULL, hash TEXT NOT NULL, updater TEXT NOT NULL,"
    " attr_hash TEXT NOT NULL, attr_size INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS entries_by_sync_id ON entries(sync_id);"
    "CREATE TABLE IF NOT EXISTS versions ("
    " path TEXT NOT NULL, sync_id INTEGER NOT NULL, type INTEGER NOT NULL, size INTEGER NOT NULL,"
    " hash TEXT NOT NULL, attr_hash TEXT NOT NULL, PRIMARY KEY (path, sync_id));"
    "CREATE INDEX IF NOT EXISTS versions_by_hash ON versions(hash);"
    "CREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO state VALUES ('sync_id', 0);";

// ReadEntry reads these columns by index and PutEntry binds them by position, so all three must
// change together.
const char* const kEntryColumns = "path, type, exist, sync_id, size, mtime, hash, updater, attr_hash, attr_size";

// A NULL column gives an empty string instead of a null pointer; the text is copied before the
// next step can invalidate it.
std::string Text(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so |text| may go away after binding; the
    // explicit length keeps embedded zero bytes.
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindInt(sqlite3_stmt* stmt, int index, uint64_t value) {
    sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
}

// SQLite returns signed 64-bit values; this cast and BindInt's cast the other way let values above
// INT64_MAX round-trip as their bit pattern.
uint64_t Int(sqlite3_stmt* stmt, int column) { return static_cast<uint64_t>(sqlite3_column_int64(stmt, column)); }

ShareEntry ReadEntry(sqlite3_stmt* stmt) {
    ShareEntry entry;
    entry.path = Text(stmt, 0);
    entry.type = static_cast<uint8_t>(Int(stmt, 1));
    entry.exists = Int(stmt, 2) != 0;
    entry.sync_id = Int(stmt, 3);
    entry.size = Int(stmt, 4);
    entry.mtime = static_cast<uint32_t>(Int(stmt, 5));
    entry.hash = Text(stmt, 6);
    entry.updater = Text(stmt, 7);
    entry.attr_hash = Text(stmt, 8);
    entry.attr_size = Int(stmt, 9);
    return entry;
}

ShareVersion ReadVersion(sqlite3_stmt* stmt) {
    ShareVersion version;
    version.sync_id = Int(stmt, 0);
    version.type = static_cast<uint8_t>(Int(stmt, 1));
    version.size = Int(stmt, 2);
    version.hash = Text(stmt, 3);
    version.attr_hash = Text(stmt, 4);
    return version;
}

// Steps |stmt| to its end, handing each row to |row|; 0 or -1.
template <typename RowFn>
int StepAll(sqlite3* db, sqlite3_stmt* stmt, RowFn row) {
    // The loop stops at the first error, but rows before it were already handed to |row|, so
    // callers that append may hold partial results when -1 comes back.
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) {
            LOG_ERROR("query failed: %s\n", sqlite3_errmsg(db));
            return -1;
        }
        row(stmt);
    }
}

// A single count from |stmt|.
int StepCount(sqlite3* db, sqlite3_stmt* stmt, uint64_t& count) {
    count = 0;
    // Keeps the first column of the last row; a query with no rows leaves 0.
    return StepAll(db, stmt, [&](sqlite3_stmt* row) { count = Int(row, 0); });
}

}  // namespace

int MetaDb::Open(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // db_ takes the handle even when opening fails, because sqlite3_open_v2 can return a handle
    // that still needs closing; only a failed allocation leaves raw null.
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        LOG_ERROR("cannot open the metadata database '%s': %s\n", path.c_str(),
                  raw ? sqlite3_errmsg(raw) : "out of memory");
        return -1;
    }
    // Waits up to 10 seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    return Exec(kSchema);
}

int MetaDb::Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error) == SQLITE_OK) return 0;
    SqliteText message(error);
    // When sqlite3_exec gave no message, the connection's last error is logged instead.
    LOG_ERROR("database statement failed: %s\n", message ? message.get() : sqlite3_errmsg(db_.get()));
    return -1;
}

sqlite3_stmt* MetaDb::Prepare(const std::string& sql) {
    // operator[] adds an empty slot the first time a SQL text is seen; a failed prepare leaves
    // null there, so every later call tries to prepare again.
    SqliteStmt& kept = statements_[sql];
    if (kept) return kept.get();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        LOG_ERROR("cannot prepare a statement: %s\n", sqlite3_errmsg(db_.get()));
    kept.reset(stmt);
    return stmt;
}

// Leaves the statement reset and unbound, whatever happened to it.
class MetaDb::Use {
public:
    // The statement is null when preparation failed, and callers test the guard before binding.
    Use(MetaDb& db, const std::string& sql) : stmt_(db.Prepare(sql)) {}
    ~Use() {
        if (!stmt_) return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    sqlite3_stmt* get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    sqlite3_stmt* stmt_;
};

// BEGIN IMMEDIATE takes the write lock at the start, so a transaction that reads and then writes
// does not stall halfway behind another writer; waiting is bounded by the busy timeout.
int MetaDb::Begin() { return Exec("BEGIN IMMEDIATE"); }
int MetaDb::Commit() { return Exec("COMMIT"); }
// The result is ignored, including the error when no transaction is open.
void MetaDb::Rollback() { (void)sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr); }

int MetaDb::GetEntry(const std::string& path, ShareEntry& entry) {
    const std::string sql = std::string("SELECT ") + kEntryColumns + " FROM entries WHERE path = ?";
    Use stmt(*this, sql);
    if (!stmt) return -1;
    BindText(stmt.get(), 1, path);
    int found = 0;
    // path is the primary key, so at most one row arrives.
    if (StepAll(db_.get(), stmt.get(), [&](sqlite3_stmt* row) {
            entry = ReadEntry(row);
            found = 1;
        }) != 0)
        return -1;
    return found;
}

int MetaDb::PutEntry(const ShareEntry& entry) {
    // INSERT OR REPLACE keyed on path overwrites the whole row, so the caller must set every
    // field.
    const std::string sql =
        std::string("INSERT OR REPLACE INTO entries (") + kEntryColumns + ") VALUES (?,?,?,?,?,?,?,?,?,?)";
    Use stmt(*this, sql);
    if (!stmt) return -1;
    BindText(stmt.get(), 1, entry.path);
    BindInt(stmt.get(), 2, entry.type);
    BindInt(stmt.get(), 3, entry.exists ? 1 : 0);
    BindInt(stmt.get(), 4, entry.sync_id);
    BindInt(stmt.get(), 5, entry.size);
    BindInt(stmt.get(), 6, entry.mtime);
    BindText(stmt.get(), 7, entry.hash);
    BindText(stmt.get(), 8, entry.updater);
    BindText(stmt.get(), 9, entry.attr_hash);
    BindInt(stmt.get(), 10, entry.attr_size);
    return StepAll(db_.get(), stmt.get(), [](sqlite3_stmt*) {});
}

int MetaDb::GetSubtree(const std::string& path, std::vector<ShareEntry>& entries) {
    // Byte order: everything below "P/" sorts between "P/" and "P0" ('0'
    // follows '/'), with no pattern characters to escape.
    const std::string sql =
        std::string("SELECT ") + kEntryColumns + " FROM entries WHERE path > ? AND path < ? ORDER BY path";
    Use stmt(*this, sql);
    if (!stmt) return -1;
    // For "a/b" the bounds are "a/b/" and "a/b0": "a/b/c" falls between them, while "a/b" itself
    // and "a/bc" do not, since 'c' sorts after '0'.
    BindText(stmt.get(), 1, path + "/");
    BindText(stmt.get(), 2, path + "0");
    return StepAll(db_.get(), stmt.get(), [&](sqlite3_stmt* row) { entries.push_back(ReadEntry(row)); });
}

int MetaDb::GetChangedSince(uint64_t sync_id, uint32_t limit, std::vector<ShareEntry>& entries) {
    // Returns at most |limit| rows in ascending sync_id order, appended to |entries| without
    // clearing it.
    const std::string sql =
        std::string("SELECT ") + kEntryColumns + " FROM entries WHERE sync_id > ? ORDER BY sync_id LIMIT ?";
    Use stmt(*this, sql);
    if (!stmt) return -1;
    BindInt(stmt.get(), 1, sync_id);
    BindInt(stmt.get(), 2, limit);
    return StepAll(db_.get(), stmt.get(), [&](sqlite3_stmt* row) { entries.push_back(ReadEntry(row)); });
}

int MetaDb::CountAttributeUsers(const std::string& attr_hash, uint64_t& count) {
    // Only existing entries are counted, so a deleted entry that still names an attribute hash
    // does not keep it in use.
    Use stmt(*this, "SELECT COUNT(*) FROM entries WHERE exist = 1 AND attr_hash = ?");
    if (!stmt) return -1;
    BindText(stmt.get(), 1, attr_hash);
    return StepCount(db_.get(), stmt.get(), count);
}

int MetaDb::GetSyncId(uint64_t& sync_id) {
    Use stmt(*this, "SELECT value FROM state WHERE key = 'sync_id'");
    if (!stmt) return -1;
    return StepCount(db_.get(), stmt.get(), sync_id);
}

int MetaDb::NextSyncId(uint64_t& sync_id) {
    // The counter is incremented and then read back, so the first call on a fresh database yields
    // 1.
    Use stmt(*this, "UPDATE state SET value = value + 1 WHERE key = 'sync_id'");
    if (!stmt || StepAll(db_.get(), stmt.get(), [](sqlite3_stmt*) {}) != 0) return -1;
    return GetSyncId(sync_id);
}

int MetaDb::PutVersion(const std::string& path, const ShareVersion& version) {
    Use stmt(*this,
             "INSERT OR REPLACE INTO versions (path, sync_id, type, size, hash, attr_hash) VALUES (?,?,?,?,?,?)");
    if (!stmt) return -1;
    BindText(stmt.get(), 1, path);
    BindInt(stmt.get(), 2, version.sync_id);
    BindInt(stmt.get(), 3, version.type);
    BindInt(stmt.get(), 4, version.size);
    BindText(stmt.get(), 5, version.hash);
    BindText(stmt.get(), 6, version.attr_hash);
    return StepAll(db_.get(), stmt.get(), [](sqlite3_stmt*) {});
}

int MetaDb::GetVersion(const std::string& path, uint64_t sync_id, ShareVersion& version) {
    Use stmt(*this, "SELECT sync_id, type, size, hash, attr_hash FROM versions WHERE path = ? AND sync_id = ?");
    if (!stmt) return -1;
    BindText(stmt.get(), 1, path);
    BindInt(stmt.get(), 2, sync_id);
    int found = 0;
    if (StepAll(db_.get(), stmt.get(), [&](sqlite3_stmt* row) {
            version = ReadVersion(row);
            found = 1;
        }) != 0)
        return -1;
    return found;
}

int MetaDb::GetVersions(const std::string& path, std::vector<ShareVersion>& versions) {
    // Versions come oldest first, ordered by sync id.
    Use stmt(*this, "SELECT sync_id, type, size, hash, attr_hash FROM versions WHERE path = ? ORDER BY sync_id");
    if (!stmt) return -1;
    BindText(stmt.get(), 1, path);
    return StepAll(db_.get(), stmt.get(), [&](sqlite3_stmt* row) { versions.push_back(ReadVersion(row)); });
}

int MetaDb::DeleteVersion(const std::string& path, uint64_t sync_id) {
    Use stmt(*this, "DELETE FROM versions WHERE path = ? AND sync_id = ?");
    if (!stmt) return -1;
    BindText(stmt.get(), 1, path);
    BindInt(stmt.get(), 2, sync_id);
    return StepAll(db_.get(), stmt.get(), [](sqlite3_stmt*) {});
}

int MetaDb::CountVersionsWithHash(const std::string& hash, uint64_t& count) {
    // Counts versions of every path that share the content hash, using the versions_by_hash index.
    Use stmt(*this, "SELECT COUNT(*) FROM versions WHERE hash = ?");
    if (!stmt) return -1;
    BindText(stmt.get(), 1, hash);
    return StepCount(db_.get(), stmt.get(), count);
}
