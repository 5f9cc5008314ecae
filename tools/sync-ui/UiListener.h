// The UI's end of the UI channel: a listening socket on 127.0.0.1 at the
// configured UI port. It is bound before the daemon starts, so that no other
// local program can take the port and collect what the daemon reports.
#pragma once

#include "UniqueFd.h"

#include <string>

class UiListener {
public:
    // Binds and listens; false with a message in |error| when the port is
    // taken or cannot be used.
    bool Listen(int port, std::string& error);
    int fd() const { return fd_.get(); }
    // The next waiting connection (non-blocking, closed on exec), or an
    // invalid descriptor when none waits.
    UniqueFd Accept();

private:
    UniqueFd fd_;
};
