/*
 * Opens a tunnel through an HTTP proxy on one socket. ChooseProxy settles the proxy and
 * credentials, BuildConnectRequest forms the request, and ConnectTo, SendAll and ReadAnswerHead
 * carry it over a non-blocking socket, each wait going through WaitUntil with one shared Waits
 * value. Each step returns 0 or a ZEVOProxyError and the first failure ends the open, the UniqueFd
 * closing the socket. A 2xx status hands the socket to the caller; any other status is returned
 * negated.
 */
#include "ZEVOProxy.h"

#include "HttpConnect.h"
#include "ProxyLog.h"
#include "SystemProxy.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

// Longest single poll: how soon a raised stop flag is noticed.
constexpr int kStopCheckMs = 200;
// Most bytes one peek looks at; a long head takes several peeks.
constexpr size_t kPeekSize = 4096;
// Longest status line shown in a log line.
constexpr size_t kShownStatusLength = 80;

// slice_ms bounds the connect to the proxy, timeout_ms bounds each stretch without progress while
// sending or reading, and stop, when set, ends any wait early.
struct Waits {
    int slice_ms;
    int64_t timeout_ms;
    const std::atomic<int32_t>* stop;
};

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool Stopped(const Waits& waits) { return waits.stop && waits.stop->load() != 0; }

// 0 when |events| came before |deadline_ms|, else the error.
int WaitUntil(int fd, short events, int64_t deadline_ms, const Waits& waits) {
    for (;;) {
        if (Stopped(waits)) return ZEVO_PROXY_STOPPED;
        const int64_t left = deadline_ms - NowMs();
        if (left <= 0) return ZEVO_PROXY_TIMED_OUT;
        pollfd entry = {fd, events, 0};
        // Each poll lasts at most kStopCheckMs, so a raised stop flag is seen within about 200 ms
        // even when the deadline is far off; a poll that times out or is interrupted by EINTR just
        // loops to check again.
        const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, kStopCheckMs)));
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) return ZEVO_PROXY_CONNECT_FAILED;
    }
}

std::string SystemError(int err) {
    char buffer[256];
    // The char* form of strerror_r is used; its result may point at a static text rather than at
    // buffer, and is copied into the string before buffer goes away.
    return strerror_r(err, buffer, sizeof(buffer));
}

// A connected non-blocking socket to one address of |host|.
int ConnectTo(const std::string& host, int port, const Waits& waits, UniqueFd& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int looked = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (looked != 0) {
        PROXY_ERROR("cannot find the proxy %s: %s\n", host.c_str(), gai_strerror(looked));
        return ZEVO_PROXY_CONNECT_FAILED;
    }
    int result = ZEVO_PROXY_CONNECT_FAILED;
    // Addresses are tried in order until one connects; result stays non-zero until then, and a
    // stop ends the search at once.
    for (addrinfo* entry = found; entry && result != 0; entry = entry->ai_next) {
        UniqueFd fd(socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) continue;
        if (connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                PROXY_ERROR("connect to the proxy %s:%d: %s\n", host.c_str(), port, SystemError(errno).c_str());
                continue;
            }
            // A pending connect gets one slice from now, not the whole timeout, before the next
            // address is tried.
            result = WaitUntil(fd.get(), POLLOUT, NowMs() + waits.slice_ms, waits);
            if (result == ZEVO_PROXY_STOPPED) break;
            int pending = 0;
            socklen_t length = sizeof(pending);
            // Writability alone does not mean the connect succeeded; SO_ERROR holds the outcome of
            // the non-blocking connect.
            if (result != 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
                PROXY_ERROR("connect to the proxy %s:%d: %s\n", host.c_str(), port,
                            pending ? SystemError(pending).c_str() : "no answer");
                result = ZEVO_PROXY_CONNECT_FAILED;
                continue;
            }
        }
        result = 0;
        out = std::move(fd);
    }
    freeaddrinfo(found);
    return result;
}

