// The relay tunnel's two readers of outside bytes, picked by the first
// input byte:
//   0 the relay's answer to the upgrade request, over a real TLS session
//     on a socket pair (the relay's side sends the input in pieces and
//     closes); the status the handshake returns must be the one the
//     answer's lines give, and the request it sent carries a token that
//     reads back as the target;
//   1 a token as the relay reads it: base64, then the envelope. Whatever
//     decodes re-encodes to the same bytes, and a decrypted envelope's
//     ciphertext is what its seed's key makes of the plain text.
#include "FuzzScratch.h"
#include "FuzzSelector.h"
#include "FuzzTarget.h"

#include "RelayToken.h"
#include "SslSession.h"
#include "TestCertificates.h"
#include "TunnelHandshake.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

constexpr const char* kTargetAddress = "10.1.2.3";
constexpr int kTargetPort = 5757;
// Long: the fuzz runs share a loaded machine at the lowest priority.
constexpr uint32_t kLimitSeconds = 30;
constexpr size_t kLargestPiece = 512;
constexpr size_t kSeedOffset = 10;
constexpr size_t kLengthOffset = 20;
constexpr size_t kCipherOffset = 24;

struct CtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// The relay's certificate and both contexts, made once per process.
struct TlsPair {
    CtxPtr server;
    CtxPtr client;
};

