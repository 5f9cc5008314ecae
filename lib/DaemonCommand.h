// The one-byte commands the UI writes on the daemon's standard input.
#pragma once

enum DaemonCommand : unsigned char {
    CMD_TERMINATE = 1,
    CMD_RESUME = 2,
    CMD_PAUSE = 3,
    CMD_RELOAD = 4,
};
