/*
 * Moves bytes between callers and one non-blocking socket through two rings. Write copies into the
 * output ring, and FlushWrite drains it through SendSome and WriteFd. Read serves from the input
 * ring and refills it through ReadMore, ReceiveSome and ReadFd, or bypasses the ring with
 * ReadDirect for large requests. The raw pair tries the socket first and waits one select interval
 * only when it would block. The Some pair repeats them until bytes move, the stop flag is raised
 * or the timeout passes with no progress. Each Open variant installs fd only once the socket is
 * usable and then empties both rings, and Close flushes before shutting down.
 */
#include "Channel.h"

#include "ErrorCodes.h"
#include "Logger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#define LOG_COMPONENT "channel_debug"
#define LOG_UNIT "channel"

namespace {

// Every send and receive: never block (the UI's channel is a blocking
// socket) and never raise SIGPIPE on a closed peer.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
// Receiving raises no SIGPIPE, so only the non-blocking flag is needed here.
constexpr int kRecvFlags = MSG_DONTWAIT;

// Most bytes one raw receive or send is asked to move: their counts come
// back as an int.
constexpr uint32_t kMaxRawChunk = 1u << 30;

// EINTR joins the would-block codes, so an interrupted call leads to a readiness wait and a retry
// instead of a failure.
bool IsTransient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The range test comes before the cast so that a port such as 70000 is refused instead of wrapping
// to 4464. inet_pton returns 1 only for valid dotted-quad text, so host names and malformed text
// fail here.
bool ParseIPv4(const char* ip, int port, sockaddr_in& address) {
    if (!ip || port < 0 || port > 65535) return false;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, ip, &address.sin_addr) == 1;
}

}  // namespace

// The input ring is kReadRingBlocks times the capacity: with the default 8192 bytes it holds
// 131072 bytes, while the output ring stays at 8192.
Channel::Channel(uint32_t capacity_bytes, timeval interval)
    : w_buf(new uint8_t[capacity_bytes]),
      r_buf(new uint8_t[capacity_bytes * kReadRingBlocks]),
      capacity(capacity_bytes),
      r_capacity(capacity_bytes * kReadRingBlocks),
      select_interval(interval) {}

// Inside the destructor the derived parts are already destroyed, so the qualified call runs the
// base Close: pending output is flushed and the socket is shut down and closed.
Channel::~Channel() { Channel::Close(); }

bool Channel::IsStopRequested() const { return stop_flag && stop_flag->load() != 0; }

bool Channel::TimedOutSince(int64_t last_progress_ms) const {
    // The timeout is in seconds: with 60 the call gives up once 60000 ms have passed since the
    // last byte moved, and with 0 the first wait that times out ends the call.
    return ChannelNowMs() - last_progress_ms >= static_cast<int64_t>(timeout) * 1000;
}

void Channel::DropSocket() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

Channel::WaitResult Channel::WaitReady(int descriptor, short events) const {
    return WaitSocketReady(descriptor, events, select_interval, stop_flag);
}

int Channel::Open(const char* path) {
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The test uses >= so that at least the last byte of sun_path keeps the zero from memset, and
    // the copied path stays terminated.
    if (!path || strlen(path) >= sizeof(address.sun_path)) {
        // Cutting the path would connect somewhere else.
        LOG_ERROR("Channel: socket path '%s' does not fit a socket address\n", path ? path : "");
        return -SYNC_ERR_INVALID_ARG;
    }
    memcpy(address.sun_path, path, strlen(path));

    // The old socket goes only after the path has been checked, and it is closed without flushing
    // its pending output.
    DropSocket();
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        LOG_ERROR("Channel: Can not open socket. %s\n", strerror(errno));
        return -SYNC_ERR_SYSTEM;
    }
    // This connect blocks; the socket turns non-blocking only after the connection is made.
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        LOG_ERROR("Channel: Can not connect to server at '%s'. %s\n", path, strerror(errno));
        ::close(descriptor);
        return -SYNC_ERR_IO;
    }
    if (SetNonBlock(descriptor) != 0) {
        ::close(descriptor);
        return -SYNC_ERR_SYSTEM;
    }
    // fd is set only after every step succeeded, so any failure above leaves the channel closed.
    // This overload leaves open_flag as it was.
    fd = descriptor;
    ClearRead();
    ClearWrite();
    return 0;
}

