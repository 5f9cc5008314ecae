// Reading the event daemon's records (layout in KfsEvent.h) in place:
// PrintEvent frames and validates one record, ParseEventArguments decodes
// the arguments of a framed record. Neither reads a byte beyond the bytes
// it is given, whatever they hold.
#pragma once

#include "KfsEvent.h"

#include <cstddef>
#include <cstdint>
#include <string>

// What one record's arguments carry.
struct KfsEventArgs {
    std::string first_path;
    kfs_event_arg_finfo first_info;
    std::string second_path;
    kfs_event_arg_finfo second_info;
    // A 64-bit argument (a time stamp); nothing uses it further.
    uint64_t int64_value = 0;
    // Bytes from offset 8 to the end of the end marker.
    uint32_t args_length = 0;
};

// The record's total length when it lies whole within `available` bytes,
// 0 when more bytes are needed, -1 when the record is invalid. Logs the
// record at DEBUG.
int PrintEvent(const uint8_t* record, size_t available);

// Decodes a record of `length` bytes that PrintEvent accepted. -1 when an
// argument has the wrong size or a type that is not decoded (the record is
// then to be skipped); `args` holds what was decoded either way.
int ParseEventArguments(const uint8_t* record, size_t length, KfsEventArgs& args);

// The name of a kind, or nullptr for an invalid one.
const char* KfsKindName(uint32_t kind);
