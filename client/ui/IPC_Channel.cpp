/*
 * Frames status, error, file and termination reports as length-prefixed big-endian byte messages
 * and writes them to the UI through one process-wide LocalChannel. Each public writer builds a
 * whole Message, then hands it to Send, which splits it into ring-sized pieces and flushes once at
 * the end. WriteEvent, WriteFileEvent and Terminate_connection hold m_mutex while building and
 * sending, so messages from different threads do not interleave. They also share m_terminated:
 * once Terminate_connection sets it, the other two drop their messages until Initialize clears it.
 */
#include "IPC_Channel.h"

#include "CodePage.h"
#include "ErrorCodes.h"
#include "Logger.h"

#include <algorithm>
#include <vector>

#define LOG_COMPONENT "channel_ui_debug"
#define LOG_UNIT "channel-ui-common"

using namespace UiChannel;

// The bytes of one message, gathered first so that a message either goes
// into the channel whole or not at all.
class IPC_Channel::Message {
public:
    void Byte(uint8_t value) { bytes_.push_back(value); }
    // High byte first: 300 (0x012C) becomes the bytes 0x01, 0x2C.
    void Length(uint16_t value) {
        Byte(static_cast<uint8_t>(value >> 8));
        Byte(static_cast<uint8_t>(value));
    }
    // High byte first: a status of 11 becomes 00 00 00 0B.
    void Int32(uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) Byte(static_cast<uint8_t>(value >> shift));
    }
    // Two-byte length, then the bytes; false when the value is too long.
    bool Value(const std::string& value) {
        if (value.size() > kMaxValueLength) return false;
        Length(static_cast<uint16_t>(value.size()));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return true;
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Never destroyed: no message may meet a channel torn down at exit.
LocalChannel& IPC_Channel::m_event_ipc = *new LocalChannel(Channel::kDefaultCapacity);
std::mutex IPC_Channel::m_mutex;
bool IPC_Channel::m_terminated = false;

int IPC_Channel::Send(const Message& message) {
    const std::vector<uint8_t>& bytes = message.Bytes();
    // A message longer than the ring goes in pieces; the ring never holds
    // part of a message without the channel having failed.
    const uint32_t piece = m_event_ipc.CapacityGet();
    // With a capacity of 4096 and a 10000-byte message, the pieces are 4096, 4096 and 1808 bytes.
    // An empty message skips the loop and is only flushed. The first Write that fails ends the
    // send with its code, and no flush follows.
    for (size_t offset = 0; offset < bytes.size(); offset += piece) {
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(piece, bytes.size() - offset));
        const int result = m_event_ipc.Write(bytes.data() + offset, length);
        if (result != 0) return result;
    }
    return m_event_ipc.FlushWrite(0);
}

int IPC_Channel::Initialize(const std::string& session, int port) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared first so that a session started again after Terminate_connection can report once
        // more.
        m_terminated = false;
    }
    // A failed open is only logged. Registration is still tried, and its failure is also only
    // logged, so callers cannot tell either outcome from the return value.
    if (m_event_ipc.Open(kUIAddress, port, false) != 0) {
        LOG_ERROR("Could not open local channel\n");
    } else {
        LOG_DEBUG("connect OK\n");
    }
    if (RegisterSession(session) != 0) LOG_ERROR("Register failed\n");
    LOG_DEBUG("Initialize Local Port: connect success\n");
    return 0;
}

int IPC_Channel::RegisterSession(const std::string& session) {
    Message message;
    message.Byte(MSG_SESSION);
    if (!message.Value(session)) {
        LOG_ERROR("Write session string error: %d\n", -SYNC_ERR_INVALID_ARG);
        return -SYNC_ERR_INVALID_ARG;
    }
    const int result = Send(message);
    if (result != 0) LOG_ERROR("RegisterSession: Failed to send data. %s\n", GetErrorString(result));
    return result;
}

int IPC_Channel::WriteEvent(int status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_terminated) {
        LOG_DEBUG("WriteEvent: the session has ended, %d not sent\n", status);
        return 0;
    }
    uint8_t type;
    // Zero counts as an error report, not a status.
    if (status <= 0) {
        type = MSG_ERROR;
    } else if (IsStatus(status)) {
        type = MSG_STATUS;
    } else {
        LOG_DEBUG("Undefined status: %d\n", status);
        return -SYNC_ERR_INVALID_ARG;
    }
    LOG_INFO("WriteEvent: Try write type %d\n", type);
    LOG_DEBUG("WriteEvent: Try write length %d\n", kEventLength);
    LOG_DEBUG("WriteEvent: Try write event %d\n", status);
    Message message;
    message.Byte(type);
    message.Length(kEventLength);
    // A negative error travels as its two's-complement bits: -5 becomes FF FF FF FB.
    message.Int32(static_cast<uint32_t>(status));
    const int result = Send(message);
    if (result != 0) {
        LOG_ERROR("WriteEvent: Failed to send data. %s\n", GetErrorString(result));
        return result;
    }
    LOG_INFO("Status message sent to UI: %d\n", status);
    return 0;
}