int SendAll(int fd, const std::string& text, const Waits& waits) {
    size_t sent = 0;
    int64_t last_progress = NowMs();
    while (sent < text.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure shows as an errno and
        // ends the send.
        const ssize_t count = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            last_progress = NowMs();
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            PROXY_ERROR("send to the proxy: %s\n", SystemError(errno).c_str());
            return ZEVO_PROXY_CLOSED;
        }
        // The deadline counts from the last byte sent, so a slow but moving proxy does not time
        // out, while one that stalls for timeout_ms does.
        const int waited = WaitUntil(fd, POLLOUT, last_progress + waits.timeout_ms, waits);
        if (waited != 0) return waited;
    }
    return 0;
}

// Reads the answer head and nothing beyond it: what follows belongs to
// the target.
int ReadAnswerHead(int fd, const Waits& waits, std::string& head) {
    head.clear();
    int64_t last_progress = NowMs();
    char buffer[kPeekSize];
    for (;;) {
        // Peeking first lets the code consume only up to the head's end, leaving any target bytes
        // already queued for the caller's own reads.
        const ssize_t peeked = recv(fd, buffer, sizeof(buffer), MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0) {
            PROXY_ERROR("the proxy closed the connection before it answered\n");
            return ZEVO_PROXY_CLOSED;
        }
        if (peeked < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                PROXY_ERROR("receive from the proxy: %s\n", SystemError(errno).c_str());
                return ZEVO_PROXY_CLOSED;
            }
            const int waited = WaitUntil(fd, POLLIN, last_progress + waits.timeout_ms, waits);
            if (waited == ZEVO_PROXY_TIMED_OUT) PROXY_ERROR("the proxy did not answer in time\n");
            if (waited != 0) return waited;
            continue;
        }
        const std::string candidate = head + std::string(buffer, static_cast<size_t>(peeked));
        const size_t end = AnswerHeadLength(candidate);
        // With head holding 10 bytes and the end found at 25 in the candidate, exactly 15 bytes
        // are taken; without an end, all peeked bytes are taken.
        const size_t take = end ? end - head.size() : static_cast<size_t>(peeked);
        // A read shorter than the peek promised is treated as a closed connection.
        if (recv(fd, buffer, take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) return ZEVO_PROXY_CLOSED;
        head = candidate.substr(0, end ? end : candidate.size());
        last_progress = NowMs();
        if (end) return 0;
        // Checked only while no end has been found, so a head that completes is accepted even when
        // it ends beyond the limits.
        if (AnswerTooLong(head)) {
            PROXY_ERROR("the proxy's answer has no end within %zu bytes or %zu lines\n", kMaxAnswerBytes,
                        kMaxAnswerLines);
            return ZEVO_PROXY_BAD_ANSWER;
        }
    }
}

// The status line as it may appear in a log line.
std::string ShownStatusLine(const std::string& head) {
    // find_first_of gives npos for a head without a line end, so min picks 80; every byte outside
    // printable ASCII becomes '?'.
    std::string line = head.substr(0, std::min(head.find_first_of("\r\n"), kShownStatusLength));
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return line;
}

struct ProxyChoice {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string domain;
};

int ChooseProxy(const ZEVOProxyEndpoint& proxy, const ZEVOProxyCredentials& credentials, bool use_system,
                ProxyChoice& choice) {
    // The given values are set first so that they stand when the system proxy is not wanted or not
    // set.
    choice.host = proxy.address ? proxy.address : "";
    choice.port = proxy.port;
    choice.user = credentials.user ? credentials.user : "";
    choice.password = credentials.password ? credentials.password : "";
    choice.domain = credentials.domain ? credentials.domain : "";
    if (!use_system) return 0;
    const std::string text = SystemProxyText();
    if (text.empty()) {
        PROXY_WARNING("the system proxy is to be used but https_proxy is not set; using %s:%d\n",
                      choice.host.c_str(), choice.port);
        return 0;
    }
    const auto url = ParseProxyUrl(text);
    if (!url) {
        // The text may hold a password: it is not shown.
        PROXY_ERROR("https_proxy is not an http:// proxy address\n");
        return ZEVO_PROXY_BAD_ARGUMENT;
    }
    choice.host = url->host;
    choice.port = url->port;
    // Credentials in the URL replace the given ones and the domain is cleared, as the URL carries
    // none; a URL without a user keeps the given credentials.
    if (!url->user.empty()) {
        choice.user = url->user;
        choice.password = url->password;
        choice.domain.clear();
    }
    PROXY_DEBUG("using the system proxy %s:%d\n", choice.host.c_str(), choice.port);
    return 0;
}

}  // namespace

