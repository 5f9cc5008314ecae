// The daemon's socket: mode 0600, and a peer of another user than the
// daemon's (root excepted) is turned away, since a client learns the
// names in any folder it asks for.
#pragma once

#include "UniqueFd.h"

#include <sys/types.h>

#include <string>

class UnixListenSocket {
public:
    UnixListenSocket() = default;
    // Removes the socket file while it is still ours.
    ~UnixListenSocket();
    UnixListenSocket(const UnixListenSocket&) = delete;
    UnixListenSocket& operator=(const UnixListenSocket&) = delete;

    // A socket left by a daemon that is gone is replaced; a daemon still
    // listening there, or a file of another kind, is an error.
    bool Open(const std::string& path);
    int fd() const { return fd_.get(); }
    // Takes the next waiting connection, non-blocking: false when none
    // waits. `client` stays invalid when the peer is refused.
    bool Accept(UniqueFd& client);

private:
    bool ClearStale(const std::string& path);

    UniqueFd fd_;
    std::string path_;
    ino_t inode_ = 0;
};
