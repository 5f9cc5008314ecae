// The CONNECT exchange with an HTTP proxy: the request, and the reading of
// the proxy's answer head.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

constexpr size_t kMaxAnswerBytes = 16 * 1024;
constexpr size_t kMaxAnswerLines = 100;

struct ConnectRequest {
    std::string target_host;
    int target_port = 0;
    // Empty: no Proxy-Authorization header.
    std::string user;
    std::string password;
    std::string domain;
};

// The whole request, or nullopt when a field holds a character that would
// change the request's lines (control characters; a ':' in the user name,
// which Basic authentication cannot carry).
std::optional<std::string> BuildConnectRequest(const ConnectRequest& request);

// The answer head's length (through its empty line) within |bytes|, 0 when
// it is not complete yet.
size_t AnswerHeadLength(const std::string& bytes);
// The status code of a complete answer head; nullopt when its status line
// is not "HTTP/1.x NNN ...".
std::optional<int> ParseAnswerStatus(const std::string& head);
// Whether the head read so far exceeds the line or byte limits.
bool AnswerTooLong(const std::string& bytes);
