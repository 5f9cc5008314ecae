// The options sync-daemon answers itself instead of starting: --help and
// --version, so that someone who runs it by hand learns what it wants.
#pragma once

#include <ostream>

enum class CommandLineAction {
    kRun,        // start the daemon with the configuration path
    kExitOk,     // usage or version printed
    kExitUsage,  // an unknown option: usage printed on the error stream
    kCheck,      // --check CONF: check the configuration argv[2] and exit
};

// Exit status of a command line that names an unknown option.
constexpr int kUsageExitStatus = 2;

CommandLineAction CheckCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err);
