#include "FileEventDB.h"

#include "DiskFaults.h"
#include "DiskFull.h"
#include "FileOp.h"
#include "GroupCommit.h"
#include "Logger.h"
#include "PrivateDatabase.h"
#include "SignMgr.h"
#include "SqlGlob.h"
#include "SqliteHandle.h"
#include "SqliteStatementCache.h"
#include "SqliteUInt64.h"
#include "SystemError.h"
#include "WalCheckpointer.h"

#include <cerrno>
#include <cstring>
#include <vector>

#define LOG_COMPONENT "event_db_debug"
#define LOG_UNIT "event-db"

const FEventInfoField g_FEventInfoFields[kFEventInfoFieldCount] = {
    {"id", 1},           {"fileType", 1},     {"isExist", 1},       {"syncID", 1},       {"pDirID", 1},
    {"fileSize", 1},     {"fileModTime", 1},  {"fileCheckSum", 0},  {"baseName", 0},     {"path", 0},
    {"filePrivilege", 0}, {"updateClient", 0}, {"signPath", 0},     {"macHash", 0},      {"windowsHash", 0},
    {"linuxHash", 0},    {"zevoHash", 0},     {"inode", 1},
};

namespace {

// Only the daemon writes the database, but a reader (a support tool, a
// test watching the daemon) may hold its lock for a moment; a commit waits
// for it instead of failing.
constexpr int kBusyTimeoutMs = 5000;
// An extended result code holds its primary code in the low byte.
constexpr int kPrimaryCodeMask = 0xff;

// --- statements ----------------------------------------------------------

constexpr const char* kCreateScript =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS eventinfo (id integer primary key, fileType integer NOT NULL, "
    "isExist integer NOT NULL, syncID NUMERIC NOT NULL, pDirID NUMERIC default NULL, "
    "fileSize NUMERIC NOT NULL, fileModTime NUMERIC NOT NULL, fileCheckSum text NOT NULL, "
    "baseName text NOT NULL, path text unique NOT NULL, filePrivilege text default NULL, "
    "updateClient text NOT NULL, signPath text default NULL, macHash text default NULL, "
    "windowsHash text default NULL, linuxHash text default NULL, zevoHash text default NULL, "
    "inode INTEGER);"
    "CREATE TABLE IF NOT EXISTS config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
    "value VARCHAR NOT NULL);"
    "CREATE INDEX IF NOT EXISTS eventinfo_syncID_idx ON eventinfo(syncID);"
    "CREATE INDEX IF NOT EXISTS eventinfo_baseName_idx ON eventinfo(baseName);"
    "CREATE INDEX IF NOT EXISTS eventinfo_path_idx ON eventinfo(path);"
    "CREATE INDEX IF NOT EXISTS eventinfo_updateClient_idx ON eventinfo(updateClient);"
    "CREATE INDEX IF NOT EXISTS eventinfo_inode_idx ON eventinfo(inode);"
    "INSERT INTO config_table (key, value) VALUES ('sync_id', '0');"
    "INSERT INTO config_table (key, value) VALUES ('version', 2);"
    "CREATE TRIGGER IF NOT EXISTS eventinfo_delete_trigger AFTER DELETE ON eventinfo FOR EACH ROW "
    "BEGIN UPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.signPath); END;"
    "COMMIT;";

constexpr const char* kRemoveSignatureFunction = "remove_signature";

// Every GLOB argument below receives the escaped path (SqlGlobEscape), so a
// name holding *, ? or [ selects its own subtree only. Every %s receives a
// 64-bit value from SqlUInt64Literal.
// The hot statements take their values as parameters so that each is
// prepared once and kept (see FileEventDB::Kept).
constexpr const char* kSelectRow = "select * from eventinfo where path=?1";
// ?2 is the escaped path followed by "/*".
constexpr const char* kSelectSubtreeMax = "SELECT max(syncID) FROM eventinfo WHERE path = ?1 OR path GLOB ?2;";
constexpr const char* kSelectLiveBelowMax = "SELECT max(syncID) FROM eventinfo WHERE path GLOB ?1 AND isExist = 1;";
constexpr const char* kTombstoneSubtree =
    "UPDATE eventinfo SET syncID = %s, fileSize = 0, fileModTime = %lu, fileCheckSum = '',                      "
    "updateClient = %Q, signPath = '', isExist = 0,  macHash = '', windowsHash = '', linuxHash = '', "
    "zevoHash = '' WHERE (path GLOB '%q/*' OR path = %Q) AND syncID <= %s AND isExist = 1;";
// The signature files that kTombstoneSubtree leaves without a row.
constexpr const char* kTombstoneSignatures =
    "SELECT signPath FROM eventinfo WHERE (path GLOB '%q/*' OR path = %Q) AND syncID <= %s AND isExist = 1;";
// Formatted once with the column names of g_FEventInfoFields; the values are
// parameters 1-16, bound by InsertRowLocked.
constexpr const char* kInsertRow =
    "insert or replace into eventinfo  (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s) "
    "values(NULL, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16);";
constexpr const char* kSelectSignature = "SELECT signPath FROM eventinfo WHERE path = ?";
constexpr const char* kDeleteSubtree = "delete from eventinfo where (path = %Q OR path GLOB '%q/*')";
// A savepoint rather than a transaction: the write runs inside the group's.
constexpr const char* kDeleteSubtreeV3 =
    "SAVEPOINT rm_v3;UPDATE eventinfo SET syncID = (SELECT syncID FROM eventinfo WHERE path = %Q)     "
    "WHERE path = %Q AND syncID < (SELECT syncID FROM eventinfo WHERE path = %Q);"
    "DELETE FROM eventinfo WHERE (path = %Q OR path GLOB '%q/*');RELEASE rm_v3;";
constexpr const char* kUndoDeleteSubtreeV3 = "ROLLBACK TO rm_v3;RELEASE rm_v3;";
constexpr const char* kGetSyncId = "SELECT value FROM config_table WHERE key = 'sync_id';";
constexpr const char* kAnyRecord =
    "SELECT EXISTS (SELECT 1 FROM eventinfo) OR EXISTS (SELECT 1 FROM config_table WHERE key = 'sync_id' AND "
    "value NOT IN ('', '0'));";
constexpr const char* kSetSyncId = "UPDATE config_table SET value = '%llu' WHERE key = 'sync_id';";
constexpr const char* kSetInode = "UPDATE eventinfo SET inode = ?1 WHERE path = ?2;";
// The statement text the inode update would have with its values written in;
// its length is held to kInodeStatementSize.
constexpr const char* kSetInodeFormatted = "UPDATE eventinfo SET inode = %s WHERE path = '%q';";
constexpr const char* kSelectByInode = "SELECT path FROM eventinfo WHERE inode = ?";
constexpr const char* kListBelow =
    "SELECT fileType, fileModTime, fileSize, path FROM eventinfo WHERE path GLOB '%q/*' and isExist = 1;";
constexpr const char* kListAll = "SELECT fileType, fileModTime, fileSize, path FROM eventinfo WHERE isExist = 1;";
constexpr const char* kCommitsBelow =
    "SELECT path, fileModTime, signPath FROM eventinfo WHERE path GLOB '%q/*' AND isExist = 1 AND fileType = 0;";
constexpr const char* kCommitsAll =
    "SELECT path, fileModTime, signPath FROM eventinfo WHERE isExist = 1 AND fileType = 0;";

// eventinfo column indexes.
enum Column {
    COL_ID = 0,
    COL_FILE_TYPE,
    COL_IS_EXIST,
    COL_SYNC_ID,
    COL_PDIR_ID,
    COL_FILE_SIZE,
    COL_MOD_TIME,
    COL_CHECKSUM,
    COL_BASE_NAME,
    COL_PATH,
    COL_PRIVILEGE,
    COL_UPDATE_CLIENT,
    COL_SIGN_PATH,
    COL_MAC_HASH,
    COL_WINDOWS_HASH,
    COL_LINUX_HASH,
    COL_ZEVO_HASH,
    COL_INODE,
};

constexpr int kDirectoryType = 1;

// --- text values ---------------------------------------------------------

std::string StripLeadingSlash(const std::string& path) {
    return !path.empty() && path[0] == '/' ? path.substr(1) : path;
}

bool FitsTextLimit(const std::string& value, const char* what) {
    if (value.size() <= FileEventDB::kMaxTextLength) return true;
    LOG_ERROR("%s is longer than %zu bytes (%zu): refused\n", what, FileEventDB::kMaxTextLength, value.size());
    return false;
}

// A text column; NULL reads as empty. False when it exceeds the limit.
bool ColumnText(sqlite3_stmt* stmt, int column, std::string& out) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    const size_t length = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
    if (length > FileEventDB::kMaxTextLength) {
        LOG_ERROR("stored text of column %d is longer than %zu bytes (%zu): refused\n", column,
                  FileEventDB::kMaxTextLength, length);
        return false;
    }
    out.assign(text != nullptr ? text : "", text != nullptr ? length : 0);
    return true;
}

const char* ErrorText(const SqliteText& error) { return error ? error.get() : ""; }

SqliteStmt Prepare(sqlite3* db, const char* sql, int& rc) {
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    return SqliteStmt(raw);
}


// Whether preparing a statement succeeded; a failure is logged.
bool PreparedOrLogged(sqlite3* db, int rc) {
    if (rc == SQLITE_OK) return true;
    LOG_ERROR("sqlite3_prepare_v2: [%d] %s\n", rc, sqlite3_errmsg(db));
    return false;
}

int BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    return sqlite3_bind_text(stmt, index, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Runs a statement list; if it fails inside its own BEGIN ... END, the open
// transaction is rolled back so that the shared connection never stays in it.
// One statement whose failure is logged; 0 or -1.
int ExecLogged(sqlite3* db, const char* sql) {
    char* raw_error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &raw_error);
    SqliteText error(raw_error);
    if (rc != SQLITE_OK) {
        LOG_ERROR("sqlite3_exec: [%d] %s\n", rc, ErrorText(error));
        return -1;
    }
    return 0;
}

int ExecList(sqlite3* db, const char* sql, SqliteText& error) {
    char* raw_error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &raw_error);
    error.reset(raw_error);
    if (rc != SQLITE_OK && sqlite3_get_autocommit(db) == 0) {
        char* raw_rollback_error = nullptr;
        const int rollback_rc = sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, &raw_rollback_error);
        SqliteText rollback_error(raw_rollback_error);
        if (rollback_rc != SQLITE_OK) {
            LOG_ERROR("ROLLBACK: [%d] %s\n", rollback_rc, ErrorText(rollback_error));
        }
    }
    return rc;
}

