// Throughput of the file payload writer and reader over a loopback TCP
// connection, plain and inside TLS, beside peers moving the same file in
// the same run: a plain socket copy in 64 KiB writes and reads, and the
// openssl s_client and s_server programs with the same certificates.
// Every transfer runs |rounds| times, interleaved, and the best time of
// each counts: the machine is shared, and a ratio of bests is steadier
// than one of single runs. The spread of the rounds is printed too.
//
//   channel_bench [bytes [rounds]]   defaults 1G and 3; sizes take K, M, G
#include "BenchSupport.h"
#include "Channel.h"
#include "ProtoFilePayload.h"
#include "SSLChannel.h"
#include "TestCertificates.h"
#include "UniqueFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kDefaultBytes = 1ULL << 30;
constexpr uint64_t kDefaultRounds = 3;
constexpr const char* kSink = "/dev/null";
// The plain copy's reads and writes.
constexpr size_t kPeerBlock = 64 * 1024;
// Ratios of our time to the peer's that the channel must stay within.
constexpr double kPlainGoal = 1.5;
constexpr double kTlsGoal = 1.5;
// How long the openssl server may take to listen, and how often to look.
constexpr double kPeerStartSeconds = 10;
constexpr int kPeerPollMs = 10;

struct Loopback {
    UniqueFd listener;
    int port = 0;
};

