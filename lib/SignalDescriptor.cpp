/*
 * Blocks chosen signals and reads them from a non-blocking signalfd, so a poll loop receives them
 * as data. Open comes first; Take drains every queued record.
 */
#include "SignalDescriptor.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

bool SignalDescriptor::Open(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : signals) sigaddset(&set, signal_number);
    // Blocking first keeps the signals queued for the descriptor instead of delivering them
    // normally.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    fd_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    return fd_.valid();
}

std::vector<int> SignalDescriptor::Take() {
    std::vector<int> signals;
    signalfd_siginfo info;
    for (;;) {
        const ssize_t n = read(fd_.get(), &info, sizeof(info));
        if (n < 0 && errno == EINTR) continue;
        // A short read, or EAGAIN once the queue is empty, ends the drain.
        if (n != static_cast<ssize_t>(sizeof(info))) break;
        signals.push_back(static_cast<int>(info.ssi_signo));
    }
    return signals;
}
