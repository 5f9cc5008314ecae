/*
 * Maps daemon error codes and server response codes to messages and to each other through three
 * fixed tables. GetErrorString indexes the messages by the code's magnitude. ProtoResp2ErrorCode
 * indexes the response table by the raw response and negates what it finds. ProtoGetErroString
 * indexes the protocol outcome texts. Each function bounds-checks its index and falls back to a
 * fixed answer rather than reading past a table.
 */
#include "ErrorCodes.h"

#include <cstdlib>
#include <iterator>

namespace {

const char* const kErrorMessages[] = {
    "Successful",
    "Interrupted",
    "I/O error",
    "System error",
    "Invalid argument",
    "Protocal error",
    "Authentication failure",
    "Server error",
    "Event conflict",
    "Connection timeout",
    "Incompatible version",
    "No such entry",
    "Invalid username",
    "Password and username not matched",
    "QBX disabled",
    "User quota not enough",
    "Disk is full",
    "Sync Folder is miss",
};
// Adding an enumerator to SyncErrorCode without a message here stops the build, instead of letting
// a lookup run off the end of the table.
static_assert(std::size(kErrorMessages) == SYNC_ERR_COUNT, "one message for each error code");

// Server response code -> daemon error code; indexes 0-22.
const int32_t kResponseErrors[] = {
    SYNC_ERR_SYSTEM,        // 0: not a response code
    SYNC_SUCCESS,           // 1
    SYNC_ERR_SERVER,        // 2
    SYNC_ERR_SERVER,        // 3
    SYNC_ERR_BAD_USER,      // 4
    SYNC_ERR_BAD_PASSWORD,  // 5
    SYNC_ERR_AUTH,          // 6
    SYNC_ERR_AUTH,          // 7
    SYNC_ERR_PROTOCOL,      // 8
    SYNC_ERR_CONFLICT,      // 9
    SYNC_ERR_VERSION,       // 10
    SYNC_ERR_NO_ENTRY,      // 11
    SYNC_ERR_AUTH,          // 12
    SYNC_ERR_DISABLED,      // 13
    SYNC_ERR_QUOTA,         // 14
    SYNC_ERR_DISK_FULL,     // 15
    SYNC_ERR_SYSTEM,        // 16
    SYNC_ERR_SYSTEM,        // 17
    SYNC_ERR_VERSION,       // 18
    SYNC_ERR_AUTH,          // 19
    SYNC_ERR_AUTH,          // 20
    SYNC_ERR_DISABLED,      // 21
    SYNC_ERR_DISABLED,      // 22
};

const char* const kProtocolOutcomes[] = {
    "Protocol finished successfully",
    "Protocol aborted due to interrupt",
    "Protocol aborted due to IO error",
    "Protocol aborted due to authentication failure",
    "Protocol aborted due to invalid argument",
};

}  // namespace

const char* GetErrorString(int code) {
    // Widened first: the magnitude of INT_MIN does not fit an int.
    const long long index = std::llabs(static_cast<long long>(code));
    // Example: -16 gives index 16, "Disk is full"; 18 or -18 gives "Unknown error".
    if (index >= static_cast<long long>(std::size(kErrorMessages))) return "Unknown error";
    return kErrorMessages[index];
}

int ProtoResp2ErrorCode(int response) {
    // Example: response 15 becomes -16 (SYNC_ERR_DISK_FULL), and response 1 becomes 0 because
    // SYNC_SUCCESS is 0; 23 or any negative response gives -3.
    if (response < 0 || response >= static_cast<int>(std::size(kResponseErrors))) return -SYNC_ERR_SYSTEM;
    return -kResponseErrors[response];
}

const char* ProtoGetErroString(int index) {
    if (index < 0 || index >= static_cast<int>(std::size(kProtocolOutcomes))) return "Unknown protocol error";
    return kProtocolOutcomes[index];
}