int Channel::Open(int descriptor, bool flag, bool configure) {
    // Unlike the other overloads, this one refuses to replace an open socket instead of closing
    // it.
    if (fd != -1) {
        LOG_ERROR("Open: Channel already opened [%d]\n", fd);
        LOG_ERROR("Open: %s\n", GetErrorString(SYNC_ERR_INVALID_ARG));
        return -SYNC_ERR_INVALID_ARG;
    }
    if (descriptor < 0) return -SYNC_ERR_INVALID_ARG;
    // On a failed setup the descriptor is not closed and fd stays -1, so the caller still owns the
    // descriptor.
    if (configure) {
        if (SetLinger(descriptor, kLingerSeconds) != 0) {
            LOG_ERROR("Open: SetLinger to socket [%d] failed, %s\n", descriptor, strerror(errno));
            return -SYNC_ERR_SYSTEM;
        }
        if (SetNonBlock(descriptor) != 0) {
            LOG_ERROR("Open: SetNonBlock to socket [%d] failed, %s\n", descriptor, strerror(errno));
            return -SYNC_ERR_SYSTEM;
        }
    }
    fd = descriptor;
    open_flag = flag;
    ClearRead();
    ClearWrite();
    LOG_DEBUG("Channel: opening socket %d\n", fd);
    return 0;
}

int Channel::Open(const char* ip, int port, bool flag) {
    sockaddr_in address;
    if (!ParseIPv4(ip, port, address)) return -SYNC_ERR_INVALID_ARG;
    // A caller that forgot to close must not leak the old socket.
    DropSocket();
    open_flag = flag;

    const int descriptor = CreateSock();
    if (descriptor < 0) return -SYNC_ERR_IO;
    // fd is set before the setup steps so that DropSocket can close the new socket on each failure
    // below.
    fd = descriptor;
    if (SetLinger(fd, kLingerSeconds) != 0 || SetNonBlock(fd) != 0) {
        DropSocket();
        return -SYNC_ERR_SYSTEM;
    }
    // ConnectWithTimeout bounds the connect by one select interval, not by the channel timeout.
    if (ConnectWithTimeout(fd, ip, port) != 0) {
        DropSocket();
        return -SYNC_ERR_IO;
    }
    // Requests often leave in two flushes before the reply is awaited; with
    // small-segment delay the second would wait for the peer's delayed ack.
    const int on = 1;
    // A failed TCP_NODELAY is only logged, and the channel still opens.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        LOG_DEBUG("setsockopt: %s\n", strerror(errno));
    ClearRead();
    ClearWrite();
    return 0;
}

int Channel::Close() {
    if (fd == -1) return 0;
    // The flush result is ignored, so Close returns 0 even when pending bytes could not be sent.
    // The rings are emptied afterwards.
    FlushWrite(0);
    ClearRead();
    ClearWrite();
    // A peer that is already gone is no failure of ours.
    if (shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) LOG_ERROR("Channel: shutdown: %s\n", strerror(errno));
    ::close(fd);
    LOG_DEBUG("Channel: socket %d closed\n", fd);
    fd = -1;
    return 0;
}

void Channel::SetTimeout(uint32_t seconds) { timeout = seconds; }

void Channel::SetFlag(const StopFlag* flag) { stop_flag = flag; }

template <typename T>
int Channel::ReadInt(T& value) {
    // Most significant byte first: bytes 01 02 give 0x0102 for a uint16_t. A failed Read returns
    // before value is assigned.
    uint8_t bytes[sizeof(T)];
    const int result = Read(bytes, sizeof(T));
    if (result != 0) return result;
    T assembled = 0;
    for (uint8_t byte : bytes) assembled = static_cast<T>((assembled << 8) | byte);
    value = assembled;
    return 0;
}

template <typename T>
int Channel::WriteInt(T value) {
    uint8_t bytes[sizeof(T)];
    // Byte i takes the bits counted from the top, so 0x01020304 as a uint32_t goes out as 01 02 03
    // 04.
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
    return Write(bytes, sizeof(T));
}

int Channel::ReadByte(uint8_t& value) { return ReadInt(value); }
int Channel::ReadInt16(uint16_t& value) { return ReadInt(value); }
int Channel::ReadInt32(uint32_t& value) { return ReadInt(value); }
int Channel::ReadInt64(uint64_t& value) { return ReadInt(value); }
int Channel::WriteByte(uint8_t value) { return WriteInt(value); }
int Channel::WriteInt16(uint16_t value) { return WriteInt(value); }
int Channel::WriteInt32(uint32_t value) { return WriteInt(value); }
int Channel::WriteInt64(uint64_t value) { return WriteInt(value); }

