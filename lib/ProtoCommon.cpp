/*
 * Writes and reads the wire form of protocol messages over a Channel: an 8-byte header (magic,
 * version, command, payload length) followed by sections. Each section is an id byte and then
 * either a fixed-width integer or a two-byte length with that many bytes; the kSections table
 * fixes which form each id takes. Every section call first checks the id's table width against the
 * value's type, so a mismatched call returns -SYNC_ERR_PROTOCOL before the channel is touched. The
 * version stamped into headers is module state set by ProtoInit. Password and session texts are
 * masked in log lines, and encoded sections pass through SyncPassEnc and SyncPassDec.
 */
#include "ProtoCommon.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "PassCodec.h"

#include <cinttypes>
#include <cstring>
#include <iterator>

#define LOG_COMPONENT "proto_common_debug"
#define LOG_UNIT "proto-common"

namespace {

// Version byte that every header written by ProtoWriteHeader carries; it is shared by all channels
// in the process and changed only by ProtoInit.
uint8_t PROTO_VERSION = kProtoDefaultVersion;

// Width 0 in the table marks a variable section (two-byte length, then bytes); the fixed-width
// calls compare against sizeof(T), which is never 0, so they refuse variable ids.
constexpr uint8_t kVariable = 0;
// Stands in for secret section text in log lines.
constexpr const char* kMasked = "********";

// Indexed by section id; entry 0 is unused.
const ProtoSecAttr kSections[] = {
    {0, 0, nullptr},
    {ZPROTO_ID_RES, 1, "ZPROTO_ID_RES"},
    {ZPROTO_ID_TYPE, 1, "ZPROTO_ID_TYPE"},
    {ZPROTO_ID_USER, kVariable, "ZPROTO_ID_USER"},
    {ZPROTO_ID_PASSWD, kVariable, "ZPROTO_ID_PASSWD"},
    {ZPROTO_ID_CLIENT, kVariable, "ZPROTO_ID_CLIENT"},
    {ZPROTO_ID_SESSION, kVariable, "ZPROTO_ID_SESSION"},
    {ZPROTO_ID_PATH, kVariable, "ZPROTO_ID_PATH"},
    {ZPROTO_ID_NOTIFY, 1, "ZPROTO_ID_NOTIFY"},
    {ZPROTO_ID_SID, 8, "ZPROTO_ID_SID"},
    {ZPROTO_ID_PREFIX, kVariable, "ZPROTO_ID_PREFIX"},
    {ZPROTO_ID_EVT_COUNT, 8, "ZPROTO_ID_EVT_COUNT"},
    {ZPROTO_ID_SEQID, 4, "ZPROTO_ID_SEQID"},
    {ZPROTO_ID_EVTID, 8, "ZPROTO_ID_EVTID"},
    {ZPROTO_ID_FILETYPE, 1, "ZPROTO_ID_FILETYPE"},
    {ZPROTO_ID_FILESTATUS, 1, "ZPROTO_ID_FILESTATUS"},
    {ZPROTO_ID_FILEHASH, kVariable, "ZPROTO_ID_FILEHASH"},
    {ZPROTO_ID_FILETIME, 4, "ZPROTO_ID_FILETIME"},
    {ZPROTO_ID_FILESIZE, 8, "ZPROTO_ID_FILESIZE"},
    {ZPROTO_ID_FILEUPDATER, kVariable, "ZPROTO_ID_FILEUPDATER"},
    {ZPROTO_ID_FILEOP, 1, "ZPROTO_ID_FILEOP"},
    {ZPROTO_ID_DELTALEN, 8, "ZPROTO_ID_DELTALEN"},
    {ZPROTO_ID_DELTADATA, kVariable, "ZPROTO_ID_DELTADATA"},
    {ZPROTO_ID_DELTACOUNT, 4, "ZPROTO_ID_DELTACOUNT"},
    {ZPROTO_ID_DELTAID, 4, "ZPROTO_ID_DELTAID"},
    {ZPROTO_ID_DELTATYPE, 1, "ZPROTO_ID_DELTATYPE"},
    {ZPROTO_ID_USRENABLE, 1, "ZPROTO_ID_USRENABLE"},
    {ZPROTO_ID_SERIAL_NUMBER, kVariable, "ZPROTO_ID_SERIAL_NUMBER"},
    {ZPROTO_ID_PROTO_VERSION, 1, "ZPROTO_ID_PROTO_VERSION"},
    {ZPROTO_ID_SERVER_ID, kVariable, "ZPROTO_ID_SERVER_ID"},
    {ZPROTO_ID_ALIVE, 4, "ZPROTO_ID_ALIVE"},
    {ZPROTO_ID_DATA_BLOCK, 4, "ZPROTO_ID_DATA_BLOCK"},
    {ZPROTO_ID_SYNC_BLOCK, 4, "ZPROTO_ID_SYNC_BLOCK"},
    {ZPROTO_ID_MACHASH, kVariable, "ZPROTO_ID_MACHASH"},
    {ZPROTO_ID_MACSIZE, 8, "ZPROTO_ID_MACSIZE"},
    {ZPROTO_ID_AUTH_TYPE, 1, "ZPROTO_ID_AUTH_TYPE"},
    {ZPROTO_ID_VIEW_ID, 8, "ZPROTO_ID_VIEW_ID"},
    {ZPROTO_ID_VIEW_NAME, kVariable, "ZPROTO_ID_VIEW_NAME"},
    {ZPROTO_ID_VIEW_COUNT, 4, "ZPROTO_ID_VIEW_COUNT"},
    {ZPROTO_ID_META_BLOCK, 4, "ZPROTO_ID_META_BLOCK"},
    {ZPROTO_ID_FILTER_VERSION, kVariable, "ZPROTO_ID_FILTER_VERSION"},
    {ZPROTO_ID_PROTO_VERSION_2, kVariable, "ZPROTO_ID_PROTO_VERSION_2"},
};
// ProtoGetSecAttr indexes this table by id, so entries must stay in id order; the assert checks
// only the count, so adding an id without an entry fails the build but a misplaced entry does not.
static_assert(std::size(kSections) == kProtoLastSectionId + 1, "one entry per section id");

// Indexed by command code; ProtoCmd2String maps any code outside the array to entry 0.
const char* const kCommandNames[] = {
    "Unknown command",     "SCMD_REQUEST",      "SCMD_KEEP_ALIVE",      "SCMD_AUTH",
    "SCMD_NOTIFY",         "SCMD_LOGOUT",       "SCMD_EVT_PULL",        "SCMD_EVT_RECV",
    "SCMD_NEW_EVT_INFO",   "SCMD_EVT_SEND",     "SCMD_USER_CTRL",       "SCMD_TEST_CONN",
    "SCMD_RESPONSE",       "SCMD_USER_CHECK",   "SCMD_REQUEST_CONNECT", "SCMD_EVT_REMOVE",
    "SCMD_GET_FILTER",     "SCMD_LIST_VIEW",    "SCMD_AUTH_2",          "SCMD_EVT_RECV_2",
    "SCMD_REQUEST_SSL",
};

// The section's table entry when it has the given width, else null (and
// the "bad attribute" line).
const ProtoSecAttr* CheckedAttr(uint8_t id, uint8_t width, bool writing) {
    // Id 0 and ids past the last section give null here, so unknown ids are refused the same way
    // as wrong widths.
    const ProtoSecAttr* attr = ProtoGetSecAttr(id);
    if (attr && attr->width == width) return attr;
    // |writing| only selects the log text; the result is the same either way.
    if (writing) {
        LOG_DEBUG("WriteSection: bad attribute [section = %d]\n", id);
    } else {
        LOG_DEBUG("ReadSection: bad attribute [sec = %d]\n", id);
    }
    return nullptr;
}

// A variable value the channel cannot take is refused before the section
// id is buffered, so a refused section leaves no stray byte behind.
bool FitsChannel(const Channel& channel, size_t length) {
    // Two limits apply: the channel's capacity, and UINT16_MAX because the length field has two
    // bytes; a 70000-byte value is refused even by a channel whose capacity is larger.
    if (length <= channel.CapacityGet() && length <= UINT16_MAX) return true;
    LOG_ERROR("Write: Exceed maximum data block size\n");
    return false;
}

int WriteSectionId(Channel& channel, uint8_t id) {
    const int result = channel.WriteByte(id);
    if (result != 0) LOG_DEBUG("WriteSection: Failed to write section (%d)\n", id);
    return result;
}

// Reads the id byte and checks it is the expected one.
int ReadSectionId(Channel& channel, uint8_t expected) {
    uint8_t received = 0;
    int result = channel.ReadByte(received);
    if (result != 0) {
        LOG_DEBUG("ReadSection: Failed to read section\n");
        return result;
    }
    // The wrong id byte has already been consumed, so the stream is out of step with the expected
    // layout and the read cannot simply be retried.
    if (received != expected) {
        LOG_ERROR("Expect section id #%d but get section #%d\n", expected, received);
        return -SYNC_ERR_PROTOCOL;
    }
    return 0;
}

// The overload is chosen by the value's type, and its width must match the table width that
// CheckedAttr has already checked.
int WriteValue(Channel& channel, uint8_t value) { return channel.WriteByte(value); }
int WriteValue(Channel& channel, uint16_t value) { return channel.WriteInt16(value); }
int WriteValue(Channel& channel, uint32_t value) { return channel.WriteInt32(value); }
int WriteValue(Channel& channel, uint64_t value) { return channel.WriteInt64(value); }
int ReadValue(Channel& channel, uint8_t& value) { return channel.ReadByte(value); }
int ReadValue(Channel& channel, uint16_t& value) { return channel.ReadInt16(value); }
int ReadValue(Channel& channel, uint32_t& value) { return channel.ReadInt32(value); }
int ReadValue(Channel& channel, uint64_t& value) { return channel.ReadInt64(value); }

// Only for log lines; any width other than 1, 2 or 4 is labelled uint64_t.
const char* TypeName(size_t width) {
    switch (width) {
        case 1: return "uint8_t";
        case 2: return "uint16_t";
        case 4: return "uint32_t";
        default: return "uint64_t";
    }
}

template <typename T>
int WriteFixedSection(Channel& channel, uint8_t id, T value) {
    // The table is checked before the id byte is written, so a refused section buffers nothing.
    const ProtoSecAttr* attr = CheckedAttr(id, sizeof(T), true);
    if (!attr) return -SYNC_ERR_PROTOCOL;
    int result = WriteSectionId(channel, id);
    if (result != 0) return result;
    result = WriteValue(channel, value);
    if (result != 0) {
        LOG_DEBUG("WriteSection: Failed to write section data\n");
        return result;
    }
    // The value is widened to uint64_t so that one format string serves every width.
    LOG_DEBUG("WriteSection: %s, %s, %" PRIu64 "\n", attr->name, TypeName(sizeof(T)),
              static_cast<uint64_t>(value));
    return 0;
}

template <typename T>
int ReadFixedValue(Channel& channel, uint8_t id, T& value) {
    const ProtoSecAttr* attr = CheckedAttr(id, sizeof(T), false);
    if (!attr) return -SYNC_ERR_PROTOCOL;
    const int result = ReadValue(channel, value);
    if (result != 0) {
        LOG_DEBUG("ReadSection: Failed to read section data\n");
        return result;
    }
    LOG_DEBUG("ReadSection: %s, %s, %" PRIu64 "\n", attr->name, TypeName(sizeof(T)),
              static_cast<uint64_t>(value));
    // The count includes the id byte even when ProtoReadSectionId read it separately: a uint64_t
    // section gives 9, a uint8_t section 2.
    return 1 + static_cast<int>(sizeof(T));
}

template <typename T>
int ReadFixedSection(Channel& channel, uint8_t id, T& value) {
    // Checking before ReadSectionId means a wrong-width call consumes no byte from the stream;
    // ReadFixedValue then repeats the lookup.
    if (!CheckedAttr(id, sizeof(T), false)) return -SYNC_ERR_PROTOCOL;
    const int result = ReadSectionId(channel, id);
    if (result != 0) return result;
    return ReadFixedValue(channel, id, value);
}

// The text as a log line may show it.
std::string Shown(uint8_t id, const std::string& text) {
    // Only the ids that ProtoIsSecretSection names are masked; other texts are logged as received.
    return ProtoIsSecretSection(id) ? std::string(kMasked) : text;
}

int ReadVarLength(Channel& channel, uint16_t& length) {
    const int result = channel.ReadInt16(length);
    if (result != 0) LOG_DEBUG("ReadVarData: %s\n", GetErrorString(result));
    return result;
}

// Reads |length| announced bytes into |buffer|.
int ReadVarBody(Channel& channel, void* buffer, uint16_t length) {
    uint32_t got = 0;
    // |got| receives the partial count, which is used only in the log line when the read fails.
    const int result = channel.Read(buffer, length, got);
    if (result != 0) {
        LOG_ERROR("ReadVarData: %s\n", GetErrorString(result));
        LOG_ERROR("Expected %d bytes but read only %u bytes\n", length, got);
    }
    return result;
}

// The announced body is left unread, so its bytes remain in the channel and the stream stays
// mid-section.
int RejectLength(uint32_t capacity, uint16_t length) {
    LOG_ERROR("Expect only %u bytes but %d bytes coming in\n", capacity, length);
    return -SYNC_ERR_PROTOCOL;
}

}  // namespace

