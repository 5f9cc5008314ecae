/*
 * Runs one exchange with the server on a pooled connection. Run gets an admitted connection from
 * AdmittedConnection, which takes one from the pool, binds it to this task's stop flag and channel
 * timeout, and has RequestChannel admit it. RequestChannel reopens the TCP channel through
 * EstablishConnection only when the keep-alive has lapsed or the channel is closed. After the
 * exchange the connection is dropped on failure or gets its keep-alive renewed on success, and it
 * goes back to the pool in both cases.
 */
#include "ServerLink.h"

#include "ConnectionPool.h"
#include "ErrorCodes.h"
#include "Logger.h"
#include "ProtoSync.h"
#include "SFSysInfo.h"

#include <ctime>

// The lines belong to the task that runs the exchange: its component
// decides whether they are written.
#define LINK_LOG(level, tag, fmt, ...)                                                                   \
    Logger::LogMsg(Logger::level, component_, "[" tag "] server-link(%d): %s" fmt, __LINE__, who_.c_str(), \
                   ##__VA_ARGS__)

ServerLink::ServerLink(ConnectionPool& pool, const SFSysInfo& config, const StopFlag& stop, ConnectionStatus& status,
                       std::string who, const char* component)
    : pool_(pool), config_(config), stop_(stop), status_(status), who_(std::move(who)), component_(component) {}

// Whole seconds since the epoch, cut to 32 bits; keep-alive grants and pool returns here are
// stamped on this one clock.
uint32_t ServerLink::Now() { return static_cast<uint32_t>(time(nullptr)); }

ServerLink::Outcome ServerLink::Run(const Exchange& exchange) {
    Outcome outcome;
    std::unique_ptr<Connection> connection = AdmittedConnection(outcome.admission);
    // AdmittedConnection has already dealt with any connection it took: the failure is in
    // |admission| and |result| stays 0.
    if (!connection) return outcome;
    Channel& channel = *connection->channel;
    // Read only when the exchange succeeds, so a failure before the keep-alive section leaves
    // nothing to record.
    uint32_t alive = 0;
    outcome.result = exchange(channel, alive);
    if (outcome.result != 0) {
        // The stream may be anywhere in a message: it cannot be used again.
        connection->Drop();
    } else {
        // While this grant lasts, the next Run skips the request-channel round trip (see the
        // IsAlive test in RequestChannel).
        connection->Granted(alive, Now());
    }
    pool_.Return(std::move(connection), Now());
    return outcome;
}

std::unique_ptr<Connection> ServerLink::AdmittedConnection(int& admission) {
    for (;;) {
        // Take waits while every connection is taken; null means the stop flag ended that wait,
        // which is reported as an interruption.
        std::unique_ptr<Connection> connection = pool_.Take(&stop_);
        if (!connection) {
            admission = -SYNC_ERR_INTERRUPTED;
            return nullptr;
        }
        // The pool serves other tasks too, so each take binds the channel to this task's flag and
        // the current timeout setting.
        connection->channel->SetFlag(&stop_);
        connection->channel->SetTimeout(config_.SyncSettingsGet().channel_timeout);
        admission = RequestChannel(*connection);
        if (admission == 0) return connection;
        connection->Drop();
        // A server at its limit refuses the connections the pool grew: the
        // exchange waits for one of the others rather than fail.
        if (pool_.Shed(connection)) continue;
        // The connection was not shed, so it goes back to the pool dropped, and the admission
        // failure stands.
        pool_.Return(std::move(connection), Now());
        return nullptr;
    }
}

int ServerLink::RequestChannel(Connection& connection) {
    // Within its keep-alive and still open: reused without asking the server.
    if (connection.IsAlive(Now()) && !connection.channel->IsClosed()) return 0;
    int result = EstablishConnection(connection);
    if (result != 0) {
        LINK_LOG(ERROR, "ERROR", "failed to connect to server.\n");
        return result;
    }
    RequestChannelContext ctx;
    ctx.session = config_.SessionGet();
    result = ProtoRequestChannel(*connection.channel, ctx, who_);
    if (result != 0) {
        LINK_LOG(ERROR, "ERROR", "failed to finish request channel protocol\n");
        return result;
    }
    if (ctx.response == kServerResponseOk) {
        // An OK that grants no keep-alive cannot be kept open, so it is treated as a refusal.
        if (ctx.alive == 0) {
            LINK_LOG(INFO, "INFO", "connection refused by server.\n");
            return -SYNC_ERR_IO;
        }
        connection.Granted(ctx.alive, Now());
        status_.Set(ConnectionStatus::STATE_CONNECTED);
        return 0;
    }
    result = ProtoResp2ErrorCode(ctx.response);
    LINK_LOG(ERROR, "ERROR", "RequestChannel: %s\n", GetErrorString(result));
    return result;
}

int ServerLink::EstablishConnection(Connection& connection) {
    const std::string address = config_.IPGet();
    const int port = config_.PortGet();
    // Whatever the channel held is closed first, so every call here starts a new TCP connection.
    connection.channel->Close();
    const int result = connection.channel->Open(address.c_str(), port, false);
    if (result != 0) {
        LINK_LOG(ERROR, "ERROR", "Failed to establish TCP connection to server. %s\n", GetErrorString(result));
        return result;
    }
    LINK_LOG(DEBUG, "DEBUG", "Connect to server (%s).\n", address.c_str());
    return 0;
}
