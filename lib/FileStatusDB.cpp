#include "FileStatusDB.h"

#include "Logger.h"
#include "PerCallDb.h"
#include "SqlGlob.h"
#include "SqliteHandle.h"
#include "SqliteStatementCache.h"
#include "WalCheckpointer.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>

#define LOG_COMPONENT "fstat_db_debug"
#define LOG_UNIT "file-status-db"

std::string FileStatusDB::m_fstatDBPath;
bool FileStatusDB::m_isInitialized = false;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS fstatinfo (        id   INTEGER PRIMARY KEY AUTOINCREMENT, "
    "\t\tpath text unique NOT NULL,  \t\tfileType integer NOT NULL,  \t\tsyncStatus integer NOT NULL  ); ";
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS fstatinfo_path_idx on fstatinfo(path);";
// The size of a row's entry where the daemon knows it, keyed by the row's
// id: a row written again (by anyone) gets a new id and never inherits a
// stale size, and fstatinfo stays as older readers know it.
constexpr const char* kCreateSizeTable =
    "CREATE TABLE IF NOT EXISTS fstatsize (id INTEGER PRIMARY KEY, size INTEGER NOT NULL);";
// A row's size goes with the row, whichever statement deletes it. A row
// replaced by "insert or replace" fires no trigger: its size is left
// behind under an id no row will have again, until the sweep.
constexpr const char* kCreateSizeTrigger =
    "CREATE TRIGGER IF NOT EXISTS fstatsize_follows AFTER DELETE ON fstatinfo"
    " BEGIN DELETE FROM fstatsize WHERE id = old.id; END;";
constexpr const char* kSweepSizes = "DELETE FROM fstatsize WHERE id NOT IN (SELECT id FROM fstatinfo);";
// Kept in the file: the UI's readers then never wait for the daemon's writes.
// Where WAL is not possible the database keeps its rollback journal.
constexpr const char* kUseWal = "PRAGMA journal_mode=WAL;";
constexpr const char* kSetStatus =
    "insert or replace into fstatinfo  (id, path, fileType, syncStatus)  values(NULL, '%q', %d, %d);";
// The path itself and everything below it with either separator. The GLOB
// arguments are escaped so that a name holding *, ? or [ matches itself only.
constexpr const char* kRemoveSubtree =
    "delete from fstatinfo where (path = %Q OR path GLOB '%q/*' OR path GLOB '%q\\*')";
// A path still marked syncing when no daemon runs was never confirmed: it
// loses its badge rather than showing as synced.
constexpr const char* kClearSyncing = "DELETE FROM fstatinfo WHERE syncStatus = 2";
// Paths are compared exactly: on Linux /A/B and /a/b are different files.
constexpr const char* kGetStatus = "select * from fstatinfo where path = '@ZEVO:VAR'";
constexpr const char* kSubtreeSyncing =
    "select * from fstatinfo where path GLOB '@ZEVO:GVAR*' and syncStatus=@ZEVO:INT limit 2";
constexpr const char* kAnySyncing = "select * from fstatinfo where syncStatus=%d limit 2";
constexpr const char* kRemoveByStatus = "delete from fstatinfo where syncStatus=%d";
// The batch forms of kSetStatus and kRemoveSubtree. Setting is the delete and
// insert that "insert or replace" performs, as two statements: inside a
// transaction the replace keeps a statement journal per row, which costs
// more than the second statement. The GLOB parameters get the escaped path
// followed by "/*", and by a backslash and "*".
constexpr const char* kDeleteStatusBound = "delete from fstatinfo where path = ?1;";
constexpr const char* kInsertStatusBound =
    "insert into fstatinfo  (id, path, fileType, syncStatus)  values(NULL, ?1, ?2, ?3);";
constexpr const char* kInsertSizeBound = "insert into fstatsize (id, size) values(last_insert_rowid(), ?1);";
constexpr const char* kRemoveSubtreeBound = "delete from fstatinfo where (path = ?1 OR path GLOB ?2 OR path GLOB ?3)";
constexpr const char* kBeginBatch = "BEGIN IMMEDIATE;";
// Room for a large batch (in KiB), given back once a batch that needed it
// is done, so an idle daemon does not keep it.
constexpr const char* kBatchCacheSize = "PRAGMA cache_size=-32768;";
constexpr size_t kLargeBatch = 10000;
constexpr const char* kCommitBatch = "COMMIT;";
constexpr const char* kRollbackBatch = "ROLLBACK;";

constexpr int kColumnPath = 1;
constexpr int kColumnFileType = 2;
constexpr int kColumnSyncStatus = 3;

constexpr DbLogSite kLogSite = {LOG_COMPONENT, LOG_UNIT};

// Opens a connection for one operation; an open failure is logged.
int OpenDatabase(const std::string& path, SqliteDb& db) {
    return OpenPerCallDb(path, db, FileStatusDB::kBusyTimeoutMs, kLogSite);
}

int ToInt(const char* text) { return text != nullptr ? atoi(text) : 0; }

// Whether the query returned at least one row; false on any failure.
bool HasRows(const std::string& db_path, const char* sql) {
    SqliteDb db;
    const int rc = OpenDatabase(db_path, db);
    if (rc != SQLITE_OK) {
        return false;
    }
    char** raw = nullptr;
    int rows = 0;
    int columns = 0;
    char* raw_error = nullptr;
    const int query_rc = sqlite3_get_table(db.get(), sql, &raw, &rows, &columns, &raw_error);
    SqliteTable table(raw);
    SqliteText error(raw_error);
    if (query_rc != SQLITE_OK) {
        LOG_ERROR("get_table error. sql:[%s] errCode:[%d] errmsg:[%s]\n", sql, query_rc,
                  error ? error.get() : "");
        return false;
    }
    return rows > 0;
}

// --- statement templates ---------------------------------------------------

constexpr const char* kPlaceholderVar = "@ZEVO:VAR";
constexpr const char* kPlaceholderLikeVar = "@ZEVO:LVAR";
constexpr const char* kPlaceholderInt = "@ZEVO:INT";
constexpr const char* kPlaceholderLongInt = "@ZEVO:LLINT";
constexpr const char* kPlaceholderRawVar = "@ZEVO:NEVAR";
constexpr const char* kPlaceholderGlobVar = "@ZEVO:GVAR";
constexpr const char* kLikeEscapeClause = " escape '\\'";

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void AppendQuoted(std::string& out, const char* text) {
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        out += *p;
        if (*p == '\'') out += '\'';
    }
}

