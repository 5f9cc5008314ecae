// The channel to a process on this host (the desktop UI): a plain blocking
// connect instead of the timed non-blocking one. Sends and receives still
// never block (see Channel).
#pragma once

#include "Channel.h"

class LocalChannel : public Channel {
public:
    using Channel::Channel;
    using Channel::Open;

    int Open(const char* ip, int port, bool flag) override;

protected:
    virtual int ConnectWithoutTimeout(const char* ip, int port);
};
