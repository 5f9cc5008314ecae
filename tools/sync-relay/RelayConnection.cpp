/*
 * Serves one relay client in a fixed order: the TLS handshake, the upgrade head read a byte at a
 * time, the request check, the target connection, an answer shaped by the configured fault, and
 * the choice between TLS and raw streaming, and only then forwarding. Each early return ends the
 * connection. The fault modes send deliberately flawed answers so that a client's handling of them
 * can be tested. Every wait also watches the shared stop flag.
 */
#include "RelayConnection.h"

#include "ErrorCodes.h"
#include "Forwarder.h"
#include "Logger.h"
#include "RelayChannels.h"
#include "UpgradeRequest.h"

#include <poll.h>
#include <sys/socket.h>

#define LOG_COMPONENT "relay_debug"
#define LOG_UNIT "relay"

namespace {

constexpr int kStopCheckMs = 200;
constexpr int kMsPerSecond = 1000;
// The endless answer stops by itself after this many lines.
constexpr int kEndlessLines = 100000;
// Well-formed to a lax reader, not to a strict one.
constexpr const char* kMalformedAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ZevolanTunnel\r\nX-Target-Status: 0; ok\r\n\r\n";

// Reading one byte per call stops exactly at the end of the head, so anything the client sent
// after it stays in the channel for Forward.
bool ReadHead(RelayClientChannel& client, std::vector<std::string>& lines) {
    UpgradeHeadReader reader;
    for (;;) {
        char byte = 0;
        if (client.Read(&byte, 1) != 0) {
            LOG_WARNING("the client went before its upgrade request was whole\n");
            return false;
        }
        switch (reader.Add(byte)) {
            case UpgradeHeadReader::Step::kMore:
                continue;
            case UpgradeHeadReader::Step::kTooLong:
                LOG_WARNING("the upgrade request passes the size limits\n");
                return false;
            case UpgradeHeadReader::Step::kDone:
                lines = reader.Lines();
                return true;
        }
    }
}

bool Send(RelayClientChannel& client, const std::string& text) {
    // Text longer than one channel capacity is written in slices; for example, 2.5 capacities
    // takes three writes, followed by a single flush.
    for (size_t at = 0; at < text.size(); at += Channel::kDefaultCapacity) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(Channel::kDefaultCapacity, text.size() - at));
        if (client.Write(text.data() + at, n) != 0) return false;
    }
    return client.FlushWrite(0) == 0;
}

// Says nothing until the client goes.
void StaySilent(int fd, const StopFlag& stop) {
    char scratch[Channel::kDefaultCapacity];
    while (stop.load() == 0) {
        pollfd entry = {fd, POLLIN, 0};
        // A poll timeout just loops to check the stop flag. Whatever arrives is read and dropped,
        // and a recv of 0 (the client closed) or an error ends the wait.
        if (poll(&entry, 1, kStopCheckMs) <= 0) continue;
        if (recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0) return;
    }
}

void SendEndless(RelayClientChannel& client) {
    if (!Send(client, "HTTP/1.1 101 Switching Protocols\r\n")) return;
    // Each line is written and flushed on its own, so a client that closes early ends the loop at
    // the next failed Send.
    for (int i = 0; i < kEndlessLines; ++i) {
        if (!Send(client, "X-Filler-" + std::to_string(i) + ": the answer goes on and on\r\n")) return;
    }
}

// The answer the configured fault makes; false when the connection ends
// with it.
bool AnswerByFault(RelayFault fault, RelayClientChannel& client) {
    switch (fault) {
        case RelayFault::kNone:
            return Send(client, UpgradeAnswer(kRelayConnected));
        case RelayFault::kLowerCase:
            return Send(client, UpgradeAnswer(kRelayConnected, true, true));
        case RelayFault::kNoStatus:
            // The result of Send is not checked, since the connection ends after this answer
            // anyway.
            Send(client, UpgradeAnswer(kRelayConnected, false));
            return false;
        case RelayFault::kStatusOne:
            Send(client, UpgradeAnswer(kRelayTargetUnreachable));
            return false;
        case RelayFault::kMalformed:
            Send(client, kMalformedAnswer);
            return false;
        case RelayFault::kEndless:
            SendEndless(client);
            return false;
        // Silence is handled before the request is checked, so reaching this case here only ends
        // the connection.
        case RelayFault::kSilence:
            break;
    }
    return false;
}

