// The main thread's loop: one-byte commands from the UI on standard input
// (UI mode), or a 1-second idle loop (native mode), until terminate or a
// signal.
#pragma once

#include "DaemonCommand.h"

#include <csignal>
#include <istream>

// The stop flag of the loop; the signal handler clears it.
extern volatile sig_atomic_t run;

void signal_handler(int signal_number);
// SIGINT and SIGTERM stop the loop; SIGPIPE is ignored so a broken
// connection surfaces as a write error.
void InstallSignalHandlers();

// What the commands act on.
class DaemonControl {
public:
    virtual ~DaemonControl() = default;
    // Tells the UI the daemon is going; negative when that failed.
    virtual int NotifyTerminate() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual void ReloadServerAddress() = 0;
};

// Runs until `run` is 0 or a terminate command arrives.
void CommandLoop(std::istream& in, DaemonControl& control, bool native_mode,
                 unsigned idle_seconds = 1);
