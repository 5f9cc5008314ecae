/*
 * Builds a record by appending host-order fields. The constructor writes the type and pid words,
 * each Add call appends one argument, and Finish returns a copy with the end marker, so the writer
 * can still be extended or finished again.
 */
#include "KfsEvent.h"

#include <cstring>

uint16_t KfsLoad16(const uint8_t* at) {
    uint16_t value;
    // memcpy reads at any alignment, which records packed back to back need.
    memcpy(&value, at, sizeof(value));
    return value;
}

uint32_t KfsLoad32(const uint8_t* at) {
    uint32_t value;
    memcpy(&value, at, sizeof(value));
    return value;
}

KfsRecordWriter::KfsRecordWriter(uint32_t type, int32_t pid) {
    Put32(type);
    Put32(static_cast<uint32_t>(pid));
}

KfsRecordWriter& KfsRecordWriter::AddArgument(uint16_t type, const void* payload, size_t length) {
    Put16(type);
    Put16(static_cast<uint16_t>(length));
    bytes_.append(static_cast<const char*>(payload), length);
    return *this;
}

KfsRecordWriter& KfsRecordWriter::AddString(const std::string& text) {
    // The length counts the terminating zero: "ab" is sent as 3 bytes.
    return AddArgument(FSE_ARG_STRING, text.c_str(), text.size() + 1);
}

KfsRecordWriter& KfsRecordWriter::AddFinfo(const kfs_event_arg_finfo& info) {
    return AddArgument(FSE_ARG_FINFO, &info, sizeof(info));
}

std::string KfsRecordWriter::Finish() const {
    std::string record = bytes_;
    const uint16_t done = FSE_ARG_DONE;
    record.append(reinterpret_cast<const char*>(&done), sizeof(done));
    return record;
}

void KfsRecordWriter::Put16(uint16_t value) { bytes_.append(reinterpret_cast<const char*>(&value), sizeof(value)); }

void KfsRecordWriter::Put32(uint32_t value) { bytes_.append(reinterpret_cast<const char*>(&value), sizeof(value)); }
