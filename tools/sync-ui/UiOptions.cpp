/*
 * Parses sync-ui's command line into UiOptions in one left-to-right pass that stops at the first
 * argument that answers or fails. --help and --version print to out and return at once, so
 * arguments after them are never checked. Each usage error prints its reason and the full usage to
 * err. Options that take a value consume the next argument, and the single bare argument becomes
 * the configuration path, which is required.
 */
#include "UiOptions.h"

#include "ProductVersion.h"

#include <cstdlib>
#include <cstring>

namespace {

// Upper bound for --stop-timeout, also quoted in its error message; main multiplies by 1000, so
// 3600 becomes 3,600,000 ms, well within int.
constexpr int kMaxStopTimeoutSeconds = 3600;

void PrintUsage(std::ostream& out) {
    out << "Usage: sync-ui [--plain] [--daemon PROGRAM] [--fsevent-daemon PROGRAM]\n"
           "               [--stop-timeout SECONDS] CONF\n"
           "       sync-ui --problems CONF          (what is not synced, and why)\n"
           "       sync-ui setup [OPTIONS] [CONF]   (sign in and write CONF; setup --help)\n"
           "       sync-ui --help | --version\n"
           "\n"
           "Starts sync-daemon with the configuration CONF, shows what it does and passes\n"
           "your commands on. It listens for the daemon's reports on 127.0.0.1 at the\n"
           "ui_port of CONF (default 7695) and refuses to start when that port is taken.\n"
           "\n"
           "The screen takes keys: p pause, r resume, l reload the server address,\n"
           "x problems (what is not synced, in one line), q quit.\n"
           "--plain prints one line per report and state change instead, and takes the\n"
           "commands as lines on standard input: pause, resume, reload, problems, quit\n"
           "(or p, r, l, x, q).\n"
           "SIGINT and SIGTERM stop the daemon in order, as quit does.\n"
           "\n"
           "--daemon PROGRAM       the sync-daemon to run (default: the one beside sync-ui,\n"
           "                       else sync-daemon on the PATH)\n"
           "--fsevent-daemon PROGRAM the event daemon to run when none serves the\n"
           "                       configured fsevent_socket (default: the one beside\n"
           "                       sync-ui, else fsevent-daemon on the PATH); it runs on a\n"
           "                       socket of your own and stops after sync-daemon\n"
           "--stop-timeout SECONDS how long the daemon may take to stop before it is sent\n"
           "                       SIGTERM (default "
        << UiOptions::kDefaultStopTimeoutSeconds
        << ")\n"
           "\n"
           "sync-ui exits with the daemon's exit status.\n";
}

OptionsAction UsageError(std::ostream& err, const std::string& why) {
    err << "sync-ui: " << why << "\n";
    PrintUsage(err);
    return OptionsAction::kExitUsage;
}

// Accepts a whole decimal number from 1 to kMaxStopTimeoutSeconds with nothing after it: "30"
// gives 30, while "30s", "0" and "4000" are rejected and leave seconds unchanged.
bool ParseSeconds(const char* text, int& seconds) {
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > kMaxStopTimeoutSeconds) return false;
    seconds = static_cast<int>(value);
    return true;
}

}  // namespace

OptionsAction ParseUiOptions(int argc, char** argv, UiOptions& options, std::ostream& out, std::ostream& err) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Computed before matching, so a value-taking option as the last argument fails instead of
        // reading past argv.
        const bool has_value = i + 1 < argc;
        if (argument == "--help" || argument == "-h") {
            PrintUsage(out);
            return OptionsAction::kExitOk;
        }
        if (argument == "--version") {
            out << "sync-ui " << kSyncVersion << "\n";
            return OptionsAction::kExitOk;
        }
        if (argument == "--plain") {
            options.plain = true;
        } else if (argument == "--problems") {
            options.problems = true;
        } else if (argument == "--daemon") {
            if (!has_value) return UsageError(err, "--daemon needs a program");
            options.daemon = argv[++i];
        } else if (argument == "--fsevent-daemon") {
            if (!has_value) return UsageError(err, "--fsevent-daemon needs a program");
            options.event_daemon = argv[++i];
        } else if (argument == "--stop-timeout") {
            // The ++i runs only when a value exists, because || stops at !has_value.
            if (!has_value || !ParseSeconds(argv[++i], options.stop_timeout_seconds)) {
                return UsageError(err, "--stop-timeout needs a number of seconds from 1 to " +
                                           std::to_string(kMaxStopTimeoutSeconds));
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            return UsageError(err, "unknown option '" + argument + "'");
        } else if (!options.conf.empty()) {
            // A second bare argument is refused rather than replacing the first.
            return UsageError(err, "only one configuration file, please");
        } else {
            options.conf = argument;
        }
    }
    // Reached only when no argument answered or failed, so --help works without CONF.
    if (options.conf.empty()) return UsageError(err, "the configuration file CONF is missing");
    return OptionsAction::kRun;
}
