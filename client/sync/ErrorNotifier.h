// How the syncer and each worker pass their outcomes to the UI: every
// change of error is reported once, except that a lost connection is kept
// quiet until it has lasted the grace time (a short network blip is not
// worth a message), and from then on reported at every failure.
#pragma once

#include "ConnectionStatus.h"

#include <atomic>
#include <cstdint>
#include <functional>

class ErrorNotifier {
public:
    // Milliseconds of a clock that never goes back.
    using Clock = std::function<int64_t()>;
    // Hands a code to the task manager's error reporting.
    using Report = std::function<void(int code)>;

    ErrorNotifier(int grace_ms, Report report, ConnectionStatus& status, Clock clock = SteadyMs);

    // 1 when |code| was passed on, 0 when it was kept back. From one
    // thread at a time: the loop that owns the notifier.
    int Notify(int code);
    // Forgets the last code, so that a lasting error is reported again
    // after a pause. Safe from any thread (a resume comes from the main
    // thread while the loop notifies): the loop's next Notify does it.
    void Reset() { reset_asked_.store(true, std::memory_order_release); }

    static int64_t SteadyMs();

private:
    const int grace_ms_;
    Report report_;
    ConnectionStatus& status_;
    Clock clock_;
    int last_error_ = 0;
    int64_t disconnect_ms_ = 0;
    std::atomic<bool> reset_asked_{false};
};
