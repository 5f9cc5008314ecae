// The daemon's loop: accepts clients on the socket, watches each client's
// folder, and sends every client the records of its own tree. One thread;
// every descriptor is non-blocking and served from one poll.
#pragma once

#include "ClientConnection.h"
#include "FseventOptions.h"
#include "InotifyMapper.h"
#include "SignalDescriptor.h"
#include "UnixListenSocket.h"

#include <memory>
#include <vector>

class EventServer {
public:
    explicit EventServer(const FseventOptions& options);

    // Serves until SIGTERM or SIGINT, which it blocks and takes from a
    // descriptor in its loop; the exit status.
    int Run();

private:
    bool Setup();
    int PollTimeout(InotifyMapper::Clock::time_point now) const;
    void AcceptClients();
    // False when the client is to be closed.
    bool ServeClient(ClientConnection& client, short revents);
    void SendChanges();
    void UpdateRoots();
    void CloseClients(const std::vector<int>& ids);

    const FseventOptions options_;
    UnixListenSocket listener_;
    SignalDescriptor signals_;
    InotifyMapper mapper_;
    std::vector<std::unique_ptr<ClientConnection>> clients_;
    int next_client_id_ = 1;
};
