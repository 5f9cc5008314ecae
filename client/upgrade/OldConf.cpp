/*
 * Reads the old configuration file with Config and copies each known key into _tag_Old_Conf. Only
 * watch is converted from UTF-8 to the native code page. linked is left untouched, for the caller
 * to set.
 */
#include "OldConf.h"

#include "CodePage.h"
#include "Config.h"

namespace upgrade {

int GetOldConf(const std::string& path, _tag_Old_Conf& conf, UpgradeLog& log) {
    Config config;
    if (config.read(path.c_str()) != 0) {
        log.Error("[ERROR] Failed to read old conf file.\n");
        return -1;
    }
    conf.ConnectionMode = config["ConnectionMode"];
    conf.QBID = config["QBID"];
    conf.client = config["client"];
    conf.db_loc = config["db_loc"];
    conf.port = config.get_int("port");
    conf.server = config["server"];
    conf.serverID = config["serverID"];
    conf.serverName = config["serverName"];
    conf.session = config["session"];
    conf.user = config["user"];
    UTF8ToNativeStr(config["watch"], conf.watch);
    return 0;
}

}  // namespace upgrade