// Takes the TLS request packet off the raw stream when the client sends
// it; false when the client went.
bool ChooseStreamMode(RelayClientChannel& client, const RelayContext& context) {
    const int fd = client.Descriptor();
    // The timeout option is in seconds and the peek takes milliseconds: a timeout of 30 gives
    // 30000. A client that closes, or sends nothing in time, ends the connection.
    switch (PeekSSLRequest(fd, static_cast<int>(context.options.timeout) * kMsPerSecond, &context.stop)) {
        case SSLRequestWait::kPacket: {
            uint8_t packet[kSSLRequestSize];
            // The packet arrives raw between TLS records, so it is taken straight off the socket,
            // not through the session. A short read ends the connection.
            if (recv(fd, packet, sizeof(packet), MSG_DONTWAIT) != static_cast<ssize_t>(sizeof(packet))) return false;
            LOG_DEBUG("TLS request packet: the session goes on inside TLS\n");
            return true;
        }
        case SSLRequestWait::kOther:
            LOG_DEBUG("no TLS request packet: forwarding raw bytes\n");
            client.UseRaw();
            return true;
        case SSLRequestWait::kClosed:
        case SSLRequestWait::kTimedOut:
            break;
    }
    return false;
}

}  // namespace

void ServeRelayConnection(const RelayContext& context, UniqueFd socket) {
    const RelayOptions& options = context.options;
    RelayClientChannel client(options.tls_cert, options.tls_key);
    client.SetFlag(&context.stop);
    client.SetTimeout(options.timeout);
    if (client.Open(socket.release(), false, true) != 0) {
        LOG_WARNING("TLS handshake with a client failed\n");
        return;
    }
    std::vector<std::string> lines;
    if (!ReadHead(client, lines)) return;
    // Silence is chosen after the head is read but before it is checked, so even an invalid
    // request gets no answer.
    if (options.fault == RelayFault::kSilence) {
        StaySilent(client.Descriptor(), context.stop);
        return;
    }
    RelayStatus status = kRelayConnected;
    std::string why;
    const auto request = CheckUpgradeRequest(lines, options.host, options.key, status, why);
    if (!request) {
        LOG_WARNING("upgrade refused (%d): %s\n", status, why.c_str());
        Send(client, UpgradeAnswer(status));
        return;
    }
    TargetChannel target;
    target.SetFlag(&context.stop);
    target.SetTimeout(options.timeout);
    // The target is opened before any success answer, so an unreachable target gets
    // kRelayTargetUnreachable and not a connected status.
    if (target.Open(request->target_host.c_str(), request->target_port, false) != 0) {
        LOG_WARNING("cannot reach the target %s:%d\n", request->target_host.c_str(), request->target_port);
        Send(client, UpgradeAnswer(kRelayTargetUnreachable));
        return;
    }
    // The answer goes out before the stream mode is chosen, because the client only sends its TLS
    // request packet or raw bytes after it reads the answer.
    if (!AnswerByFault(options.fault, client) || !ChooseStreamMode(client, context)) return;
    LOG_NOTE("tunnel to %s:%d open\n", request->target_host.c_str(), request->target_port);
    const ForwardCounts counts = Forward(client, target, context.stop);
    LOG_NOTE("tunnel to %s:%d closed: %llu bytes to the target, %llu to the client\n",
             request->target_host.c_str(), request->target_port,
             static_cast<unsigned long long>(counts.to_target), static_cast<unsigned long long>(counts.to_client));
}