// Reads the columns of one eventinfo row into `info`. False when a stored
// text exceeds the limit.
bool ReadRow(sqlite3_stmt* stmt, int row, ClientFileEventInfo& info) {
    std::string* const text_fields[] = {
        &info.fileCheckSum, &info.baseName, nullptr,           &info.filePrivilege, &info.updateClient,
        &info.signPath,     &info.macHash,  &info.windowsHash, &info.linuxHash,     &info.zevoHash,
    };
    const int columns = sqlite3_column_count(stmt);
    for (int column = COL_FILE_TYPE; column < columns; ++column) {
        switch (column) {
            case COL_FILE_TYPE: info.fileType = sqlite3_column_int(stmt, column); break;
            case COL_IS_EXIST: info.isExist = sqlite3_column_int(stmt, column); break;
            case COL_SYNC_ID: info.syncID = ColumnUInt64(stmt, column); break;
            case COL_PDIR_ID: info.pDirID = ColumnUInt64(stmt, column); break;
            case COL_FILE_SIZE: info.fileSize = ColumnUInt64(stmt, column); break;
            case COL_MOD_TIME: info.fileModTime = static_cast<uint32_t>(ColumnUInt64(stmt, column)); break;
            case COL_PATH: {
                std::string stored;
                if (!ColumnText(stmt, column, stored)) return false;
                info.path = "/" + stored;
                break;
            }
            case COL_INODE: break;
            default:
                if (column > COL_INODE) {
                    LOG_ERROR("mismatched db output index. row-idx:[%d] col-idx:[%d]\n", row, column);
                } else if (!ColumnText(stmt, column, *text_fields[column - COL_CHECKSUM])) {
                    return false;
                }
                break;
        }
    }
    return true;
}

