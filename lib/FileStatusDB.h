// The file status database: the sync status of every path the daemon works
// on, read by the desktop UI to badge files. Every operation opens its own
// connection so that the daemon and the UI share the file through SQLite's
// file locking.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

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
    static int updateAllSyncingEntry();
    // Exact, case-sensitive lookup of one path.
    static int getFileSyncStat(const std::string& path, FileStatusInfo* info);
    static bool isAnySubFileDirSyncing(const std::string& dir);
    static bool isAnyFileSyncing();
    static int rmEntryBySyncStatus(const std::string& db_path, int status);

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