int IPC_Channel::Terminate_connection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    LOG_DEBUG("WriteEvent: Try write connection termintate msg\n");
    LOG_DEBUG("WriteEvent: Try write length %d\n", kEventLength);
    LOG_DEBUG("WriteEvent: Try write event : connection terminate\n");
    Message message;
    message.Byte(MSG_TERMINATE);
    message.Length(kEventLength);
    message.Int32(kTerminateValue);
    // Set before sending, so WriteEvent and WriteFileEvent drop later messages even when this send
    // fails.
    m_terminated = true;
    const int result = Send(message);
    if (result != 0) {
        LOG_ERROR("WriteEvent: Failed to send data. %s\n", GetErrorString(result));
        return result;
    }
    LOG_DEBUG("Status message sent to UI: connection terminate\n");
    return 0;
}

void IPC_Channel::PrepareCommonFileHdr(MessageFormat::FileFieldID id, uint32_t value,
                                       MessageFormat::FileFieldHdr& header) {
    header.id = id;
    header.value.clear();
    // Same byte order as Message::Int32, so these fields always carry exactly four value bytes.
    for (int shift = 24; shift >= 0; shift -= 8) header.value.push_back(static_cast<char>(value >> shift));
}

int IPC_Channel::WriteFileEvent(const Event& event, int32_t code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_terminated) {
        LOG_DEBUG("WriteFileEvent: the session has ended, %s not sent\n", event.path.c_str());
        return 0;
    }
    std::string path;
    // The field length and the logged length are the byte count of the UTF-8 form, which can
    // differ from the native path's size.
    NativeStrToUTF8(event.path, path);
    LOG_INFO("WriteFileEvent: file:%s, length:%d, type:%d\n", event.path.c_str(), static_cast<int>(path.size()),
             event.type);

    // The message is laid out as a type byte and a field-count byte, then, for each field, an id
    // byte, a two-byte length and the value bytes.
    MessageFormat::FileFieldHdr fields[kFileFieldCount];
    PrepareCommonFileHdr(MessageFormat::FILE_FIELD_EVENT_TYPE, static_cast<uint32_t>(event.type), fields[0]);
    PrepareCommonFileHdr(MessageFormat::FILE_FIELD_RESERVED, static_cast<uint32_t>(code), fields[1]);
    fields[2].id = MessageFormat::FILE_FIELD_PATH;
    fields[2].value = path;

    Message message;
    message.Byte(MSG_FILE_EVENT);
    LOG_DEBUG("WriteFileEventHdr: type = %d\n", MSG_FILE_EVENT);
    message.Byte(kFileFieldCount);
    LOG_DEBUG("WriteFileEventHdr: field number = %d\n", kFileFieldCount);
    for (const MessageFormat::FileFieldHdr& field : fields) {
        message.Byte(field.id);
        LOG_DEBUG("WriteOneMsgFileFieldHdr: Write id = %d\n", field.id);
        // A path longer than kMaxValueLength fails here. Because the message is only buffered so
        // far, no byte of it reaches the channel.
        if (!message.Value(field.value)) {
            const char* why = GetErrorString(SYNC_ERR_INVALID_ARG);
            LOG_ERROR("WriteMsgFileFieldValue: Failed to write file value: %s\n", why);
            LOG_ERROR("WriteFileEvent: write file field error: %s\n", why);
            LOG_ERROR("WriteFileEvent: write file event failed: %s\n", why);
            return -SYNC_ERR_INVALID_ARG;
        }
    }
    const int result = Send(message);
    if (result != 0) {
        LOG_ERROR("WriteFileEvent: Failed to send data. %s\n", GetErrorString(result));
        return result;
    }
    LOG_INFO("WriteFile done bytes written : type = %d, length = %d\n", event.type, static_cast<int>(path.size()));
    LOG_INFO("WriteFileEventMsg to UI done, type %d, path: %s\n", event.type, event.path.c_str());
    return 0;
}

int IPC_Channel::Destroy() {
    LOG_DEBUG("IPC_Channel Destroy\n");
    // Leaves m_terminated unchanged; only Initialize clears it.
    return m_event_ipc.Close();
}