// The non-empty signPath values a query returns.
std::vector<std::string> CollectSignatures(sqlite3_stmt* stmt) {
    std::vector<std::string> paths;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (text != nullptr && *text != '\0') paths.emplace_back(text);
    }
    return paths;
}

std::vector<std::string> SignaturesOfTombstones(sqlite3* db, const ClientFileEventInfo& info,
                                                const std::string& path) {
    const std::string pattern = SqlGlobEscape(path);
    const std::string sync_id = SqlUInt64Literal(info.syncID);
    SqliteText sql(sqlite3_mprintf(kTombstoneSignatures, pattern.c_str(), path.c_str(), sync_id.c_str()));
    if (!sql) return {};
    int rc = SQLITE_OK;
    SqliteStmt stmt = Prepare(db, sql.get(), rc);
    if (rc != SQLITE_OK) return {};
    return CollectSignatures(stmt.get());
}

bool RecordFitsLimits(const ClientFileEventInfo& info, const std::string& path) {
    const struct {
        const std::string& value;
        const char* name;
    } fields[] = {
        {info.fileCheckSum, "fileCheckSum"}, {info.baseName, "baseName"},       {path, "path"},
        {info.filePrivilege, "filePrivilege"}, {info.updateClient, "updateClient"}, {info.signPath, "signPath"},
        {info.macHash, "macHash"},           {info.windowsHash, "windowsHash"}, {info.linuxHash, "linuxHash"},
        {info.zevoHash, "zevoHash"},
    };
    for (const auto& field : fields) {
        if (!FitsTextLimit(field.value, field.name)) return false;
    }
    return true;
}

