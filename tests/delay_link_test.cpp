// The benchmarks' slow link: bytes arrive one fixed delay after they were
// sent, no later, in order, each direction on its own; a new connection's
// first bytes wait out its handshake; a half-close passes through at the
// same delay and the other direction stays open; the relay ends its
// connections when it goes.
#include "DelayLink.h"
#include "SocketPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWaitMs = 10000;
// Scheduling on a loaded machine (a sanitizer run, two tests per core) may
// hold a byte up beyond the delay; the upper bounds below leave half a delay
// for it, while batching or a wait for a previous byte holds it up by whole
// delays.

// Whether the peer's end of the stream (not a timeout) is what |fd| reads next.
bool ReadsEnd(int fd, int timeout_ms = kWaitMs) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, 0) == 0;
}

// Whether the connection ends, cleanly or not, before anything else arrives.
bool Ends(int fd, int timeout_ms = kWaitMs) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, 0) <= 0;
}

milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t index = 0; index < size; ++index) bytes[index] = static_cast<char>((index * 131 + index / 251) & 0xff);
    return bytes;
}

// A link of |one_way| in front of a listener, and one connection through
// it: the client's end and the end the listener accepted. Unless
// |fresh|, one byte has gone each way, so the handshake's wait is over.
struct Relayed {
    explicit Relayed(milliseconds one_way, bool fresh = false) : link(listener.port(), one_way) {
        EXPECT_TRUE(link.Start());
        connected = Clock::now();
        client = ConnectLoopback(link.port());
        server = listener.Accept(kWaitMs);
        EXPECT_TRUE(client.valid() && server.valid());
        if (fresh) return;
        WriteRaw(client.get(), "?");
        EXPECT_EQ(ReadRaw(server.get(), 1, kWaitMs), "?");
        WriteRaw(server.get(), "!");
        EXPECT_EQ(ReadRaw(client.get(), 1, kWaitMs), "!");
    }
    // The sending and receiving ends of one direction.
    int from(bool up) const { return up ? client.get() : server.get(); }
    int to(bool up) const { return up ? server.get() : client.get(); }

    LoopbackListener listener;
    DelayLink link;
    Clock::time_point connected;
    UniqueFd client;
    UniqueFd server;
};

struct TransferCase {
    const char* name;
    bool up;  // client to server
    int one_way_ms;
    size_t bytes;
    size_t write_size;
};

// One byte; a stream of small writes; more than the link holds at once,
// so the sender must wait for room.
const TransferCase kTransfers[] = {
    {"one byte up", true, 40, 1, 1},
    {"one byte down", false, 40, 1, 1},
    {"small writes up", true, 10, 300 * 1000, 1000},
    {"beyond what the link holds, down", false, 10, 24 << 20, 64 << 10},
    {"no delay", true, 0, 1 << 20, 4096},
};

TEST(DelayLinkTest, BytesArriveInOrderNoSoonerThanTheDelay) {
    for (const TransferCase& c : kTransfers) {
        SCOPED_TRACE(c.name);
        Relayed relayed{milliseconds(c.one_way_ms)};
        const std::string sent = Pattern(c.bytes);
        const Clock::time_point start = Clock::now();
        PeerThread writer([&] {
            for (size_t done = 0; done < sent.size(); done += c.write_size)
                WriteRaw(relayed.from(c.up), sent.substr(done, c.write_size));
        });
        const std::string first = ReadRaw(relayed.to(c.up), 1, kWaitMs);
        const milliseconds first_after = Since(start);
        const std::string rest = ReadRaw(relayed.to(c.up), sent.size() - 1, kWaitMs);
        writer.Join();
        EXPECT_GE(first_after, milliseconds(c.one_way_ms));
        EXPECT_TRUE(first + rest == sent) << "got " << first.size() + rest.size() << " of " << sent.size();
    }
}

