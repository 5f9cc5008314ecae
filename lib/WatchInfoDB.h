// The watch info database: which folder the daemon watches and whether it
// has started, published for the desktop UI. Every operation opens its own
// connection, as the file status database does.
#pragma once

#include <cstdint>
#include <string>

struct WatchInfo {
    int32_t daestatus = 0;  // 0 when written, 1 once the daemon has started
    std::string watchpath;
};

class WatchInfoDB {
public:
    static constexpr int kBusyTimeoutMs = 300000;

    // Remembers the path and creates the schema without changing the owner;
    // the daemon uses initialize instead.
    explicit WatchInfoDB(const std::string& db_path);

    static int initialize(const std::string& db_path);
    static int setWatchPath(const std::string& path);
    static int updateDaemonStatus(int status);
    static int getWatchInfo(WatchInfo* info);

private:
    static int CreateSchema(const std::string& db_path, bool chown);
    static int ExecWrite(const char* sql, const char* build_error);

    static std::string m_watchinfoDBPath;
    static bool m_isInitialized;
};