// --- durability ------------------------------------------------------------
//
// The event database runs in WAL mode with synchronous=NORMAL: a commit
// appends its pages to the log and returns without waiting for the disk;
// the log is synced before each checkpoint copies it into the database. A
// process crash loses nothing that was committed. A power cut may lose the
// newest commits, and only those: the log's frames carry a chained
// checksum, so recovery keeps the commits up to the first frame that did
// not reach the disk and drops everything after it. What survives is
// always a prefix of the commit order, and the daemon recovers the rest:
//
// - The syncer stores a new sync id only after the workers have committed
//   every server event up to it (it waits until none is pending). In any
//   prefix the stored sync id is therefore never ahead of the rows: losing
//   a row loses the sync id that covered it too.
// - At start the syncer pulls again from the stored sync id. A replayed
//   event whose row survived is a server echo (the row already has its sync
//   id) and costs nothing; one whose row was lost is downloaded again, and
//   the download's basis check finds the local file already equal to the
//   server's content (same MD4) and only records the row.
// - The start-up rescan compares the disk with the rows. A local change
//   whose upload commit was lost shows as changed again. If the server had
//   confirmed that upload, the replay brings the server's event for the same
//   path; the worker takes both, and the basis check again finds the local
//   MD4 equal to the server's: the row is recorded, with no conflict copy
//   and no second upload. Unconfirmed uploads are simply sent again.
// So nothing is lost, and nothing is applied twice beyond a repeated
// transfer of content both sides already agree on. Writes that share a
// transaction (GroupCommit) are lost or kept together, which keeps the
// prefix: each of them was handed in after everything it depends on had
// committed.
//
// Without WAL (a file system without shared memory for its index) the
// database keeps SQLite's default rollback journal and full syncing.
bool UseWriteAheadLog(sqlite3* db, const std::string& path) {
    SqliteStmt mode;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL;", -1, &raw, nullptr) == SQLITE_OK) mode.reset(raw);
    const bool wal = mode && sqlite3_step(mode.get()) == SQLITE_ROW &&
                     sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0)), "wal") == 0;
    mode.reset();
    if (!wal) {
        LOG_WARNING("FileEventDB: '%s' keeps its rollback journal: %s\n", path.c_str(), sqlite3_errmsg(db));
        return false;
    }
    ExecLogged(db, "PRAGMA synchronous=NORMAL;");
    return true;
}

// The insert statement with the column names of g_FEventInfoFields, or
// empty when it cannot be formatted.
std::string InsertStatementText() {
    const auto& f = g_FEventInfoFields;
    SqliteText sql(sqlite3_mprintf(kInsertRow, f[0].name, f[1].name, f[2].name, f[3].name, f[4].name, f[5].name,
                                   f[6].name, f[7].name, f[8].name, f[9].name, f[10].name, f[11].name,
                                   f[12].name, f[13].name, f[14].name, f[15].name, f[16].name));
    return sql ? std::string(sql.get()) : std::string();
}

// A statement formatted for a fixed-size buffer: one that would not fit is
// refused, never cut (a cut statement could address other rows).
bool FitsStatementBuffer(const char* sql, size_t buffer_size) {
    const size_t length = strlen(sql);
    if (length < buffer_size) return true;
    LOG_ERROR("statement of %zu bytes does not fit in %zu bytes: refused\n", length, buffer_size);
    return false;
}

// The listing statement for the records below |root| (|below| takes the
// escaped pattern), or every record for the whole folder; null when the
// root cannot be stored or the statement would not fit the listing buffer.
SqliteText ListingStatement(const std::string& root, const char* below, const char* all) {
    SqliteText sql;
    if (!root.empty() && root != "/") {
        const std::string stored = StripLeadingSlash(root);
        if (!FitsTextLimit(stored, "path")) return SqliteText();
        sql.reset(sqlite3_mprintf(below, SqlGlobEscape(stored).c_str()));
    } else {
        sql.reset(sqlite3_mprintf("%s", all));
    }
    if (!sql || !FitsStatementBuffer(sql.get(), FileEventDB::kFileListStatementSize)) return SqliteText();
    return sql;
}


std::string TombstoneStatement(const ClientFileEventInfo& info, const std::string& path) {
    const std::string sync_id = SqlUInt64Literal(info.syncID);
    const std::string pattern = SqlGlobEscape(path);
    SqliteText sql(sqlite3_mprintf(kTombstoneSubtree, sync_id.c_str(), static_cast<unsigned long>(info.fileModTime),
                                   info.updateClient.c_str(), pattern.c_str(), path.c_str(), sync_id.c_str()));
    return sql ? std::string(sql.get()) : std::string();
}

