// The TLS channel against in-process peers on 127.0.0.1: the plain request
// packet before the handshake, peer verification, and the ways a peer can
// fail a handshake or a close.
#include "ErrorCodes.h"
#include "LogCapture.h"
#include "SSLChannel.h"
#include "SocketPeer.h"
#include "TransportPeers.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Registered as a global gtest environment, so its set-up runs once before any test in this
// binary.
const auto* const kBrokenPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

constexpr const char* kLoopback = "127.0.0.1";
// Seconds handed to SetTimeout by the handshake tests and by the server side of TlsPeer.
constexpr uint32_t kShortTimeout = 1;
// Milliseconds a peer waits for its one connection, and the longest time it reads or waits on one
// before giving up.
constexpr int kPeerWaitMs = 5000;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Verification against the test authority alone; every other trust field keeps its default.
TlsTrust TrustTestCa() {
    TlsTrust trust;
    trust.ca_file = TestCertificates().ca;
    return trust;
}

// A client-role channel with default capacity and the default certificate paths. It is returned as
// a prvalue, so C++17 guaranteed elision builds it straight into the caller's variable. The close
// test passes kDefaultSelectInterval because its timing rests on that interval.
SSLChannel ClientChannel(const TlsTrust& trust = TrustTestCa(), timeval interval = kTestInterval) {
    return SSLChannel(Channel::kDefaultCapacity, SSLChannel::kDefaultCertPath, SSLChannel::kDefaultKeyPath, trust,
                      interval);
}

// What the peer does after it has taken the 8-byte request packet.
enum class PeerPlay { kServeTls, kGarbage, kCloseMidHandshake, kSilent, kSilentClose };

// A TLS peer on its own thread: takes one connection, checks the request
// packet, then plays its part. Joined when it goes.
class TlsPeer {
public:
    // thread_ is declared last, so the listener and both flags exist before Run starts on the new
    // thread.
    TlsPeer(PeerPlay play, std::string cert = TestCertificates().server_cert,
            std::string key = TestCertificates().server_key)
        : thread_([this, play, cert, key] { Run(play, cert, key); }) {}

