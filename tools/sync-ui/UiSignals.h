// The signals the UI acts on, taken in its poll loop through a signalfd
// instead of a handler: SIGINT, SIGTERM and SIGHUP stop the daemon in order,
// SIGCHLD says it has ended. SIGPIPE is ignored so that a daemon gone away
// shows as a failed write.
#pragma once

#include "SignalDescriptor.h"

#include <vector>

class UiSignals {
public:
    // Blocks the signals (before any child starts, which unblocks them
    // again for itself) and opens the descriptor; false when it cannot.
    bool Install();
    int fd() const { return descriptor_.fd(); }
    // The signals that arrived since the last call.
    std::vector<int> Take() { return descriptor_.Take(); }

private:
    SignalDescriptor descriptor_;
};
