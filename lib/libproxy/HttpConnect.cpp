/*
 * Builds the CONNECT request a proxy receives and reads the proxy's answer head.
 * BuildConnectRequest rejects field values that could break the request's lines, AnswerHeadLength
 * finds where the head ends, ParseAnswerStatus takes the code from its first line, and
 * AnswerTooLong bounds how much a caller reads while still waiting for that end.
 */
#include "HttpConnect.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr size_t kStatusDigits = 3;

// Flags bytes below 0x20 and 0x7f, so a CR or LF in a field can never start a new header line.
bool HasControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const unsigned char byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::string Base64(const std::string& text) {
    // Four output characters for each started group of three bytes, plus one for the terminating
    // zero EVP_EncodeBlock writes: "u:p" needs 4 + 1 bytes.
    std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(length));
}

}  // namespace

std::optional<std::string> BuildConnectRequest(const ConnectRequest& request) {
    if (request.target_host.empty() || HasControl(request.target_host) || HasControl(request.user) ||
        HasControl(request.password) || HasControl(request.domain) ||
        request.target_host.find_first_of(" /") != std::string::npos)
        return std::nullopt;
    // The domain is joined into the same user part, so a ':' there would likewise shift where the
    // password starts.
    if (request.user.find(':') != std::string::npos || request.domain.find(':') != std::string::npos)
        return std::nullopt;
    const std::string authority = request.target_host + ":" + std::to_string(request.target_port);
    std::string text = "CONNECT " + authority + " HTTP/1.1" + kLineEnd;
    text += "Host: " + authority + kLineEnd;
    if (!request.user.empty()) {
        const std::string user = request.domain.empty() ? request.user : request.domain + "\\" + request.user;
        text += "Proxy-Authorization: Basic " + Base64(user + ":" + request.password) + kLineEnd;
    }
    text += kLineEnd;
    return text;
}

size_t AnswerHeadLength(const std::string& bytes) {
    // Lines end with CRLF; a bare LF is tolerated.
    for (size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) {
        const size_t next = at + 1;
        // For "HTTP/1.1 200 OK\r\n\r\n" the first LF is at 16, bytes 17 and 18 are CR LF, and the
        // length returned is 19.
        if (next < bytes.size() && bytes[next] == '\n') return next + 1;
        if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n') return next + 2;
    }
    return 0;
}

std::optional<int> ParseAnswerStatus(const std::string& head) {
    static const std::string kVersionPrefix = "HTTP/1.";
    if (head.compare(0, kVersionPrefix.size(), kVersionPrefix) != 0) return std::nullopt;
    size_t at = kVersionPrefix.size();
    if (at >= head.size() || !isdigit(static_cast<unsigned char>(head[at]))) return std::nullopt;
    ++at;
    if (at >= head.size() || head[at] != ' ') return std::nullopt;
    ++at;
    int status = 0;
    for (size_t i = 0; i < kStatusDigits; ++i, ++at) {
        if (at >= head.size() || !isdigit(static_cast<unsigned char>(head[at]))) return std::nullopt;
        status = status * 10 + (head[at] - '0');
    }
    if (at >= head.size() || (head[at] != ' ' && head[at] != '\r' && head[at] != '\n')) return std::nullopt;
    // Exactly three digits are always read, so a code such as 099 gets through the loop and is
    // refused here.
    if (status < 100) return std::nullopt;
    return status;
}

bool AnswerTooLong(const std::string& bytes) {
    return bytes.size() > kMaxAnswerBytes ||
           static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) > kMaxAnswerLines;
}
