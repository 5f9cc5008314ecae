// sync-relay: a stand-in for the relay service, for tests and for trying
// the tunnel modes by hand. See RelayOptions.h for the command line.
#include "Logger.h"
#include "RelayConnection.h"
#include "RelayOptions.h"
#include "SslSession.h"
#include "SystemError.h"
#include "UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#define LOG_COMPONENT "relay_debug"
#define LOG_UNIT "relay"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kBacklog = 64;
constexpr int kPollMs = 200;

StopFlag g_stop{0};

void RequestStop(int) { g_stop.store(1); }

void InstallSignals() {
    struct sigaction action = {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int Listen(uint32_t port, UniqueFd& listener, uint32_t& bound) {
    listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (!listener.valid() || setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.get(), kBacklog) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fprintf(stderr, "sync-relay: cannot listen on 127.0.0.1:%u: %s\n", port, SystemErrorText(errno).c_str());
        return -1;
    }
    bound = ntohs(address.sin_port);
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
        UniqueFd socket(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.valid()) continue;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++active;
        }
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
    if (!CanServeWith(options.tls_cert, options.tls_key)) {
        fprintf(stderr, "sync-relay: cannot use the certificate %s with the key %s\n", options.tls_cert.c_str(),
                options.tls_key.c_str());
        return kExitFailure;
    }
    InstallSignals();
    UniqueFd listener;
    uint32_t port = 0;
    if (Listen(options.port, listener, port) != 0) return kExitFailure;
    printf("%u\n", port);
    fflush(stdout);
    LOG_NOTE("relaying on 127.0.0.1:%u\n", port);
    const RelayContext context{options, g_stop};
    Serve(context, listener.get());
    return 0;
}
