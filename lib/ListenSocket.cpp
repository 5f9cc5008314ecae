#include "ListenSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr int kBacklog = 64;

}  // namespace

int ListenOnLoopback(uint32_t port, UniqueFd& listener, uint32_t& bound_port) {
    listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // On a later failure, the socket already opened stays in listener.
    if (!listener.valid()) return -1;
    // A restart may bind over connections of the last run still in
    // TIME_WAIT.
    const int on = 1;
    if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
    if (listen(listener.get(), kBacklog) != 0) return -1;
    socklen_t length = sizeof(address);
    // With port 0 only the kernel knows the number it chose, so the number is read back here.
    if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    bound_port = ntohs(address.sin_port);
    return 0;
}
