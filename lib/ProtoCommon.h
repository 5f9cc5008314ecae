// Framing of the sync protocol: the 8-byte message header, sections (a
// one-byte id and a value whose kind the id fixes), variable-length data,
// texts and encrypted texts, with the tables of section ids and commands.
// Integers are unsigned big-endian. No writer flushes: whoever composes a
// message calls FlushWrite(0) after its last section.
#pragma once

#include "Channel.h"

#include <cstdint>
#include <string>

constexpr uint32_t kProtoMagic = 0x25521814;
constexpr uint8_t kProtoDefaultVersion = 40;
// Largest text value a reader accepts.
constexpr uint32_t kProtoMaxTextLength = 8192;
// The timeout a channel gets once a message header has begun to arrive.
constexpr uint32_t kProtoMessageTimeout = 10;
constexpr size_t kProtoHeaderSize = 8;

enum ProtoSectionId : uint8_t {
    ZPROTO_ID_RES = 1,
    ZPROTO_ID_TYPE = 2,
    ZPROTO_ID_USER = 3,
    ZPROTO_ID_PASSWD = 4,
    ZPROTO_ID_CLIENT = 5,
    ZPROTO_ID_SESSION = 6,
    ZPROTO_ID_PATH = 7,
    ZPROTO_ID_NOTIFY = 8,
    ZPROTO_ID_SID = 9,
    ZPROTO_ID_PREFIX = 10,
    ZPROTO_ID_EVT_COUNT = 11,
    ZPROTO_ID_SEQID = 12,
    ZPROTO_ID_EVTID = 13,
    ZPROTO_ID_FILETYPE = 14,
    ZPROTO_ID_FILESTATUS = 15,
    ZPROTO_ID_FILEHASH = 16,
    ZPROTO_ID_FILETIME = 17,
    ZPROTO_ID_FILESIZE = 18,
    ZPROTO_ID_FILEUPDATER = 19,
    ZPROTO_ID_FILEOP = 20,
    ZPROTO_ID_DELTALEN = 21,
    ZPROTO_ID_DELTADATA = 22,
    ZPROTO_ID_DELTACOUNT = 23,
    ZPROTO_ID_DELTAID = 24,
    ZPROTO_ID_DELTATYPE = 25,
    ZPROTO_ID_USRENABLE = 26,
    ZPROTO_ID_SERIAL_NUMBER = 27,
    ZPROTO_ID_PROTO_VERSION = 28,
    ZPROTO_ID_SERVER_ID = 29,
    ZPROTO_ID_ALIVE = 30,
    ZPROTO_ID_DATA_BLOCK = 31,
    ZPROTO_ID_SYNC_BLOCK = 32,
    ZPROTO_ID_MACHASH = 33,
    ZPROTO_ID_MACSIZE = 34,
    ZPROTO_ID_AUTH_TYPE = 35,
    ZPROTO_ID_VIEW_ID = 36,
    ZPROTO_ID_VIEW_NAME = 37,
    ZPROTO_ID_VIEW_COUNT = 38,
    ZPROTO_ID_META_BLOCK = 39,
    ZPROTO_ID_FILTER_VERSION = 40,
    ZPROTO_ID_PROTO_VERSION_2 = 41,
};
constexpr uint8_t kProtoLastSectionId = ZPROTO_ID_PROTO_VERSION_2;

enum ProtoCommand : uint8_t {
    SCMD_UNKNOWN = 0,
    SCMD_REQUEST = 1,
    SCMD_KEEP_ALIVE = 2,
    SCMD_AUTH = 3,
    SCMD_NOTIFY = 4,
    SCMD_LOGOUT = 5,
    SCMD_EVT_PULL = 6,
    SCMD_EVT_RECV = 7,
    SCMD_NEW_EVT_INFO = 8,
    SCMD_EVT_SEND = 9,
    SCMD_USER_CTRL = 10,
    SCMD_TEST_CONN = 11,
    SCMD_RESPONSE = 12,
    SCMD_USER_CHECK = 13,
    SCMD_REQUEST_CONNECT = 14,
    SCMD_EVT_REMOVE = 15,
    SCMD_GET_FILTER = 16,
    SCMD_LIST_VIEW = 17,
    SCMD_AUTH_2 = 18,
    SCMD_EVT_RECV_2 = 19,
    SCMD_REQUEST_SSL = 20,
};

