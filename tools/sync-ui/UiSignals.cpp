#include "UiSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

bool UiSignals::Install() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, signal_number);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    fd_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    return fd_.valid();
}

std::vector<int> UiSignals::Take() {
    std::vector<int> signals;
    signalfd_siginfo info;
    for (;;) {
        const ssize_t n = read(fd_.get(), &info, sizeof(info));
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof(info))) break;
        signals.push_back(static_cast<int>(info.ssi_signo));
    }
    return signals;
}
