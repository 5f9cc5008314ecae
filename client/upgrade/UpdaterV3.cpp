/*
 * Run drives one migration. ChooseOldConf picks the old configuration file. Migrate reads it,
 * fills the system database, writes client.conf.new and upgrades the event database.
 * WriteResultFile then leaves a success or failed marker for the program that started the run. Old
 * data paths sit under old_data_path, while the session folders and the result file sit under
 * local_app_path_. Each step logs its own failure, and the first failure ends the run with
 * kExitFailure.
 */
#include "UpdaterV3.h"

#include "CodePage.h"
#include "ConfWriter.h"
#include "EventDBUpgrade.h"
#include "FileOp.h"
#include "SystemDB.h"
#include "TextFile.h"

#include <map>

namespace upgrade {

namespace {

// The conf and db paths are appended to old_data_path.
const char kConfPath[] = "/conf/client.conf";
const char kOldConfPath[] = "/conf/client.conf.old";
const char kNewConfPath[] = "/conf/client.conf.new";
const char kSystemDBPath[] = "/db/sys.sqlite";
const char kEventDBPath[] = "/db/event-db.sqlite";

// Below the application-data folder.
const char kSessionRoot[] = "/.Vantorel/session/1";
// The result folder lies under local_app_path_, beside the session tree.
const char kResultDir[] = "/.Vantorel_temp";
const char kSuccessFile[] = "/upgrade_v3_success";
const char kFailedFile[] = "/upgrade_v3_failed";
// Result files are readable by others, unlike the 0600 conf file that holds the session.
constexpr unsigned kResultFileMode = 0644;

const char kNewProtoVersion[] = "40";

}  // namespace

// Uses the same key="value" lines as the conf file. The versions match EventDBUpgrade's 2 to 3 and
// SystemDB's release version 4.
const char UpdaterV3::kSuccessContent[] =
    "EventDBFromeVersion=\"2\"\n"
    "EventDBToVersion=\"3\"\n"
    "SystemDBFromVersion=\"0\"\n"
    "SystemDBToVersion=\"4\"\n";

std::string UpdaterV3::SessionDir(const char* sub) const {
    // Example: with local_app_path_ "/data" and sub "/db", the result is "/data" followed by
    // kSessionRoot and "/db"; an empty sub gives the session folder itself.
    return local_app_path_ + kSessionRoot + sub;
}

bool UpdaterV3::ChooseOldConf(const std::string& old_data_path, std::string& path, int& linked) {
    const struct {
        const char* name;
        int linked;
    } candidates[] = {{kConfPath, 1}, {kOldConfPath, 0}};
    for (const auto& candidate : candidates) {
        std::string native;
        // Only the existence check uses the native form. path is returned in UTF-8, the form
        // GetOldConf reads.
        UTF8ToNativeStr(old_data_path + candidate.name, native);
        if (IsFileExist(native)) {
            path = old_data_path + candidate.name;
            linked = candidate.linked;
            return true;
        }
    }
    return false;
}

int UpdaterV3::GenNewConf(const std::string& path, const _tag_Old_Conf& conf) {
    std::string conf_loc, db_loc, log_loc, session_loc;
    // The session folders are converted to the native code page, as watch already is, so every
    // path in the new conf uses one encoding.
    UTF8ToNativeStr(SessionDir("/conf"), conf_loc);
    UTF8ToNativeStr(SessionDir("/db"), db_loc);
    UTF8ToNativeStr(SessionDir("/log"), log_loc);
    UTF8ToNativeStr(SessionDir(""), session_loc);

    // std::map keeps the keys in ascending byte order, the order of the file.
    const std::map<std::string, std::string> entries = {
        {"ProxyPassword", ""},
        {"ProxySrvIP", ""},
        {"ProxySrvPort", "0"},
        {"ProxyUsrName", ""},
        {"TunnelSrvIP", ""},
        {"TunnelSrvPort", "0"},
        {"UseProxy", "false"},
        {"UseSSL", "false"},
        {"UseSysProxy", "false"},
        {"UseTunnel", "false"},
        {"client", conf.client},
        {"conf_loc", conf_loc},
        {"db_loc", db_loc},
        {"log_loc", log_loc},
        {"port", std::to_string(conf.port)},
        {"proto_version", kNewProtoVersion},
        {"server", conf.server},
        {"serverName", conf.serverName},
        {"session", conf.session},
        {"session_loc", session_loc},
        {"user", conf.user},
        {"watch", conf.watch},
    };

    std::string bad_key;
    // Write refuses the whole file on any bad entry, so no partial conf is left behind. bad_key
    // names the entry for the log.
    switch (ConfWriter::Write(path, entries, bad_key)) {
    case ConfWriter::OK:
        return 0;
    case ConfWriter::TOO_LONG:
        log_.Error("[ERROR] Key or value of '%s' is longer than %zu bytes.\n", bad_key.c_str(),
                   ConfWriter::kMaxTokenLength);
        return -1;
    case ConfWriter::NOT_REPRESENTABLE:
        log_.Error("[ERROR] Value of '%s' cannot be written so that it reads back unchanged.\n",
                   bad_key.c_str());
        return -1;
    case ConfWriter::WRITE_FAILED:
        // Falls through to the shared write-failure message below.
        break;
    }
    log_.Error("[ERROR] Failed to create new conf file: %s\n", path.c_str());
    return -1;
}

bool UpdaterV3::MigrateEventDB(const std::string& path, const _tag_Old_Conf& conf) {
    EventDBUpgrade event_db(log_);
    if (event_db.InitEventDB(path) != 0) {
        log_.Error("[ERROR] Failed to InitEventDB: %s \n", path.c_str());
        return false;
    }
    int version = 0;
    if (event_db.GetEventDBVersion(version) != 0) {
        log_.Error("[ERROR] Failed to GetEventDBVersion\n");
        return false;
    }
    // Any version above 2 counts as done and succeeds untouched. Version 2, lower ones, and 0 when
    // the row is absent all go through the upgrade.
    if (version > EventDBUpgrade::kFromVersion) return true;

    log_.Error("[INFO] start to updating event database ...\n");
    // Example: a signPath starting with the old db_loc gets the new session db folder as its
    // prefix instead. An empty db_loc moves nothing but still sets version 3.
    if (event_db.UpdateEventDB(conf.db_loc, SessionDir("/db")) != 0) {
        log_.Error("[ERROR] Failed to UpdateEventDB.\n");
        return false;
    }
    log_.Error("[INFO] finalizing ...\n");
    // A finalize failure fails the whole run, even though the upgrade has already been committed.
    if (event_db.FinalizeEventDB() != 0) {
        log_.Error("[ERROR]Failed to finalize update result\n");
        return false;
    }
    return true;
}

bool UpdaterV3::Migrate(const std::string& old_data_path, const std::string& conf_path, int linked) {
    _tag_Old_Conf conf;
    // Set before reading, because GetOldConf does not assign linked.
    conf.linked = linked;
    if (GetOldConf(conf_path, conf, log_) != 0) {
        log_.Error("[ERROR]Failed to GetOldConf.\n");
        return false;
    }

    SystemDB system_db(log_);
    // The system database is created beside the old data, in old_data_path's db folder, not in the
    // session folder.
    const std::string system_db_path = old_data_path + kSystemDBPath;
    if (system_db.InitSystemDB(system_db_path) != 0) {
        log_.Error("[Error] Failed to InitSystemDB : [%s] \n", system_db_path.c_str());
        return false;
    }
    if (system_db.UpdateConnectionTable(conf) != 0) {
        log_.Error("[ERROR]Failed to UpdateConnectionTable.\n");
        return false;
    }
    if (system_db.UpdateSessionTable(conf) != 0) {
        log_.Error("[ERROR]Failed to UpdateSessionTable.\n");
        return false;
    }
    if (system_db.UpdateSystemTable(conf) != 0) {
        log_.Error("[ERROR]Failed to UpdateSystemTable.\n");
        return false;
    }
    // GenNewConf has already logged the reason for any failure.
    if (GenNewConf(old_data_path + kNewConfPath, conf) != 0) return false;

    // The event database comes last, so a failure here follows a system database and conf file
    // that have already been written.
    return MigrateEventDB(old_data_path + kEventDBPath, conf);
}

bool UpdaterV3::WriteResultFile(bool success) {
    // Example: success gives local_app_path_ + kResultDir + kSuccessFile. The folder is not
    // created here, so opening fails if it is missing.
    const std::string path = local_app_path_ + kResultDir + (success ? kSuccessFile : kFailedFile);
    // The failed marker is empty; only its name carries meaning.
    if (WriteTextFile(path, success ? kSuccessContent : "", kResultFileMode)) return true;
    log_.Error("[ERROR] Failed to write result file: %s\n", path.c_str());
    return false;
}

int UpdaterV3::Run(const std::string& old_data_path) {
    std::string conf_path;
    int linked = 0;
    if (!ChooseOldConf(old_data_path, conf_path, linked)) {
        // No result file is written in this case, only the log line and the exit status.
        log_.Error("[ERROR] No old conf file found in %s/conf\n", old_data_path.c_str());
        return kExitFailure;
    }

    if (!Migrate(old_data_path, conf_path, linked)) {
        // Its return value is not checked, since the exit status is a failure either way.
        WriteResultFile(false);
        return kExitFailure;
    }
    // Logged before the success file is written. A failed write still turns the run into
    // kExitFailure.
    log_.Error("[INFO] Updater v3 Done!!\n");
    // The starting program only learns of the success through the file.
    return WriteResultFile(true) ? kExitSuccess : kExitFailure;
}

}  // namespace upgrade
