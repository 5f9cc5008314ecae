// The command line of fsevent-daemon:
//
//   fsevent-daemon --socket PATH [--log-levels FILE] [--pair-window-ms N]
//                  [--modify-interval-ms N] [--max-watches N]
//                  [--max-pending BYTES]
#pragma once

#include <cstddef>
#include <string>

struct FseventOptions {
    static constexpr int kDefaultPairWindowMs = 50;
    static constexpr int kDefaultModifyIntervalMs = 1000;
    static constexpr size_t kDefaultMaxPending = 8u << 20;

    std::string socket_path;
    // Debug switch lines ("fsevent_daemon_debug=6"); the log goes to
    // standard error.
    std::string log_levels;
    int pair_window_ms = kDefaultPairWindowMs;
    int modify_interval_ms = kDefaultModifyIntervalMs;
    // 0: only the kernel's limit on watches.
    size_t max_watches = 0;
    // Bytes queued for one client before its events are dropped.
    size_t max_pending = kDefaultMaxPending;
};

// 0, or -1 with `error` saying what is wrong.
int ParseFseventOptions(int argc, char** argv, FseventOptions& options, std::string& error);
const char* FseventUsage();
