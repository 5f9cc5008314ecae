// The server's side of a connection: a channel that waits quietly for the
// next request (a client that closes between requests is no error), that a
// fault can tell to cut the connection after some bytes, and that speaks
// TLS when the client opens with the TLS request packet and the server has
// a certificate.
#pragma once

#include "SSLChannel.h"
#include "UniqueFd.h"

#include <cstdint>
#include <optional>
#include <string>

class ServerChannel : public SSLChannel {
public:
    // Empty paths: plain connections only.
    explicit ServerChannel(const std::string& certificate_path = std::string(),
                           const std::string& key_path = std::string());

    enum class Admission { kPlain, kTls, kFailed };
    // Takes the connection: TLS after a TLS request packet when a
    // certificate is set, plain otherwise. kFailed closes the socket.
    Admission Admit(UniqueFd socket, uint32_t timeout_seconds);

    enum class Wait { kRequest, kClosed, kIdle, kStopped };
    // Waits up to |idle_seconds| for the first byte of the next request.
    Wait WaitForRequest(uint32_t idle_seconds);

    // From now on at most |bytes| more go out, then the socket is shut
    // down; nullopt lifts the limit.
    void SetWriteBudget(std::optional<uint64_t> bytes) { budget_ = bytes; }

protected:
    int ReadFd(void* buffer, uint32_t n) override;
    int WriteFd(const void* data, uint32_t n) override;

private:
    bool HasInput();
    int RawWrite(const void* data, uint32_t n);

    bool tls_offered_;
    bool tls_ = false;
    std::optional<uint64_t> budget_;
};
