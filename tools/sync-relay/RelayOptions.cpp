/*
 * Turns sync-relay's argv into a RelayOptions. ParseRelayOptions walks the words in name/value
 * pairs and hands each pair to Apply. Apply checks the value with ParseNumber, ParseIv or the
 * fault table and stores it. The first bad pair stops the walk, with its message left in error.
 * Options not named keep the defaults in RelayOptions, and the two TLS paths are checked only
 * after every pair has been applied.
 */
#include "RelayOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

constexpr uint32_t kMaxPort = 65535;
constexpr size_t kIvHexDigits = 16;

// The names --fault accepts; std::map::find matches them exactly, so case matters and "None" is
// unknown.
const std::map<std::string, RelayFault> kFaults = {
    {"none", RelayFault::kNone},           {"no-status", RelayFault::kNoStatus},
    {"status-1", RelayFault::kStatusOne},  {"silence", RelayFault::kSilence},
    {"lowercase", RelayFault::kLowerCase}, {"malformed", RelayFault::kMalformed},
    {"endless", RelayFault::kEndless},
};

bool Fail(std::string& error, const std::string& text) {
    error = text;
    return false;
}

// A leading sign or blank is refused because strtoull would skip the blank and turn "-1" into a
// huge value. Base 0 takes decimal, "0x" hex and a leading 0 as octal, so "0x10" gives 16 and
// "010" gives 8. The end check refuses "12abc", and the max check refuses "65536" for a port.
bool ParseNumber(const char* text, uint64_t max, uint64_t& value) {
    if (!text || !*text || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || parsed > max) return false;
    value = parsed;
    return true;
}

// After the digit check, strtoul cannot fail on any pair, and the pairs become bytes in order:
// characters 0 and 1 give iv[0], characters 14 and 15 give iv[7].
bool ParseIv(const std::string& text, std::array<uint8_t, 8>& iv) {
    if (text.size() != kIvHexDigits || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
    return true;
}

// A repeated option overwrites the earlier value. String options are stored as given, even when
// empty. Port 0 passes the range check, while a zero timeout is refused.
bool Apply(const std::string& name, const char* value, RelayOptions& options, std::string& error) {
    uint64_t number = 0;
    if (name == "--tls-cert") {
        options.tls_cert = value;
    } else if (name == "--tls-key") {
        options.tls_key = value;
    } else if (name == "--port") {
        if (!ParseNumber(value, kMaxPort, number)) return Fail(error, "bad port");
        options.port = static_cast<uint32_t>(number);
    } else if (name == "--host") {
        options.host = value;
    } else if (name == "--key-multiplier") {
        if (!ParseNumber(value, UINT32_MAX, number)) return Fail(error, "bad key multiplier");
        options.key.multiplier = static_cast<uint32_t>(number);
    } else if (name == "--key-addend") {
        if (!ParseNumber(value, UINT32_MAX, number)) return Fail(error, "bad key addend");
        options.key.addend = static_cast<uint32_t>(number);
    } else if (name == "--iv") {
        if (!ParseIv(value, options.key.iv)) return Fail(error, "the vector is 16 hex digits");
    } else if (name == "--timeout") {
        if (!ParseNumber(value, UINT32_MAX, number) || number == 0) return Fail(error, "bad timeout");
        options.timeout = static_cast<uint32_t>(number);
    } else if (name == "--fault") {
        const auto fault = kFaults.find(value);
        if (fault == kFaults.end()) return Fail(error, std::string("unknown fault ") + value);
        options.fault = fault->second;
    } else if (name == "--log-levels") {
        options.log_levels = value;
    } else {
        error = "unknown option " + name;
        return false;
    }
    return true;
}

}  // namespace

int ParseRelayOptions(int argc, char** argv, RelayOptions& options, std::string& error) {
    for (int index = 1; index < argc; ++index) {
        const std::string word = argv[index];
        // Every option takes a value, so a lone last word such as "--port" or "--help" fails here
        // before Apply sees it.
        if (index + 1 >= argc) {
            error = word + " needs a value";
            return -1;
        }
        // The pre-increment consumes the value, so the next turn of the loop reads the next option
        // name.
        if (!Apply(word, argv[++index], options, error)) return -1;
    }
    // This check comes after the loop, so the TLS options may appear anywhere on the line.
    if (options.tls_cert.empty() || options.tls_key.empty()) {
        error = "--tls-cert and --tls-key are required";
        return -1;
    }
    return 0;
}

const char* RelayUsage() {
    return "usage: sync-relay --tls-cert PEM --tls-key PEM [--port N] [--host NAME]\n"
           "                  [--key-multiplier N] [--key-addend N] [--iv HEX16]\n"
           "                  [--timeout SECONDS] [--fault MODE] [--log-levels FILE]\n"
           "  MODE: none, no-status, status-1, silence, lowercase, malformed, endless\n";
}
