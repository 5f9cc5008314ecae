/*
 * Parses the daemon's command line as name and value pairs into FseventOptions, checking each
 * number against a range, and supplies the usage text printed with an error.
 */
#include "FseventOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A whole decimal number in [minimum, maximum].
bool ParseNumber(const char* text, unsigned long long minimum, unsigned long long maximum,
                 unsigned long long& value) {
    // strtoull would accept a minus sign and wrap the value, so a leading '-' is refused here, as
    // is an empty text.
    if (*text == '\0' || *text == '-') return false;
    char* end = nullptr;
    // errno is cleared so that an out-of-range value shows as ERANGE; a trailing character, as in
    // "15ms", leaves end short of the terminator and fails.
    errno = 0;
    value = strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && value >= minimum && value <= maximum;
}

// One hour at most, so any accepted value fits the int fields it is cast to.
constexpr unsigned long long kMaxMilliseconds = 3600000;
constexpr unsigned long long kMaxCount = 1ULL << 40;

}  // namespace

const char* FseventUsage() {
    return "usage: fsevent-daemon --socket PATH [--log-levels FILE] [--pair-window-ms N]\n"
           "                      [--modify-interval-ms N] [--max-watches N] [--max-pending BYTES]\n";
}

int ParseFseventOptions(int argc, char** argv, FseventOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        // Every name needs a value after it, so a lone last argument fails.
        if (i + 1 >= argc) {
            error = std::string("missing value after ") + name;
            return -1;
        }
        const char* value = argv[++i];
        unsigned long long number = 0;
        if (strcmp(name, "--socket") == 0) {
            options.socket_path = value;
        } else if (strcmp(name, "--log-levels") == 0) {
            options.log_levels = value;
        } else if (strcmp(name, "--pair-window-ms") == 0 && ParseNumber(value, 1, kMaxMilliseconds, number)) {
            options.pair_window_ms = static_cast<int>(number);
        } else if (strcmp(name, "--modify-interval-ms") == 0 && ParseNumber(value, 1, kMaxMilliseconds, number)) {
            options.modify_interval_ms = static_cast<int>(number);
        } else if (strcmp(name, "--max-watches") == 0 && ParseNumber(value, 0, kMaxCount, number)) {
            options.max_watches = static_cast<size_t>(number);
        } else if (strcmp(name, "--max-pending") == 0 && ParseNumber(value, 1, kMaxCount, number)) {
            options.max_pending = static_cast<size_t>(number);
        } else {
            error = std::string("bad option or value: ") + name + " " + value;
            return -1;
        }
    }
    // Checked after the loop because the options come in any order.
    if (options.socket_path.empty()) {
        error = "--socket is required";
        return -1;
    }
    return 0;
}
