#include "StopSignals.h"

#include <csignal>

namespace {

// A lock-free atomic: storing to it is safe inside a handler.
StopFlag* g_stop_flag = nullptr;

void RaiseStopFlag(int) {
    if (g_stop_flag != nullptr) g_stop_flag->store(1);
}

}  // namespace

void InstallStopSignals(StopFlag& stop) {
    g_stop_flag = &stop;
    struct sigaction action = {};
    action.sa_handler = RaiseStopFlag;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
