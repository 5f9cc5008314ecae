// Throughput of the file payload writer and reader over a loopback TCP
// connection, plain and inside TLS, against a plain socket copy of the same
// file in the same run.
//
//   channel_bench [bytes]      default 1G; accepts K, M and G suffixes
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

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kDefaultBytes = 1ULL << 30;
constexpr const char* kSink = "/dev/null";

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

void Report(const char* name, uint64_t bytes, double seconds, double reference) {
    printf("%-28s %8.3f s %10.1f MB/s", name, seconds, Mebibytes(bytes) / seconds);
    if (reference > 0) printf("   %.2fx the time of the plain 8 KiB copy", seconds / reference);
    printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // A failed transfer is reported, not ended by the signal.
    signal(SIGPIPE, SIG_IGN);
    const uint64_t bytes = argc > 1 ? ParseSize(argv[1]) : kDefaultBytes;
    if (bytes == 0) {
        fprintf(stderr, "usage: %s [bytes, e.g. 1G or 64M]\n", argv[0]);
        return 2;
    }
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
    printf("Channel throughput over loopback, %.0f MiB (file in the page cache)\n", Mebibytes(bytes));
    // Plain first, so both payload and plain copy read a warm cache.
    const double plain8 = PlainRun(path, 8192);
    const double payload = PayloadRun(path);
    const double plain64 = PlainRun(path, 65536);
    const double tls = TlsPayloadRun(path, certs);
    if (plain8 < 0 || payload < 0 || plain64 < 0 || tls < 0) {
        fprintf(stderr, "a transfer failed\n");
        return 1;
    }
    Report("plain copy, 8 KiB blocks", bytes, plain8, 0);
    Report("plain copy, 64 KiB blocks", bytes, plain64, plain8);
    Report("payload writer and reader", bytes, payload, plain8);
    Report("payload inside TLS", bytes, tls, plain8);
    printf("payload throughput ratio to plain 8 KiB copy: %.2f\n", plain8 / payload);
    printf("TLS payload throughput ratio to plain 8 KiB copy: %.2f\n", plain8 / tls);
    return 0;
}
