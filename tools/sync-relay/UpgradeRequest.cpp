/*
 * Judges the upgrade request a relay receives. UpgradeHeadReader::Add takes the head one byte at a
 * time until a blank line, and the caller then passes Lines() to CheckUpgradeRequest. That
 * function checks, in order, the request line, the headers, Host, Upgrade, the target and the
 * token, and it reports the first failure as a RelayStatus plus a reason. UpgradeAnswer builds the
 * reply head from that status.
 */
#include "UpgradeRequest.h"

#include "RelayToken.h"
#include "TunnelHandshake.h"

#include <strings.h>

#include <cstdlib>
#include <map>

namespace {

constexpr const char* kRequestLine = "GET /zevo-tunnel HTTP/1.1";
constexpr const char* kUpgrade = "ZevolanTunnel";
constexpr int kMaxPort = 65535;

// Header names in lower case, values trimmed; a repeated header is a
// malformed request.
bool SplitHeaders(const std::vector<std::string>& lines, std::map<std::string, std::string>& headers) {
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const size_t start = line.find_first_not_of(" \t", colon + 1);
        const size_t end = line.find_last_not_of(" \t");
        const std::string value = start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
        if (!headers.emplace(name, value).second) return false;
    }
    return true;
}

// The five-digit limit keeps atoi within int, and the range check then refuses "0" and "70000".
bool ParsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    port = atoi(text.c_str());
    return port > 0 && port <= kMaxPort;
}

std::optional<UpgradeRequest> Refuse(RelayStatus code, const char* text, RelayStatus& status, std::string& why) {
    status = code;
    why = text;
    return std::nullopt;
}

}  // namespace

// bytes_ counts every byte across all lines, line feeds and carriage returns included, so the size
// limit covers the whole head. A head that opens with "\r\n" returns kDone with no lines, and
// CheckUpgradeRequest refuses it. The line that pushes the count past the limit is itself answered
// with kTooLong.
UpgradeHeadReader::Step UpgradeHeadReader::Add(char byte) {
    if (++bytes_ > kTunnelAnswerMaxBytes) return Step::kTooLong;
    if (byte != '\n') {
        current_ += byte;
        return Step::kMore;
    }
    if (!current_.empty() && current_.back() == '\r') current_.pop_back();
    if (current_.empty()) return Step::kDone;
    lines_.push_back(current_);
    current_.clear();
    return lines_.size() > kTunnelAnswerMaxLines ? Step::kTooLong : Step::kMore;
}

std::optional<UpgradeRequest> CheckUpgradeRequest(const std::vector<std::string>& lines,
                                                  const std::string& expected_host, const RelayKey& key,
                                                  RelayStatus& status, std::string& why) {
    // The request line must match exactly, spacing and case included.
    if (lines.empty() || lines[0] != kRequestLine) return Refuse(kRelayBadRequest, "not an upgrade request", status, why);
    std::map<std::string, std::string> headers;
    if (!SplitHeaders(lines, headers)) return Refuse(kRelayBadRequest, "malformed header", status, why);
    // operator[] inserts an empty value for a missing header, so a missing Host is compared as "".
    if (headers["host"] != expected_host) return Refuse(kRelayBadRequest, "another relay host", status, why);
    // The Upgrade value is compared ignoring case, so "zevolantunnel" is accepted.
    if (strcasecmp(headers["upgrade"].c_str(), kUpgrade) != 0)
        return Refuse(kRelayBadRequest, "no tunnel upgrade", status, why);
    UpgradeRequest request;
    request.target_host = headers["x-target-host"];
    if (request.target_host.empty() || !ParsePort(headers["x-target-port"], request.target_port))
        return Refuse(kRelayBadRequest, "no target", status, why);
    const auto sealed = ReadRelayToken(headers["x-authtoken"], key);
    if (!sealed) return Refuse(kRelayBadToken, "the token does not decrypt", status, why);
    // The token must name the same target, for example "example.org:443" for host example.org and
    // port 443. Because the port goes through to_string, a header port of "0443" is still compared
    // as ":443".
    if (*sealed != request.target_host + ":" + std::to_string(request.target_port))
        return Refuse(kRelayBadToken, "the token names another target", status, why);
    status = kRelayConnected;
    return request;
}

// Every status other than kRelayConnected answers 403. For example, status 3 with the defaults
// gives "HTTP/1.1 403 Forbidden", "Upgrade: ZevolanTunnel", "X-Target-Status: 3" and then the
// blank line that ends the head.
std::string UpgradeAnswer(int status, bool with_status, bool lower_case) {
    std::string answer = status == kRelayConnected ? "HTTP/1.1 101 Switching Protocols\r\n"
                                                   : "HTTP/1.1 403 Forbidden\r\n";
    answer += std::string("Upgrade: ") + kUpgrade + "\r\n";
    if (with_status) answer += std::string(lower_case ? "x-target-status: " : "X-Target-Status: ") +
                               std::to_string(status) + "\r\n";
    answer += "\r\n";
    return answer;
}
