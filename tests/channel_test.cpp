#include "Channel.h"
#include "SocketPeer.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

TEST(Channel, WriteUpToCapacityOnlyBuffers) {
    RawPeer pair(64);
    const std::string block(64, 'x');
    ASSERT_EQ(pair.channel.Write(block.data(), 64), 0);
    EXPECT_EQ(pair.channel.PendingWriteGet(), 64u);
    EXPECT_EQ(Available(pair.peer.get(), 50), 0u);

    const std::string too_big(65, 'y');
    EXPECT_EQ(pair.channel.Write(too_big.data(), 65), -4);
    EXPECT_EQ(pair.channel.PendingWriteGet(), 64u);
}

TEST(Channel, WriteMakesRoomByFlushingFirst) {
    RawPeer pair(16);
    ASSERT_EQ(pair.channel.Write("0123456789", 10), 0);
    // 10 pending + 10 new exceeds 16: at least 4 bytes leave before the copy.
    ASSERT_EQ(pair.channel.Write("abcdefghij", 10), 0);
    const size_t sent = Available(pair.peer.get(), 1000);
    EXPECT_GE(sent, 4u);
    ASSERT_EQ(pair.channel.FlushWrite(0), 0);
    EXPECT_EQ(ReadRaw(pair.peer.get(), 20), "0123456789abcdefghij");
}