// Whether the inode update of |stored| fits the legacy statement size.
bool InodeStatementFits(const std::string& stored, uint64_t inode) {
    if (!FitsTextLimit(stored, "path")) return false;
    const std::string literal = SqlUInt64Literal(inode);
    SqliteText formatted(sqlite3_mprintf(kSetInodeFormatted, literal.c_str(), stored.c_str()));
    return formatted && FitsStatementBuffer(formatted.get(), FileEventDB::kInodeStatementSize);
}

// The listing's one entry of a row of kListBelow or kListAll.
FileEventDB::ListedEntry ListedEntryOf(sqlite3_stmt* stmt) {
    FileEventDB::ListedEntry entry;
    entry.isDirectory = sqlite3_column_int(stmt, 0) != 0;
    entry.mtime = static_cast<uint32_t>(ColumnUInt64(stmt, 1));
    entry.size = ColumnUInt64(stmt, 2);
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    if (text != nullptr) entry.path = std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 3)));
    return entry;
}

}  // namespace

// --- lifecycle -------------------------------------------------------------

FileEventDB& FileEventDB::Process() {
    static FileEventDB* const process = new FileEventDB;
    return *process;
}

FileEventDB::~FileEventDB() {
    if (db_ != nullptr) Close();
}

int FileEventDB::Open(const std::string& path) {
    if (db_ != nullptr) {
        LOG_INFO("FileEventDB has been initialized (no-op)\n");
        return 0;
    }
    if (path.size() > kMaxDBPathLength) {
        LOG_ERROR("FileEventDB: Failed to open database at '%s'. [%d] %s\n", path.c_str(), SQLITE_CANTOPEN,
                  "path too long");
        return -1;
    }
    // mutex_ guards every use of the connection: SQLite's own mutex would
    // only be a second lock around the same work.
    sqlite3* raw = nullptr;
    // SQLite reports a failure to make the file itself.
    KeepDatabasePrivate(path);
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        LOG_ERROR("FileEventDB: Failed to open database at '%s'. [%d] %s\n", path.c_str(), rc,
                  db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
        return -1;
    }
    FSChown(path);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    const bool wal = UseWriteAheadLog(db.get(), path);

    SqliteText error;
    rc = ExecList(db.get(), kCreateScript, error);
    if (rc != SQLITE_OK) {
        LOG_ERROR("FileEventDB: Failed to initialize database at '%s'. [%d] %s\n", path.c_str(), rc,
                  ErrorText(error));
        return -1;
    }
    rc = sqlite3_create_function(db.get(), kRemoveSignatureFunction, 1, SQLITE_UTF8, nullptr,
                                 &FileEventDB::SQLRemoveSignatureFunction, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        LOG_ERROR("FileEventDB: Failed to create function. %s (%d)\n", sqlite3_errmsg(db.get()), rc);
        return -1;
    }
    insert_statement_ = InsertStatementText();
    if (insert_statement_.empty()) {
        LOG_ERROR("insert/replace sqlite3_mprintf failed.\n");
        return -1;
    }
    if (wal && !checkpointer_.Attach(db.get(), path, mutex_)) {
        LOG_WARNING("FileEventDB: checkpoints of '%s' stay with its commits\n", path.c_str());
    }
    db_ = db.release();
    path_ = path;
    LOG_INFO("FileEventDB has been initialized with location '%s'\n", path.c_str());
    return 0;
}

void FileEventDB::Close() {
    if (db_ == nullptr) {
        LOG_INFO("FileEventDB has been deinitialzed (no-op)\n");
        return;
    }
    // A connection with statements left open does not close.
    statements_.Clear();
    checkpointer_.Detach();
    sqlite3_close(db_);
    db_ = nullptr;
    path_.clear();
    LOG_INFO("FileEventDB has been deinitialzed\n");
}

void FileEventDB::SQLRemoveSignatureFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (argc >= 1 && sqlite3_value_type(argv[0]) != SQLITE_NULL) {
        const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        if (text != nullptr) SignMgr::removeSignature(text);
    }
    sqlite3_result_int(context, 0);
}

sqlite3_stmt* FileEventDB::Kept(const char* sql, int& rc) { return statements_.Get(db_, sql, rc); }

// --- rows ----------------------------------------------------------------

