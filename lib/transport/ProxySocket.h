// A socket connected through the HTTP proxy of a ProxyInfo, with the
// channel's waits: the bridge between the channels and the proxy library.
#pragma once

#include "ConnectionInfo.h"
#include "SocketWait.h"

// The socket (non-blocking), or the proxy library's negative result.
int OpenProxySocket(const ProxyInfo& proxy, const char* ip, int port, const timeval& interval, uint32_t timeout,
                    const StopFlag* stop);
// The channel result for a failed OpenProxySocket: -1 when stopped, else -2.
int ProxyFailureCode(int result);
