/*
 * Borrows one connection from the pool, opens it with the probe's timeout and runs the protocol
 * connection test over it, logging success or failure with the mode name. Whatever the outcome,
 * the connection is dropped, the channel's default timeout is put back and the connection is
 * returned to the pool.
 */
#include "ConnectionProbe.h"

#include "ConnectionPool.h"
#include "ErrorCodes.h"
#include "Logger.h"
#include "ProtoClient.h"
#include "SFSysInfo.h"

#define LOG_COMPONENT "client_debug"
#define LOG_UNIT "client"

int ProbeServerConnection(ConnectionPool& pool, const SFSysInfo& config, uint32_t timeout_seconds) {
    const std::string server = config.IPGet();
    const int port = config.PortGet();
    // Native mode or an empty server address ends the check with 0 before anything is taken from
    // the pool.
    if (config.IsNativeClient() || server.empty()) return 0;
    std::unique_ptr<Connection> connection = pool.Take();
    // An empty pool also counts as success: no check is run.
    if (!connection) return 0;
    Channel& channel = *connection->channel;
    const char* mode = ConnectionModeName(pool.ModeGet());
    channel.SetTimeout(timeout_seconds);

    int result = channel.Open(server.c_str(), port, false);
    if (result != 0) {
        LOG_ERROR("Connection test: cannot open the %s connection to %s:%d: %s\n", mode, server.c_str(), port,
                  GetErrorString(result));
    } else {
        uint8_t version = 0;
        std::string serial, server_id;
        result = ProtoTestConnection(channel, version, serial, server_id);
        if (result == 0) {
            LOG_INFO("Connection test: %s:%d answered over the %s connection (server '%s', protocol %u)\n",
                     server.c_str(), port, mode, server_id.c_str(), version);
        } else {
            LOG_ERROR("Connection test: %s:%d did not answer over the %s connection: %s\n", server.c_str(), port,
                      mode, GetErrorString(result));
        }
    }
    // The connection is closed and the default timeout restored before it goes back, so its next
    // user does not inherit the probe's short timeout.
    connection->Drop();
    channel.SetTimeout(Channel::kDefaultTimeout);
    pool.Return(std::move(connection));
    return result;
}
