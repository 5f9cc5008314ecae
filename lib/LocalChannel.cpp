/*
 * Open replaces any earlier socket with a fresh one and connects it with a plain blocking connect.
 * It clears the read and write state only on success; a failed connect drops the socket again, so
 * the channel is left closed.
 */
#include "LocalChannel.h"

#include "ErrorCodes.h"
#include "Logger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#define LOG_COMPONENT "channel_ui_debug"
#define LOG_UNIT "channel-ui-common"

int LocalChannel::Open(const char* ip, int port, bool flag) {
    // Checked before DropSocket, so a bad argument leaves an existing connection open.
    if (!ip || port < 0) return -SYNC_ERR_INVALID_ARG;
    DropSocket();
    open_flag = flag;
    fd = CreateSock();
    if (fd < 0) {
        fd = -1;
        LOG_ERROR("local sock create failed\n");
        return -SYNC_ERR_SYSTEM;
    }
    LOG_INFO("LocalChannel Open\n");
    const int result = ConnectWithoutTimeout(ip, port);
    if (result != 0) {
        DropSocket();
        return result;
    }
    ClearRead();
    ClearWrite();
    return 0;
}

int LocalChannel::ConnectWithoutTimeout(const char* ip, int port) {
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The upper bound is checked here because Open rejects only negative ports. inet_pton takes
    // only a numeric IPv4 address, so a host name is refused.
    if (port > 65535 || inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
        LOG_ERROR("connect error: %s, %d\n", "not a dotted-quad address and port", EINVAL);
        return -SYNC_ERR_INVALID_ARG;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        LOG_ERROR("connect error: %s, %d\n", strerror(errno), errno);
        return -SYNC_ERR_SYSTEM;
    }
    return 0;
}
