// The file status database: the sync status of every path the daemon works
// on, read by the desktop UI to badge files. The database runs in WAL mode,
// so the UI reads while the daemon writes and never waits for it. Every
// single operation opens its own connection; batches of changes go through
// one kept connection (applyChanges), since a connection per row costs more
// than the row.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// Sync status values of fstatinfo.syncStatus.
enum FileSyncStatus : int32_t {
    FSTAT_NONE = 0,
    FSTAT_SYNCED = 1,
    FSTAT_SYNCING = 2,
    FSTAT_NOT_SUPPORTED = 3,
};

struct FileStatusInfo {
    int32_t fileType = 0;  // 0 file, 1 folder
    int32_t syncStatus = 0;
    std::string path;      // full local path
    // The entry's size in bytes where known, kept beside the row
    // (fstatsize); 0 when unknown or empty. Only batches write it.
    int64_t size = 0;
};

class FileStatusDB {
public:
    static constexpr int kBusyTimeoutMs = 300000;

    // Remembers the path and creates the schema without changing the owner;
    // the daemon uses initialize instead.
    explicit FileStatusDB(const std::string& db_path);

    static int initialize(const std::string& db_path);
    static int setFileSyncStat(const FileStatusInfo& info);
    // Removes the path and every path below it (either separator).
    static int rmFileSyncStat(const FileStatusInfo& info);
    // Removes every "syncing" row (start-up and shut-down: no daemon is
    // working on them), and the sizes no row has any more.
    static int updateAllSyncingEntry();
    // Exact, case-sensitive lookup of one path.
    static int getFileSyncStat(const std::string& path, FileStatusInfo* info);
    static bool isAnySubFileDirSyncing(const std::string& dir);
    static bool isAnyFileSyncing();
    static int rmEntryBySyncStatus(const std::string& db_path, int status);

    // Applies the changes in order, in one transaction on the kept
    // connection: syncStatus 0 removes the path and every path below it (as
    // rmFileSyncStat), any other status sets the row (as setFileSyncStat).
    // Should a change fail, each is applied on its own instead, so that a
    // failed one leaves its rows as they were. `failed` receives the
    // positions of the changes not written. 0 once the database opened,
    // else the open's code (every change is then in `failed`).
    static int applyChanges(const std::vector<FileStatusInfo>& changes, std::vector<size_t>& failed);
    // Folds the kept connection's log into the database once it has grown
    // long enough, unless another thread is at it. Called after batches,
    // outside the callers' own locks: it may wait for the disk.
    static void checkpointIfDue();
    // Closes the kept connection; the next batch opens it again. Called at
    // shutdown so that the last connection to close checkpoints the log.
    static void closeKeptConnection();

private:
    static int CreateSchema(const std::string& db_path, bool chown);
    static int ExecWrite(const std::string& db_path, const char* sql, const char* what);

    static std::string m_fstatDBPath;
    static bool m_isInitialized;
};

// Statement templates: a copy of `format` with each placeholder replaced by
// the next argument.
//   @ZEVO:VAR    const char*  quoted as %q
//   @ZEVO:LVAR   const char*  quoted, then %, _ and \ escaped for LIKE; the
//                             next quote of the template gets " escape '\'"
//   @ZEVO:GVAR   const char*  quoted, then *, ? and [ escaped for GLOB
//   @ZEVO:INT    int          "%d"
//   @ZEVO:LLINT  long long    "%lld"
//   @ZEVO:NEVAR  const char*  unchanged; only for fragments the program
//                             composes itself, never for data
// The result is released with free(); nullptr when `format` is missing or
// memory runs out.
char* ZEVODBEscapeStringEX3(const char* format, ...);

struct EscapedSqlFree {
    void operator()(char* p) const { std::free(p); }
};
using EscapedSql = std::unique_ptr<char, EscapedSqlFree>;