// One entry of the section table. width: 1, 4 or 8 bytes; 0 = variable.
struct ProtoSecAttr {
    uint8_t id;
    uint8_t width;
    const char* name;
};

// Stores the process-wide version byte sent in every header; returns it.
// Called once at start-up, before any thread uses a channel.
uint8_t ProtoInit(uint8_t version);
uint8_t ProtoVersionGet();

int ProtoWriteHeader(Channel& channel, uint16_t payload_length, uint8_t command);
// 0, the channel's failure, or -5 for a wrong magic (the whole header is
// consumed first). Leaves the channel's timeout at kProtoMessageTimeout.
int ProtoReadHeader(Channel& channel, uint16_t& payload_length, uint8_t& command, uint8_t& version);

// Writers: 0, -5 (id unknown or of another kind), or the channel's failure.
int ProtoWriteSection(Channel& channel, uint8_t id, uint8_t value);
int ProtoWriteSection(Channel& channel, uint8_t id, uint16_t value);
int ProtoWriteSection(Channel& channel, uint8_t id, uint32_t value);
int ProtoWriteSection(Channel& channel, uint8_t id, uint64_t value);
int ProtoWriteSection(Channel& channel, uint8_t id, const std::string& text);
int ProtoWriteSection(Channel& channel, uint8_t id, const void* data, int32_t length);

// The bytes the writers above would buffer, stored at |out| instead, for
// writers that gather many sections before one send: a 4-byte section,
// and the id and length of a variable section whose |length| bytes
// follow. The count stored, or -5 (id unknown or of another kind).
constexpr size_t kProtoSection32Size = 5;
constexpr size_t kProtoVarHeadSize = 3;
int ProtoEncodeSection(uint8_t* out, uint8_t id, uint32_t value);
int ProtoEncodeVarHead(uint8_t* out, uint8_t id, uint16_t length);

// Readers: bytes consumed (1 + width, or 3 + L), -5, or the channel's
// failure. A section other than |id| is -5 with its value left unread.
int ProtoReadSection(Channel& channel, uint8_t id, uint8_t& value);
int ProtoReadSection(Channel& channel, uint8_t id, uint16_t& value);
int ProtoReadSection(Channel& channel, uint8_t id, uint32_t& value);
int ProtoReadSection(Channel& channel, uint8_t id, uint64_t& value);
// A text longer than |max_length| is -5.
int ProtoReadSection(Channel& channel, uint8_t id, std::string& text,
                     uint32_t max_length = kProtoMaxTextLength);
int ProtoReadSection(Channel& channel, uint8_t id, void* buffer, uint32_t capacity, uint32_t& length);
// Where the next section may be one of several, its id is read first
// (0 or the channel's failure) and its value then under that id (the
// readers' results above).
int ProtoReadSectionId(Channel& channel, uint8_t& id);
int ProtoReadSectionValue(Channel& channel, uint8_t id, uint8_t& value);
int ProtoReadSectionValue(Channel& channel, uint8_t id, std::string& text,
                          uint32_t max_length = kProtoMaxTextLength);

// A two-byte length, then the bytes. Writer: 0, -4 (no data, negative
// length, or longer than the channel's capacity) or the failure.
int ProtoWriteVarData(Channel& channel, const void* data, int32_t length);
// L, -4 (no buffer or zero capacity), -5 (L > capacity) or the failure.
int ProtoReadVarData(Channel& channel, void* buffer, uint32_t capacity);

// Texts travel without terminator; a received text ends at its first zero
// byte (the whole value is consumed). The reader returns L.
int ProtoWriteString(Channel& channel, const std::string& text);
int ProtoReadString(Channel& channel, std::string& text, uint32_t max_length = kProtoMaxTextLength);
// Encrypted texts (passwords): the password field encoding on the wire.
// The reader returns the length of the decoded text.
int ProtoWriteEncString(Channel& channel, const std::string& plain);
int ProtoReadDecString(Channel& channel, std::string& plain);
int ProtoWriteEncSection(Channel& channel, uint8_t id, const std::string& plain);
int ProtoReadDecSection(Channel& channel, uint8_t id, std::string& plain);

// Null for 0 and ids above the table.
const ProtoSecAttr* ProtoGetSecAttr(uint8_t id);
const char* ProtoCmd2String(int code);
// Sections whose values are credentials: never shown in a log line.
bool ProtoIsSecretSection(uint8_t id);
