/*
 * Checks a configuration the way the daemon reads it and reports each problem with its line and
 * whether it is fatal. Lines are parsed one by one with Config::ParseLine into ReadLines, which
 * holds each value and the line that last set it; a refused line is explained by
 * MalformedLineReason. Next come the key checks (unknown keys with a suggestion, required keys,
 * '~' paths) and the folder and filter checks. Only when every line parsed and server and port are
 * present do CheckPeers probe the server and the event daemon socket, through an SFSysInfo built
 * from the same file. Problems are sorted by line, and RunConfigCheck prints them and returns the
 * exit status.
 */
#include "ConfigCheck.h"

#include "BlackList2.h"
#include "ChannelFactory.h"
#include "Config.h"
#include "ErrorCodes.h"
#include "FilterParser.h"
#include "ProtoClient.h"
#include "ProtoCommon.h"
#include "SFSysInfo.h"
#include "SyncSettings.h"
#include "TransportSettings.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace {

constexpr uint32_t kServerTimeoutSeconds = 10;
// A protocol version above 3 is divided by this to give its generation: 42 gives 4, while 3 stays
// 3.
constexpr int kProtocolGenerationDivisor = 10;
// Farther than this from every known key, a key gets no suggestion.
constexpr size_t kMaxSuggestionDistance = 3;

// The configuration's own keys; the sync engine's come from SyncSettings.
const char* const kKnownKeys[] = {
    "user", "password", "client", "session", "server", "watch", "db_loc", "port", "native_client", "is_share",
    "worker_count", "proto_version", "UseProxy", "UseSysProxy", "ProxySrvIP", "ProxySrvPort", "ProxyUsrName",
    "ProxyPassword", "ProxyHost", "ProxyDomain", "UseTunnel", "TunnelSrvIP", "TunnelSrvPort", "ConnectionMode",
    "UseSSL", "tls_verify", "ca_file", "server_cert_name", "tunnel_cert_name", "tunnel_host",
    "tunnel_key_multiplier", "tunnel_key_addend", "tunnel_iv", "pass_key", "pid_dir", "ui_port", "max_pull_events",
    "fsevent_socket", "fsevent_retry_ms", "view_id",
};
// A key that is absent or set to an empty value is a fatal problem without a line.
const char* const kRequiredKeys[] = {"session", "server", "port", "watch", "db_loc"};
// Values of these keys are paths that may not start with '~'; CheckFolders looks further at watch
// and db_loc.
const char* const kPathKeys[] = {"watch", "db_loc", "ca_file", "fsevent_socket", "pid_dir"};

bool IsKeyChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Case-insensitive edit distance kept in one row, where diagonal holds the previous row's value at
// j-1. "Port" against "port" is 0, and "wach" against "watch" is 1.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = tolower(static_cast<unsigned char>(a[i - 1])) == tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The file's own keys come before the engine's, so NearestKey prefers an own key on a tie.
std::vector<std::string> KnownKeys() {
    std::vector<std::string> keys(std::begin(kKnownKeys), std::end(kKnownKeys));
    const std::vector<std::string>& engine = SyncSettings::Keys();
    keys.insert(keys.end(), engine.begin(), engine.end());
    return keys;
}

// Starts one step beyond kMaxSuggestionDistance, and only a strictly smaller distance replaces the
// best. The first key at the lowest distance wins, and a key more than 3 edits from every known
// key gives an empty string.
std::string NearestKey(const std::string& key, const std::vector<std::string>& known_keys) {
    std::string best;
    size_t best_distance = kMaxSuggestionDistance + 1;
    for (const std::string& known : known_keys) {
        const size_t distance = EditDistance(key, known);
        if (distance < best_distance) {
            best = known;
            best_distance = distance;
        }
    }
    return best;
}

// Why a line the reader refuses is wrong, in the grammar's terms.
std::string MalformedLineReason(const std::string& line) {
    // Only called for lines ParseLine refused, so the first place the grammar breaks is named: no
    // '=' after the key, an empty value, an unclosed quote, a control character inside quotes, and
    // otherwise text after the value. "watch = /my folder" ends in that last case.
    size_t at = 0;
    auto skip_blanks = [&]() {
        while (at < line.size() && isspace(static_cast<unsigned char>(line[at]))) ++at;
    };
    skip_blanks();
    const size_t key_start = at;
    while (at < line.size() && IsKeyChar(line[at])) ++at;
    const bool has_key = at > key_start;
    skip_blanks();
    if (at >= line.size() || line[at] != '=') {
        return has_key ? "expected '=' after the key" : "not a key=value line (keys are letters, digits, - and _)";
    }
    ++at;
    skip_blanks();
    if (at >= line.size()) return "empty value; write key=\"\" for an empty one";
    const char first = line[at];
    if (first == '"' || first == '\'') {
        const size_t close = line.find(first, at + 1);
        if (close == std::string::npos) return "missing closing quote";
        for (size_t i = at + 1; i < close; ++i) {
            if (iscntrl(static_cast<unsigned char>(line[i]))) return "control character (a tab?) inside the quotes";
        }
        return "text after the closing quote";
    }
    return "text after the value; quote a value that holds blanks";
}

