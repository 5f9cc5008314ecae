/*
 * Turns single protocol requests into standalone calls. Each call opens a default-capacity channel
 * to the server named by the AuthInfo, runs one exchange and logs any failure under the
 * operation's name. The three node operations share RunNodeOperation and differ only in their
 * NodeCall: log wording plus the file type and operation codes. The event pull spells out its
 * steps one by one: request, response code, code mapped to an error, then the event list. The
 * connection tests connect by address and port instead; the proxy/tunnel variant lets
 * CreateChannelByConnectionType pick the channel kind.
 */
#include "SFAPI.h"

#include "ChannelFactory.h"
#include "CodePage.h"
#include "ErrorCodes.h"
#include "Logger.h"
#include "ProtoCommon.h"

#define LOG_COMPONENT "proto_client_debug"
#define LOG_UNIT "proto-client"

namespace {

// Opens |channel| to the server of |auth|: TCP when it has an address,
// else its local socket.
int OpenFor(Channel& channel, const AuthInfo& auth) {
    // An empty address selects the local socket path, where the port plays no part.
    if (!auth.address.empty()) return channel.Open(auth.address.c_str(), static_cast<int>(auth.port), false);
    return channel.Open(auth.local_socket_path.c_str());
}

// The per-operation constants of a node request; each SFAPI node function keeps one as a
// function-local static.
struct NodeCall {
    const char* name;  // prefix of the log lines
    const char* failure;  // what the failure line says
    uint8_t file_type;
    uint8_t file_op;
};

// Passes the protocol result through unchanged and logs the path when it is non-zero. A failed
// open is -SYNC_ERR_IO and never reaches the protocol.
int RunNodeOperation(const NodeCall& call, const AuthInfo& auth, uint64_t sync_id, const std::string& path,
                     ObjectInfo& info) {
    Channel channel(Channel::kDefaultCapacity);
    if (OpenFor(channel, auth) != 0) {
        // A connection failure is logged as an error, while a failed operation below is only a
        // warning.
        LOG_ERROR("%s: Cannot establish connection. %s\n", call.name, GetErrorString(SYNC_ERR_IO));
        return -SYNC_ERR_IO;
    }
    const int result =
        ProtoDoNodeOperation(channel, auth.session, sync_id, call.file_type, call.file_op, path, info);
    if (result != 0) LOG_WARNING("%s: %s '%s'. %s\n", call.name, call.failure, path.c_str(), GetErrorString(result));
    // Runs whether or not the operation succeeded.
    channel.Close();
    return result;
}

}  // namespace

// A directory type with the create operation.
int SFAPICreateDirectory(const AuthInfo& auth, uint64_t sync_id, const std::string& path, ObjectInfo& info) {
    static const NodeCall kCall = {"CreateDirectory", "Failed to create directory", kFileTypeDirectory,
                                   kFileOpCreate};
    return RunNodeOperation(kCall, auth, sync_id, path, info);
}

int SFAPIRemoveFile(const AuthInfo& auth, uint64_t sync_id, const std::string& path, ObjectInfo& info) {
    static const NodeCall kCall = {"RemoveFile", "Failed to remove file", kFileTypeFile, kFileOpRemove};
    return RunNodeOperation(kCall, auth, sync_id, path, info);
}

int SFAPIRemoveDirectory(const AuthInfo& auth, uint64_t sync_id, const std::string& path, ObjectInfo& info) {
    // The failure line keeps the wording the log readers know.
    static const NodeCall kCall = {"RemoveDirectory", "Failed to create directory", kFileTypeDirectory,
                                   kFileOpRemove};
    return RunNodeOperation(kCall, auth, sync_id, path, info);
}

// The channel does not come from RunNodeOperation, because the pull needs its own steps and reads
// the event list afterwards.
int SFAPIPullEvent(const AuthInfo& auth, uint64_t sync_id, uint64_t& new_sync_id, std::vector<Event>& events,
                   uint64_t max_events) {
    Channel channel(Channel::kDefaultCapacity);
    if (OpenFor(channel, auth) != 0) {
        LOG_ERROR("PullEvent: Cannot establish connection. %s\n", GetErrorString(SYNC_ERR_IO));
        return -SYNC_ERR_IO;
    }
    int result = ProtoWritePullEventRequest(channel, auth.session, sync_id);
    if (result != 0) {
        LOG_ERROR("PullEvent: Cannot send request. %s\n", GetErrorString(result));
        return result;
    }
    uint8_t code = 0;
    // Reads the raw response code of the SCMD_EVT_PULL reply into code; a read failure returns
    // here with its own error.
    result = ProtoReadResponse(channel, SCMD_EVT_PULL, code);
    if (result != 0) {
        LOG_ERROR("PullEvent: Bad response code. %s\n", GetErrorString(result));
        return result;
    }
    // A code that was read but is not a success becomes an error here; only a result of 0 goes on
    // to the event list.
    result = ProtoResp2ErrorCode(code);
    if (result != 0) {
        LOG_ERROR("PullEvent: Bad response: %s.\n", GetErrorString(result));
        return result;
    }
    // max_events goes to the reader. On failure the events read so far are dropped, but
    // new_sync_id is left as the reader set it.
    result = ProtoReadEvents(channel, new_sync_id, events, max_events);
    if (result != 0) {
        LOG_ERROR("PullEvent: Bad events code. %s\n", GetErrorString(result));
        events.clear();
    }
    return result;
}

// Plain TCP to address:port; ProtoTestConnection fills proto_version, serial and server_id.
int SFAPITestConnection(const std::string& address, int port, uint8_t& proto_version, std::string& serial,
                        std::string& server_id) {
    Channel channel(Channel::kDefaultCapacity);
    if (channel.Open(address.c_str(), port, false) != 0) {
        LOG_ERROR("Failed to connect to the server.\n");
        return -SYNC_ERR_IO;
    }
    const int result = ProtoTestConnection(channel, proto_version, serial, server_id);
    channel.Close();
    return result;
}

int ProtoTestConnectionProxyTunnel(const std::string& address, int port, const ProxyInfo& proxy,
                                   const TunnelInfo& tunnel, bool use_tls, uint8_t& proto_version,
                                   std::string& serial, std::string& server_id, const TlsTrust& trust) {
    // The channel kind follows from the proxy, tunnel and TLS settings; a null channel means none
    // was made, which is -SYNC_ERR_SYSTEM.
    std::unique_ptr<Channel> channel = CreateChannelByConnectionType(proxy, tunnel, use_tls, trust);
    if (!channel) {
        LOG_ERROR("Channel not determined, abort !!");
        return -SYNC_ERR_SYSTEM;
    }
    // Native-encoded copies for the log line only; Open below still gets the UTF-8 address.
    std::string server_host, proxy_host, tunnel_host;
    UTF8ToNativeStr(address, server_host);
    UTF8ToNativeStr(proxy.address, proxy_host);
    UTF8ToNativeStr(tunnel.address, tunnel_host);
    LOG_INFO("ProtoTestConnectionProxyTunnel: ip = '%s:%d', proxy='%s:%d', tunnel = '%s:%d', "
             "use_proxy/tuunel = '%d:%d'\n",
             server_host.c_str(), port, proxy_host.c_str(), proxy.port, tunnel_host.c_str(), tunnel.port,
             proxy.use_proxy, tunnel.use_tunnel);
    // A failed open returns the channel's own error code.
    const int result = channel->Open(address.c_str(), port, false);
    if (result != 0) {
        LOG_ERROR("Channel open failed\n");
        return result;
    }
    return ProtoTestConnection(*channel, proto_version, serial, server_id);
}