void AppendLikeQuoted(std::string& out, const char* text) {
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p == '%' || *p == '_' || *p == '\\') out += '\\';
        out += *p;
        if (*p == '\'') out += '\'';
    }
}

void AppendGlobQuoted(std::string& out, const char* text) {
    if (text == nullptr) return;
    AppendQuoted(out, SqlGlobEscape(text).c_str());
}

void AppendFormatted(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormatted(std::string& out, const char* format, ...) {
    char number[32];
    va_list args;
    va_start(args, format);
    vsnprintf(number, sizeof(number), format, args);
    va_end(args);
    out += number;
}

// Expands one template into `out`; may throw std::bad_alloc.
void ExpandTemplate(std::string& out, const char* format, va_list args) {
    bool pending_escape = false;  // a LIKE argument waits for its closing quote
    for (const char* p = format; *p != '\0';) {
        if (*p == '@') {
            if (StartsWith(p, kPlaceholderVar)) {
                AppendQuoted(out, va_arg(args, const char*));
                p += strlen(kPlaceholderVar);
                continue;
            }
            if (StartsWith(p, kPlaceholderLikeVar)) {
                AppendLikeQuoted(out, va_arg(args, const char*));
                pending_escape = true;
                p += strlen(kPlaceholderLikeVar);
                continue;
            }
            if (StartsWith(p, kPlaceholderInt)) {
                AppendFormatted(out, "%d", va_arg(args, int));
                p += strlen(kPlaceholderInt);
                continue;
            }
            if (StartsWith(p, kPlaceholderLongInt)) {
                AppendFormatted(out, "%lld", va_arg(args, long long));
                p += strlen(kPlaceholderLongInt);
                continue;
            }
            if (StartsWith(p, kPlaceholderRawVar)) {
                const char* text = va_arg(args, const char*);
                if (text != nullptr) out += text;
                p += strlen(kPlaceholderRawVar);
                continue;
            }
            if (StartsWith(p, kPlaceholderGlobVar)) {
                AppendGlobQuoted(out, va_arg(args, const char*));
                p += strlen(kPlaceholderGlobVar);
                continue;
            }
        }
        out += *p;
        if (*p == '\'' && pending_escape) {
            out += kLikeEscapeClause;
            pending_escape = false;
        }
        ++p;
    }
}

}  // namespace