bool Listen(Loopback& loopback) {
    loopback.listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(loopback.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(loopback.listener.get(), 1) != 0 ||
        getsockname(loopback.listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    loopback.port = ntohs(address.sin_port);
    return true;
}

UniqueFd Connect(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fd.reset();
    return fd;
}

// Runs |send| on a connected socket and |receive| on the accepted one;
// the seconds until both are done, or a negative value on failure.
double Transfer(const std::function<bool(int)>& send, const std::function<bool(int)>& receive) {
    Loopback loopback;
    if (!Listen(loopback)) return -1;
    bool received = false;
    const double start = NowSeconds();
    std::thread receiver([&] {
        UniqueFd fd(accept4(loopback.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        received = fd.valid() && receive(fd.release());
    });
    UniqueFd fd = Connect(loopback.port);
    const bool sent = fd.valid() && send(fd.release());
    receiver.join();
    const double elapsed = NowSeconds() - start;
    return sent && received ? elapsed : -1;
}

double PayloadRun(const std::string& path) {
    return Transfer(
        [&](int fd) {
            Channel channel(Channel::kDefaultCapacity);
            if (channel.Open(fd, false, true) != 0) return false;
            const bool ok = ProtoWriteFile(channel, kPayloadPlain, path) == 0;
            channel.Close();
            return ok;
        },
        [&](int fd) {
            Channel channel(Channel::kDefaultCapacity);
            if (channel.Open(fd, false, true) != 0) return false;
            uint8_t type = 0;
            return ProtoReadFile(channel, type, kSink) == 0;
        });
}

// The payload through a TLS channel (client role, with the request packet)
// to a TLS server channel on the accepted socket.
double TlsPayloadRun(const std::string& path, const TestCertificateSet& certs) {
    Loopback loopback;
    if (!Listen(loopback)) return -1;
    bool received = false;
    const double start = NowSeconds();
    std::thread receiver([&] {
        UniqueFd fd(accept4(loopback.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        uint8_t packet[kSSLRequestSize];
        if (!fd.valid() || recv(fd.get(), packet, sizeof(packet), MSG_WAITALL) != sizeof(packet)) return;
        SSLChannel channel(Channel::kDefaultCapacity, certs.server_cert, certs.server_key);
        if (channel.Open(fd.release(), false, true) != 0) return;
        uint8_t type = 0;
        received = ProtoReadFile(channel, type, kSink) == 0;
        channel.Close();
    });
    TlsTrust trust;
    trust.ca_file = certs.ca;
    SSLChannel channel(Channel::kDefaultCapacity, SSLChannel::kDefaultCertPath, SSLChannel::kDefaultKeyPath, trust);
    bool sent = channel.Open("127.0.0.1", loopback.port, false) == 0;
    if (sent) sent = ProtoWriteFile(channel, kPayloadPlain, path) == 0;
    channel.Close();
    receiver.join();
    const double elapsed = NowSeconds() - start;
    return sent && received ? elapsed : -1;
}

bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t count = send(fd, data, n, MSG_NOSIGNAL);
        if (count <= 0) return false;
        data += count;
        n -= static_cast<size_t>(count);
    }
    return true;
}

// read() + send() and recv() + write() in blocks of |block| bytes.
double PlainRun(const std::string& path, size_t block) {
    return Transfer(
        [&](int raw) {
            UniqueFd socket_fd(raw);
            UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            std::vector<char> buffer(block);
            ssize_t count;
            while ((count = read(file.get(), buffer.data(), buffer.size())) > 0)
                if (!SendAll(socket_fd.get(), buffer.data(), static_cast<size_t>(count))) return false;
            return count == 0;
        },
        [&](int raw) {
            UniqueFd socket_fd(raw);
            UniqueFd sink(open(kSink, O_WRONLY | O_CLOEXEC));
            std::vector<char> buffer(block);
            ssize_t count;
            while ((count = recv(socket_fd.get(), buffer.data(), buffer.size(), 0)) > 0)
                if (write(sink.get(), buffer.data(), static_cast<size_t>(count)) != count) return false;
            return count == 0;
        });
}

// openssl s_client sends the file to openssl s_server, which writes what
// it receives to /dev/null: the time until the server has ended (after
// the one connection it accepts), or a negative value on failure.
double OpensslRun(const std::string& path, const TestCertificateSet& certs) {
    // A port that was free a moment ago.
    int port = 0;
    {
        Loopback probe;
        if (Listen(probe)) port = probe.port;
    }
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // The server ends at the end of its standard input: it gets a pipe
    // that stays open until the transfer is over.
    int quiet_input[2];
    if (port <= 0 || pipe2(quiet_input, O_CLOEXEC) != 0) return -1;
    UniqueFd input_read(quiet_input[0]), input_write(quiet_input[1]);
    ChildProcess server;
    if (!server.Start({"openssl", "s_server", "-accept", address, "-cert", certs.server_cert, "-key",
                       certs.server_key, "-naccept", "1", "-quiet"},
                      input_read.get(), -1))
        return -1;
    const double ready_by = NowSeconds() + kPeerStartSeconds;
    while (!IsListeningOnLoopback(port)) {
        if (NowSeconds() > ready_by) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPeerPollMs));
    }
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ChildProcess client;
    const double start = NowSeconds();
    // -nocommands: a line of the payload must not read as a command.
    if (!file.valid() || !client.Start({"openssl", "s_client", "-connect", address, "-CAfile", certs.ca, "-quiet",
                                        "-no_ign_eof", "-nocommands"},
                                       file.get(), -1))
        return -1;
    const int client_status = client.Wait();
    const int server_status = server.Wait();
    const double elapsed = NowSeconds() - start;
    return client_status == 0 && server_status == 0 ? elapsed : -1;
}

// The times of one transfer over the rounds.
struct Timings {
    std::vector<double> seconds;
    bool failed = false;
    void Add(double value) {
        if (value < 0) failed = true;
        seconds.push_back(value);
    }
    double Best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double Worst() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

double MegabytesPerSecond(uint64_t bytes, double seconds) { return Mebibytes(bytes) / seconds; }

void PrintRow(const char* name, uint64_t bytes, const Timings& ours, const char* peer_name, const Timings* peer,
              double goal) {
    printf("%-26s %8.1f %8.1f-%-8.1f", name, MegabytesPerSecond(bytes, ours.Best()),
           MegabytesPerSecond(bytes, ours.Worst()), MegabytesPerSecond(bytes, ours.Best()));
    if (!peer) {
        printf("\n");
        return;
    }
    const double ratio = ours.Best() / peer->Best();
    printf(" %-28s %8.1f %7.2fx  <= %.2fx %s\n", peer_name, MegabytesPerSecond(bytes, peer->Best()), ratio, goal,
           ratio <= goal ? "met" : "NOT MET");
    char goal_text[32];
    snprintf(goal_text, sizeof(goal_text), "<= %.2gx the peer's time", goal);
    PrintFigure({std::string("channel: ") + name, MegabytesPerSecond(bytes, ours.Best()),
                 MegabytesPerSecond(bytes, peer->Best()), "MB/s", peer_name, true, goal_text, ratio <= goal});
}

}  // namespace

int main(int argc, char** argv) {
    // A failed transfer is reported, not ended by the signal.
    signal(SIGPIPE, SIG_IGN);
    const uint64_t bytes = argc > 1 ? ParseSize(argv[1]) : kDefaultBytes;
    const uint64_t rounds = argc > 2 ? ParseSize(argv[2]) : kDefaultRounds;
    if (bytes == 0 || rounds == 0) {
        fprintf(stderr, "usage: %s [bytes, e.g. 1G or 64M [rounds]]\n", argv[0]);
        return 2;
    }
    if (!HavePeers({"openssl"})) return 1;
    BenchDir dir;
    const std::string path = dir / "payload";
    if (!WriteRandomFile(path, bytes, 1)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    const std::string cert_dir = dir / "certs";
    if (mkdir(cert_dir.c_str(), 0700) != 0 || !WriteTestCertificateSet(cert_dir)) {
        fprintf(stderr, "cannot make the test certificates\n");
        return 1;
    }
    const TestCertificateSet certs(cert_dir);
    Timings plain8, plain64, payload, openssl, tls;
    for (uint64_t round = 0; round < rounds; ++round) {
        plain64.Add(PlainRun(path, kPeerBlock));
        payload.Add(PayloadRun(path));
        openssl.Add(OpensslRun(path, certs));
        tls.Add(TlsPayloadRun(path, certs));
        plain8.Add(PlainRun(path, kPayloadBlockSize));
    }
    if (plain8.failed || plain64.failed || payload.failed || openssl.failed || tls.failed) {
        fprintf(stderr, "a transfer failed\n");
        return 1;
    }
    printf("Channel throughput over loopback, %.0f MiB (file in the page cache), best of %llu rounds\n",
           Mebibytes(bytes), static_cast<unsigned long long>(rounds));
    printf("%-26s %8s %-17s %-28s %8s %8s  %s\n", "transfer", "MB/s", " rounds", "peer in the same run",
           "MB/s", "ratio", "goal (time)");
    PrintRow("payload, plain", bytes, payload, "socket copy, 64 KiB", &plain64, kPlainGoal);
    PrintRow("payload, TLS", bytes, tls, "openssl s_client/s_server", &openssl, kTlsGoal);
    PrintRow("socket copy, 64 KiB", bytes, plain64, nullptr, nullptr, 0);
    PrintRow("socket copy, 8 KiB", bytes, plain8, nullptr, nullptr, 0);
    PrintRow("openssl s_client/s_server", bytes, openssl, nullptr, nullptr, 0);
    return 0;
}
