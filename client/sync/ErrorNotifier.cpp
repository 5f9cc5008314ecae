#include "ErrorNotifier.h"

#include "ErrorCodes.h"

#include <chrono>

ErrorNotifier::ErrorNotifier(int grace_ms, Report report, ConnectionStatus& status, Clock clock)
    : grace_ms_(grace_ms), report_(std::move(report)), status_(status), clock_(std::move(clock)) {}

int64_t ErrorNotifier::SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int ErrorNotifier::Notify(int code) {
    // The UI knows one kind of connection failure.
    if (code == -SYNC_ERR_TIMEOUT) code = -SYNC_ERR_IO;
    if (reset_asked_.exchange(false, std::memory_order_acquire)) last_error_ = 0;
    if (code == last_error_) {
        if (code != -SYNC_ERR_IO) return 0;
        if (clock_() - disconnect_ms_ < grace_ms_) return 0;
        // The start of the outage is kept: every later failure is reported
        // too, and the task manager drops the repeats.
        status_.Set(ConnectionStatus::STATE_DISCONNECTED);
        report_(code);
        return 1;
    }
    last_error_ = code;
    if (code == -SYNC_ERR_IO) {
        disconnect_ms_ = clock_();
        return 0;
    }
    report_(code);
    return 1;
}