// Requires k <= r_size. The copy splits at the ring's end: with r_capacity 16, r_head 14 and k 5,
// two bytes come from offsets 14–15 and three from 0–2, leaving r_head at 3. An emptied ring
// restarts at offset 0, which Read relies on.
void Channel::TakeBuffered(uint8_t* out, uint32_t k) {
    const uint32_t first = std::min(k, r_capacity - r_head);
    memcpy(out, r_buf.get() + r_head, first);
    if (k > first) memcpy(out + first, r_buf.get(), k - first);
    r_size -= k;
    r_head = r_size == 0 ? 0 : (r_head + k) % r_capacity;
}

int Channel::Read(void* buffer, uint32_t n) {
    uint32_t got = 0;
    return Read(buffer, n, got);
}

int Channel::Read(void* buffer, uint32_t n, uint32_t& got) {
    got = 0;
    if (fd == -1) return -SYNC_ERR_IO;
    uint8_t* out = static_cast<uint8_t*>(buffer);

    // When n <= r_size the whole request is met here, and the loop below does not run.
    const uint32_t buffered = std::min(n, r_size);
    TakeBuffered(out, buffered);
    got = buffered;

    // The ring is empty from here on and starts at offset 0.
    while (got < n) {
        // One refill could not take more than the ring holds: receiving
        // straight into the caller's buffer saves the copy.
        if (n - got >= r_capacity) return ReadDirect(out, n, got);
        const uint32_t want = n - got;
        LOG_DEBUG("want = %u, len = %u, total = %u, capacity = %u\n", want, n, got, r_capacity);
        // ReadMore may receive more than want. Because the ring was empty and starts at 0, the
        // first want bytes sit at offset 0 and the rest stay buffered from offset want. With want
        // 100 and 300 received, r_size becomes 200 and r_head becomes 100.
        const int result = ReadMore(want);
        if (result != 0) {
            // ReadMore fails before reaching want, so all it received fits the caller's buffer.
            // Those bytes are delivered and counted in got before the ring is emptied.
            const uint32_t partial = r_size;
            memcpy(out + got, r_buf.get(), partial);
            got += partial;
            ClearRead();
            return result;
        }
        memcpy(out + got, r_buf.get(), want);
        r_size -= want;
        r_head = r_size == 0 ? 0 : want;
        got += want;
    }
    LOG_DEBUG("Read: read %u bytes, head = %u, size = %u\n", got, r_head, r_size);
    return 0;
}

int Channel::ReadDirect(uint8_t* out, uint32_t n, uint32_t& got) {
    // The no-progress clock starts at the call. got grows after each receive, so on failure it
    // counts what already landed in out.
    int64_t last_progress = ChannelNowMs();
    while (got < n) {
        const int result = ReceiveSome(out + got, n - got, last_progress);
        if (result < 0) return result;
        got += static_cast<uint32_t>(result);
    }
    LOG_DEBUG("Read: read %u bytes past the ring\n", got);
    return 0;
}

int Channel::Write(const void* data, uint32_t n) {
    if (fd == -1) return -SYNC_ERR_IO;
    // A block larger than the whole ring could never fit, however much is flushed.
    if (n > capacity) {
        LOG_ERROR("Write: Exceed maximum data block size\n");
        return -SYNC_ERR_INVALID_ARG;
    }
    // Only the shortfall is demanded: with capacity 8192, 8000 bytes pending and n 500, at least
    // 308 bytes must leave first.
    if (w_size + n > capacity) {
        const int result = FlushWrite(w_size + n - capacity);
        if (result != 0) {
            LOG_ERROR("Write: FlushWrite failed\n");
            return result;
        }
    }
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // tail is the end of the pending data before wrapping. Below capacity, the free space runs
    // from tail to the ring's end and then from offset 0, so the copy splits there, and the second
    // memcpy may copy nothing. At or past capacity the pending data has already wrapped, and the
    // free space is one run from tail - capacity. With capacity 16, w_head 10, w_size 4 and n 5,
    // two bytes go to 14–15 and three to 0–2.
    const uint32_t tail = w_head + w_size;
    if (tail < capacity) {
        const uint32_t first = std::min(n, capacity - tail);
        memcpy(w_buf.get() + tail, in, first);
        memcpy(w_buf.get(), in + first, n - first);
    } else {
        memcpy(w_buf.get() + (tail - capacity), in, n);
    }
    w_size += n;
    LOG_DEBUG("Write: write %u bytes\n", n);
    return 0;
}

