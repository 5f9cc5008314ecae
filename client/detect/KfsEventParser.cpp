/*
 * Reads the variable-length records of the kernel file-event stream: each record starts with a
 * type word and a process id, followed by typed, length-prefixed arguments and an FSE_ARG_DONE
 * marker. PrintEvent measures and checks one record in a buffer that may still be incomplete, logs
 * its parts at DEBUG, and tells the caller whether more bytes are needed. ParseEventArguments
 * decodes a complete record's arguments into KfsEventArgs, holding up to two paths, each with its
 * own file information. Arguments that are unknown or have the wrong length are logged and make
 * the result -1.
 */
#include "KfsEventParser.h"

#include "Logger.h"

#include <cstring>

#define LOG_COMPONENT "detector_debug"
#define LOG_UNIT "detector-bsd"

namespace {

// Indexed by kind value, so the order has to follow the kind numbering from 0 up to
// FSE_MAX_CONTIGUOUS_KIND.
const char* const kKindNames[] = {
    "FSE_CREATE_FILE",  "FSE_DELETE",      "FSE_STAT_CHANGED", "FSE_RENAME",
    "FSE_CONTENT_MODIFIED", "FSE_EXCHANGE", "FSE_FINDER_INFO_CHANGED", "FSE_CREATE_DIR",
    "FSE_CHOWN",        "FSE_XATTR_MODIFIED", "FSE_XATTR_REMOVED",
};

// Looked up on each call; PrintEvent asks once per record and passes the answer down.
bool DebugEnabled() { return Logger::ThresholdOf(LOG_COMPONENT) >= Logger::DEBUG; }

// The text of a string payload: up to its first zero byte, never past it.
std::string PayloadText(const uint8_t* payload, size_t length) {
    const char* text = reinterpret_cast<const char*>(payload);
    // strnlen stops at `length`, so a payload without a zero byte is taken whole and nothing past
    // it is read.
    return std::string(text, strnlen(text, length));
}

void LogTypeWord(uint32_t type) {
    LOG_DEBUG("# ------------- Event ------------ \n");
    // Called only after KfsKindName accepted the kind, so the name passed to %s is never null
    // here.
    LOG_DEBUG("type = %s\n", KfsKindName(type & FSE_KIND_MASK));
    if (type & FSE_COMBINED_EVENTS) LOG_DEBUG("flags: %s\n", "combined events");
    if (type & FSE_CONTAINS_DROPPED_EVENTS) LOG_DEBUG("flags: %s\n", "contains dropped events (path truncated)");
}

void LogArgument(uint16_t type, const uint8_t* payload, size_t length, bool debug) {
    switch (type) {
        case FSE_ARG_STRING:
            if (debug) LOG_DEBUG("ARG_STRING: %s\n", PayloadText(payload, length).c_str());
            break;
        case FSE_ARG_FINFO:
            // A payload of another size is reported when it is decoded.
            if (debug && length == kKfsFinfoSize) {
                kfs_event_arg_finfo info;
                memcpy(&info, payload, sizeof(info));
                LOG_DEBUG("ARG_FINFO: ino = %llu, dev = %llu, mode = %x, uid = %d, gid = %d\n",
                          static_cast<unsigned long long>(info.ino),
                          static_cast<unsigned long long>(static_cast<int64_t>(static_cast<int32_t>(info.dev))),
                          info.mode, static_cast<int>(info.uid), static_cast<int>(info.gid));
            }
            break;
        case FSE_ARG_VNODE:
        case FSE_ARG_PATH:
        case FSE_ARG_INT32:
        case FSE_ARG_RAW:
            // These types are logged as errors at any threshold, with the payload shown as text up
            // to its first zero byte.
            LOG_ERROR("ARG_UNKNOWN = %s\n", PayloadText(payload, length).c_str());
            break;
        // Other types, the single numeric fields included, are not logged.
        default:
            break;
    }
}

// A 4-byte field of the current file information.
int DecodeField(uint16_t type, const uint8_t* payload, size_t length, kfs_event_arg_finfo& info) {
    // Each of these fields must be exactly 4 bytes; any other length fails the argument, though
    // ParseEventArguments still steps past it by its length.
    if (length != kKfsInt32Size) {
        LOG_ERROR("Fatal: expect a 4-byte argument %d but length = %d\n", type, static_cast<int>(length));
        return -1;
    }
    // Only 32 bits are stored, even into ino and dev.
    const uint32_t value = KfsLoad32(payload);
    switch (type) {
        case FSE_ARG_INO: info.ino = value; break;
        case FSE_ARG_UID: info.uid = value; break;
        case FSE_ARG_DEV: info.dev = value; break;
        case FSE_ARG_MODE: info.mode = value; break;
        case FSE_ARG_GID: info.gid = value; break;
        default: break;
    }
    return 0;
}

// Decodes one argument into `args`; `current` is the file information
// arguments 7-12 update, and moves to the second once a second path is seen.
int DecodeArgument(uint16_t type, const uint8_t* payload, size_t length, const uint8_t* record,
                   KfsEventArgs& args, kfs_event_arg_finfo*& current) {
    switch (type) {
        case FSE_ARG_STRING:
            // The first string is taken as the first path; any later one becomes the second path
            // and sends the field arguments that follow into second_info.
            if (args.first_path.empty()) {
                args.first_path = PayloadText(payload, length);
            } else {
                args.second_path = PayloadText(payload, length);
                current = &args.second_info;
            }
            return 0;
        case FSE_ARG_INT64:
            if (length != kKfsInt64Size) {
                LOG_ERROR("Fatal: expect FSE_ARG_INT64 but but length = %d\n", static_cast<int>(length));
                return -1;
            }
            // Copied as raw bytes, unlike the 4-byte fields, which are read through KfsLoad32.
            memcpy(&args.int64_value, payload, sizeof(args.int64_value));
            return 0;
        case FSE_ARG_INO:
        case FSE_ARG_UID:
        case FSE_ARG_DEV:
        case FSE_ARG_MODE:
        case FSE_ARG_GID:
            return DecodeField(type, payload, length, *current);
        case FSE_ARG_FINFO:
            if (length != kKfsFinfoSize) {
                LOG_ERROR("Fatal: expect FSE_ARG_FINFO but kea_len = %d\n", static_cast<int>(length));
                return -1;
            }
            // A full block replaces every field of the current information, including fields set
            // earlier by single-field arguments.
            memcpy(current, payload, sizeof(*current));
            return 0;
        default:
            // Not decoded: the record is skipped, the run goes on.
            LOG_ERROR("skip event argument: %d\n", type);
            LOG_INFO("ke: %p\n", static_cast<const void*>(record));
            return -1;
    }
}

}  // namespace