int ZEVOProxyTunnelOpen(const ZEVOProxyEndpoint* proxy, const ZEVOProxyEndpoint* target,
                        const ZEVOProxyCredentials* credentials, const ZEVOProxyOptions* options) {
    if (!proxy || !target || !target->address || !credentials || !options ||
        credentials->version != kZEVOProxyCredentialsVersion)
        return ZEVO_PROXY_BAD_ARGUMENT;
    // A slice below 1 ms is raised to 1, so the connect always gets some wait; a timeout of 60
    // seconds becomes 60000 ms.
    const Waits waits = {std::max(options->wait_slice_ms, 1), static_cast<int64_t>(options->timeout_seconds) * 1000,
                         options->stop};
    ProxyChoice choice;
    int result = ChooseProxy(*proxy, *credentials, options->use_system_proxy, choice);
    if (result != 0) return result;
    // Either the given endpoint or the environment must have produced a host and a positive port.
    if (choice.host.empty() || choice.port <= 0) {
        PROXY_ERROR("no proxy address to connect to\n");
        return ZEVO_PROXY_BAD_ARGUMENT;
    }
    const auto request = BuildConnectRequest({target->address, target->port, choice.user, choice.password,
                                              choice.domain});
    if (!request) {
        PROXY_ERROR("a proxy setting holds a character a request cannot carry\n");
        return ZEVO_PROXY_BAD_ARGUMENT;
    }

    UniqueFd fd;
    result = ConnectTo(choice.host, choice.port, waits, fd);
    // Each step runs only when the one before returned 0, so result holds the first failure.
    if (result == 0) result = SendAll(fd.get(), *request, waits);
    std::string head;
    if (result == 0) result = ReadAnswerHead(fd.get(), waits, head);
    if (result != 0) return result;

    const auto status = ParseAnswerStatus(head);
    if (!status) {
        PROXY_ERROR("the proxy's answer is not HTTP: '%s'\n", ShownStatusLine(head).c_str());
        return ZEVO_PROXY_BAD_ANSWER;
    }
    // Any status outside 200 to 299 is refused; parsing rejects codes below 100, so the value
    // returned is at most -100 and never equals a ZEVOProxyError: 407 gives -407.
    if (*status / 100 != 2) {
        PROXY_ERROR("the proxy %s:%d refused the connection to %s:%u: '%s'\n", choice.host.c_str(), choice.port,
                    target->address, target->port, ShownStatusLine(head).c_str());
        return -*status;
    }
    const int on = 1;
    (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    PROXY_DEBUG("the proxy %s:%d connected socket %d to %s:%u\n", choice.host.c_str(), choice.port, fd.get(),
                target->address, target->port);
    // release hands ownership to the caller, who closes it with ZEVOProxyTunnelClose.
    return fd.release();
}

int ZEVOProxyTunnelClose(int socket) { return socket >= 0 && close(socket) == 0 ? 0 : -1; }

const char* ZEVOProxyErrorText(int code) {
    switch (code) {
        case ZEVO_PROXY_BAD_ARGUMENT: return "bad proxy settings";
        case ZEVO_PROXY_CONNECT_FAILED: return "cannot connect to the proxy";
        case ZEVO_PROXY_CLOSED: return "the proxy closed the connection";
        case ZEVO_PROXY_TIMED_OUT: return "the proxy did not answer in time";
        case ZEVO_PROXY_BAD_ANSWER: return "the proxy's answer is malformed";
        case ZEVO_PROXY_STOPPED: return "stopped";
        default: break;
    }
    if (code == -407) return "proxy authentication required";
    // Negated HTTP statuses all lie at or below ZEVO_PROXY_REFUSED_FIRST; a non-negative code is a
    // socket.
    if (code <= ZEVO_PROXY_REFUSED_FIRST) return "the proxy refused the connection";
    return code >= 0 ? "connected" : "proxy failure";
}