    int port() const { return listener_.port(); }
    // Valid once the client's Open has returned 0, because Run sets the flag before it begins its
    // side of the handshake.
    bool saw_packet() const { return saw_packet_.load(); }
    // Ends a silent peer.
    void Release() { release_.store(true); }
    // Release comes before the join, so a kSilent or kSilentClose peer stops waiting; without it
    // the join would block until the client closed.
    ~TlsPeer() {
        Release();
        thread_.Join();
    }

private:
    // Exactly kSSLRequestSize bytes are taken first, the plain packet the client sends before TLS,
    // so the TLS server that follows starts reading at the ClientHello.
    void Run(PeerPlay play, const std::string& cert, const std::string& key) {
        UniqueFd fd = listener_.Accept(kPeerWaitMs);
        if (!fd) return;
        const std::string head = ReadRaw(fd.get(), kSSLRequestSize);
        // Stays false when fewer than kSSLRequestSize bytes arrive or when IsSSLRequestPacket
        // rejects them.
        saw_packet_ = head.size() == kSSLRequestSize && IsSSLRequestPacket(reinterpret_cast<const uint8_t*>(head.data()));
        switch (play) {
            // HTTP text where a ServerHello is expected; the peer then reads until the client
            // closes, so the client fails on bad bytes and not on an end of stream.
            case PeerPlay::kGarbage:
                WriteRaw(fd.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                ReadToEnd(fd.get(), kPeerWaitMs);
                return;
            // Waits for the client's first handshake bytes, then returns and closes the socket in
            // the middle of the handshake.
            case PeerPlay::kCloseMidHandshake:
                Available(fd.get(), kPeerWaitMs);
                return;
            // Keeps the connection without writing until it is released or the client closes it.
            case PeerPlay::kSilent:
                HoldUntilReleased(fd.get());
                return;
            case PeerPlay::kServeTls:
            case PeerPlay::kSilentClose:
                break;
        }
        // Server role with an empty TlsTrust, so the peer asks nothing of the client.
        SSLChannel server(Channel::kDefaultCapacity, cert, key, TlsTrust(), kTestInterval);
        server.SetTimeout(kShortTimeout);
        // Ownership of the descriptor moves to the server channel, so the UniqueFd does not close
        // it a second time.
        const int raw = fd.release();
        // A failed server-side handshake, as when the client refuses the certificate, ends the
        // peer.
        if (server.Open(raw, false, true) != 0) return;
        if (play == PeerPlay::kSilentClose) {
            // Never answers the client's close notice.
            while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        char request[5];
        // Read returns 0 only once all 5 bytes have arrived; the peer answers "world" only to
        // "hello".
        if (server.Read(request, sizeof(request)) == 0 && std::string(request, 5) == "hello") {
            server.Write("world", 5);
            server.FlushWrite(0);
        }
        uint8_t byte;
        // Blocks until the client closes; the result is not looked at.
        server.Read(&byte, 1);  // until the client closes
        server.Close();
    }

    // recv runs only after Available reports something and with MSG_DONTWAIT, so it never blocks;
    // whatever arrives is dropped, and a 0 from recv (an orderly close) ends the wait.
    void HoldUntilReleased(int fd) {
        char scratch[4096];
        while (!release_.load()) {
            if (Available(fd, 20) > 0 && recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) == 0) return;
        }
    }

    LoopbackListener listener_;
    std::atomic<bool> saw_packet_{false};
    std::atomic<bool> release_{false};
    PeerThread thread_;
};

TEST(SSLChannel, SendsTheRequestPacketThenTalksTls) {
    TlsPeer peer(PeerPlay::kServeTls);
    SSLChannel client = ClientChannel();
    ASSERT_EQ(client.Open(kLoopback, peer.port(), false), 0);
    // Read after Open returned 0, which the peer reaches only after it has set the flag.
    EXPECT_TRUE(peer.saw_packet());
    ASSERT_EQ(client.Write("hello", 5), 0);
    ASSERT_EQ(client.FlushWrite(0), 0);
    char answer[5];
    ASSERT_EQ(client.Read(answer, sizeof(answer)), 0);
    EXPECT_EQ(std::string(answer, 5), "world");
    EXPECT_EQ(client.Close(), 0);
    EXPECT_TRUE(client.IsClosed());
}

// The named certificate fails with an IP mismatch because no server_name is set, so the client
// checks it against 127.0.0.1.
TEST(SSLChannel, RefusesACertificateThatDoesNotVerify) {
    const TestCertificateSet& certs = TestCertificates();
    struct Case {
        std::string cert;
        std::string key;
        const char* reason;
    } cases[] = {
        {certs.expired_cert, certs.expired_key, "certificate has expired"},
        {certs.self_signed_cert, certs.self_signed_key, "self-signed certificate"},
        {certs.other_ip_cert, certs.other_ip_key, "IP address mismatch"},
        {certs.named_cert, certs.named_key, "IP address mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        LogCapture log;
        TlsPeer peer(PeerPlay::kServeTls, c.cert, c.key);
        SSLChannel client = ClientChannel();
        EXPECT_EQ(client.Open(kLoopback, peer.port(), false), -SYNC_ERR_IO);
        EXPECT_TRUE(client.IsClosed());
        EXPECT_NE(log.text().find(std::string("TLS peer certificate refused: ") + c.reason), std::string::npos)
            << log.text();
    }
}

// The file holds a different self-signed certificate, so the test authority's chain has nothing to
// verify against.
TEST(SSLChannel, TrustsOnlyTheConfiguredAuthority) {
    TlsPeer peer(PeerPlay::kServeTls);
    TlsTrust trust;
    // Another authority's file: the test authority is not in it.
    trust.ca_file = TestCertificates().self_signed_cert;
    SSLChannel client = ClientChannel(trust);
    EXPECT_EQ(client.Open(kLoopback, peer.port(), false), -SYNC_ERR_IO);
}

// With server_name set, the name in the certificate is checked instead of the loopback address,
// and the same named certificate that failed above is accepted.
TEST(SSLChannel, ChecksTheExpectedNameInsteadOfTheAddress) {
    TlsPeer peer(PeerPlay::kServeTls, TestCertificates().named_cert, TestCertificates().named_key);
    TlsTrust trust = TrustTestCa();
    trust.server_name = kTestCertHostName;
    SSLChannel client = ClientChannel(trust);
    EXPECT_EQ(client.Open(kLoopback, peer.port(), false), 0);
}

// With verify_peer off, even a self-signed certificate opens the channel.
TEST(SSLChannel, VerificationOffAcceptsAnyCertificate) {
    TlsPeer peer(PeerPlay::kServeTls, TestCertificates().self_signed_cert, TestCertificates().self_signed_key);
    TlsTrust trust;
    trust.verify_peer = false;
    SSLChannel client = ClientChannel(trust);
    EXPECT_EQ(client.Open(kLoopback, peer.port(), false), 0);
}

// Each broken handshake must end in -SYNC_ERR_IO within kShortTimeout plus a second and leave the
// channel closed.
TEST(SSLChannel, AFailedHandshakeEndsWithinTheTimeout) {
    struct Case {
        PeerPlay play;
        const char* name;
        const char* logged;
    } cases[] = {
        {PeerPlay::kGarbage, "garbage instead of a handshake", "connect ssl failed"},
        {PeerPlay::kCloseMidHandshake, "closed mid-handshake", "connect ssl failed"},
        {PeerPlay::kSilent, "silent", "SSLChannel timed out during connect (1 seconds)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TlsPeer peer(c.play);
        SSLChannel client = ClientChannel();
        client.SetTimeout(kShortTimeout);
        const auto start = Clock::now();
        EXPECT_EQ(client.Open(kLoopback, peer.port(), false), -SYNC_ERR_IO);
        EXPECT_LT(SecondsSince(start), kShortTimeout + 1.0);
        EXPECT_TRUE(client.IsClosed());
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        // Logged in every case, next to the case's own message.
        EXPECT_NE(log.text().find("Failed to SSL connecti to port"), std::string::npos);
    }
}

// The silent peer holds the handshake; the flag raised at 200 ms must make Open return
// -SYNC_ERR_INTERRUPTED in under 2 s.
TEST(SSLChannel, StopFlagEndsAHandshakeWait) {
    TlsPeer peer(PeerPlay::kSilent);
    SSLChannel client = ClientChannel();
    StopFlag stop{0};
    client.SetFlag(&stop);
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.store(1);
    });
    const auto start = Clock::now();
    EXPECT_EQ(client.Open(kLoopback, peer.port(), false), -SYNC_ERR_INTERRUPTED);
    EXPECT_LT(SecondsSince(start), 2.0);
    raiser.join();
}

// A peer that never answers the close notice costs one select interval.
TEST(SSLChannel, SilentCloseReturnsAfterOneInterval) {
    TlsPeer peer(PeerPlay::kSilentClose);
    // Built with kDefaultSelectInterval, because the wait under test is one interval of this
    // channel; the bounds below require that the wait took place and that Close then returned 0.
    SSLChannel client = ClientChannel(TrustTestCa(), Channel::kDefaultSelectInterval);
    ASSERT_EQ(client.Open(kLoopback, peer.port(), false), 0);
    const auto start = Clock::now();
    EXPECT_EQ(client.Close(), 0);
    const double seconds = SecondsSince(start);
    EXPECT_GT(seconds, 2.5);
    EXPECT_LT(seconds, 4.0);
}

// Large blocks through a slow reader: partial and retried writes must go
// through whole and in order.
TEST(SSLChannel, LargeTransfersSurviveWriteRetries) {
    // 4 MiB, more than the reader takes in without stalling.
    constexpr size_t kBytes = 4 << 20;
    LoopbackListener listener;
    std::string received;
    PeerThread reader([&] {
        UniqueFd fd = listener.Accept(kPeerWaitMs);
        ReadRaw(fd.get(), kSSLRequestSize);
        SSLChannel server(Channel::kDefaultCapacity, TestCertificates().server_cert, TestCertificates().server_key,
                          TlsTrust(), kTestInterval);
        if (server.Open(fd.release(), false, true) != 0) return;
        char block[1000];
        // Reads go in blocks of at most 1000 bytes, with the last one trimmed so that it ends
        // exactly at kBytes.
        while (received.size() < kBytes) {
            const uint32_t want = static_cast<uint32_t>(std::min(sizeof(block), kBytes - received.size()));
            if (server.Read(block, want) != 0) return;
            received.append(block, want);
            // A 50 ms stall each time a read crosses a MiB boundary: for example 1048000 + 1000
            // gives 1049000, whose remainder 424 is below 1000.
            if (received.size() % (1 << 20) < want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    SSLChannel client = ClientChannel();
    ASSERT_EQ(client.Open(kLoopback, listener.port(), false), 0);
    std::string sent;
    // Each block of kDefaultCapacity bytes holds one letter, changing from block to block, so a
    // repeated, dropped or reordered block shows in the comparison; sent may run past kBytes,
    // hence the substr below.
    for (size_t i = 0; sent.size() < kBytes; ++i) {
        const std::string block(Channel::kDefaultCapacity, static_cast<char>('a' + i % 26));
        ASSERT_EQ(client.Write(block.data(), static_cast<uint32_t>(block.size())), 0);
        sent += block;
    }
    ASSERT_EQ(client.FlushWrite(0), 0);
    // received is written on the reader thread, so it is compared only after the join.
    reader.Join();
    EXPECT_TRUE(received == sent.substr(0, kBytes));
    client.Close();
}

// Counts the writes the TLS library could not finish for want of room.
class RetryCountingChannel : public SSLChannel {
public:
    // A client whose WriteFd counts retries, for the test below.
    RetryCountingChannel()
        : SSLChannel(Channel::kDefaultCapacity, kDefaultCertPath, kDefaultKeyPath, TrustTestCa(), kTestInterval) {}
    // Atomic because the reader thread polls it while the client writes.
    std::atomic<int> retries{0};

protected:
    // The result is passed on unchanged; only -SYNC_ERR_TIMEOUT results are counted.
    int WriteFd(const void* data, uint32_t n) override {
        const int result = SSLChannel::WriteFd(data, n);
        if (result == -SYNC_ERR_TIMEOUT) ++retries;
        return result;
    }
};

// Blocks far larger than the rings, sent straight from the caller's buffer
// to a reader that stalls: the library's want-write retries must resume
// from the same bytes, and reads larger than the input ring must come out
// of the session whole.
TEST(SSLChannel, DirectBlocksSurviveWantWrite) {
    // Loopback sockets hold about 4 MiB before a sender has to wait.
    constexpr size_t kBlock = 3 << 20;
    // With the byte ahead of each block, the total is (3145728 + 1) * 4 = 12582916 bytes.
    constexpr int kBlocks = 4;
    // Each block follows one byte.
    constexpr size_t kTotal = (kBlock + 1) * kBlocks;
    LoopbackListener listener;
    // Declared before the reader thread, which reads client.retries from its lambda.
    RetryCountingChannel client;
    std::string received;
    PeerThread reader([&] {
        UniqueFd fd = listener.Accept(kPeerWaitMs);
        ReadRaw(fd.get(), kSSLRequestSize);
        SSLChannel server(Channel::kDefaultCapacity, TestCertificates().server_cert, TestCertificates().server_key,
                          TlsTrust(), kTestInterval);
        if (server.Open(fd.release(), false, true) != 0) return;
        // Nothing is read until the sender has found the socket full and
        // its wait has run out.
        const auto stuck_by = Clock::now() + std::chrono::milliseconds(kPeerWaitMs);
        while (client.retries.load() == 0 && Clock::now() < stuck_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // 786435 bytes, a quarter block plus 3, so reads straddle block edges and the lone bytes
        // between blocks.
        std::string piece(kBlock / 4 + 3, '\0');
        // Every fourth read stalls first for 100 ms.
        for (int i = 0; received.size() < kTotal; ++i) {
            // Stalls again now and then, in the middle of blocks.
            if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint32_t want = static_cast<uint32_t>(std::min(piece.size(), kTotal - received.size()));
            if (server.Read(piece.data(), want) != 0) return;
            received.append(piece, 0, want);
        }
    });
    ASSERT_EQ(client.Open(kLoopback, listener.port(), false), 0);
    std::string sent;
    for (int i = 0; i < kBlocks; ++i) {
        std::string block(kBlock, '\0');
        // The pattern depends on the offset, the block number and the offset divided by 4099, so a
        // byte that is shifted, repeated or taken from the wrong block does not match.
        for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((j * 31 + i * 7 + j / 4099) & 0xff);
        // A small item pending before each block.
        ASSERT_EQ(client.WriteByte(static_cast<uint8_t>(i)), 0);
        ASSERT_EQ(client.WriteDirect(block.data(), static_cast<uint32_t>(block.size())), 0);
        sent += static_cast<char>(i) + block;
    }
    reader.Join();
    EXPECT_TRUE(received == sent);
    // Proves the run really went through at least one want-write retry, not only a socket with
    // room to spare.
    EXPECT_GT(client.retries.load(), 0);
    client.Close();
}

// Two misuses of the server role: certificate files that do not exist, and a descriptor of -1.
TEST(SSLChannel, ServerRoleRefusesBadUse) {
    LogCapture log;
    {
        // Scoped, so this channel and the socket pair end before the second case.
        SSLChannel server(Channel::kDefaultCapacity, "/nonexistent/server.crt", "/nonexistent/server.key");
        UniqueFd a, b;
        MakeSocketPair(a, b);
        EXPECT_EQ(server.Open(a.release(), false, true), -SYNC_ERR_SYSTEM);
        EXPECT_TRUE(server.IsClosed());
        EXPECT_NE(log.text().find("Install certificate failed"), std::string::npos);
    }
    RawPeer peer;
    SSLChannel server(Channel::kDefaultCapacity, TestCertificates().server_cert, TestCertificates().server_key);
    // A -1 descriptor is refused with -SYNC_ERR_INVALID_ARG.
    EXPECT_EQ(server.Open(-1, false, true), -SYNC_ERR_INVALID_ARG);
}

}  // namespace