// values and lines always hold the same keys, since ReadConfiguration sets both together.
struct ReadLines {
    std::map<std::string, std::string> values;
    std::map<std::string, int> lines;  // the line that set each key last
};

void ReadConfiguration(const std::string& path, ReadLines& read, std::vector<ConfigProblem>& problems) {
    std::ifstream file(path);
    if (!file) {
        problems.push_back({0, true, std::string("cannot read the file: ") + strerror(errno)});
        return;
    }
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        std::string key, value;
        bool has_entry = false;
        // A line of kLineBufferSize or more characters is reported as too long without being
        // parsed.
        if (line.size() >= Config::kLineBufferSize || !Config::ParseLine(line.c_str(), key, value, has_entry)) {
            problems.push_back({number, true,
                                line.size() >= Config::kLineBufferSize ? "line too long"
                                                                       : MalformedLineReason(line)});
            continue;
        }
        // A line that ParseLine accepts without an entry carries no key and is skipped.
        if (!has_entry) continue;
        read.values[key] = value;
        read.lines[key] = number;
    }
}

void CheckKeys(const ReadLines& read, std::vector<ConfigProblem>& problems) {
    const std::vector<std::string> known_keys = KnownKeys();
    // Unknown keys are only warnings. The list match is case-sensitive but the distance is not, so
    // 'Port' gets "did you mean 'port'?".
    for (const auto& entry : read.lines) {
        const std::string& key = entry.first;
        if (std::find(known_keys.begin(), known_keys.end(), key) != known_keys.end()) continue;
        const std::string nearest = NearestKey(key, known_keys);
        problems.push_back({entry.second, false,
                            "unknown key '" + key + "'" +
                                (nearest.empty() ? std::string(" (ignored)") : "; did you mean '" + nearest + "'?")});
    }
    for (const char* key : kRequiredKeys) {
        const auto found = read.values.find(key);
        if (found == read.values.end() || found->second.empty()) {
            problems.push_back({0, true, std::string("missing key '") + key + "'" +
                                             (std::string(key) == "session" ? " (sync-ui setup signs in and writes it)"
                                                                            : "")});
        }
    }
    for (const char* key : kPathKeys) {
        const auto found = read.values.find(key);
        if (found != read.values.end() && !found->second.empty() && found->second[0] == '~') {
            // at cannot throw here, because values and lines hold the same keys.
            problems.push_back({read.lines.at(key), true,
                                std::string(key) + " starts with '~', which is not expanded: write the full path (" +
                                    found->second + ")"});
        }
    }
}

std::string ValueOf(const ReadLines& read, const char* key) {
    const auto found = read.values.find(key);
    return found == read.values.end() ? std::string() : found->second;
}

int LineOf(const ReadLines& read, const char* key) {
    const auto found = read.lines.find(key);
    return found == read.lines.end() ? 0 : found->second;
}

void CheckFolders(const ReadLines& read, std::vector<ConfigProblem>& problems) {
    const std::string watch = ValueOf(read, "watch");
    // A '~' path was already reported by CheckKeys and cannot be looked up as written.
    if (!watch.empty() && watch[0] != '~') {
        struct stat info;
        // A missing watch folder is only a warning; a path that exists but is not a directory is
        // fatal.
        if (stat(watch.c_str(), &info) != 0) {
            problems.push_back(
                {LineOf(read, "watch"), false, "the watch folder " + watch + " does not exist: " + strerror(errno)});
        } else if (!S_ISDIR(info.st_mode)) {
            problems.push_back({LineOf(read, "watch"), true, "the watch folder " + watch + " is not a folder"});
        }
    }
    const std::string db = ValueOf(read, "db_loc");
    if (db.empty() || db[0] == '~') return;
    // Normalised so the message shows a plain path: db_loc "/x/db" gives "/x/conf/filter".
    const std::string filter_path = std::filesystem::path(BlackList2::FilterPath(db)).lexically_normal().string();
    Filter filter;
    filter_init(filter);
    std::string why;
    // filter_read fills why with its reason, and a filter that does not parse is fatal. A parsed
    // one is destroyed at once, since only parsing is tested.
    if (filter_read(filter, filter_path, why) != 0) {
        problems.push_back({0, true, "the filter file " + filter_path + ": " + why});
        return;
    }
    filter_destroy(filter);
}