TEST(Channel, IntegersAreBigEndian) {
    RawPeer pair;
    ASSERT_EQ(pair.channel.WriteByte(0x01), 0);
    ASSERT_EQ(pair.channel.WriteInt16(0x0203), 0);
    ASSERT_EQ(pair.channel.WriteInt32(0x04050607), 0);
    ASSERT_EQ(pair.channel.WriteInt64(0x08090a0b0c0d0e0fULL), 0);
    ASSERT_EQ(pair.channel.FlushWrite(0), 0);
    EXPECT_EQ(ReadRaw(pair.peer.get(), 15), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"));

    WriteRaw(pair.peer.get(), std::string("\xfe\xdc\xba\x98\x76\x54\x32\x10\x01\x02", 10));
    uint64_t wide = 0;
    uint16_t narrow = 0;
    ASSERT_EQ(pair.channel.ReadInt64(wide), 0);
    ASSERT_EQ(pair.channel.ReadInt16(narrow), 0);
    EXPECT_EQ(wide, 0xfedcba9876543210ULL);
    EXPECT_EQ(narrow, 0x0102);
}

TEST(Channel, ShortReadKeepsSurplusBuffered) {
    RawPeer pair;
    WriteRaw(pair.peer.get(), "abc");
    char one = 0;
    ASSERT_EQ(pair.channel.Read(&one, 1), 0);
    EXPECT_EQ(one, 'a');
    EXPECT_EQ(pair.channel.BufferedReadGet(), 2u);

    WriteRaw(pair.peer.get(), "defgh");
    char five[5];
    ASSERT_EQ(pair.channel.Read(five, 5), 0);
    EXPECT_EQ(std::string(five, 5), "bcdef");
    EXPECT_EQ(pair.channel.BufferedReadGet(), 2u);
}

// Sends at most a few bytes per call, as a congested socket does, and
// counts the flushes whose pending bytes wrap around the end of the ring.
class PartialSendChannel : public Channel {
public:
    using Channel::Channel;
    int wrapped_flushes = 0;

protected:
    int WriteFd(const void* data, uint32_t n) override {
        const uint8_t* end = static_cast<const uint8_t*>(data) + n;
        if (end == w_buf.get() + capacity && w_size > n) ++wrapped_flushes;
        return Channel::WriteFd(data, std::min<uint32_t>(n, 3));
    }
};

// Rings far smaller than the traffic and odd item sizes: partial sends leave
// the ring's head anywhere, so pending output wraps around the end of the
// ring again and again, and reads of every size up to most of the input
// ring refill it again and again. Every byte must arrive once and in order.
TEST(Channel, TinyRingsKeepLongStreamsInOrder) {
    UniqueFd a, b;
    MakeSocketPair(a, b);
    PartialSendChannel sender(16, kTestInterval);
    Channel receiver(16, kTestInterval);
    ASSERT_EQ(sender.Open(a.release(), false, true), 0);
    ASSERT_EQ(receiver.Open(b.release(), false, true), 0);

    const std::string data = Pattern(64 * 1024 + 7);
    std::string received(data.size(), '\0');
    int read_result = -100;
    PeerThread reader([&] {
        size_t offset = 0, step = 1;
        read_result = 0;
        while (offset < received.size() && read_result == 0) {
            const size_t n = std::min(received.size() - offset, step);
            read_result = receiver.Read(received.data() + offset, static_cast<uint32_t>(n));
            offset += n;
            step = step % 97 + 13;
        }
    });
    size_t offset = 0, step = 1;
    while (offset < data.size()) {
        const size_t n = std::min(data.size() - offset, step);
        ASSERT_EQ(sender.Write(data.data() + offset, static_cast<uint32_t>(n)), 0);
        offset += n;
        step = step % 16 + 1;
    }
    ASSERT_EQ(sender.FlushWrite(0), 0);
    reader.Join();
    EXPECT_EQ(read_result, 0);
    EXPECT_TRUE(received == data);
    EXPECT_GT(sender.wrapped_flushes, 0);
}

// Moves at most |limit| bytes per raw operation, as a congested socket
// does, and counts the raw reads and writes that bypass the rings.
class SlowRawChannel : public Channel {
public:
    SlowRawChannel(uint32_t capacity, uint32_t limit) : Channel(capacity, kTestInterval), limit_(limit) {}
    int direct_reads = 0;
    int direct_writes = 0;

protected:
    int ReadFd(void* buffer, uint32_t n) override {
        if (!InRing(buffer, r_buf.get(), r_capacity)) ++direct_reads;
        return Channel::ReadFd(buffer, std::min(n, limit_));
    }
    int WriteFd(const void* data, uint32_t n) override {
        if (!InRing(data, w_buf.get(), capacity)) ++direct_writes;
        return Channel::WriteFd(data, std::min(n, limit_));
    }

private:
    static bool InRing(const void* p, const uint8_t* ring, uint32_t size) {
        const uint8_t* byte = static_cast<const uint8_t*>(p);
        return byte >= ring && byte < ring + size;
    }
    uint32_t limit_;
};

// Small items through the rings and blocks larger than them straight from
// and to the callers' buffers, interleaved, with raw operations that stop
// short in the middle of every block: pending output (wrapped around the
// ring) must leave before a direct block, a read must take what the ring
// holds before going past it, and every byte must arrive once and in order.
TEST(Channel, DirectBlocksKeepTheStreamInOrder) {
    constexpr uint32_t kCapacity = 16;
    UniqueFd a, b;
    MakeSocketPair(a, b);
    SlowRawChannel sender(kCapacity, 7);
    SlowRawChannel receiver(kCapacity, 11);
    ASSERT_EQ(sender.Open(a.release(), false, true), 0);
    ASSERT_EQ(receiver.Open(b.release(), false, true), 0);
    const uint32_t ring = receiver.ReadRingGet();

    // Item sizes: small ones for the rings, blocks beyond a whole input ring.
    const uint32_t sizes[] = {3, 5, ring + 9, 1, kCapacity, 2 * ring + 1, 13, ring, 4, 7 * ring + 3};
    std::string data;
    for (int pass = 0; pass < 3; ++pass)
        for (uint32_t size : sizes) data += Pattern(size + pass);
    std::string received(data.size(), '\0');
    int read_result = -100;
    PeerThread reader([&] {
        size_t offset = 0;
        read_result = 0;
        for (int i = 0; offset < received.size() && read_result == 0; ++i) {
            // Reads cut differently from the writes, so blocks straddle
            // what the ring holds.
            const size_t want = std::min<size_t>(received.size() - offset, i % 2 ? 3 * ring + 5 : 6);
            read_result = receiver.Read(received.data() + offset, static_cast<uint32_t>(want));
            offset += want;
        }
    });
    size_t offset = 0;
    for (int pass = 0; pass < 3; ++pass) {
        for (uint32_t size : sizes) {
            const uint32_t n = size + pass;
            const int result = n <= kCapacity ? sender.Write(data.data() + offset, n)
                                              : sender.WriteDirect(data.data() + offset, n);
            ASSERT_EQ(result, 0);
            offset += n;
        }
    }
    ASSERT_EQ(sender.FlushWrite(0), 0);
    reader.Join();
    EXPECT_EQ(read_result, 0);
    EXPECT_TRUE(received == data);
    EXPECT_GT(sender.direct_writes, 0);
    EXPECT_GT(receiver.direct_reads, 0);
    EXPECT_EQ(receiver.BufferedReadGet(), 0u);
}

TEST(Channel, WriteDirectOfASmallBlockSharesTheRingsSend) {
    RawPeer pair(64);
    ASSERT_EQ(pair.channel.Write("head:", 5), 0);
    ASSERT_EQ(pair.channel.WriteDirect("body", 4), 0);
    EXPECT_EQ(pair.channel.PendingWriteGet(), 0u);
    EXPECT_EQ(ReadRaw(pair.peer.get(), 9), "head:body");

    Channel closed;
    EXPECT_EQ(closed.WriteDirect("x", 1), -2);
}

// A direct transfer waits like a flush or a refill: the stop flag ends it
// within a second even with the daemon's 3-second waits, a silent peer
// after the timeout, and a read reports the bytes that did arrive.
TEST(Channel, StopFlagAndTimeoutEndDirectTransfers) {
    enum Direction { kRead, kWrite };
    enum Ending { kStopFlag, kTimeout };
    const struct {
        Direction direction;
        Ending ending;
        int result;
    } cases[] = {
        {kRead, kStopFlag, -1},
        {kWrite, kStopFlag, -1},
        {kRead, kTimeout, -9},
        {kWrite, kTimeout, -9},
    };
    constexpr uint32_t kArrived = 100;
    constexpr int kDrainWaitMs = 10000;
    constexpr int kDrainPollMs = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction == kRead ? "read" : "write") +
                     (c.ending == kStopFlag ? ", stop flag" : ", timeout"));
        const timeval interval = c.ending == kStopFlag ? Channel::kDefaultSelectInterval : kTestInterval;
        RawPeer pair(Channel::kDefaultCapacity, interval);
        StopFlag stop{0};
        pair.channel.SetFlag(&stop);
        pair.channel.SetTimeout(1);
        // Far more than the socket holds, and more than a whole input ring.
        std::string block(8 << 20, 'd');
        if (c.direction == kRead) WriteRaw(pair.peer.get(), std::string(kArrived, 'r'));
        // The flag goes up once the channel has taken what was sent (the
        // peer's queue is empty), however slow the machine (a sanitizer
        // run): it ends the wait, not the data.
        const int peer_fd = pair.peer.get();
        PeerThread stopper([&, peer_fd] {
            if (c.ending != kStopFlag) return;
            for (int waited = 0, queued = 1; waited < kDrainWaitMs && queued > 0; waited += kDrainPollMs) {
                if (ioctl(peer_fd, TIOCOUTQ, &queued) != 0) break;
                if (queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = 1;
        });
        const auto start = Clock::now();
        if (c.direction == kWrite) {
            EXPECT_EQ(pair.channel.WriteDirect(block.data(), static_cast<uint32_t>(block.size())), c.result);
        } else {
            uint32_t got = 0;
            EXPECT_EQ(pair.channel.Read(block.data(), static_cast<uint32_t>(block.size()), got), c.result);
            EXPECT_EQ(got, kArrived);
            EXPECT_EQ(block.substr(0, kArrived + 1), std::string(kArrived, 'r') + "d");
        }
        // The result tells the two endings apart; the bound only catches a
        // wait that never ends, with room for a loaded machine.
        const double elapsed = SecondsSince(start);
        EXPECT_LT(elapsed, 10.0);
        if (c.ending == kTimeout) {
            EXPECT_GE(elapsed, 0.9);
        }
    }
}