// Every header written after this call carries |version|; the value stored is returned as is.
uint8_t ProtoInit(uint8_t version) {
    PROTO_VERSION = version;
    return PROTO_VERSION;
}

uint8_t ProtoVersionGet() { return PROTO_VERSION; }

const ProtoSecAttr* ProtoGetSecAttr(uint8_t id) {
    // Entry 0 is unused, so id 0 is refused just like an id past the last one.
    if (id == 0 || id > kProtoLastSectionId) return nullptr;
    return &kSections[id];
}

const char* ProtoCmd2String(int code) {
    // Negative codes and codes past the array both yield "Unknown command".
    if (code < 0 || code >= static_cast<int>(std::size(kCommandNames))) return kCommandNames[0];
    return kCommandNames[code];
}

// Only these two ids count as secret; ProtoWriteEncSection and ProtoReadDecSection mask their log
// lines whatever the id.
bool ProtoIsSecretSection(uint8_t id) { return id == ZPROTO_ID_PASSWD || id == ZPROTO_ID_SESSION; }

// Layout: magic (4 bytes), version, command, payload length (2 bytes). The payload length is
// written exactly as the caller passes it, not computed from the sections that follow.
int ProtoWriteHeader(Channel& channel, uint16_t payload_length, uint8_t command) {
    int result = channel.WriteInt32(kProtoMagic);
    if (result != 0) {
        LOG_ERROR("WriteHeader: Failed to write magic\n");
        return result;
    }
    result = channel.WriteByte(PROTO_VERSION);
    if (result != 0) {
        LOG_ERROR("WriteHeader: Failed to write version (%d)\n", PROTO_VERSION);
        return result;
    }
    result = channel.WriteByte(command);
    if (result != 0) {
        LOG_ERROR("WriteHeader: Failed to write command (%d)\n", command);
        return result;
    }
    result = channel.WriteInt16(payload_length);
    if (result != 0) {
        LOG_ERROR("WriteHeader: Failed to write payload length (%d)\n", payload_length);
        return result;
    }
    LOG_DEBUG("WriteHeader: %s, pkt_len = %d\n", ProtoCmd2String(command), payload_length);
    return 0;
}

