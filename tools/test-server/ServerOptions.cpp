/*
 * Parses the command line into ServerOptions. A subcommand in the first position picks an admin
 * mode and the number of positional words it needs. After that, each word starting with "--" takes
 * the next word as its value through ApplyOption, and any other word is positional. Three checks
 * follow the loop: a root is required, certificate and key come together, and the positional count
 * matches the mode. A --help or -h anywhere stops parsing before any checks.
 */
#include "ServerOptions.h"

#include "FaultInjector.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

constexpr uint32_t kMaxPort = 65535;

// The number is how many positional words the mode needs: "mv --root R /a /b" needs 2.
const std::map<std::string, std::pair<ServerMode, size_t>> kSubcommands = {
    {"put", {ServerMode::kPut, 2}},
    {"mkdir", {ServerMode::kMkdir, 1}},
    {"rm", {ServerMode::kRemove, 1}},
    {"mv", {ServerMode::kMove, 2}},
};

bool Fail(std::string& error, const std::string& text) {
    error = text;
    return false;
}

// Only digits are accepted, so "-1" (which strtoull would wrap), "+5" and " 5" all fail. Overflow
// sets errno, and a value above |max| fails too: a port of 70000 is rejected.
bool ParseUnsigned(const char* text, uint64_t max, uint64_t& value) {
    if (!text || !*text || strspn(text, "0123456789") != strlen(text)) return false;
    errno = 0;
    const unsigned long long parsed = strtoull(text, nullptr, 10);
    if (errno != 0 || parsed > max) return false;
    value = parsed;
    return true;
}

// Options that take a value; false with |error| set for a bad one.
bool ApplyOption(const std::string& name, const char* value, ServerOptions& options, std::string& error) {
    uint64_t number = 0;
    if (name == "--root") {
        options.root = value;
    } else if (name == "--port") {
        if (!ParseUnsigned(value, kMaxPort, number)) return Fail(error, "bad port");
        options.port = static_cast<uint32_t>(number);
    } else if (name == "--users") {
        options.users_file = value;
    } else if (name == "--keepalive") {
        if (!ParseUnsigned(value, UINT32_MAX, number)) return Fail(error, "bad keep-alive seconds");
        options.keepalive = static_cast<uint32_t>(number);
    } else if (name == "--pass-key") {
        if (!ParseEncChallenge(value, options.pass_key)) return Fail(error, "the pass key is 8 hex digits");
    } else if (name == "--faults") {
        options.faults_file = value;
    } else if (name == "--fault") {
        FaultRule rule;
        // The rule is checked now so a bad one is reported with the usage text; only the text is
        // kept, and LoadFaults parses it again.
        if (!ParseFaultRule(value, rule, error)) return Fail(error, "bad fault rule: " + error);
        options.fault_rules.push_back(value);
    } else if (name == "--request-log") {
        options.request_log = value;
    } else if (name == "--log-levels") {
        options.log_levels = value;
    } else if (name == "--max-file-size") {
        if (!ParseUnsigned(value, UINT64_MAX, number)) return Fail(error, "bad maximum file size");
        options.max_file_size = number;
    } else if (name == "--events-per-pull") {
        // A zero is rejected here; for --max-connections, a limit of 0 would make Server refuse
        // every connection.
        if (!ParseUnsigned(value, UINT32_MAX, number) || number == 0) return Fail(error, "bad events per pull");
        options.events_per_pull = static_cast<uint32_t>(number);
    } else if (name == "--max-connections") {
        if (!ParseUnsigned(value, UINT32_MAX, number) || number == 0) return Fail(error, "bad maximum connections");
        options.max_connections = static_cast<uint32_t>(number);
    } else if (name == "--held-folder-upload") {
        const std::string answer = value;
        if (answer != "ok" && answer != "conflict") return Fail(error, "--held-folder-upload is ok or conflict");
        // Only these two spellings are allowed; "conflict" sets the flag and "ok" clears it.
        options.held_folder_conflict = answer == "conflict";
    } else if (name == "--tls-cert") {
        options.tls_cert = value;
    } else if (name == "--tls-key") {
        options.tls_key = value;
    } else if (name == "--view") {
        // An empty view name is rejected.
        if (!*value) return Fail(error, "a view needs a name");
        options.extra_views.push_back(value);
    } else {
        error = "unknown option " + name;
        return false;
    }
    return true;
}

}  // namespace

int ParseServerOptions(int argc, char** argv, ServerOptions& options, std::string& error, bool& help) {
    help = false;
    for (int i = 1; i < argc; ++i) {
        // Every word is scanned first, so help wins wherever it appears. A value spelled "-h" also
        // counts as a help request.
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            help = true;
            return 0;
        }
    }
    int index = 1;
    size_t wanted_arguments = 0;
    if (index < argc) {
        // Only the first word can be a subcommand; "put" in any other place is a positional
        // argument.
        const auto subcommand = kSubcommands.find(argv[index]);
        if (subcommand != kSubcommands.end()) {
            options.mode = subcommand->second.first;
            wanted_arguments = subcommand->second.second;
            ++index;
        }
    }
    for (; index < argc; ++index) {
        const std::string word = argv[index];
        // Words that do not start with "--", "-x" among them, become positional arguments.
        if (word.compare(0, 2, "--") != 0) {
            options.arguments.push_back(word);
            continue;
        }
        // An option in last place has no value to take.
        if (index + 1 >= argc) {
            error = word + " needs a value";
            return -1;
        }
        // The next word is taken as the value whatever it looks like, even when it starts with
        // "--".
        if (!ApplyOption(word, argv[++index], options, error)) return -1;
    }
    if (options.root.empty()) {
        error = "--root is required";
        return -1;
    }
    // Setting only one of the two is an error.
    if (options.tls_cert.empty() != options.tls_key.empty()) {
        error = "--tls-cert and --tls-key go together";
        return -1;
    }
    // Serve mode wants no positional words; "rm --root R" without a path fails here.
    if (options.arguments.size() != wanted_arguments) {
        error = "wrong number of arguments";
        return -1;
    }
    return 0;
}

const char* ServerUsage() {
    return "usage: sync-test-server --root DIR [--port N] [--users FILE] [--keepalive SECONDS]\n"
           "                        [--pass-key HEX8] [--faults FILE] [--fault RULE]...\n"
           "                        [--request-log FILE] [--log-levels FILE] [--max-file-size BYTES]\n"
           "                        [--events-per-pull N] [--tls-cert PEM --tls-key PEM]\n"
           "                        [--held-folder-upload ok|conflict]\n"
           "                        [--view NAME]... [--max-connections N]\n"
           "       sync-test-server put   --root DIR /remote/path LOCAL_FILE\n"
           "       sync-test-server mkdir --root DIR /remote/path\n"
           "       sync-test-server rm    --root DIR /remote/path\n"
           "       sync-test-server mv    --root DIR /from /to\n"
           "       sync-test-server --help\n";
}