TEST(Channel, PeerClosingEndsReadWithIOErrorAndPartialCount) {
    RawPeer pair;
    WriteRaw(pair.peer.get(), "xyz");
    pair.peer.reset();
    char buffer[5];
    uint32_t got = 0;
    EXPECT_EQ(pair.channel.Read(buffer, 5, got), -2);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
}

TEST(Channel, SilentPeerTimesOut) {
    RawPeer pair;
    pair.channel.SetTimeout(1);
    uint8_t byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(pair.channel.ReadByte(byte), -9);
    const double elapsed = SecondsSince(start);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 3.0);
}

TEST(Channel, TrickleOfBytesKeepsReadAlive) {
    RawPeer pair;
    pair.channel.SetTimeout(1);
    PeerThread trickle([&] {
        for (char c : std::string("abcd")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            WriteRaw(pair.peer.get(), std::string(1, c));
        }
    });
    char buffer[4];
    // Longer than the timeout in all, but never 1 s without a byte.
    ASSERT_EQ(pair.channel.Read(buffer, 4), 0);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

// The stop flag must end a wait within a second even with the daemon's own
// 3-second readiness waits and 60-second timeout.
TEST(Channel, StopFlagEndsBlockedReadAndFlushWithinASecond) {
    RawPeer pair(Channel::kDefaultCapacity, Channel::kDefaultSelectInterval);
    StopFlag stop{0};
    pair.channel.SetFlag(&stop);
    PeerThread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = 1;
    });
    uint32_t value = 0;
    auto start = Clock::now();
    EXPECT_EQ(pair.channel.ReadInt32(value), -1);
    EXPECT_LT(SecondsSince(start), 1.2);
    stopper.Join();

    // A flush that cannot proceed (the peer reads nothing) stops as well.
    stop = 0;
    const std::string block(Channel::kDefaultCapacity, 'z');
    int result = 0;
    PeerThread stopper2([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = 1;
    });
    start = Clock::now();
    while (result == 0) {
        result = pair.channel.Write(block.data(), static_cast<uint32_t>(block.size()));
        if (result == 0) result = pair.channel.FlushWrite(0);
    }
    EXPECT_EQ(result, -1);
    EXPECT_LT(SecondsSince(start), 1.5);
}