char* ZEVODBEscapeStringEX3(const char* format, ...) {
    if (format == nullptr) return nullptr;
    std::string out;
    va_list args;
    va_start(args, format);
    try {
        ExpandTemplate(out, format, args);
    } catch (const std::bad_alloc&) {
        va_end(args);
        LOG_ERROR("Bad parameters.\n");
        return nullptr;
    }
    va_end(args);
    char* result = static_cast<char*>(std::malloc(out.size() + 1));
    if (result == nullptr) return nullptr;
    std::memcpy(result, out.c_str(), out.size() + 1);
    return result;
}

// --- FileStatusDB ------------------------------------------------------------

FileStatusDB::FileStatusDB(const std::string& db_path) { CreateSchema(db_path, false); }

int FileStatusDB::CreateSchema(const std::string& db_path, bool chown) {
    if (db_path.empty()) {
        LOG_ERROR("fstat-db path is empty.\n");
        return -1;
    }
    m_fstatDBPath = db_path;
    // A kept connection to an earlier database must not take the new one's batches.
    closeKeptConnection();
    if (CreatePerCallSchema(db_path, {kUseWal, kCreateTable, kCreateIndex, kCreateSizeTable, kCreateSizeTrigger}, chown, kBusyTimeoutMs, kLogSite) != 0) {
        return -1;
    }
    m_isInitialized = true;
    return 0;
}

int FileStatusDB::initialize(const std::string& db_path) { return CreateSchema(db_path, true); }

// Opens the database, runs one built statement and closes it again. Statement
// failures are only logged: the result tells whether the database opened.
int FileStatusDB::ExecWrite(const std::string& db_path, const char* sql, const char* what) {
    SqliteDb db;
    const int rc = OpenDatabase(db_path, db);
    if (rc != SQLITE_OK) {
        return rc;
    }
    if (sql == nullptr) {
        LOG_ERROR("sqlite3_mprintf error. filename:(%s)\n", what);
        return SQLITE_OK;
    }
    ExecLoggedWrite(db.get(), sql, kLogSite);
    return SQLITE_OK;
}

int FileStatusDB::setFileSyncStat(const FileStatusInfo& info) {
    SqliteText sql(sqlite3_mprintf(kSetStatus, info.path.c_str(), info.fileType, info.syncStatus));
    return ExecWrite(m_fstatDBPath, sql.get(), info.path.c_str());
}

int FileStatusDB::rmFileSyncStat(const FileStatusInfo& info) {
    const std::string pattern = SqlGlobEscape(info.path);
    SqliteText sql(sqlite3_mprintf(kRemoveSubtree, info.path.c_str(), pattern.c_str(), pattern.c_str()));
    return ExecWrite(m_fstatDBPath, sql.get(), info.path.c_str());
}

