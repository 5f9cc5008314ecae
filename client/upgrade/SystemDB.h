// The system database "sys.sqlite" of the new client: its tables and the
// connection, session and settings rows taken from the old configuration.
#pragma once

#include "OldConf.h"
#include "SqliteHandle.h"
#include "UpgradeLog.h"

#include <string>

namespace upgrade {

class SystemDB {
public:
    // Version the creation script records as "release_version".
    static constexpr int kReleaseVersion = 4;

    explicit SystemDB(UpgradeLog& log) : log_(log) {}

    // Each returns 0 or the SQLite result code of the failing call (-1 when
    // no call failed but the work could not be done).
    int InitSystemDB(const std::string& path);
    int UpdateConnectionTable(const _tag_Old_Conf& conf);
    int UpdateSessionTable(const _tag_Old_Conf& conf);
    int UpdateSystemTable(const _tag_Old_Conf& conf);

    // conn_mode of the connection row: 3 by server identifier, 1 when the
    // server name is the address itself, else 2.
    static int ConnModeOf(const _tag_Old_Conf& conf);

private:
    UpgradeLog& log_;
    SqliteDb db_;
};

}  // namespace upgrade
