// sync-relay: a stand-in for the relay service, for tests and for trying
// the tunnel modes by hand. See RelayOptions.h for the command line.
#include "ListenSocket.h"
#include "Logger.h"
#include "RelayConnection.h"
#include "RelayOptions.h"
#include "SslSession.h"
#include "StopSignals.h"
#include "SystemError.h"
#include "UniqueFd.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#define LOG_COMPONENT "relay_debug"
#define LOG_UNIT "relay"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kPollMs = 200;

// The one stop flag shared by the accept loop and every connection. Each of their polls times out
// after 200 ms, so a raised flag is seen within about that long.
StopFlag g_stop{0};

int Listen(uint32_t port, UniqueFd& listener, uint32_t& bound) {
    if (ListenOnLoopback(port, listener, bound) != 0) {
        fprintf(stderr, "sync-relay: cannot listen on 127.0.0.1:%u: %s\n", port, SystemErrorText(errno).c_str());
        return -1;
    }
    return 0;
}

// Accepts until stopped; each connection on its own thread, all joined
// before returning.
void Serve(const RelayContext& context, int listener) {
    std::mutex mutex;
    std::condition_variable idle;
    size_t active = 0;
    while (g_stop.load() == 0) {
        pollfd entry = {listener, POLLIN, 0};
        if (poll(&entry, 1, kPollMs) <= 0) continue;
        // A failed accept is skipped and the loop goes back to polling.
        UniqueFd socket(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.valid()) continue;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The count goes up before the thread starts, so the final wait cannot miss a
            // connection that has not yet reached its lambda.
            ++active;
        }
        // The released descriptor moves into the thread, which owns it from then on. The mutex,
        // condition variable, counter and context are captured by reference; they stay valid
        // because Serve does not return until the count is back to zero.
        std::thread([&, fd = socket.release()] {
            ServeRelayConnection(context, UniqueFd(fd));
            std::lock_guard<std::mutex> lock(mutex);
            --active;
            idle.notify_all();
        }).detach();
    }
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait(lock, [&] { return active == 0; });
}

}  // namespace

int main(int argc, char** argv) {
    RelayOptions options;
    std::string error;
    if (ParseRelayOptions(argc, argv, options, error) != 0) {
        fprintf(stderr, "sync-relay: %s\n%s", error.c_str(), RelayUsage());
        return kExitUsage;
    }
    Logger::Initialize(Logger::TYPE_STDERR, "", options.log_levels, 0);
    // The certificate and key are checked before listening, so a bad pair fails at once and not at
    // the first handshake.
    if (!CanServeWith(options.tls_cert, options.tls_key)) {
        fprintf(stderr, "sync-relay: cannot use the certificate %s with the key %s\n", options.tls_cert.c_str(),
                options.tls_key.c_str());
        return kExitFailure;
    }
    InstallStopSignals(g_stop);
    UniqueFd listener;
    uint32_t port = 0;
    if (Listen(options.port, listener, port) != 0) return kExitFailure;
    // The bound port is printed alone on stdout and flushed, so a process that started the relay
    // can read it.
    printf("%u\n", port);
    fflush(stdout);
    LOG_NOTE("relaying on 127.0.0.1:%u\n", port);
    const RelayContext context{options, g_stop};
    Serve(context, listener.get());
    return 0;
}
