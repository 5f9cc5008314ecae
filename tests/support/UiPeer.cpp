/*
 * Encodes the messages a daemon sends over the UI channel. Each one is a type byte followed by
 * big-endian lengths and values, with file events carrying a count of id-length-value fields. The
 * file also connects to a UI's port with retries and writes a shell script to stand in for the
 * daemon.
 */
#include "UiPeer.h"

#include "SocketPeer.h"
#include "UiChannelFormat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

constexpr int kRetryMs = 20;

// The message is the type byte, then the 2-byte kEventLength, then the 4-byte value. A negative
// value is sent as its two's-complement bits through the uint32_t cast.
std::string Fixed(uint8_t type, int32_t value) {
    return std::string(1, static_cast<char>(type)) + BigEndian(UiChannel::kEventLength, 2) +
           BigEndian(static_cast<uint32_t>(value), 4);
}

// Each field is laid out as its id byte, a 2-byte big-endian length, and then the raw bytes.
std::string Field(uint8_t id, const std::string& value) {
    return std::string(1, static_cast<char>(id)) + BigEndian(value.size(), 2) + value;
}

}  // namespace

UniqueFd ConnectToUi(int port, int timeout_ms) {
    // Retries every 20 ms. With the 5000 ms default, that is up to 251 attempts, counted without
    // the time each connect takes.
    for (int waited = 0; waited <= timeout_ms; waited += kRetryMs) {
        UniqueFd fd = ConnectLoopback(port);
        if (fd) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
    return UniqueFd();
}

std::string UiRegistration(const std::string& session) {
    return std::string(1, static_cast<char>(UiChannel::MSG_SESSION)) + BigEndian(session.size(), 2) + session;
}

std::string UiStatus(int32_t status) { return Fixed(UiChannel::MSG_STATUS, status); }

std::string UiError(int32_t code) { return Fixed(UiChannel::MSG_ERROR, code); }

std::string UiTermination() { return Fixed(UiChannel::MSG_TERMINATE, UiChannel::kTerminateValue); }

// The message is the type byte and the field count, followed by three fields. The event type is
// itself a 4-byte big-endian value inside its field, and the reserved field holds four zero bytes.
std::string UiFileEvent(int32_t type, const std::string& path) {
    return std::string(1, static_cast<char>(UiChannel::MSG_FILE_EVENT)) +
           std::string(1, static_cast<char>(UiChannel::kFileFieldCount)) +
           Field(MessageFormat::FILE_FIELD_EVENT_TYPE, BigEndian(static_cast<uint32_t>(type), 4)) +
           Field(MessageFormat::FILE_FIELD_RESERVED, BigEndian(0, 4)) + Field(MessageFormat::FILE_FIELD_PATH, path);
}

// In the script, head -c 1 returns after one byte, or at end of input, and then exits with the
// given status. The chmod makes the script executable.
std::string WriteStandInDaemon(const TestDir& dir, int exit_status) {
    const std::string path =
        dir.Write("stand-in-daemon", "#!/bin/sh\nhead -c 1 >/dev/null\nexit " + std::to_string(exit_status) + "\n");
    chmod(path.c_str(), 0755);
    return path;
}