int FileEventDB::GetEventInfo(const std::string& path, ClientFileEventInfo& info) {
    const std::string stored = StripLeadingSlash(path);
    std::lock_guard<std::mutex> lock(mutex_);
    info.path.clear();
    if (path.empty()) {
        LOG_ERROR("The strpath is empty.\n");
        return -1;
    }
    if (db_ == nullptr || !FitsTextLimit(stored, "path")) return -1;

    int rc = SQLITE_OK;
    StatementUse stmt(Kept(kSelectRow, rc));
    if (rc != SQLITE_OK) {
        LOG_ERROR("get db info failed. event-path:[%s] errmsg:[%s]\n", stored.c_str(), sqlite3_errmsg(db_));
        return -1;
    }
    BindText(stmt.get(), 1, stored);
    ClientFileEventInfo row = info;
    int rows = 0;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        ++rows;
        if (!ReadRow(stmt.get(), rows, row)) return -1;
    }
    if (rc != SQLITE_DONE) {
        LOG_ERROR("get db info failed. event-path:[%s] errmsg:[%s]\n", stored.c_str(), sqlite3_errmsg(db_));
        return -1;
    }
    if (rows == 0) return -1;
    if (row.fileType != 0) ReadSubtreeMaxLocked(stored, row);
    info = row;
    return 0;
}

void FileEventDB::ReadSubtreeMaxLocked(const std::string& path, ClientFileEventInfo& info) {
    const std::string below = SqlGlobEscape(path) + "/*";
    int rc = SQLITE_OK;
    StatementUse stmt(Kept(kSelectSubtreeMax, rc));
    if (!PreparedOrLogged(db_, rc)) return;
    BindText(stmt.get(), 1, path);
    BindText(stmt.get(), 2, below);
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(stmt.get(), 0) != SQLITE_NULL) info.syncID = ColumnUInt64(stmt.get(), 0);
    } else if (rc != SQLITE_DONE) {
        LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db_));
    }
}

int FileEventDB::GetSyncIdBelow(const std::string& path, uint64_t& sync_id) {
    const std::string below = SqlGlobEscape(StripLeadingSlash(path)) + "/*";
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return -1;
    int rc = SQLITE_OK;
    StatementUse stmt(Kept(kSelectLiveBelowMax, rc));
    if (!PreparedOrLogged(db_, rc)) return -1;
    BindText(stmt.get(), 1, below);
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db_));
        return -1;
    }
    if (sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) return -1;
    sync_id = ColumnUInt64(stmt.get(), 0);
    return 0;
}

std::vector<std::string> FileEventDB::SignaturesOfRowLocked(const std::string& path) {
    int rc = SQLITE_OK;
    StatementUse stmt(Kept(kSelectSignature, rc));
    if (rc != SQLITE_OK) return {};
    BindText(stmt.get(), 1, path);
    return CollectSignatures(stmt.get());
}