int FileStatusDB::updateAllSyncingEntry() {
    SqliteDb db;
    if (SqliteOpen(m_fstatDBPath, db, kBusyTimeoutMs) != SQLITE_OK) {
        LOG_ERROR("FileStatusDB: failed to open database (%s)\n", m_fstatDBPath.c_str());
        return -1;
    }
    char* raw_error = nullptr;
    const int rc = sqlite3_exec(db.get(), kClearSyncing, nullptr, nullptr, &raw_error);
    SqliteText error(raw_error);
    if (rc != SQLITE_OK) {
        LOG_ERROR("FileStatusDB: sqlite3_exec: %s  (%d)\n", error ? error.get() : "", rc);
        return -1;
    }
    // No daemon works meanwhile: the moment to drop the sizes of rows that
    // were replaced behind the trigger's back. Only space is at stake.
    char* raw_sweep_error = nullptr;
    const int sweep_rc = sqlite3_exec(db.get(), kSweepSizes, nullptr, nullptr, &raw_sweep_error);
    SqliteText sweep_error(raw_sweep_error);
    if (sweep_rc != SQLITE_OK) {
        LOG_WARNING("FileStatusDB: sweeping sizes: %s  (%d)\n", sweep_error ? sweep_error.get() : "", sweep_rc);
    }
    return 0;
}

int FileStatusDB::getFileSyncStat(const std::string& path, FileStatusInfo* info) {
    if (path.empty()) {
        LOG_ERROR("filepath is empty.\n");
        return -1;
    }
    if (info == nullptr) {
        LOG_ERROR("FileStatusInfo  is NULL.\n");
        return -1;
    }
    EscapedSql sql(ZEVODBEscapeStringEX3(kGetStatus, path.c_str()));
    if (!sql) {
        LOG_ERROR("sqlite3_mprintf error. path:[%s]\n", path.c_str());
        return -1;
    }
    *info = FileStatusInfo();

    SqliteDb db;
    const int rc = OpenDatabase(m_fstatDBPath, db);
    if (rc != SQLITE_OK) {
        return -1;
    }
    char** raw = nullptr;
    int rows = 0;
    int columns = 0;
    char* raw_error = nullptr;
    const int query_rc = sqlite3_get_table(db.get(), sql.get(), &raw, &rows, &columns, &raw_error);
    SqliteTable table(raw);
    SqliteText error(raw_error);
    if (query_rc != SQLITE_OK) {
        LOG_ERROR("get fstat info failed. file-path:[%s] errCode:[%d] errmsg:[%s]\n", m_fstatDBPath.c_str(),
                  query_rc, error ? error.get() : "");
        return -1;
    }
    // Row 0 of the table holds the column names.
    for (int row = 1; row <= rows; ++row) {
        for (int column = 1; column < columns; ++column) {
            const char* value = raw[row * columns + column];
            switch (column) {
                case kColumnPath: info->path = value != nullptr ? value : ""; break;
                case kColumnFileType: info->fileType = ToInt(value); break;
                case kColumnSyncStatus: info->syncStatus = ToInt(value); break;
                default:
                    LOG_ERROR("mismatched db output index. row-idx:[%d] col-idx:[%d]\n", row, column);
                    break;
            }
        }
    }
    return rows > 0 ? 0 : -1;
}

bool FileStatusDB::isAnySubFileDirSyncing(const std::string& dir) {
    if (dir.empty()) {
        LOG_ERROR("prefix dirpath is empty.\n");
        return false;
    }
    const std::string prefix = dir + "/";
    EscapedSql sql(ZEVODBEscapeStringEX3(kSubtreeSyncing, prefix.c_str(), static_cast<int>(FSTAT_SYNCING)));
    if (!sql) {
        LOG_ERROR("sqlite3_mprintf error.\n");
        return false;
    }
    return HasRows(m_fstatDBPath, sql.get());
}

bool FileStatusDB::isAnyFileSyncing() {
    SqliteText sql(sqlite3_mprintf(kAnySyncing, static_cast<int>(FSTAT_SYNCING)));
    if (!sql) {
        LOG_ERROR("sqlite3_mprintf error.\n");
        return false;
    }
    return HasRows(m_fstatDBPath, sql.get());
}