int ProtoReadHeader(Channel& channel, uint16_t& payload_length, uint8_t& command, uint8_t& version) {
    uint32_t magic = 0;
    // The magic is read under whatever timeout the channel already has, so a caller may wait long
    // for the start of the next message.
    int result = channel.ReadInt32(magic);
    if (result != 0) {
        LOG_DEBUG("ReadHeader: Failed to read magic\n");
        return result;
    }
    // Waiting for a message may take long; its remainder may not.
    channel.SetTimeout(kProtoMessageTimeout);
    result = channel.ReadByte(version);
    if (result != 0) {
        LOG_DEBUG("ReadHeader: Failed to read version\n");
        return result;
    }
    result = channel.ReadByte(command);
    if (result != 0) {
        LOG_DEBUG("ReadHeader: Failed to read command\n");
        return result;
    }
    result = channel.ReadInt16(payload_length);
    if (result != 0) {
        LOG_DEBUG("ReadHeader: Failed to read payload length\n");
        return result;
    }
    // The magic is checked only after all 8 header bytes have been read, so a bad header is
    // consumed whole before it is refused; the version is returned to the caller without being
    // compared to PROTO_VERSION.
    if (magic != kProtoMagic) {
        LOG_ERROR("Invalid protocol (%x)\n", magic);
        return -SYNC_ERR_PROTOCOL;
    }
    LOG_DEBUG("ProtoReadHeader: %s, pkt_len = %d\n", ProtoCmd2String(command), payload_length);
    return 0;
}

