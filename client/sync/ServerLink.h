// The rule every exchange with the server follows, for the syncer and the
// workers alike: take the front connection of the pool (waiting while all
// are taken), have the server admit the channel unless the keep-alive it
// granted still covers it, run the exchange, keep the channel open as long
// as the server now grants, and give the connection back (to the front
// while it is still alive, so it is reused first).
#pragma once

#include "Channel.h"
#include "ConnectionStatus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ConnectionPool;
class SFSysInfo;
struct Connection;

class ServerLink {
public:
    // |who| begins the lines logged about the task's channel ("Syncer: ",
    // "Worker (3): "); |component| is the task's log component.
    ServerLink(ConnectionPool& pool, const SFSysInfo& config, const StopFlag& stop, ConnectionStatus& status,
               std::string who, const char* component);

    // One exchange on an admitted channel. It reports the keep-alive the
    // server granted (left 0 when it failed before that section).
    using Exchange = std::function<int(Channel& channel, uint32_t& alive)>;
    struct Outcome {
        // Not 0: the channel was not admitted and the exchange did not run.
        int admission = 0;
        int result = 0;
    };
    Outcome Run(const Exchange& exchange);

    // Makes sure the connection's channel is open and admitted: 0, or the
    // failure (-2 when the server admits it without keep-alive).
    int RequestChannel(Connection& connection);
    // (Re)opens the TCP channel to the configured server.
    int EstablishConnection(Connection& connection);

    const std::string& Who() const { return who_; }

private:
    static uint32_t Now();
    // A connection whose channel the server admitted, or null with the
    // failure in |admission|.
    std::unique_ptr<Connection> AdmittedConnection(int& admission);

    ConnectionPool& pool_;
    const SFSysInfo& config_;
    const StopFlag& stop_;
    ConnectionStatus& status_;
    const std::string who_;
    const char* const component_;
};
