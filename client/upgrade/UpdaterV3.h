// One run of the migration from the older client's state: old configuration
// to "sys.sqlite" and "client.conf.new", event database to version 3, and a
// result file for the program that started the run.
#pragma once

#include "OldConf.h"
#include "UpgradeLog.h"

#include <string>

namespace upgrade {

class UpdaterV3 {
public:
    static constexpr int kExitSuccess = 0;
    static constexpr int kExitFailure = 255;

    // `local_app_path` is the new client's application-data folder.
    UpdaterV3(std::string local_app_path, UpgradeLog& log)
        : local_app_path_(std::move(local_app_path)), log_(log) {}

    // `old_data_path` holds the old client's "conf" and "db" folders.
    // Returns the exit status of the program.
    int Run(const std::string& old_data_path);

    // The four lines of the success file.
    static const char kSuccessContent[];

private:
    // Finds conf/client.conf (linked) or conf/client.conf.old.
    bool ChooseOldConf(const std::string& old_data_path, std::string& path, int& linked);
    // Steps from reading the old configuration to the event database; false
    // after the first failure (already logged). Databases are closed on return.
    bool Migrate(const std::string& old_data_path, const std::string& conf_path, int linked);
    bool MigrateEventDB(const std::string& path, const _tag_Old_Conf& conf);
    int GenNewConf(const std::string& path, const _tag_Old_Conf& conf);
    bool WriteResultFile(bool success);
    std::string SessionDir(const char* sub) const;

    std::string local_app_path_;
    UpgradeLog& log_;
};

}  // namespace upgrade