TEST(DelayLinkTest, EachWriteIsHeldForTheDelayAloneWhileOthersAreInFlight) {
    const milliseconds one_way(200);
    const milliseconds spacing(15);
    constexpr int kMessages = 5;
    Relayed relayed{one_way};
    std::vector<Clock::time_point> sent_at;
    PeerThread writer([&] {
        for (int index = 0; index < kMessages; ++index) {
            sent_at.push_back(Clock::now());
            WriteRaw(relayed.client.get(), std::string(1, static_cast<char>('a' + index)));
            std::this_thread::sleep_for(spacing);
        }
    });
    std::string received;
    std::vector<Clock::time_point> received_at;
    for (int index = 0; index < kMessages; ++index) {
        received += ReadRaw(relayed.server.get(), 1, kWaitMs);
        received_at.push_back(Clock::now());
    }
    writer.Join();
    ASSERT_EQ(received, "abcde");
    std::vector<milliseconds> delays;
    for (int index = 0; index < kMessages; ++index)
        delays.push_back(std::chrono::duration_cast<milliseconds>(received_at[index] - sent_at[index]));
    for (const milliseconds delay : delays) EXPECT_GE(delay, one_way);
    std::sort(delays.begin(), delays.end());
    EXPECT_LE(delays[kMessages / 2], one_way + one_way / 2) << "the median byte was held beyond the delay";
}

struct HandshakeCase {
    const char* name;
    bool client_speaks_first;
    int one_way_delays;  // before the first byte arrives, from the connect
};

const HandshakeCase kHandshakes[] = {
    {"a request reaches the target after one and a half round trips", true, 3},
    {"a greeting reaches the client after two round trips", false, 4},
};

TEST(DelayLinkTest, ANewConnectionsFirstBytesWaitOutItsHandshake) {
    const milliseconds one_way(100);
    for (const HandshakeCase& c : kHandshakes) {
        SCOPED_TRACE(c.name);
        Relayed relayed{one_way, true};
        WriteRaw(relayed.from(c.client_speaks_first), "x");
        EXPECT_EQ(ReadRaw(relayed.to(c.client_speaks_first), 1, kWaitMs), "x");
        const milliseconds after = Since(relayed.connected);
        EXPECT_GE(after, c.one_way_delays * one_way);
        EXPECT_LT(after, c.one_way_delays * one_way + one_way / 2) << "held beyond the handshake";
    }
}

struct HalfCloseCase {
    const char* name;
    bool client_closes_first;
};

const HalfCloseCase kHalfCloses[] = {
    {"the client ends its request first", true},
    {"the server ends its greeting first", false},
};

// The first side sends and shuts its writing down; the other reads to the
// end, then answers on the direction still open and ends it too.
TEST(DelayLinkTest, AHalfCloseArrivesAfterTheBytesAndLeavesTheOtherWayOpen) {
    const milliseconds one_way(30);
    for (const HalfCloseCase& c : kHalfCloses) {
        SCOPED_TRACE(c.name);
        Relayed relayed{one_way};
        const int first = relayed.from(c.client_closes_first);
        const int second = relayed.to(c.client_closes_first);
        WriteRaw(first, "question");
        const Clock::time_point closed = Clock::now();
        ASSERT_EQ(shutdown(first, SHUT_WR), 0);
        EXPECT_EQ(ReadRaw(second, 8, kWaitMs), "question");
        EXPECT_TRUE(ReadsEnd(second));
        EXPECT_GE(Since(closed), one_way);
        WriteRaw(second, "answer");
        ASSERT_EQ(shutdown(second, SHUT_WR), 0);
        EXPECT_EQ(ReadRaw(first, 6, kWaitMs), "answer");
        EXPECT_TRUE(ReadsEnd(first));
    }
}

TEST(DelayLinkTest, GoingAwayEndsItsConnectionsAndDropsWhatItHeld) {
    LoopbackListener listener;
    auto link = std::make_unique<DelayLink>(listener.port(), std::chrono::seconds(30));
    ASSERT_TRUE(link->Start());
    UniqueFd client = ConnectLoopback(link->port());
    UniqueFd server = listener.Accept(kWaitMs);
    ASSERT_TRUE(client.valid() && server.valid());
    WriteRaw(client.get(), "held");
    const Clock::time_point start = Clock::now();
    link.reset();
    EXPECT_LT(Since(start), std::chrono::seconds(5)) << "it waited out the delay of what it held";
    EXPECT_TRUE(Ends(server.get())) << "the target still has its connection";
    EXPECT_TRUE(Ends(client.get())) << "the client still has its connection";
}

TEST(DelayLinkTest, AClientIsClosedWhenTheTargetCannotBeReached) {
    DelayLink link(PickFreePort(), milliseconds(10));
    ASSERT_TRUE(link.Start());
    UniqueFd client = ConnectLoopback(link.port());
    ASSERT_TRUE(client.valid());
    EXPECT_TRUE(ReadsEnd(client.get()));
}

}  // namespace
