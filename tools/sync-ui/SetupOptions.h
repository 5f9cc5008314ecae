// The command line of "sync-ui setup".
#pragma once

#include <ostream>
#include <string>

struct SetupOptions {
    // Empty: the user's own configuration folder.
    std::string conf;
    // Each empty answer is asked for (or read from standard input).
    std::string server;
    std::string port;
    std::string user;
    std::string view;
    std::string client;
    std::string watch;
    std::string db_folder;
    // Replace a configuration that exists.
    bool force = false;
};

enum class SetupAction { kRun, kExitOk, kExitUsage };

// |argv| starts after the word "setup".
SetupAction ParseSetupOptions(int argc, char** argv, SetupOptions& options, std::ostream& out, std::ostream& err);