// Binds the record to the kept insert statement and runs it; SQLite's code.
int FileEventDB::InsertRowLocked(const ClientFileEventInfo& info, const std::string& path) {
    int rc = SQLITE_OK;
    StatementUse stmt(Kept(insert_statement_.c_str(), rc));
    if (rc != SQLITE_OK) {
        LOG_ERROR("insert/replace sqlite3_prepare_v2 failed. [%d] %s\n", rc, sqlite3_errmsg(db_));
        return rc;
    }
    sqlite3_stmt* insert = stmt.get();
    sqlite3_bind_int(insert, 1, info.fileType);
    sqlite3_bind_int(insert, 2, info.isExist);
    BindUInt64(insert, 3, info.syncID);
    BindUInt64(insert, 4, info.pDirID);
    BindUInt64(insert, 5, info.fileSize);
    sqlite3_bind_int64(insert, 6, info.fileModTime);
    const std::string* const texts[] = {
        &info.fileCheckSum, &info.baseName, &path,           &info.filePrivilege, &info.updateClient,
        &info.signPath,     &info.macHash,  &info.windowsHash, &info.linuxHash,   &info.zevoHash,
    };
    int index = 7;
    for (const std::string* text : texts) BindText(insert, index++, *text);
    rc = sqlite3_step(insert);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int FileEventDB::CommitWrite(const std::function<int()>& write) {
    // SQLite writes the file itself: its commits answer to the file seam's
    // write rules as one write of the database.
    if (const int error = DiskFaults::ErrorFor(DiskCall::kWrite, path_)) {
        DiskFull::Note(error);
        const int rc = error == ENOSPC || error == EDQUOT ? SQLITE_FULL : SQLITE_IOERR;
        LOG_ERROR("sqlite3_exec: [%d] %s\n", rc, SystemErrorText(error).c_str());
        return rc;
    }
    const int rc = group_commit_.Run(db_, mutex_, write);
    // The caller may wait for space instead of giving the record up.
    if ((rc & kPrimaryCodeMask) == SQLITE_FULL) DiskFull::Note(ENOSPC);
    checkpointer_.MaybeCheckpoint();
    return rc;
}

int FileEventDB::SetEventInfo(const ClientFileEventInfo& info) {
    bool inode_set = false;
    return StoreRow(info, nullptr, inode_set);
}

int FileEventDB::SetEventInfoWithInode(const ClientFileEventInfo& info, uint64_t inode, bool& inode_set) {
    return StoreRow(info, &inode, inode_set);
}

int FileEventDB::StoreRow(const ClientFileEventInfo& info, const uint64_t* inode, bool& inode_set) {
    inode_set = false;
    const std::string path = StripLeadingSlash(info.path);
    if (!RecordFitsLimits(info, path)) return -1;
    // An inode the statement cannot carry is left out, as SetPathInode
    // would refuse it after the row was stored.
    if (inode != nullptr && !InodeStatementFits(path, *inode)) inode = nullptr;
    const bool tombstone = info.isExist == 0 && info.fileType == kDirectoryType;
    std::string tombstone_sql;
    if (tombstone) {
        tombstone_sql = TombstoneStatement(info, path);
        if (tombstone_sql.empty()) {
            LOG_ERROR("insert/replace sqlite3_mprintf failed.\n");
            return -1;
        }
    }
    // Replacing or tombstoning a row does not fire the delete trigger, so the
    // signature files those rows named are deleted here once the new state is
    // committed; otherwise nothing would ever delete them. Should a power cut
    // take the commit back, the restored row names a deleted signature, which
    // costs one whole upload instead of a delta.
    std::vector<std::string> orphans;
    const int rc = CommitWrite([&] {
        if (db_ == nullptr) return -1;
        orphans = tombstone ? SignaturesOfTombstones(db_, info, path) : SignaturesOfRowLocked(path);
        const int stored = tombstone ? sqlite3_exec(db_, tombstone_sql.c_str(), nullptr, nullptr, nullptr)
                                     : InsertRowLocked(info, path);
        // A failed update is undone alone and leaves the row without its
        // inode; the row's own result decides.
        inode_set = stored == SQLITE_OK && inode != nullptr && SetInodeLocked(path, *inode) == SQLITE_OK;
        return stored;
    });
    if (rc != SQLITE_OK) {
        inode_set = false;
        return rc;
    }
    for (const std::string& signature : orphans) {
        if (signature != info.signPath || tombstone) SignMgr::removeSignature(signature);
    }
    return rc;
}

int FileEventDB::RemoveSubtreeLocked(const std::string& path) {
    const std::string pattern = SqlGlobEscape(path);
    SqliteText sql(sqlite3_mprintf(kDeleteSubtree, path.c_str(), pattern.c_str()));
    if (!sql) {
        LOG_ERROR("sqlite3_mprintf: out of memory\n");
        return -1;
    }
    char* raw_error = nullptr;
    const int rc = sqlite3_exec(db_, sql.get(), nullptr, nullptr, &raw_error);
    SqliteText error(raw_error);
    if (rc != SQLITE_OK) LOG_ERROR("sqlite3_exec: [%d] %s\n", rc, ErrorText(error));
    return rc;
}

int FileEventDB::RemoveEventInfo(const std::string& path) {
    const std::string stored = StripLeadingSlash(path);
    if (stored.empty() || !FitsTextLimit(stored, "path")) return -1;
    const int rc = CommitWrite([&] { return db_ == nullptr ? -1 : RemoveSubtreeLocked(stored); });
    return rc == SQLITE_OK ? 0 : -1;
}

int FileEventDB::RemoveEventInfoRaisingParent(const std::string& path) {
    const std::string stored = StripLeadingSlash(path);
    const size_t slash = stored.rfind('/');
    // A top-level entry has no parent row to raise.
    if (slash == std::string::npos) return RemoveEventInfo(path);
    const std::string parent = stored.substr(0, slash);
    if (!FitsTextLimit(stored, "path")) return -1;

    const std::string pattern = SqlGlobEscape(stored);
    SqliteText sql(sqlite3_mprintf(kDeleteSubtreeV3, stored.c_str(), parent.c_str(), stored.c_str(),
                                   stored.c_str(), pattern.c_str()));
    if (!sql) {
        LOG_ERROR("sqlite3_mprintf: out of memory\n");
        return -1;
    }
    const int rc = CommitWrite([&] {
        if (db_ == nullptr) return -1;
        char* raw_error = nullptr;
        const int list_rc = sqlite3_exec(db_, sql.get(), nullptr, nullptr, &raw_error);
        SqliteText error(raw_error);
        if (list_rc == SQLITE_OK) return SQLITE_OK;
        LOG_ERROR("sqlite3_exec: [%d] %s\n", list_rc, ErrorText(error));
        // The raise of the parent must not outlive the failed delete.
        if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, kUndoDeleteSubtreeV3, nullptr, nullptr, nullptr);
        return list_rc;
    });
    return rc == SQLITE_OK ? 0 : -1;
}

// --- sync id and inodes ------------------------------------------------------

