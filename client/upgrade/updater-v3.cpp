// state-migrator: converts the configuration and event database of the
// older client generation. Reports through the system log, its result file
// and its exit status.
#include "UpdaterV3.h"
#include "UpgradeLog.h"

#include <syslog.h>

#include <cstdio>

namespace {

constexpr int kArgumentCount = 3;  // program, old-data folder, app-data folder

// Printed as it stands: the percent signs are part of the text.
const char kUsageText[] =
    "Usage: state-migrator Vantorel_temp_folder_path\n"
    " For example in win platform: state-migrator.exe %LOCALAPPDATA%\\Vantorel_temp\n"
    "Update Vantorel client database and gen new conf given by <path>\n\n";

void usage() { fputs(kUsageText, stdout); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != kArgumentCount) {
        usage();
        return 0;
    }
    openlog("state-migrator", LOG_PID, LOG_USER);
    upgrade::UpgradeLog log(upgrade::UpgradeLog::SyslogSink());
    upgrade::UpdaterV3 updater(argv[2], log);
    const int status = updater.Run(argv[1]);
    closelog();
    return status;
}