int Channel::WriteDirect(const void* data, uint32_t n) {
    if (fd == -1) return -SYNC_ERR_IO;
    // A block that fits beside the pending bytes is buffered and leaves with them in one flush; n
    // of 0 only flushes.
    if (n <= capacity - w_size) {
        const int result = n == 0 ? 0 : Write(data, n);
        return result != 0 ? result : FlushWrite(0);
    }
    // The pending bytes come first on the wire.
    int result = FlushWrite(0);
    if (result != 0) {
        LOG_ERROR("Write: FlushWrite failed\n");
        return result;
    }
    const uint8_t* in = static_cast<const uint8_t*>(data);
    int64_t last_progress = ChannelNowMs();
    // Sends from the caller's buffer until all n bytes have left. On a failure, part of the block
    // may already be sent.
    for (uint32_t sent = 0; sent < n;) {
        result = SendSome(in + sent, n - sent, last_progress);
        if (result < 0) return result;
        sent += static_cast<uint32_t>(result);
    }
    LOG_DEBUG("WriteDirect: sent %u bytes past the ring\n", n);
    return 0;
}

void Channel::ClearRead() { r_head = r_size = 0; }

void Channel::ClearWrite() { w_head = w_size = 0; }

int Channel::FlushWrite(uint32_t size) {
    // Either 0 or any size above what is pending means everything pending.
    if (size == 0 || size > w_size) size = w_size;
    int64_t last_progress = ChannelNowMs();
    uint32_t sent = 0;
    while (sent < size) {
        // Each send offers the contiguous pending run from w_head: all of it when the run does not
        // wrap, otherwise up to the ring's end. With capacity 16, w_head 12 and w_size 8, the
        // first send offers 4 bytes and the next offers 4 from offset 0. Whole runs are offered,
        // so more than size may leave.
        const uint32_t chunk = w_head + w_size <= capacity ? w_size : capacity - w_head;
        LOG_DEBUG("WriteFd: from %u, len %u\n", w_head, chunk);
        const int result = SendSome(w_buf.get() + w_head, chunk, last_progress);
        if (result < 0) return result;
        const uint32_t moved = static_cast<uint32_t>(result);
        sent += moved;
        w_size -= moved;
        w_head += moved;
        // The head returns to 0 at the ring's end, and also when the ring empties so the next
        // Write starts contiguous. On failure the counters already reflect what left, and the rest
        // stays pending.
        if (w_head == capacity || w_size == 0) w_head = 0;
    }
    LOG_DEBUG("FlushWrite: flush at least %u bytes\n", size);
    return 0;
}

int Channel::ReadMore(uint32_t size) {
    if (size == 0) return 0;
    int64_t last_progress = ChannelNowMs();
    uint32_t total = 0;
    while (total < size) {
        // Free space begins at tail. When the data has not wrapped, one receive fills at most to
        // the ring's end and the next pass wraps. When it has wrapped, the free run from tail -
        // r_capacity up to r_head is exactly r_capacity - r_size bytes.
        const uint32_t tail = r_head + r_size;
        uint8_t* space;
        uint32_t length;
        if (tail < r_capacity) {
            space = r_buf.get() + tail;
            length = r_capacity - tail;
        } else {
            space = r_buf.get() + (tail - r_capacity);
            length = r_capacity - r_size;
        }
        LOG_DEBUG("ReadMore: want = %u, total = %u, len = %u, r_head = %u, r_size = %u\n", size, total,
                  length, r_head, r_size);
        const int result = ReceiveSome(space, length, last_progress);
        if (result < 0) return result;
        // One receive can bring more than was asked. total counts all of it, and the loop ends
        // once at least size bytes have arrived.
        total += static_cast<uint32_t>(result);
        r_size += static_cast<uint32_t>(result);
    }
    LOG_DEBUG("ReadMore: read at least %u bytes\n", size);
    return 0;
}

