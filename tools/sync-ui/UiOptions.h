// The command line of sync-ui.
#pragma once

#include <ostream>
#include <string>

struct UiOptions {
    // How long the daemon may take to stop after the terminate command
    // before it is sent SIGTERM.
    static constexpr int kDefaultStopTimeoutSeconds = 30;

    bool plain = false;
    // List what is not synced and why, then exit.
    bool problems = false;
    std::string conf;
    // Empty: sync-daemon beside sync-ui, or else on the PATH.
    std::string daemon;
    // Empty: fsevent-daemon beside sync-ui, or else on the PATH.
    std::string event_daemon;
    int stop_timeout_seconds = kDefaultStopTimeoutSeconds;
};

enum class OptionsAction {
    kRun,
    kExitOk,     // --help or --version answered
    kExitUsage,  // a bad command line, explained on |err|
};

constexpr int kUiUsageExitStatus = 2;

OptionsAction ParseUiOptions(int argc, char** argv, UiOptions& options, std::ostream& out, std::ostream& err);
