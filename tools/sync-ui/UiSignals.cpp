/*
 * Ignores SIGPIPE, then opens the descriptor for the four signals the loop takes.
 */
#include "UiSignals.h"

#include <signal.h>

bool UiSignals::Install() {
    signal(SIGPIPE, SIG_IGN);
    return descriptor_.Open({SIGINT, SIGTERM, SIGHUP, SIGCHLD});
}
