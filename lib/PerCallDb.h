// Helpers of the stores that open a fresh SQLite connection for every
// operation (the file-status and watch-info databases), so that the daemon
// and the UI share the file through SQLite's own locking.
#pragma once

#include "SqliteHandle.h"

#include <initializer_list>
#include <string>

// The component and unit a store logs under.
struct DbLogSite {
    const char* component;
    const char* unit;
};

// Opens `path` with the busy timeout; a failure is logged. SQLite's code.
int OpenPerCallDb(const std::string& path, SqliteDb& db, int busy_timeout_ms, const DbLogSite& site);
// Runs one write statement; a failure is logged. SQLite's code.
int ExecLoggedWrite(sqlite3* db, const char* sql, const DbLogSite& site);
// Creates the file and runs the schema statements (each "IF NOT EXISTS");
// with `chown` the file gets the daemon's owner. A failure is logged; 0 or -1.
int CreatePerCallSchema(const std::string& path, std::initializer_list<const char*> statements, bool chown,
                        int busy_timeout_ms, const DbLogSite& site);