int Channel::ReceiveSome(uint8_t* space, uint32_t n, int64_t& last_progress) {
    for (;;) {
        // The stop flag is checked before every attempt, so a raised flag ends the call within
        // about one select interval.
        if (IsStopRequested()) return -SYNC_ERR_INTERRUPTED;
        const int result = ReadFd(space, std::min(n, kMaxRawChunk));
        if (result == -SYNC_ERR_TIMEOUT) {
            // A wait that saw nothing is repeated until the channel timeout has passed since the
            // last progress. Every other failure returns at once.
            if (!TimedOutSince(last_progress)) continue;
            LOG_ERROR("ReadMore: Channel timeout for %u seconed\n", timeout);
            return result;
        }
        // ReadFd never returns 0: a positive count renews the clock, and a negative one goes back
        // to the caller.
        if (result > 0) last_progress = ChannelNowMs();
        return result;
    }
}

int Channel::SendSome(const uint8_t* data, uint32_t n, int64_t& last_progress) {
    for (;;) {
        if (IsStopRequested()) return -SYNC_ERR_INTERRUPTED;
        // The same retry rules as ReceiveSome, applied to sending.
        const int result = WriteFd(data, std::min(n, kMaxRawChunk));
        if (result == -SYNC_ERR_TIMEOUT) {
            if (!TimedOutSince(last_progress)) continue;
            LOG_ERROR("FlushWrite: Channel timeout for %u seconds\n", timeout);
            return result;
        }
        if (result > 0) last_progress = ChannelNowMs();
        return result;
    }
}

int Channel::ReadFd(void* buffer, uint32_t n) {
    // A zero-length receive could not be told apart from the peer closing, so it is refused.
    if (n == 0) {
        LOG_ERROR("ReadFd: request 0\n");
        return -SYNC_ERR_INVALID_ARG;
    }
    // Data usually waits already: try first, and wait only when there is
    // none. The outcome is that of one wait followed by one receive.
    ssize_t count = recv(fd, buffer, n, kRecvFlags);
    if (count < 0 && IsTransient(errno)) {
        switch (WaitReady(fd, POLLIN)) {
            case WaitResult::kFailed:
                LOG_ERROR("select: [%d] %s\n", -1, strerror(errno));
                return -SYNC_ERR_IO;
            case WaitResult::kTimedOut:
                LOG_DEBUG("select: timeout\n");
                return -SYNC_ERR_TIMEOUT;
            case WaitResult::kNotReady:
                LOG_ERROR("ReadFd: select but fd [%d] not ready\n", fd);
                return -SYNC_ERR_SYSTEM;
            case WaitResult::kReady:
                break;
        }
        // A second receive follows readiness, whether or not the wait's report holds.
        count = recv(fd, buffer, n, kRecvFlags);
    }
    if (count < 0) {
        // Readiness can be spurious; the caller waits again.
        if (IsTransient(errno)) return -SYNC_ERR_TIMEOUT;
        LOG_ERROR("read: %s\n", strerror(errno));
        return -SYNC_ERR_IO;
    }
    // recv returns 0 when the peer has closed its side, so no more data can arrive.
    if (count == 0) {
        LOG_ERROR("read: %s\n", "end of stream");
        LOG_ERROR("Diagnose: select says the socket is readable but actually we can't read ... "
                  "connection closed?\n");
        return -SYNC_ERR_IO;
    }
    LOG_DEBUG("ReadFd: read %d bytes\n", static_cast<int>(count));
    return static_cast<int>(count);
}

int Channel::WriteFd(const void* data, uint32_t n) {
    // As in ReadFd: wait only when the socket has no room.
    ssize_t count = send(fd, data, n, kSendFlags);
    if (count < 0 && IsTransient(errno)) {
        switch (WaitReady(fd, POLLOUT)) {
            case WaitResult::kFailed:
                LOG_ERROR("select: %s\n", strerror(errno));
                return -SYNC_ERR_IO;
            case WaitResult::kTimedOut:
                LOG_DEBUG("select: timeout\n");
                return -SYNC_ERR_TIMEOUT;
            case WaitResult::kNotReady:
                LOG_ERROR("WriteFd: select but fd [%d] not ready\n", fd);
                return -SYNC_ERR_SYSTEM;
            case WaitResult::kReady:
                break;
        }
        count = send(fd, data, n, kSendFlags);
    }
    if (count < 0) {
        // As in ReadFd, a would-block after readiness counts as a time-out so that SendSome waits
        // again.
        if (IsTransient(errno)) return -SYNC_ERR_TIMEOUT;
        LOG_ERROR("write: %s\n", strerror(errno));
        return -SYNC_ERR_IO;
    }
    if (count == 0) {
        LOG_ERROR("write: %s\n", "nothing sent");
        LOG_ERROR("Diagnose: select says the socket is writeable but actually we can't write ... "
                  "connection closed?\n");
        return -SYNC_ERR_IO;
    }
    LOG_DEBUG("WriteFd: write %d bytes\n", static_cast<int>(count));
    return static_cast<int>(count);
}

