/*
 * ParseSetupOptions walks the arguments once, storing valued options through member pointers,
 * setting force, and taking one bare argument as the configuration path. Help ends with kExitOk
 * after the usage text on |out|; any misuse prints the reason and the usage to |err| and ends with
 * kExitUsage.
 */
#include "SetupOptions.h"

#include <map>

namespace {

void PrintUsage(std::ostream& out) {
    out << "Usage: sync-ui setup [--server ADDRESS] [--port N] [--user NAME] [--view NAME]\n"
           "                     [--client NAME] [--watch DIR] [--db-folder DIR] [--force] [CONF]\n"
           "\n"
           "Signs in to the sync server and writes the configuration CONF (default\n"
           "~/.config/syncfolder/client.conf), private to you: the account, the password in\n"
           "its stored form, the session the server gave, this computer's name, the watch\n"
           "folder (default ~/Sync) and the database folder (default\n"
           "~/.local/share/syncfolder/db) with the filter file beside it.\n"
           "\n"
           "What the options do not give is asked for; the password is always asked for\n"
           "and never echoed. When standard input is not a terminal, the answers are read\n"
           "from it one per line, in this order: server, port, account, password, then the\n"
           "share's name or number when the server offers several, then the watch folder.\n"
           "An empty line takes the default shown in brackets.\n"
           "\n"
           "--view NAME      the share to sync when the account has several\n"
           "--force          replace CONF when it exists\n";
}

SetupAction UsageError(std::ostream& err, const std::string& why) {
    err << "sync-ui setup: " << why << "\n";
    PrintUsage(err);
    return SetupAction::kExitUsage;
}

}  // namespace

SetupAction ParseSetupOptions(int argc, char** argv, SetupOptions& options, std::ostream& out, std::ostream& err) {
    // Each valued option maps to the string member it fills; a repeated option keeps its last
    // value.
    const std::map<std::string, std::string SetupOptions::*> valued = {
        {"--server", &SetupOptions::server}, {"--port", &SetupOptions::port},
        {"--user", &SetupOptions::user},     {"--view", &SetupOptions::view},
        {"--client", &SetupOptions::client}, {"--watch", &SetupOptions::watch},
        {"--db-folder", &SetupOptions::db_folder},
    };
    // Starts at 0 because |argv| begins after "setup".
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            PrintUsage(out);
            return SetupAction::kExitOk;
        }
        const auto option = valued.find(argument);
        if (option != valued.end()) {
            // A value must follow and be non-empty: "--port" as the last argument, or followed by
            // an empty argument, is a usage error.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return UsageError(err, argument + " needs a value");
            // The pre-increment consumes the value so it is not read again as an argument.
            options.*(option->second) = argv[++i];
        } else if (argument == "--force") {
            options.force = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return UsageError(err, "unknown option '" + argument + "'");
        } else if (!options.conf.empty()) {
            return UsageError(err, "only one configuration file, please");
        } else {
            options.conf = argument;
        }
    }
    return SetupAction::kRun;
}
