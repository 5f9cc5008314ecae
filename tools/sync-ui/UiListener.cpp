#include "UiListener.h"

#include "UiChannelFormat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// The daemon connects once; a few more may queue while one is checked.
constexpr int kBacklog = 4;

}  // namespace

bool UiListener::Listen(int port, std::string& error) {
    const std::string where = std::string(UiChannel::kAddress) + ":" + std::to_string(port);
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::string("cannot create a socket: ") + strerror(errno);
        return false;
    }
    // Only lets a restart bind over connections of an earlier run still in
    // TIME_WAIT; a port someone listens on stays refused.
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, UiChannel::kAddress, &address.sin_addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EADDRINUSE) {
            error = "the UI port " + where +
                    " is already taken (another sync-ui, or another program, listens there)";
        } else {
            error = "cannot listen on the UI port " + where + ": " + strerror(errno);
        }
        return false;
    }
    if (listen(fd.get(), kBacklog) != 0) {
        error = "cannot listen on the UI port " + where + ": " + strerror(errno);
        return false;
    }
    fd_ = std::move(fd);
    return true;
}

UniqueFd UiListener::Accept() {
    return UniqueFd(accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}