// Each width goes through WriteFixedSection and each read through ReadFixedSection, so the table
// check applies to every overload.
int ProtoWriteSection(Channel& channel, uint8_t id, uint8_t value) { return WriteFixedSection(channel, id, value); }
int ProtoWriteSection(Channel& channel, uint8_t id, uint16_t value) { return WriteFixedSection(channel, id, value); }
int ProtoWriteSection(Channel& channel, uint8_t id, uint32_t value) { return WriteFixedSection(channel, id, value); }
int ProtoWriteSection(Channel& channel, uint8_t id, uint64_t value) { return WriteFixedSection(channel, id, value); }
int ProtoReadSection(Channel& channel, uint8_t id, uint8_t& value) { return ReadFixedSection(channel, id, value); }
int ProtoReadSection(Channel& channel, uint8_t id, uint16_t& value) { return ReadFixedSection(channel, id, value); }
int ProtoReadSection(Channel& channel, uint8_t id, uint32_t& value) { return ReadFixedSection(channel, id, value); }
int ProtoReadSection(Channel& channel, uint8_t id, uint64_t& value) { return ReadFixedSection(channel, id, value); }

namespace {

size_t StoreBigEndian(uint8_t* out, uint64_t value, size_t width) {
    // Most significant byte first: 0x01020304 at width 4 is stored as 01 02 03 04.
    for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    return width;
}

}  // namespace

