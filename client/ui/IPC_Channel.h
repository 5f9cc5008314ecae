// One-way reports to the desktop UI over a local TCP connection: the
// session registration at start-up, status and error reports, one event per
// synced file, and a termination notice at shut-down. Nothing is read back.
#pragma once

#include "Event.h"
#include "LocalChannel.h"
#include "UiChannelFormat.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace MessageFormat {

// One field of a file event: id, 16-bit length, value bytes.
struct FileFieldHdr {
    FileFieldID id = FILE_FIELD_EVENT_TYPE;
    std::string value;
};

}  // namespace MessageFormat

class IPC_Channel {
public:
    static constexpr const char* kUIAddress = UiChannel::kAddress;
    static constexpr int kDefaultUIPort = UiChannel::kDefaultPort;
    // Largest value of one message field.
    static constexpr uint32_t kMaxValueLength = UiChannel::kMaxValueLength;

    // Connects to the UI and registers the session. Always 0: the daemon
    // runs on without a UI (every later message then fails with -2).
    static int Initialize(const std::string& session, int port = kDefaultUIPort);
    static int RegisterSession(const std::string& session);
    // A status (10 syncing, 11 up to date, 12 paused) or, for status <= 0,
    // an error report; anything else is -4 and sends nothing.
    static int WriteEvent(int status);
    // |code|, 0 or the negated error code that keeps the path from
    // syncing, goes in the second field.
    static int WriteFileEvent(const Event& event, int32_t code = 0);
    // Ends the session for the UI: nothing is sent after it (tasks still
    // stopping report no more), so the UI always reads the end last.
    static int Terminate_connection();
    // Closes the channel (pending bytes are flushed first).
    static int Destroy();

    // Fills |header| with |id| and the 32-bit big-endian |value|.
    static void PrepareCommonFileHdr(MessageFormat::FileFieldID id, uint32_t value,
                                     MessageFormat::FileFieldHdr& header);

private:
    class Message;
    // Buffers a whole message and flushes it; under m_mutex when needed.
    static int Send(const Message& message);

    static LocalChannel& m_event_ipc;
    static std::mutex m_mutex;
    // Set once the end was sent; cleared by Initialize. Under m_mutex.
    static bool m_terminated;
};