int Channel::GetPeerInfo(std::string& ip, int& port) const {
    ip.clear();
    port = 0;
    // A closed channel is not an error: the result is 0 with an empty ip and port 0.
    if (fd == -1) {
        LOG_WARNING("GetPeerInfo: Attempting to get info of an uninitialized channel\n");
        return 0;
    }
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        LOG_ERROR("GetPeerInfo: getpeername: %s\n", strerror(errno));
        return -SYNC_ERR_SYSTEM;
    }
    // A unix-domain peer has no address or port.
    if (address.ss_family != AF_INET) return 0;
    const sockaddr_in& peer = reinterpret_cast<const sockaddr_in&>(address);
    char text[INET_ADDRSTRLEN] = {0};
    // INET_ADDRSTRLEN fits the longest dotted-quad, and the port is turned back to host order.
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    ip = text;
    port = ntohs(peer.sin_port);
    return 0;
}

bool Channel::IsClosed() const { return fd == -1; }

// The bytes are reversed whatever the host's byte order: 0x0102 becomes 0x0201.
uint64_t Channel::Convert(uint64_t value) const { return __builtin_bswap64(value); }
uint32_t Channel::Convert(uint32_t value) const { return __builtin_bswap32(value); }
uint16_t Channel::Convert(uint16_t value) const { return __builtin_bswap16(value); }

int Channel::CreateSock() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int Channel::SetLinger(int descriptor, int seconds) {
    // Turns lingering on for the given time; each call in this file passes kLingerSeconds, which
    // is 1.
    linger option = {1, seconds};
    if (setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &option, sizeof(option)) != 0) {
        LOG_ERROR("setsockopt: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int Channel::SetNonBlock(int descriptor) {
    if (descriptor == -1) return -1;
    const int flags = fcntl(descriptor, F_GETFL, 0);
    // F_SETFL runs only when O_NONBLOCK is missing. Either fcntl call failing gives -1.
    if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0)) {
        LOG_ERROR("fcntl: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int Channel::ConnectWithTimeout(int descriptor, const char* ip, int port) {
    sockaddr_in address;
    if (descriptor == -1 || !ParseIPv4(ip, port, address)) {
        LOG_ERROR("Invalid argumants (ip: %s, port: %d\n", ip ? ip : "(null)", port);
        return -SYNC_ERR_INVALID_ARG;
    }
    // A non-blocking connect may finish at once. Otherwise EINPROGRESS means it continues in the
    // background.
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return 0;
    if (errno != EINPROGRESS) {
        LOG_ERROR("connect: %s (%d)\n", strerror(errno), errno);
        return -SYNC_ERR_SYSTEM;
    }
    // One wait of a select interval bounds the connect, 3 seconds with the default. A time-out and
    // a failed wait are both reported as -SYNC_ERR_IO.
    switch (WaitReady(descriptor, POLLIN | POLLOUT)) {
        case WaitResult::kTimedOut:
        case WaitResult::kFailed:
            LOG_ERROR("Connection timeout\n");
            return -SYNC_ERR_IO;
        case WaitResult::kNotReady:
            LOG_ERROR("Unknown err in connect\n");
            return -SYNC_ERR_SYSTEM;
        case WaitResult::kReady:
            break;
    }
    int pending = 0;
    socklen_t length = sizeof(pending);
    // Readiness alone does not mean success: SO_ERROR holds the connect's outcome, such as a
    // refused connection, and 0 means connected.
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        LOG_ERROR("Connect error. %s (%d)\n", strerror(errno), errno);
        return -SYNC_ERR_SYSTEM;
    }
    if (pending == 0) return 0;
    LOG_ERROR("Connect error (%d). %s (%d)\n", pending, strerror(pending), pending);
    return -SYNC_ERR_SYSTEM;
}