// Encodes into a caller buffer rather than a channel; |out| needs at least 5 bytes, and on success
// the result is 5.
int ProtoEncodeSection(uint8_t* out, uint8_t id, uint32_t value) {
    if (!CheckedAttr(id, sizeof(value), true)) return -SYNC_ERR_PROTOCOL;
    out[0] = id;
    return static_cast<int>(1 + StoreBigEndian(out + 1, value, sizeof(value)));
}

// Only the id and the length are stored (3 bytes); the caller places the |length| data bytes after
// them.
int ProtoEncodeVarHead(uint8_t* out, uint8_t id, uint16_t length) {
    if (!CheckedAttr(id, kVariable, true)) return -SYNC_ERR_PROTOCOL;
    out[0] = id;
    return static_cast<int>(1 + StoreBigEndian(out + 1, length, sizeof(length)));
}

int ProtoWriteSection(Channel& channel, uint8_t id, const std::string& text) {
    const ProtoSecAttr* attr = CheckedAttr(id, kVariable, true);
    if (!attr) return -SYNC_ERR_PROTOCOL;
    // The size is checked before the id byte is buffered, so a refused text leaves the channel as
    // it was.
    if (!FitsChannel(channel, text.size())) return -SYNC_ERR_INVALID_ARG;
    int result = WriteSectionId(channel, id);
    if (result != 0) return result;
    result = ProtoWriteString(channel, text);
    if (result != 0) {
        LOG_DEBUG("WriteSection: Failed to write section data\n");
        return result;
    }
    LOG_DEBUG("WriteSection: %s, string, %s\n", attr->name, Shown(id, text).c_str());
    return 0;
}

