// One line per request, for tests to read:
//
//   COMMAND<TAB>SESSION<TAB>PATH<TAB>RESPONSE
//
// COMMAND is the command's wire name (SCMD_...); SESSION the session's
// label ("user#N", "-" none, "?" unknown: never the token); PATH the
// entry the request names or "-" (tab, newline and backslash written as
// \t, \n and \\); RESPONSE the response code sent, or "-" when the
// connection ended before one. Lines are appended whole, one write each.
#pragma once

#include "UniqueFd.h"

#include <cstdint>
#include <string>

struct RequestRecord {
    uint8_t command = 0;
    std::string session = "-";
    std::string path;
    // -1: none was sent.
    int response = -1;
};

class RequestLog {
public:
    // An empty path keeps no log.
    int Open(const std::string& path);
    void Write(const RequestRecord& record);

private:
    UniqueFd fd_;
};

std::string FormatRequestRecord(const RequestRecord& record);
