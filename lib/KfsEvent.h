// The record stream of the file-system event daemon: one record per change,
// packed back to back with no framing, integers in host byte order.
//
//   offset 0  type   (bits 0-11 the kind, 0x1000 combined, 0x2000 dropped)
//   offset 4  pid    (signed)
//   offset 8  arguments: 2 bytes type, 2 bytes length L, L bytes payload,
//             repeated, then the 2-byte end marker (no length).
//
// The event daemon writes records with KfsRecordWriter; the detector reads
// them. Both sides share these numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Event kinds (bits 0-11 of the type word).
enum FseKind : uint32_t {
    FSE_CREATE_FILE = 0,
    FSE_DELETE = 1,
    FSE_STAT_CHANGED = 2,
    FSE_RENAME = 3,
    FSE_CONTENT_MODIFIED = 4,
    FSE_EXCHANGE = 5,
    FSE_FINDER_INFO_CHANGED = 6,
    FSE_CREATE_DIR = 7,
    FSE_CHOWN = 8,
    FSE_XATTR_MODIFIED = 9,
    FSE_XATTR_REMOVED = 10,
    FSE_EVENTS_DROPPED = 999,
};

constexpr uint32_t FSE_KIND_MASK = 0xFFF;
constexpr uint32_t FSE_COMBINED_EVENTS = 0x1000;
constexpr uint32_t FSE_CONTAINS_DROPPED_EVENTS = 0x2000;
// The last of the kinds numbered without a gap.
constexpr uint32_t FSE_MAX_CONTIGUOUS_KIND = FSE_XATTR_REMOVED;

// Argument types.
enum FseArgType : uint16_t {
    FSE_ARG_VNODE = 1,
    FSE_ARG_STRING = 2,
    FSE_ARG_PATH = 3,
    FSE_ARG_INT32 = 4,
    FSE_ARG_INT64 = 5,
    FSE_ARG_RAW = 6,
    FSE_ARG_INO = 7,
    FSE_ARG_UID = 8,
    FSE_ARG_DEV = 9,
    FSE_ARG_MODE = 10,
    FSE_ARG_GID = 11,
    FSE_ARG_FINFO = 12,
    FSE_ARG_DONE = 0xB33F,
};

constexpr uint16_t FSE_MAX_ARG_TYPE = FSE_ARG_FINFO;

constexpr size_t kKfsHeaderSize = 8;
constexpr size_t kKfsArgHeaderSize = 4;
constexpr size_t kKfsEndMarkerSize = 2;
// Longest argument payload a reader accepts.
constexpr size_t kKfsMaxArgLength = 4096;
constexpr size_t kKfsInt64Size = 8;
constexpr size_t kKfsInt32Size = 4;
// Shortest record: header and end marker.
constexpr size_t kKfsMinRecordSize = kKfsHeaderSize + kKfsEndMarkerSize;

// The mode word's file-type bits and their directory value.
constexpr uint32_t kKfsModeTypeMask = 0xF000;
constexpr uint32_t kKfsModeDirectory = 0x4000;

// The file information of one path, as its 24-byte payload is laid out.
struct kfs_event_arg_finfo {
    uint64_t ino = 0;
    uint32_t dev = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};
constexpr size_t kKfsFinfoSize = 24;
static_assert(sizeof(kfs_event_arg_finfo) == kKfsFinfoSize, "the payload is copied whole");

// Reads a host-order value at any alignment.
uint16_t KfsLoad16(const uint8_t* at);
uint32_t KfsLoad32(const uint8_t* at);

// Builds one record. Strings are sent zero-terminated; a caller keeps
// every payload within kKfsMaxArgLength.
class KfsRecordWriter {
public:
    KfsRecordWriter(uint32_t type, int32_t pid);

    KfsRecordWriter& AddArgument(uint16_t type, const void* payload, size_t length);
    KfsRecordWriter& AddString(const std::string& text);
    KfsRecordWriter& AddFinfo(const kfs_event_arg_finfo& info);
    // The record with its end marker.
    std::string Finish() const;

private:
    void Put16(uint16_t value);
    void Put32(uint32_t value);

    std::string bytes_;
};