const char* KfsKindName(uint32_t kind) {
    // FSE_EVENTS_DROPPED lies outside the contiguous range, so it is named separately; any other
    // kind gives nullptr, which PrintEvent treats as an invalid record.
    if (kind <= FSE_MAX_CONTIGUOUS_KIND) return kKindNames[kind];
    if (kind == FSE_EVENTS_DROPPED) return "FSE_EVENTS_DROPPED";
    return nullptr;
}

int PrintEvent(const uint8_t* record, size_t available) {
    // Returns 0 while the record is incomplete, -1 when it cannot be valid, and otherwise its full
    // length in bytes; the kind is checked as soon as the type word is present.
    if (available < kKfsInt32Size) return 0;
    const uint32_t type = KfsLoad32(record);
    const uint32_t kind = type & FSE_KIND_MASK;
    if (KfsKindName(kind) == nullptr) {
        LOG_ERROR("invalid event type (%d)\n", static_cast<int>(kind));
        return -1;
    }
    const bool debug = DebugEnabled();
    if (debug) LogTypeWord(type);
    if (available < kKfsHeaderSize) return 0;
    if (debug) LOG_DEBUG("pid = %d\n", static_cast<int>(KfsLoad32(record + kKfsInt32Size)));

    // total never passes available, because each step checks the remaining bytes first, so the
    // subtractions below cannot wrap.
    size_t total = kKfsHeaderSize;
    for (;;) {
        if (available - total < kKfsEndMarkerSize) return 0;
        const uint16_t arg_type = KfsLoad16(record + total);
        // The marker is tested before a full argument header is required, so a record may end with
        // only the marker's bytes after its last argument.
        if (arg_type == FSE_ARG_DONE) return static_cast<int>(total + kKfsEndMarkerSize);
        if (available - total < kKfsArgHeaderSize) return 0;
        const size_t length = KfsLoad16(record + total + 2);
        // Checked as soon as the argument's header is there: a bad one is
        // never waited for.
        if (arg_type == 0 || arg_type > FSE_MAX_ARG_TYPE) {
            LOG_ERROR("invalid event argument (%d)\n", arg_type);
            return -1;
        }
        if (length > kKfsMaxArgLength) {
            LOG_ERROR("invalid event argument length (%d)\n", static_cast<int>(length));
            return -1;
        }
        // A payload not yet fully in the buffer asks for more bytes instead of failing.
        if (available - total - kKfsArgHeaderSize < length) return 0;
        LogArgument(arg_type, record + total + kKfsArgHeaderSize, length, debug);
        total += kKfsArgHeaderSize + length;
    }
}

int ParseEventArguments(const uint8_t* record, size_t length, KfsEventArgs& args) {
    // Reset first, so no field is carried over from an earlier record.
    args = KfsEventArgs();
    kfs_event_arg_finfo* current = &args.first_info;
    int result = 0;
    size_t at = kKfsHeaderSize;
    // Parsing starts after the header; once the end marker no longer fits, the loop falls through
    // to the error below.
    while (length >= at + kKfsEndMarkerSize) {
        const uint16_t type = KfsLoad16(record + at);
        if (type == FSE_ARG_DONE) {
            // args_length counts the arguments and the end marker, not the header.
            args.args_length = static_cast<uint32_t>(at + kKfsEndMarkerSize - kKfsHeaderSize);
            // If some argument failed to decode, this is -1, even though every argument that could
            // be decoded has been filled in.
            return result;
        }
        if (length - at < kKfsArgHeaderSize) break;
        const size_t arg_length = KfsLoad16(record + at + 2);
        // A length that reaches past the record stops parsing, because the next argument's
        // position would be unknown.
        if (length - at - kKfsArgHeaderSize < arg_length) break;
        if (DecodeArgument(type, record + at + kKfsArgHeaderSize, arg_length, record, args, current) != 0) {
            result = -1;
        }
        // Even an argument that failed to decode is stepped over by its length, so the arguments
        // after it are still read.
        at += kKfsArgHeaderSize + arg_length;
    }
    LOG_ERROR("Fatal: event record of %d bytes ends inside its arguments\n", static_cast<int>(length));
    return -1;
}