int FileStatusDB::rmEntryBySyncStatus(const std::string& db_path, int status) {
    if (db_path.empty()) {
        LOG_ERROR("fstat-db path is empty.\n");
        return -1;
    }
    SqliteText sql(sqlite3_mprintf(kRemoveByStatus, status));
    return ExecWrite(db_path, sql.get(), db_path.c_str());
}

// --- batches on the kept connection -------------------------------------------

namespace {

// The connection that applyChanges keeps between batches, with its prepared
// statements (declared after the connection: they are finalized first).
struct KeptConnection {
    std::string path;
    SqliteDb db;
    SqliteStatementCache statements;
    // Folds the log into the database outside g_keptMutex.
    WalCheckpointer checkpointer;

    void Close() {
        checkpointer.Detach();
        statements.Clear();
        db.reset();
        path.clear();
    }
};

std::mutex g_keptMutex;  // guards g_kept; held for a whole batch
KeptConnection g_kept;

int OpenKept(const std::string& db_path) {
    if (g_kept.db && g_kept.path == db_path) return SQLITE_OK;
    g_kept.Close();
    // g_keptMutex guards the connection: SQLite's own mutex would be a second.
    const int rc = SqliteOpen(db_path, g_kept.db, FileStatusDB::kBusyTimeoutMs, SQLITE_OPEN_NOMUTEX);
    if (rc != SQLITE_OK) {
        LOG_ERROR("open db failed. db-path:[%s] errCode:[%d] errmsg:[%s]\n", db_path.c_str(), rc,
                  SqliteOpenError(g_kept.db.get(), rc));
        g_kept.db.reset();
        return rc;
    }
    g_kept.path = db_path;
    // Commits in WAL mode need not wait for the disk: a status row lost to a
    // power cut is rewritten by the next event for its path, and "syncing"
    // rows are reset at every start.
    SqliteStmt mode;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(g_kept.db.get(), "PRAGMA journal_mode;", -1, &raw, nullptr) == SQLITE_OK) mode.reset(raw);
    if (mode && sqlite3_step(mode.get()) == SQLITE_ROW &&
        sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0)), "wal") == 0) {
        ExecLoggedWrite(g_kept.db.get(), "PRAGMA synchronous=NORMAL;", kLogSite);
        g_kept.checkpointer.Attach(g_kept.db.get(), db_path, g_keptMutex);
    }
    // Inside a batch a statement that may change several rows (a subtree
    // removal) keeps a statement journal; in a temporary file that would
    // cost a write per page it touches.
    ExecLoggedWrite(g_kept.db.get(), "PRAGMA temp_store=MEMORY;", kLogSite);
    // A pull's rows touch pages all over the path index: with a small cache
    // a large batch writes the same pages to the log again and again.
    ExecLoggedWrite(g_kept.db.get(), kBatchCacheSize, kLogSite);
    return SQLITE_OK;
}

// The text must stay unchanged until the statement is reset.
int BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    return sqlite3_bind_text(stmt, index, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Runs a kept statement that the caller has bound; SQLite's code. The
// message of a failure is taken before the statement is reset, which
// clears it.
int StepOnce(sqlite3_stmt* stmt, std::string& error) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return SQLITE_OK;
    error = sqlite3_errmsg(sqlite3_db_handle(stmt));
    return rc;
}

int ApplySet(const FileStatusInfo& change, std::string& error) {
    int rc = SQLITE_OK;
    StatementUse old_row(g_kept.statements.Get(g_kept.db.get(), kDeleteStatusBound, rc));
    if (rc != SQLITE_OK) return rc;
    StatementUse new_row(g_kept.statements.Get(g_kept.db.get(), kInsertStatusBound, rc));
    if (rc != SQLITE_OK) return rc;
    BindText(old_row.get(), 1, change.path);
    rc = StepOnce(old_row.get(), error);
    if (rc != SQLITE_OK) return rc;
    BindText(new_row.get(), 1, change.path);
    sqlite3_bind_int(new_row.get(), 2, change.fileType);
    sqlite3_bind_int(new_row.get(), 3, change.syncStatus);
    rc = StepOnce(new_row.get(), error);
    if (rc != SQLITE_OK || change.size <= 0) return rc;
    StatementUse size_row(g_kept.statements.Get(g_kept.db.get(), kInsertSizeBound, rc));
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_int64(size_row.get(), 1, change.size);
    return StepOnce(size_row.get(), error);
}

