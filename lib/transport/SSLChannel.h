// A Channel with a TLS session between the rings and the socket. The client
// role connects over TCP, announces TLS with one plain protocol header (the
// TLS request packet) and performs the handshake under the channel's select
// interval, timeout and stop flag; the server role accepts on a connected
// socket with a certificate and key. Only opening, closing and the two raw
// operations differ from Channel.
#pragma once

#include "Channel.h"
#include "ConnectionInfo.h"
#include "SslSession.h"

#include <array>
#include <cstdint>
#include <string>

constexpr size_t kSSLRequestSize = 8;
// A protocol header with a fixed version byte, command 20 and no payload.
std::array<uint8_t, kSSLRequestSize> SSLRequestPacket();
// Whether |bytes| (at least kSSLRequestSize of them) are that packet.
bool IsSSLRequestPacket(const uint8_t* bytes);

enum class SSLRequestWait { kPacket, kOther, kClosed, kTimedOut };
// For a server: looks at what a client sends first on the raw socket |fd|,
// without taking it. kPacket once the TLS request packet is there (the
// caller then takes its bytes), kOther as soon as the bytes differ from
// it; at most |timeout_ms|, less when |stop| is raised.
SSLRequestWait PeekSSLRequest(int fd, int timeout_ms, const StopFlag* stop);

class SSLChannel : public Channel {
public:
    // The server role's files; the client role never opens them.
    static constexpr const char* kDefaultCertPath = "/etc/zevo/ssl/server.crt";
    static constexpr const char* kDefaultKeyPath = "/etc/zevo/ssl/server.key";

    explicit SSLChannel(uint32_t capacity = kDefaultCapacity, const std::string& certificate_path = kDefaultCertPath,
                        const std::string& key_path = kDefaultKeyPath, const TlsTrust& trust = TlsTrust(),
                        timeval select_interval = kDefaultSelectInterval);
    ~SSLChannel() override;

    using Channel::Open;
    // Server role: adopts a connected socket and accepts the handshake.
    int Open(int descriptor, bool flag, bool configure) override;
    // Client role: TCP connect, TLS request packet, handshake.
    int Open(const char* ip, int port, bool flag) override;
    // Flushes, closes the TLS session, then the socket.
    int Close() override;

    virtual int InstallCERT();
    virtual int InstallPriKey();
    virtual void SetCERTPath(const std::string& path);
    virtual void SetPriKeyPath(const std::string& path);

protected:
    int ReadFd(void* buffer, uint32_t n) override;
    int WriteFd(const void* data, uint32_t n) override;

    // One raw write of the TLS request packet on the socket; 0 or -2.
    int WriteSSLRequest();
    // The name or address the peer's certificate must carry when this
    // channel connects to |address|.
    std::string PeerIdentity(const char* address) const;
    int InitClientSession(const char* address);
    // Runs the client handshake on the attached socket: 0, or the
    // handshake's failure (-1 stop flag, -2 timed out, -3 failed).
    int ConnectSession();
    bool HasSession() const { return ssl != nullptr; }
    SSL* SessionGet() const { return ssl.get(); }

    SslPtr ssl;
    SslCtxPtr ssl_ctx;
    std::string cert_path;
    std::string key_path;
    TlsTrust trust;
    // Overrides the identity checked on the peer; empty: the address.
    std::string peer_name;

private:
    int PrepareServerSession(bool configure);
    int AcceptHandshake();
    // After a fatal library error the session must not try to talk again.
    void MarkBroken();
};