int ProtoWriteSection(Channel& channel, uint8_t id, const void* data, int32_t length) {
    const ProtoSecAttr* attr = CheckedAttr(id, kVariable, true);
    if (!attr) return -SYNC_ERR_PROTOCOL;
    // A null pointer or a negative length is refused before the size check and before any write.
    if (!data || length < 0) return -SYNC_ERR_INVALID_ARG;
    if (!FitsChannel(channel, static_cast<size_t>(length))) return -SYNC_ERR_INVALID_ARG;
    int result = WriteSectionId(channel, id);
    if (result != 0) return result;
    result = ProtoWriteVarData(channel, data, length);
    if (result != 0) {
        LOG_DEBUG("WriteSection: Failed to write section data\n");
        return result;
    }
    LOG_DEBUG("WriteSection: %s, variable-length data, len = %d\n", attr->name, length);
    return 0;
}

namespace {

// The text whole, zero bytes and all; L or the failure.
int ReadRawString(Channel& channel, std::string& text, uint32_t max_length) {
    // On success |text| is replaced and the length returned; after any failure |text| keeps its
    // old value. An announced length of 0 gives an empty string.
    uint16_t length = 0;
    int result = ReadVarLength(channel, length);
    if (result != 0) return result;
    if (length > max_length) return RejectLength(max_length, length);
    std::string received(length, '\0');
    result = ReadVarBody(channel, received.data(), length);
    if (result != 0) return result;
    text = std::move(received);
    return length;
}

}  // namespace

// The caller's |max_length| caps the announced length; a longer one is refused without the body
// being read.
int ProtoReadSection(Channel& channel, uint8_t id, std::string& text, uint32_t max_length) {
    if (!CheckedAttr(id, kVariable, false)) return -SYNC_ERR_PROTOCOL;
    const int result = ReadSectionId(channel, id);
    if (result != 0) return result;
    return ProtoReadSectionValue(channel, id, text, max_length);
}

// For callers that branch on the id; ProtoReadSectionValue then reads the body without checking
// the id byte again.
int ProtoReadSectionId(Channel& channel, uint8_t& id) {
    const int result = channel.ReadByte(id);
    if (result != 0) LOG_DEBUG("ReadSection: Failed to read section\n");
    return result;
}

// Returns 2 (the id byte and the value) even though the id byte was read by ProtoReadSectionId.
int ProtoReadSectionValue(Channel& channel, uint8_t id, uint8_t& value) { return ReadFixedValue(channel, id, value); }

int ProtoReadSectionValue(Channel& channel, uint8_t id, std::string& text, uint32_t max_length) {
    const ProtoSecAttr* attr = CheckedAttr(id, kVariable, false);
    if (!attr) return -SYNC_ERR_PROTOCOL;
    // A path keeps a zero byte, so that the path checks refuse it: cut
    // there it would name another entry.
    const int length = id == ZPROTO_ID_PATH ? ReadRawString(channel, text, max_length)
                                            : ProtoReadString(channel, text, max_length);
    if (length < 0) {
        LOG_DEBUG("ReadSection: Failed to read section data\n");
        return length;
    }
    LOG_DEBUG("ReadSection: %s, string, %s\n", attr->name, Shown(id, text).c_str());
    // Adds 3 for the id byte and the two length bytes: a 10-byte path returns 13. For other ids
    // the count is the wire length even when the text was cut at a zero byte.
    return length + 3;
}

// |length| receives the body size; the result adds the 3 header bytes to it.
int ProtoReadSection(Channel& channel, uint8_t id, void* buffer, uint32_t capacity, uint32_t& length) {
    const ProtoSecAttr* attr = CheckedAttr(id, kVariable, false);
    if (!attr) return -SYNC_ERR_PROTOCOL;
    int result = ReadSectionId(channel, id);
    if (result != 0) return result;
    result = ProtoReadVarData(channel, buffer, capacity);
    if (result < 0) {
        LOG_DEBUG("ReadSection: Failed to read section data\n");
        return result;
    }
    length = static_cast<uint32_t>(result);
    LOG_DEBUG("ReadSection: %s, variable-length data, data length = %u\n", attr->name, length);
    return result + 3;
}

