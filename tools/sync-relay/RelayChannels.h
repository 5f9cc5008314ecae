// The two ends a relay connection moves bytes between: the client's TLS
// channel (which turns raw once the client goes on without TLS) and the
// plain channel to the target. Both offer one bounded receive.
#pragma once

#include "Channel.h"
#include "SSLChannel.h"

// The relay's side of the client connection: TLS server role.
class RelayClientChannel : public SSLChannel {
public:
    RelayClientChannel(const std::string& certificate_path, const std::string& key_path)
        : SSLChannel(kDefaultCapacity, certificate_path, key_path) {}

    // From now on bytes travel raw on the socket. The session stays quiet:
    // a close notice would land in the middle of the client's stream.
    void UseRaw() {
        raw_ = true;
        if (HasSession()) SSL_set_quiet_shutdown(SessionGet(), 1);
    }
    // Whether decrypted bytes wait in the session or the ring.
    bool HasPendingInput() const {
        return BufferedReadGet() > 0 || (!raw_ && HasSession() && SSL_pending(SessionGet()) > 0);
    }
    int Descriptor() const { return fd; }
    // One wait and one receive: a byte count or a negative code.
    int ReadSome(void* buffer, uint32_t n) { return ReadFd(buffer, n); }
    // Takes up to |n| bytes already in the ring.
    uint32_t TakeBuffered(void* buffer, uint32_t n);

protected:
    int ReadFd(void* buffer, uint32_t n) override {
        return raw_ ? Channel::ReadFd(buffer, n) : SSLChannel::ReadFd(buffer, n);
    }
    int WriteFd(const void* data, uint32_t n) override {
        return raw_ ? Channel::WriteFd(data, n) : SSLChannel::WriteFd(data, n);
    }

private:
    bool raw_ = false;
};

// The relay's plain connection to the target.
class TargetChannel : public Channel {
public:
    int Descriptor() const { return fd; }
    int ReadSome(void* buffer, uint32_t n) { return ReadFd(buffer, n); }
};
