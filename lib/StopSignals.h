// How the stand-in servers stop: SIGINT and SIGTERM raise a stop flag that
// their accept loops poll, so connections in progress end in order. SIGPIPE
// is ignored, so that a peer gone away shows as a failed write.
#pragma once

#include "SocketWait.h"

// |stop| must outlive the process's handling of the signals: a global.
void InstallStopSignals(StopFlag& stop);
