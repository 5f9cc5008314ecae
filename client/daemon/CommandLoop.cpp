#include "CommandLoop.h"

#include "Logger.h"

#include <unistd.h>

#define LOG_COMPONENT "client_debug"
#define LOG_UNIT "client"

volatile sig_atomic_t run = 1;

void signal_handler(int) { run = 0; }

void InstallSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    // The blocking read of a command byte resumes after the signal: the loop
    // notices the stop flag once the next byte (or end of input) arrives.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

namespace {

// Returns false when the loop must end.
bool Execute(unsigned char command, DaemonControl& control, unsigned idle_seconds) {
    switch (command) {
    case CMD_TERMINATE: {
        int result = control.NotifyTerminate();
        if (result < 0) LOG_ERROR("Send terminate connection to msg mgr failed: %d\n", result);
        return false;
    }
    case CMD_RESUME:
        control.Resume();
        return true;
    case CMD_PAUSE:
        control.Pause();
        return true;
    case CMD_RELOAD:
        control.ReloadServerAddress();
        control.Resume();
        return true;
    default:
        LOG_ERROR("unknown command: [%d] \n", command);
        sleep(idle_seconds);
        return true;
    }
}

}  // namespace

void CommandLoop(std::istream& in, DaemonControl& control, bool native_mode, unsigned idle_seconds) {
    while (run) {
        if (native_mode) {
            sleep(idle_seconds);
            continue;
        }
        // Formatted extraction skips white-space bytes; at the end of input
        // the read fails and the byte stays 0.
        char byte = 0;
        in >> byte;
        if (!Execute(static_cast<unsigned char>(byte), control, idle_seconds)) return;
    }
}