int FileEventDB::GetSyncId(uint64_t& sync_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return -1;
    int rc = SQLITE_OK;
    StatementUse stmt(Kept(kGetSyncId, rc));
    if (!PreparedOrLogged(db_, rc)) return -1;
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
        LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db_));
        return -1;
    }
    // Read as text: the value may use all 64 bits.
    sync_id = ColumnUInt64(stmt.get(), 0);
    return 0;
}

int FileEventDB::HasRecords(bool& any) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return -1;
    int rc = SQLITE_OK;
    StatementUse stmt(Kept(kAnyRecord, rc));
    if (!PreparedOrLogged(db_, rc)) return -1;
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
        LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db_));
        return -1;
    }
    any = sqlite3_column_int(stmt.get(), 0) != 0;
    return 0;
}

int FileEventDB::SetSyncId(uint64_t sync_id) {
    SqliteText sql(sqlite3_mprintf(kSetSyncId, static_cast<unsigned long long>(sync_id)));
    if (!sql) return -1;
    const int rc = CommitWrite([&] { return db_ == nullptr ? -1 : ExecLogged(db_, sql.get()); });
    return rc == SQLITE_OK ? 0 : -1;
}

int FileEventDB::SetInodeLocked(const std::string& stored, uint64_t inode) {
    if (db_ == nullptr) return -1;
    int step_rc = SQLITE_OK;
    StatementUse stmt(Kept(kSetInode, step_rc));
    if (step_rc == SQLITE_OK) {
        BindUInt64(stmt.get(), 1, inode);
        BindText(stmt.get(), 2, stored);
        step_rc = sqlite3_step(stmt.get());
        if (step_rc == SQLITE_DONE) return SQLITE_OK;
    }
    LOG_ERROR("sqlite3_exec: [%d] %s\n", step_rc, sqlite3_errmsg(db_));
    return step_rc;
}

int FileEventDB::SetPathInode(const std::string& path, uint64_t inode) {
    const std::string stored = StripLeadingSlash(path);
    if (!InodeStatementFits(stored, inode)) return -1;
    const int rc = CommitWrite([&] { return SetInodeLocked(stored, inode); });
    return rc == SQLITE_OK ? 0 : -1;
}

int FileEventDB::GetPathByInode(uint64_t inode, std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return -1;
    int rc = SQLITE_OK;
    StatementUse stmt(Kept(kSelectByInode, rc));
    if (!PreparedOrLogged(db_, rc)) return -1;
    rc = BindUInt64(stmt.get(), 1, inode);
    if (rc != SQLITE_OK) {
        LOG_ERROR("sqlite3_bind_int64: [%d] %s\n", rc, sqlite3_errmsg(db_));
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    std::string stored;
    if (!ColumnText(stmt.get(), 0, stored)) return -1;
    path = "/" + stored;
    return 0;
}

// --- file lists --------------------------------------------------------------

int FileEventDB::ForEachFileCommit(const std::string& root,
                                   const std::function<void(const ClientFileEventInfo&)>& each) {
    const SqliteText sql = ListingStatement(root, kCommitsBelow, kCommitsAll);
    if (!sql) return -1;

    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return -1;
    int rc = SQLITE_OK;
    SqliteStmt stmt = Prepare(db_, sql.get(), rc);
    if (!PreparedOrLogged(db_, rc)) return -1;
    ClientFileEventInfo info;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const char* path = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
        const char* sign = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 2));
        info.path.assign("/").append(path != nullptr ? path : "");
        info.fileModTime = static_cast<uint32_t>(ColumnUInt64(stmt.get(), 1));
        info.signPath.assign(sign != nullptr ? sign : "");
        each(info);
    }
    if (rc != SQLITE_DONE) {
        LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db_));
        return -1;
    }
    return 0;
}

int FileEventDB::ForEachListedEntry(const std::string& root, const ListedEntrySink& add) {
    const SqliteText sql = ListingStatement(root, kListBelow, kListAll);
    if (!sql) return -1;

    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return -1;
    int rc = SQLITE_OK;
    SqliteStmt stmt = Prepare(db_, sql.get(), rc);
    if (!PreparedOrLogged(db_, rc)) return -1;
    const bool debug = Logger::ThresholdOf(LOG_COMPONENT) >= Logger::DEBUG;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const ListedEntry entry = ListedEntryOf(stmt.get());
        // The path column ends in a NUL: safe to print.
        const char* text = entry.path.empty() ? "" : entry.path.data();
        if (debug && entry.isDirectory) LOG_DEBUG("getFileList: AddDirectory '%s'\n", text);
        if (debug && !entry.isDirectory) LOG_DEBUG("getFileList: AddFile '%s'\n", text);
        if (add(entry) < 0) LOG_ERROR("getFileList: Failed to add '%s'\n", text);
    }
    if (rc != SQLITE_DONE) {
        LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db_));
        return -1;
    }
    return 0;
}
