#include "EventDatabaseWait.h"

#include "CommandLoop.h"
#include "ContentAdmission.h"
#include "DaemonCommand.h"
#include "ErrorCodes.h"
#include "FileEventDB.h"
#include "IPC_Channel.h"
#include "Logger.h"

#include <poll.h>
#include <unistd.h>

#define LOG_COMPONENT "client_debug"
#define LOG_UNIT "client"

namespace {

constexpr int kRetryMs = 3000;

// What the UI is told: a full folder is the usual reason.
int ReasonCode(const std::string& db_folder) {
    return FreeBytesAt(db_folder.c_str()) == 0 ? -SYNC_ERR_DISK_FULL : -SYNC_ERR_SYSTEM;
}

enum class Wait { kTimeUp, kTerminate };

// Waits |ms| for a command byte; only terminate counts now, the others
// would act on tasks that have not started.
Wait WaitForCommand(bool read_commands, bool& input_open, int ms) {
    if (!read_commands || !input_open) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        return Wait::kTimeUp;
    }
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, ms) <= 0) return Wait::kTimeUp;
    unsigned char byte = 0;
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count <= 0) {
        // The end of input: only a signal ends the wait now.
        input_open = false;
        return Wait::kTimeUp;
    }
    if (byte == CMD_TERMINATE) return Wait::kTerminate;
    LOG_WARNING("command %d is ignored while the event database cannot be opened\n", byte);
    return Wait::kTimeUp;
}

}  // namespace

int WaitForEventDatabase(const SFSysInfo& configuration) {
    const std::string& path = configuration.CFEDBLocGet();
    bool input_open = true;
    int reported = 0;
    while (FileEventDB::initialize(path) != 0) {
        const int code = ReasonCode(configuration.DBLocGet());
        if (code != reported) {
            LOG_ERROR("the event database '%s' cannot be opened (%s): nothing is synced until it can\n", path.c_str(),
                      GetErrorString(code));
            IPC_Channel::WriteEvent(code);
            reported = code;
        }
        if (!run || WaitForCommand(!configuration.IsNativeClient(), input_open, kRetryMs) == Wait::kTerminate) {
            IPC_Channel::Terminate_connection();
            return -1;
        }
    }
    if (reported != 0) LOG_NOTE("the event database '%s' is open: syncing starts\n", path.c_str());
    return 0;
}
