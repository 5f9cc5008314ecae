/*
 * Runs a fake UI server on one background thread: Serve accepts connections from the loopback
 * listener, polls them, appends each read to a buffer kept per connection and hands that buffer to
 * Consume. Consume cuts whole framed messages off its front and records sessions, status codes,
 * error codes and file events under the mutex, leaving a partial message for the next read. Test
 * threads read copies of the records through the getters, and WaitForFileEvent polls those copies
 * until a match or the scaled timeout.
 */
#include "FakeUi.h"

#include "WaitScale.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr int kPollMs = 20;
constexpr uint8_t kMsgStatus = 1;
constexpr uint8_t kMsgError = 2;
constexpr uint8_t kMsgFileEvent = 3;
constexpr uint8_t kMsgSession = 100;
constexpr uint8_t kMsgTerminate = 101;
constexpr uint8_t kFieldEventType = 0;
constexpr uint8_t kFieldReserved = 1;
constexpr uint8_t kFieldPath = 2;

// Reads width bytes as an unsigned big-endian number: bytes 0x01 0x02 with width 2 give 258.
// Callers check that the bytes are there.
uint32_t BigEndianAt(const std::string& bytes, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// A length-prefixed value at |at|: its end, or 0 when it is not all there.
size_t ValueEnd(const std::string& bytes, size_t at, std::string& value) {
    // Two length bytes, then the value: for T 0x00 0x03 'a' 'b' 'c' with at 1, the length is 3,
    // the value "abc" and the end 6.
    if (bytes.size() < at + 2) return 0;
    const size_t length = BigEndianAt(bytes, at, 2);
    if (bytes.size() < at + 2 + length) return 0;
    value = bytes.substr(at + 2, length);
    return at + 2 + length;
}

}  // namespace

// thread_ is the class's last member, so the serving thread starts only after the listener, mutex
// and record lists are built.
FakeUi::FakeUi() : thread_([this] { Serve(); }) {}

// Serve checks stop_ once per pass of its loop; join waits for the pass in progress to end.
FakeUi::~FakeUi() {
    stop_ = true;
    thread_.join();
}

void FakeUi::Serve() {
    std::vector<UniqueFd> connections;
    std::vector<std::string> pending;
    while (!stop_) {
        // Accept is called once per pass with 0; a valid result becomes a new connection with an
        // empty buffer at the same index.
        UniqueFd accepted = listener_.Accept(0);
        if (accepted.valid()) {
            connections.push_back(std::move(accepted));
            pending.emplace_back();
        }
        std::vector<pollfd> entries;
        for (const UniqueFd& connection : connections) entries.push_back({connection.get(), POLLIN, 0});
        // With no connections poll is skipped and the loop sleeps instead of spinning; a poll
        // timeout or error just starts the next pass.
        if (entries.empty() || poll(entries.data(), entries.size(), kPollMs) <= 0) {
            if (entries.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        // Walks backwards so erasing entry i does not shift entries not yet visited; connections
        // and pending share indices and are erased together.
        for (size_t i = entries.size(); i-- > 0;) {
            // POLLHUP and POLLERR also go to read, which then returns 0 or less and drops the
            // connection.
            if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(connections[i].get(), buffer, sizeof(buffer));
            if (n > 0) {
                pending[i].append(buffer, static_cast<size_t>(n));
                Consume(pending[i]);
                continue;
            }
            // The daemon went away; a restarted one connects anew.
            connections.erase(connections.begin() + static_cast<long>(i));
            pending.erase(pending.begin() + static_cast<long>(i));
        }
    }
}

void FakeUi::Consume(std::string& bytes) {
    for (;;) {
        if (bytes.empty()) return;
        const uint8_t type = static_cast<uint8_t>(bytes[0]);
        size_t end = 0;
        // The lock is taken per message, so getters can run between the messages of one batch.
        std::lock_guard<std::mutex> guard(mutex_);
        if (type == kMsgSession) {
            std::string session;
            end = ValueEnd(bytes, 1, session);
            if (end) sessions_.push_back(session);
        } else if (type == kMsgStatus || type == kMsgError || type == kMsgTerminate) {
            std::string value;
            end = ValueEnd(bytes, 1, value);
            // A value that is not exactly 4 bytes records code 0; terminate messages are consumed
            // but recorded nowhere.
            const int code = end && value.size() == 4 ? static_cast<int>(BigEndianAt(value, 0, 4)) : 0;
            if (end && type == kMsgStatus) statuses_.push_back(code);
            if (end && type == kMsgError) errors_.push_back(code);
        } else if (type == kMsgFileEvent) {
            // File event layout: type byte, field count byte, then per field an id byte and a
            // length-prefixed value.
            if (bytes.size() < 2) return;
            const size_t fields = static_cast<uint8_t>(bytes[1]);
            FileEvent event;
            size_t at = 2;
            // at becomes 0 when a field is incomplete, which stops the loop and keeps the message
            // for later; unknown field ids are read past and ignored.
            for (size_t field = 0; field < fields && at; ++field) {
                if (bytes.size() < at + 1) {
                    at = 0;
                    break;
                }
                const uint8_t id = static_cast<uint8_t>(bytes[at]);
                std::string value;
                at = ValueEnd(bytes, at + 1, value);
                if (at && id == kFieldEventType && value.size() == 4) event.type = static_cast<int32_t>(BigEndianAt(value, 0, 4));
                if (at && id == kFieldPath) event.path = value;
                if (at && id == kFieldReserved && value.size() == 4)
                    event.code = static_cast<int32_t>(BigEndianAt(value, 0, 4));
            }
            end = at;
            if (end) file_events_.push_back(event);
        } else {
            // Not a message the daemon sends: nothing after it can be read.
            bytes.clear();
            return;
        }
        // An end of 0 means the message is incomplete: it stays whole at the front for the next
        // read.
        if (!end) return;
        bytes.erase(0, end);
    }
}

std::vector<std::string> FakeUi::Sessions() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sessions_;
}

std::vector<int> FakeUi::Statuses() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return statuses_;
}

std::vector<int> FakeUi::Errors() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return errors_;
}

std::vector<FakeUi::FileEvent> FakeUi::FileEvents() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return file_events_;
}

bool FakeUi::WaitForFileEvent(int32_t type, const std::string& path, int timeout_ms) const {
    timeout_ms = ScaledWaitMs(timeout_ms);
    // Checks the recorded copy every 20 ms; a scaled timeout of 100 ms gives six checks, at 0, 20,
    // ... 100.
    for (int waited = 0; waited <= timeout_ms; waited += kPollMs) {
        for (const FileEvent& event : FileEvents()) {
            if (event.type == type && event.path == path) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return false;
}
