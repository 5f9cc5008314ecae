// The bytes of the UI channel, shared by the daemon that writes them and the
// desktop UI that reads them. All integers are big-endian; texts are raw
// bytes without a terminator.
//
//   session registration  type 100, length L (2), L bytes of the session id
//   status                type 1, length 4 (2), status (4): 10, 11 or 12
//   error report          type 2, length 4 (2), 0 or a negated error code (4)
//   termination           type 101, length 4 (2), value 10 (4)
//   file event            type 3, field count 3 (1), then per field:
//                         id (1), length L (2), L value bytes; the
//                         second field is 0 for a synced file, or the
//                         negated error code that keeps the path from
//                         syncing (the event type is then 0)
//   conflict copy         a file event of type 100 whose second field is
//                         0 and whose path field holds the original's
//                         path, a NUL byte and the copy's path
//   set aside             a file event of type 101 whose second field is
//                         the negated error code that set the path aside
//                         (tried again later)
//
// A synced file's event type is its kind (1 added, 3 changed, 2 removed)
// with one direction bit: 0x100 a server change carried out here, 0x200 a
// local change carried to the server. A bare kind (an older daemon) tells
// no side. A UI that does not know the bits shows an unknown event, as it
// does for a conflict copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace UiChannel {

constexpr const char* kAddress = "127.0.0.1";
constexpr int kDefaultPort = 7695;

enum MsgType : uint8_t {
    MSG_STATUS = 1,
    MSG_ERROR = 2,
    MSG_FILE_EVENT = 3,
    MSG_SESSION = 100,
    MSG_TERMINATE = 101,
};

// The task manager's statuses as the UI receives them.
enum Status : int32_t {
    STATUS_SYNCING = 10,
    STATUS_UPTODATE = 11,
    STATUS_PAUSED = 12,
};

constexpr size_t kTypeSize = 1;
constexpr size_t kLengthSize = 2;
constexpr size_t kFieldCountSize = 1;
constexpr size_t kFieldIdSize = 1;
// Status, error and termination values, and the two number fields of a
// file event.
constexpr uint16_t kEventLength = 4;
constexpr uint32_t kTerminateValue = 10;
constexpr uint8_t kFileFieldCount = 3;
// The file event type of a conflict copy: above every event type, so a UI
// that does not know it shows an unknown event.
constexpr int32_t kConflictCopyType = 100;
// The file event type of a path set aside after its failures; a UI that
// does not know it reads a path that does not sync.
constexpr int32_t kSetAsideType = 101;
// The direction bits of a synced file's event type, above every kind and
// apart from the conflict-copy and set-aside types.
constexpr int32_t kAppliedHere = 0x100;
constexpr int32_t kAppliedOnServer = 0x200;
constexpr int32_t kDirectionMask = kAppliedHere | kAppliedOnServer;

inline int32_t KindOf(int32_t type) { return type & ~kDirectionMask; }
inline int32_t DirectionOf(int32_t type) { return type & kDirectionMask; }

// Between the original's path and the copy's in its path field.
constexpr char kConflictCopySeparator = '\0';
// Largest session id or path one message carries.
constexpr uint32_t kMaxValueLength = 8192;

inline bool IsStatus(int32_t value) {
    return value == STATUS_SYNCING || value == STATUS_UPTODATE || value == STATUS_PAUSED;
}

}  // namespace UiChannel

namespace MessageFormat {

enum FileFieldID : uint8_t {
    FILE_FIELD_EVENT_TYPE = 0,
    FILE_FIELD_RESERVED = 1,
    FILE_FIELD_PATH = 2,
};

}  // namespace MessageFormat