int ApplyRemove(const FileStatusInfo& change, std::string& error) {
    int rc = SQLITE_OK;
    StatementUse stmt(g_kept.statements.Get(g_kept.db.get(), kRemoveSubtreeBound, rc));
    if (rc != SQLITE_OK) return rc;
    const std::string pattern = SqlGlobEscape(change.path);
    const std::string below_slash = pattern + "/*";
    const std::string below_backslash = pattern + "\\*";
    BindText(stmt.get(), 1, change.path);
    BindText(stmt.get(), 2, below_slash);
    BindText(stmt.get(), 3, below_backslash);
    return StepOnce(stmt.get(), error);
}

// One change inside the open batch; SQLite's code.
int ApplyOne(const FileStatusInfo& change, std::string& error) {
    return change.syncStatus == FSTAT_NONE ? ApplyRemove(change, error) : ApplySet(change, error);
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Every change in one transaction. On the first failure the transaction is
// rolled back, nothing of it is kept, and SQLite's code is returned.
int ApplyBatch(const std::vector<FileStatusInfo>& changes) {
    sqlite3* db = g_kept.db.get();
    int rc = Exec(db, kBeginBatch);
    std::string error;
    for (size_t i = 0; rc == SQLITE_OK && i < changes.size(); ++i) rc = ApplyOne(changes[i], error);
    if (rc == SQLITE_OK) rc = Exec(db, kCommitBatch);
    if (rc != SQLITE_OK && sqlite3_get_autocommit(db) == 0) Exec(db, kRollbackBatch);
    return rc;
}

// One change in a transaction of its own: a change that fails leaves the
// rows as they were, as the single operations do. A failure is logged.
int ApplyAlone(const FileStatusInfo& change) {
    sqlite3* db = g_kept.db.get();
    std::string error;
    int rc = Exec(db, kBeginBatch);
    if (rc == SQLITE_OK) rc = ApplyOne(change, error);
    if (rc == SQLITE_OK) rc = Exec(db, kCommitBatch);
    if (rc == SQLITE_OK) return rc;
    if (error.empty()) error = sqlite3_errmsg(db);
    LOG_ERROR("sqlite3_exec error. errCode:(%d) error:[%s]\n", rc, error.c_str());
    if (sqlite3_get_autocommit(db) == 0) Exec(db, kRollbackBatch);
    return rc;
}

}  // namespace

void FileStatusDB::checkpointIfDue() { g_kept.checkpointer.MaybeCheckpoint(); }

int FileStatusDB::applyChanges(const std::vector<FileStatusInfo>& changes, std::vector<size_t>& failed) {
    failed.clear();
    if (changes.empty()) return SQLITE_OK;
    std::lock_guard<std::mutex> lock(g_keptMutex);
    const int rc = OpenKept(m_fstatDBPath);
    if (rc != SQLITE_OK) {
        for (size_t i = 0; i < changes.size(); ++i) failed.push_back(i);
        return rc;
    }
    if (ApplyBatch(changes) == SQLITE_OK) {
        if (changes.size() >= kLargeBatch) sqlite3_db_release_memory(g_kept.db.get());
        return SQLITE_OK;
    }
    // Something in the batch failed: find out what, one change at a time.
    for (size_t i = 0; i < changes.size(); ++i) {
        if (ApplyAlone(changes[i]) != SQLITE_OK) failed.push_back(i);
    }
    return SQLITE_OK;
}

void FileStatusDB::closeKeptConnection() {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    g_kept.Close();
}