TEST(Channel, ClosedChannelRefusesIO) {
    Channel channel;
    char byte = 0;
    EXPECT_TRUE(channel.IsClosed());
    EXPECT_EQ(channel.Read(&byte, 1), -2);
    EXPECT_EQ(channel.Write(&byte, 1), -2);
    std::string ip = "x";
    int port = 1;
    EXPECT_EQ(channel.GetPeerInfo(ip, port), 0);
    EXPECT_EQ(ip, "");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(channel.Close(), 0);
}

TEST(Channel, TcpOpenReportsPeerAndFlushesOnClose) {
    LoopbackListener listener;
    Channel channel(Channel::kDefaultCapacity, kTestInterval);
    ASSERT_EQ(channel.Open("127.0.0.1", listener.port(), false), 0);
    UniqueFd accepted = listener.Accept();
    ASSERT_TRUE(accepted.valid());
    std::string ip;
    int port = 0;
    ASSERT_EQ(channel.GetPeerInfo(ip, port), 0);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, listener.port());

    ASSERT_EQ(channel.Write("pending", 7), 0);
    channel.Close();
    EXPECT_TRUE(channel.IsClosed());
    EXPECT_EQ(ReadToEnd(accepted.get()), "pending");
}

TEST(Channel, OpenRefusals) {
    Channel channel(Channel::kDefaultCapacity, kTestInterval);
    EXPECT_EQ(channel.Open(nullptr, 80, false), -4);
    EXPECT_EQ(channel.Open("127.0.0.1", -1, false), -4);
    EXPECT_EQ(channel.Open("not-an-address", 80, false), -4);
    EXPECT_EQ(channel.Open(-1, false, true), -4);

    int free_port;
    {
        LoopbackListener closed;
        free_port = closed.port();
    }
    EXPECT_EQ(channel.Open("127.0.0.1", free_port, false), -2);
    EXPECT_TRUE(channel.IsClosed());

    UniqueFd a, b;
    MakeSocketPair(a, b);
    ASSERT_EQ(channel.Open(a.release(), false, true), 0);
    EXPECT_EQ(channel.Open(b.get(), false, true), -4);
}

TEST(Channel, UnixSocketPathMustFit) {
    TestDir dir;
    const std::string path = dir / "sock";
    UnixListener listener(path);
    Channel channel(Channel::kDefaultCapacity, kTestInterval);
    ASSERT_EQ(channel.Open(path.c_str()), 0);
    UniqueFd accepted = listener.Accept();
    ASSERT_EQ(channel.Write("hi", 2), 0);
    ASSERT_EQ(channel.FlushWrite(0), 0);
    EXPECT_EQ(ReadRaw(accepted.get(), 2), "hi");
    channel.Close();

    // Cutting the path would reach another socket; it is refused instead.
    const std::string long_path = path + std::string(200, 'x');
    EXPECT_EQ(channel.Open(long_path.c_str()), -4);
    EXPECT_EQ(channel.Open((dir / "missing").c_str()), -2);
    EXPECT_TRUE(channel.IsClosed());
}

}  // namespace