// True only when something listens at path, since connect on a Unix stream socket fails without a
// listener. The zeroed address keeps sun_path NUL-terminated, which is why a path of
// sizeof(sun_path) characters or more is refused.
bool IsSocketServed(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool served = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return served;
}

void CheckPeers(const SFSysInfo& conf, const ReadLines& read, std::vector<ConfigProblem>& problems) {
    const int server_line = read.lines.count("server") ? read.lines.at("server") : 0;
    const std::string server = conf.IPGet() + ":" + std::to_string(conf.PortGet());
    const int proto = conf.ProtoVersionGet();
    const int major = proto <= 3 ? proto : proto / kProtocolGenerationDivisor;
    // ProtoInit gets the low byte of the version.
    ProtoInit(static_cast<uint8_t>(proto & 0xff));
    const TransportSettings transport = TransportSettingsFromConfig(conf, major);
    std::unique_ptr<Channel> channel =
        CreateChannelByConnectionType(transport.proxy, transport.tunnel, transport.use_tls, transport.trust);
    channel->SetTimeout(kServerTimeoutSeconds);
    if (channel->Open(conf.IPGet().c_str(), conf.PortGet(), false) != 0) {
        problems.push_back({server_line, false, "cannot reach the server " + server});
    } else {
        uint32_t alive = 0;
        int result = ProtoWriteConnRequest(*channel, conf.SessionGet());
        // The response is read only once the request was written; the first nonzero code is
        // reported along with its error text.
        if (result == 0) result = ProtoReadConnResponse(*channel, alive);
        channel->Close();
        if (result != 0) {
            problems.push_back({read.lines.count("session") ? read.lines.at("session") : server_line, false,
                                "the server " + server + " refuses the session: " + std::to_string(result) + " " +
                                    GetErrorString(result) + " (sync-ui signs in again; or run sync-ui setup)"});
        }
    }
    const std::string socket = conf.FseventSocketGet();
    if (!IsSocketServed(socket)) {
        problems.push_back({read.lines.count("fsevent_socket") ? read.lines.at("fsevent_socket") : 0, false,
                            "no event daemon serves " + socket +
                                ": local changes are not seen (sync-ui starts one of its own)"});
    }
}

}  // namespace

std::vector<ConfigProblem> CheckConfiguration(const std::string& path, const ConfigCheckOptions& options) {
    std::vector<ConfigProblem> problems;
    ReadLines read;
    ReadConfiguration(path, read, problems);
    // At this point only an unreadable file gives a line-0 problem, because refused lines are
    // numbered from 1.
    if (!problems.empty() && problems.front().line == 0) return problems;  // no file
    // The reader refuses the whole file for one bad line: the daemon would
    // run on placeholders, so the peers are not asked.
    const bool readable = problems.empty();
    CheckKeys(read, problems);
    CheckFolders(read, problems);
    // Presence is enough here; CheckKeys already reported an empty server or port.
    const bool has_server = read.values.count("server") && read.values.count("port");
    if (readable && options.contact_server && has_server) {
        // A local SFSysInfo parses the file exactly as the daemon does and leaves the process-wide
        // instance untouched.
        const SFSysInfo conf(path);
        if (!conf.IsNativeClient()) CheckPeers(conf, read, problems);
    }
    // stable_sort keeps problems on the same line in the order they were found, and problems
    // without a line come first.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
    return problems;
}

// A problem whose line is 0 prints without a number, as in "client.conf: error: missing key
// 'port'".
std::string FormatConfigProblem(const std::string& path, const ConfigProblem& problem) {
    return path + (problem.line > 0 ? ":" + std::to_string(problem.line) : std::string()) + ": " +
           (problem.fatal ? "error: " : "warning: ") + problem.text;
}

// Warnings alone still return 0; each fatal problem counts toward the error total.
int RunConfigCheck(const std::string& path, FILE* out) {
    const std::vector<ConfigProblem> problems = CheckConfiguration(path, ConfigCheckOptions());
    size_t errors = 0;
    for (const ConfigProblem& problem : problems) {
        fprintf(out, "%s\n", FormatConfigProblem(path, problem).c_str());
        errors += problem.fatal ? 1 : 0;
    }
    if (errors > 0) {
        fprintf(out, "%s: %zu error(s): sync-daemon cannot run with it\n", path.c_str(), errors);
        return 1;
    }
    fprintf(out, "%s: sync-daemon can run with it%s\n", path.c_str(),
            problems.empty() ? "" : " (see the warnings)");
    return 0;
}