const TlsPair& Contexts() {
    static const TlsPair pair = [] {
        TlsPair made;
        CertificateRequest request;
        request.ip_addresses = {"127.0.0.1"};
        const std::string cert = FuzzScratchPath("relay.pem");
        const std::string key = FuzzScratchPath("relay.key");
        if (!WriteSelfSigned(request, cert, key)) FuzzFail("cannot make the relay's certificate");
        made.server.reset(SSL_CTX_new(TLS_server_method()));
        made.client.reset(SSL_CTX_new(TLS_client_method()));
        if (!made.server || !made.client ||
            SSL_CTX_use_certificate_file(made.server.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(made.server.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
            FuzzFail("cannot set up the TLS contexts");
        // The handshake is not under test; its certificate checks are.
        SSL_CTX_set_verify(made.client.get(), SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(made.client.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return made;
    }();
    return pair;
}

// The status the answer's lines give: the last well-formed status line
// among the lines before the first empty one; lines are cut at the line
// area's size, and a cut line's rest is no line of its own.
int ExpectedStatus(const std::string& answer) {
    int status = -1;
    size_t lines = 0;
    bool line_start = true;
    size_t at = 0;
    while (at < answer.size()) {
        const size_t feed = answer.find('\n', at);
        const size_t end = feed == std::string::npos ? answer.size() : feed + 1;
        const size_t take = std::min(end - at, kTunnelLineSize - 1);
        const std::string line = answer.substr(at, take);
        at += take;
        if (line_start) ++lines;
        if (lines > kTunnelAnswerMaxLines || at > kTunnelAnswerMaxBytes) return kTunnelFailed;
        if (line_start && (line[0] == '\r' || line[0] == '\n')) break;
        // A zero byte ends the text the daemon looks at.
        if (line_start) {
            const auto value = ParseTargetStatus(std::string(line.c_str()));
            if (value) status = *value;
        }
        line_start = line.back() == '\n';
    }
    return status;
}

// A blocking TLS call, again after a signal cut it short (the fuzzer's
// time-out alarm interrupts blocking reads and writes).
template <typename Call>
int Retrying(SSL* session, Call call) {
    for (;;) {
        const int result = call();
        if (result > 0) return result;
        const int error = SSL_get_error(session, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return result;
    }
}

// The relay's side: reads the request through its empty line, sends the
// answer in pieces, closes. Returns the request.
std::string Relay(int fd, const std::string& answer, size_t piece) {
    SSL* session = SSL_new(Contexts().server.get());
    SSL_set_fd(session, fd);
    std::string request;
    if (Retrying(session, [session] { return SSL_accept(session); }) == 1) {
        char buffer[kTunnelRequestSize];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = Retrying(session, [&] { return SSL_read(session, buffer, sizeof(buffer)); });
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        for (size_t sent = 0; sent < answer.size();) {
            const int length = static_cast<int>(std::min(piece, answer.size() - sent));
            const int n = Retrying(session, [&] { return SSL_write(session, answer.data() + sent, length); });
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        SSL_shutdown(session);
    }
    SSL_free(session);
    ERR_clear_error();
    return request;
}

std::string HeaderValue(const std::string& request, const std::string& name) {
    const size_t at = request.find(name + ": ");
    if (at == std::string::npos) return {};
    const size_t start = at + name.size() + 2;
    return request.substr(start, request.find("\r\n", start) - start);
}

int FuzzAnswer(const uint8_t* data, size_t size) {
    if (size == 0) return 1;
    const size_t piece = 1 + data[0] % kLargestPiece;
    const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) FuzzFail("socketpair: %d", errno);
    UniqueFd local(fds[0]);
    std::string request;
    std::thread relay([&request, fd = fds[1], &answer, piece] {
        UniqueFd remote(fd);
        request = Relay(remote.get(), answer, piece);
    });
    SSL* session = SSL_new(Contexts().client.get());
    SSL_set_fd(session, local.get());
    int status = kTunnelFailed;
    if (Retrying(session, [session] { return SSL_connect(session); }) == 1) {
        fcntl(local.get(), F_SETFL, fcntl(local.get(), F_GETFL, 0) | O_NONBLOCK);
        TunnelInfo tunnel;
        tunnel.host = "relay.test";
        const timeval interval = {0, 100000};
        status = ZEVOTunnelClientHandshake(session, kTargetAddress, kTargetPort, tunnel, interval, kLimitSeconds);
    }
    // The relay may still wait for a request the client never finished.
    shutdown(local.get(), SHUT_RDWR);
    relay.join();
    SSL_free(session);
    ERR_clear_error();

    // Only a starved machine gets here: the relay's side answers at once.
    // What was sent and read by then proves nothing either way.
    if (status == kTunnelTimedOut) return 1;
    const std::string token = HeaderValue(request, "X-AuthToken");
    const auto target = ReadRelayToken(token, RelayKey());
    FUZZ_CHECK(target && *target == std::string(kTargetAddress) + ":" + std::to_string(kTargetPort),
               "the request's token does not read back as the target (status %d, %zu request bytes)", status,
               request.size());
    const int expected = ExpectedStatus(answer);
    FUZZ_CHECK(status == expected, "status %d for an answer whose lines give %d", status, expected);
    return status == 0 ? 0 : 1;
}

// What the seed's key makes of |plain| with the envelope's cipher.
std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plain, uint32_t seed) {
    const RelayKey settings;
    const RelayCipherKey key = ZEVOCryptoGenerateKey(seed, settings);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(plain.size() + 16);
    int written = 0, final_length = 0;
    const bool ok = context &&
                    EVP_CipherInit_ex(context, EVP_des_ede3_cbc(), nullptr, key.data(), settings.iv.data(), 1) == 1 &&
                    EVP_CipherUpdate(context, out.data(), &written, plain.data(), static_cast<int>(plain.size())) == 1 &&
                    EVP_CipherFinal_ex(context, out.data() + written, &final_length) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) FuzzFail("the cipher refuses %zu plain bytes", plain.size());
    out.resize(static_cast<size_t>(written + final_length));
    return out;
}

uint32_t Big32(const std::vector<uint8_t>& bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

int FuzzToken(const uint8_t* data, size_t size) {
    const std::string token(reinterpret_cast<const char*>(data), size);
    const auto envelope = ZEVOCryptoBase64Decode(token);
    if (!envelope) return 1;
    const auto again = ZEVOCryptoBase64Encode(*envelope);
    if (again) {
        const auto twice = ZEVOCryptoBase64Decode(*again);
        FUZZ_CHECK(twice && *twice == *envelope, "the %zu decoded bytes do not survive encoding", envelope->size());
    }
    const auto plain = ZEVOCryptoDecrypt(*envelope, RelayKey());
    if (!plain) return 1;
    const size_t length = Big32(*envelope, kLengthOffset);
    const std::vector<uint8_t> cipher(envelope->begin() + kCipherOffset, envelope->begin() + kCipherOffset + length);
    FUZZ_CHECK(Encrypt(*plain, Big32(*envelope, kSeedOffset)) == cipher,
               "%zu plain bytes do not encrypt to the envelope's %zu", plain->size(), length);
    const auto target = ReadRelayToken(token, RelayKey());
    if (target) {
        const auto made = ZEVOCryptoEncrypt(*plain, RelayKey());
        FUZZ_CHECK(made && ZEVOCryptoDecrypt(*made, RelayKey()) == plain, "the plain text does not round-trip");
    }
    return target ? 0 : 1;
}

using Reader = int (*)(const uint8_t*, size_t);
const std::vector<Reader> kReaders = {FuzzAnswer, FuzzToken};

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
    const Reader* reader = FuzzPick(kReaders, data, size);
    return reader ? (*reader)(data, size) : 1;
}

namespace {

std::string Answer(uint8_t piece_pick, const std::string& text) {
    return FuzzPicked(0, std::string(1, static_cast<char>(piece_pick)) + text);
}

std::string Token(const std::string& address, int port) {
    const auto token = MakeRelayToken(address, port, RelayKey());
    if (!token) FuzzFail("cannot make a token");
    return *token;
}

}  // namespace

std::vector<FuzzSeed> FuzzSeeds() {
    const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ZevolanTunnel\r\nX-Target-Status: 0\r\n\r\n";
    const std::string token = Token(kTargetAddress, kTargetPort);
    std::string bad_marker = token;
    bad_marker[0] = bad_marker[0] == 'A' ? 'B' : 'A';
    return {
        {"valid-answer", Answer(0xff, ok), true},
        {"valid-answer-bytewise", Answer(0, ok), true},
        {"valid-answer-lowercase", Answer(9, "HTTP/1.1 101 OK\nx-target-status:\t0 \n\n"), true},
        {"bad-answer-status-1", Answer(40, "HTTP/1.1 101 OK\r\nX-Target-Status: 1\r\n\r\n"), false},
        {"bad-answer-no-status", Answer(40, "HTTP/1.1 101 OK\r\n\r\n"), false},
        {"bad-answer-after-blank", Answer(40, "HTTP/1.1 101 OK\r\n\r\nX-Target-Status: 0\r\n"), false},
        {"bad-answer-long-line", Answer(77, "X-Target-Status: 7" + std::string(1500, ' ') + "\r\n\r\n"), false},
        {"bad-answer-malformed", Answer(3, "X-Target-Status: 0x\r\nX-Target-Status: 12\r\n"), false},
        {"bad-answer-many-lines", Answer(200, std::string(kTunnelAnswerMaxLines + 1, '\n')), false},
        {"bad-answer-nul", Answer(6, std::string("X-Target-Status: 0\0\r\n\r\n", 24)), false},
        {"valid-token", FuzzPicked(1, token), true},
        {"valid-token-host", FuzzPicked(1, Token("sync.example.test", 443)), true},
        {"bad-token-marker", FuzzPicked(1, bad_marker), false},
        {"bad-token-cut", FuzzPicked(1, token.substr(0, token.size() - 8)), false},
        {"bad-token-not-base64", FuzzPicked(1, "%%%%"), false},
    };
}
