// The settings taken from the older client's configuration file.
#pragma once

#include "UpgradeLog.h"

#include <string>

namespace upgrade {

// Each field is named after its key in the old file; a missing key reads as
// the empty string (or 0 for the port).
struct _tag_Old_Conf {
    std::string ConnectionMode;
    std::string QBID;
    std::string client;
    std::string db_loc;  // prefix of the stored signature paths
    int port = 0;
    std::string server;
    std::string serverID;
    std::string serverName;
    std::string session;
    std::string user;
    std::string watch;  // in the native code page
    int linked = 0;     // 1 when read from conf/client.conf, 0 from client.conf.old
};

// Reads the old file (client.conf grammar). 0, or -1 when it cannot be read
// or is malformed.
int GetOldConf(const std::string& path, _tag_Old_Conf& conf, UpgradeLog& log);

}  // namespace upgrade
