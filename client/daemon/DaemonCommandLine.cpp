/*
 * Decides from argv[1] alone whether sync-daemon starts, prints help or its version, checks a
 * configuration, or refuses an unknown option. The caller acts on the returned CommandLineAction.
 * All text goes to the streams passed in, so the function itself never exits.
 */
#include "DaemonCommandLine.h"

#include "ProductVersion.h"
#include "SFSysInfo.h"

#include <cstring>

namespace {

void PrintUsage(std::ostream& out) {
    out << "Usage: sync-daemon [CONF]\n"
           "       sync-daemon --check CONF\n"
           "       sync-daemon --help | --version\n"
           "\n"
           "Keeps the watch folder named in CONF in two-way sync with a share on a sync\n"
           "server. CONF is a key=value file (default " << SFSysInfo::kDefaultConfigPath << ").\n"
           "\n"
           "The daemon is meant to run under sync-ui, which starts it, shows what it does\n"
           "and sends its commands. Started by hand it reads one-byte commands on\n"
           "standard input: 1 terminate, 2 resume, 3 pause, 4 reload the server address.\n"
           "SIGINT and SIGTERM stop it once the next byte (or the end of input) arrives.\n"
           "\n"
           "Beside the database folder D (db_loc in CONF) it needs the filter file\n"
           "D/../conf/filter and writes its log to D/../log/syncfolder_c.log.\n"
           "\n"
           "--check CONF prints every problem of CONF with its line (malformed lines,\n"
           "unknown or missing keys, the filter file, the watch folder, the server and\n"
           "the event daemon) and exits 0 when the daemon can run with it, else 1.\n";
}

// A lone "-" is not an option, so it reaches kRun as a configuration path. An empty argument stops
// at its first byte.
bool IsOption(const char* argument) { return argument[0] == '-' && argument[1] != '\0'; }

}  // namespace

CommandLineAction CheckCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
    // With no arguments, or with a path first, the daemon runs, and any further arguments are not
    // looked at here.
    if (argc < 2 || !IsOption(argv[1])) return CommandLineAction::kRun;
    const char* option = argv[1];
    if (strcmp(option, "--help") == 0 || strcmp(option, "-h") == 0) {
        PrintUsage(out);
        return CommandLineAction::kExitOk;
    }
    if (strcmp(option, "--check") == 0) {
        // Example: "--check" alone (argc 2), or with two files (argc 4), is a usage error. Exactly
        // one path gives kCheck, with the path in argv[2].
        if (argc != 3) {
            err << "sync-daemon: --check needs the configuration file\n";
            return CommandLineAction::kExitUsage;
        }
        return CommandLineAction::kCheck;
    }
    if (strcmp(option, "--version") == 0) {
        out << "sync-daemon " << kSyncVersion << "\n";
        return CommandLineAction::kExitOk;
    }
    // A mistyped option must not start a daemon on placeholder settings; a
    // configuration file whose name starts with "-" is given as "./-name".
    err << "sync-daemon: unknown option '" << option << "'\n";
    // The usage text goes to the error stream along with the complaint, leaving standard output
    // empty.
    PrintUsage(err);
    return CommandLineAction::kExitUsage;
}
