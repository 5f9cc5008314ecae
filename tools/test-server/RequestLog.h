// One line per request, for tests to read:
//
//   COMMAND<TAB>SESSION<TAB>PATH<TAB>RESPONSE<TAB>BASE<TAB>DELTA<TAB>BYTES
//
// COMMAND is the command's wire name (SCMD_...); SESSION the session's
// label ("user#N", "-" none, "?" unknown: never the token); PATH the
// entry the request names or "-" (tab, newline and backslash written as
// \t, \n and \\); RESPONSE the response code sent, or "-" when the
// connection ended before one. For a download or an upload, BASE is the
// base sync id the client named, and DELTA (0 whole, 1 delta) and BYTES
// describe the content payload that went or came; "-" where there is
// none. Lines are appended whole, one write each.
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
    // Downloads and uploads; negative: none.
    int64_t base_sync_id = -1;
    int delta_type = -1;
    int64_t payload_bytes = -1;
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
