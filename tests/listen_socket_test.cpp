#include "ListenSocket.h"
#include "SocketPeer.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

sockaddr_in LocalAddress(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}


// Whatever the stand-in servers serve must not be reachable from another
// machine: the socket is bound to 127.0.0.1, not to every address.
TEST(ListenOnLoopback, PortZeroTakesAFreeLoopbackPortThatAcceptsConnections) {
    UniqueFd listener;
    uint32_t bound = 0;
    ASSERT_EQ(ListenOnLoopback(0, listener, bound), 0);
    ASSERT_NE(bound, 0u);
    const sockaddr_in local = LocalAddress(listener.get());
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), static_cast<uint32_t>(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(local.sin_port), bound);
    EXPECT_TRUE(ConnectLoopback(static_cast<int>(bound)).valid());
}

// A port someone listens on stays refused, with the cause left in errno
// for the caller's message, and the port out-parameter untouched.
TEST(ListenOnLoopback, APortAlreadyListenedOnIsRefused) {
    UniqueFd first;
    uint32_t taken = 0;
    ASSERT_EQ(ListenOnLoopback(0, first, taken), 0);
    UniqueFd second;
    uint32_t bound = 12345;
    errno = 0;
    EXPECT_EQ(ListenOnLoopback(taken, second, bound), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(bound, 12345u);
}

}  // namespace
