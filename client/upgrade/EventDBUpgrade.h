// Brings an event database of the older client to version 3: the stored
// signature paths move from the old database folder to the new one.
#pragma once

#include "SqliteHandle.h"
#include "UpgradeLog.h"

#include <string>

namespace upgrade {

class EventDBUpgrade {
public:
    static constexpr int kFromVersion = 2;
    static constexpr int kToVersion = 3;

    explicit EventDBUpgrade(UpgradeLog& log) : log_(log) {}

    // Each returns 0, the SQLite result code of the failing call, or -1.
    // Opens an existing database only: a missing one is a failure, not a
    // new empty file.
    int InitEventDB(const std::string& path);
    // The "version" value of config_table; 0 when the row is absent.
    int GetEventDBVersion(int& version);
    // In one transaction: every signPath that begins with old_dir, byte for
    // byte, gets new_dir in place of that prefix; the version becomes 3.
    int UpdateEventDB(const std::string& old_dir, const std::string& new_dir);
    // "ANALYZE; VACUUM;".
    int FinalizeEventDB();

private:
    int RewriteSignPaths(const std::string& old_dir, const std::string& new_dir);

    UpgradeLog& log_;
    SqliteDb db_;
};

}  // namespace upgrade