int ProtoWriteVarData(Channel& channel, const void* data, int32_t length) {
    if (!data || length < 0) return -SYNC_ERR_INVALID_ARG;
    // The length field has two bytes, and the channel refuses more than its
    // capacity anyway; check before anything is buffered.
    if (!FitsChannel(channel, static_cast<size_t>(length))) return -SYNC_ERR_INVALID_ARG;
    // The cast is exact because FitsChannel has bounded |length| to UINT16_MAX.
    int result = channel.WriteInt16(static_cast<uint16_t>(length));
    if (result != 0) {
        LOG_DEBUG("WriteVarData: Failed to write length indicator\n");
        return result;
    }
    result = channel.Write(data, static_cast<uint32_t>(length));
    if (result != 0) {
        LOG_DEBUG("WriteVarData: Failed to write data\n");
        return result;
    }
    return 0;
}

int ProtoReadVarData(Channel& channel, void* buffer, uint32_t capacity) {
    // A capacity of 0 is refused even when the announced body would have been empty.
    if (!buffer || capacity == 0) return -SYNC_ERR_INVALID_ARG;
    uint16_t length = 0;
    int result = ReadVarLength(channel, length);
    if (result != 0) return result;
    // An announced length above |capacity| is refused, and its body is left in the channel.
    if (length > capacity) return RejectLength(capacity, length);
    result = ReadVarBody(channel, buffer, length);
    return result != 0 ? result : length;
}

int ProtoWriteString(Channel& channel, const std::string& text) {
    // The size is clamped to INT32_MAX so the cast stays non-negative; ProtoWriteVarData then
    // refuses anything above UINT16_MAX.
    const int result = ProtoWriteVarData(channel, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX)));
    if (result != 0) LOG_DEBUG("WriteString: %s\n", GetErrorString(result));
    return result;
}

// Returns the wire length, not the kept length: "ab\0cd" leaves text "ab" and returns 5.
int ProtoReadString(Channel& channel, std::string& text, uint32_t max_length) {
    const int length = ReadRawString(channel, text, max_length);
    // A text never holds a zero byte: what follows one is dropped.
    if (length >= 0) text.resize(strnlen(text.data(), text.size()));
    return length;
}

// The length limit applies to the encoded form produced by SyncPassEnc, not to |plain|.
int ProtoWriteEncString(Channel& channel, const std::string& plain) {
    std::string encoded;
    SyncPassEnc(plain, encoded);
    return ProtoWriteString(channel, encoded);
}

int ProtoReadDecString(Channel& channel, std::string& plain) {
    std::string encoded;
    const int result = ProtoReadString(channel, encoded);
    if (result < 0) return result;
    SyncPassDec(encoded, plain);
    // Returns the decoded text's length, not the number of bytes consumed from the channel.
    return static_cast<int>(plain.size());
}

int ProtoWriteEncSection(Channel& channel, uint8_t id, const std::string& plain) {
    const ProtoSecAttr* attr = CheckedAttr(id, kVariable, true);
    if (!attr) return -SYNC_ERR_PROTOCOL;
    std::string encoded;
    SyncPassEnc(plain, encoded);
    // The size is checked on the encoded form, and before the id byte is buffered, so a refusal
    // leaves nothing in the channel.
    if (!FitsChannel(channel, encoded.size())) return -SYNC_ERR_INVALID_ARG;
    int result = WriteSectionId(channel, id);
    if (result != 0) return result;
    result = ProtoWriteString(channel, encoded);
    if (result != 0) {
        LOG_DEBUG("WriteSection: Failed to write section data\n");
        return result;
    }
    // Always masked, whatever the id, because the text was given in plain form.
    LOG_DEBUG("WriteSection: %s, string, %s\n", attr->name, kMasked);
    return 0;
}

int ProtoReadDecSection(Channel& channel, uint8_t id, std::string& plain) {
    const ProtoSecAttr* attr = CheckedAttr(id, kVariable, false);
    if (!attr) return -SYNC_ERR_PROTOCOL;
    int result = ReadSectionId(channel, id);
    if (result != 0) return result;
    result = ProtoReadDecString(channel, plain);
    if (result < 0) {
        LOG_DEBUG("ReadSection: Failed to read section data\n");
        return result;
    }
    LOG_DEBUG("ReadSection: %s, string, %s\n", attr->name, kMasked);
    // Returns the decoded text's length; the 3 header bytes and the encoded size are not counted.
    return result;
}
