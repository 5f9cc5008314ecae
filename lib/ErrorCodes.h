// The daemon's error codes. Operations return 0 or the negated code; the
// same table gives the message every module logs or reports.
#pragma once

#include <cstdint>

enum SyncErrorCode : int32_t {
    SYNC_SUCCESS = 0,
    SYNC_ERR_INTERRUPTED = 1,     // a channel's stop flag was set
    SYNC_ERR_IO = 2,              // socket failure, peer closed, closed channel
    SYNC_ERR_SYSTEM = 3,          // socket options, local files, unknown server codes
    SYNC_ERR_INVALID_ARG = 4,
    SYNC_ERR_PROTOCOL = 5,        // anything that contradicts the wire format
    SYNC_ERR_AUTH = 6,
    SYNC_ERR_SERVER = 7,
    SYNC_ERR_CONFLICT = 8,
    SYNC_ERR_TIMEOUT = 9,
    SYNC_ERR_VERSION = 10,
    SYNC_ERR_NO_ENTRY = 11,
    SYNC_ERR_BAD_USER = 12,
    SYNC_ERR_BAD_PASSWORD = 13,
    SYNC_ERR_DISABLED = 14,
    SYNC_ERR_QUOTA = 15,
    SYNC_ERR_DISK_FULL = 16,
    SYNC_ERR_FOLDER_MISSING = 17,
    // Not a code: how many there are, so that tables indexed by code can be
    // checked to cover each one at compile time.
    SYNC_ERR_COUNT
};

// Server response codes (section 1 of every response) that a side acts on
// by name; ProtoResp2ErrorCode maps any of them to an error code.
constexpr uint8_t kServerResponseOk = 1;
constexpr uint8_t kRespServerError = 2;
constexpr uint8_t kRespBadUser = 4;
constexpr uint8_t kRespBadPassword = 5;
constexpr uint8_t kRespAuthFailure = 6;
constexpr uint8_t kRespProtocol = 8;
constexpr uint8_t kRespConflict = 9;
constexpr uint8_t kRespNoEntry = 11;
constexpr uint8_t kRespQuota = 14;
constexpr uint8_t kRespDiskFull = 15;
constexpr uint8_t kRespNothingToDo = 16;
constexpr uint8_t kRespChanged = 17;

// Message of |code| (its sign is ignored); "Unknown error" above 17.
const char* GetErrorString(int code);
// 0 for the server's success code, else the negated error code it stands for.
int ProtoResp2ErrorCode(int response);
// Texts of the protocol outcomes 0-4; nothing in the daemon uses them.
const char* ProtoGetErroString(int index);
