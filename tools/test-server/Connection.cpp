#include "Connection.h"

#include "ErrorCodes.h"
#include "Handlers.h"
#include "Logger.h"
#include "ProtoCommon.h"
#include "ProtoServer.h"

#include <algorithm>
#include <exception>

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "connection"

namespace {

// Idle time allowed beyond the keep-alive the server grants, so that a
// client that comes back just in time still finds the connection (and
// the least a client gets when the grant is 0).
constexpr uint32_t kIdleGraceSeconds = 10;
// Longest silence inside an exchange (client preparing data, large files).
constexpr uint32_t kExchangeTimeout = 60;

using Handler = Outcome (*)(Request&);

Handler FindHandler(uint8_t command) {
    switch (command) {
        case SCMD_TEST_CONN: return HandleTestConnection;
        case SCMD_AUTH: return HandleAuth;
        case SCMD_USER_CHECK: return HandleCheckUser;
        case SCMD_AUTH_2: return HandleAuth2;
        case SCMD_LIST_VIEW: return HandleListView;
        case SCMD_REQUEST_CONNECT: return HandleConnect;
        case SCMD_EVT_PULL: return HandlePull;
        case SCMD_EVT_SEND: return HandleDownload;
        case SCMD_EVT_RECV_2: return HandleUpload;
        case SCMD_EVT_RECV: return HandleNodeOperation;
        case SCMD_EVT_REMOVE: return HandleRemove;
        default: return nullptr;
    }
}

Outcome Dispatch(Request& request) {
    const Handler handler = FindHandler(request.command);
    if (!handler) {
        // Its sections are unknown, so the stream cannot be followed.
        LOG_WARNING("command %d is not served; closing the connection\n", request.command);
        return Outcome::kClose;
    }
    try {
        return handler(request);
    } catch (const std::exception& error) {
        LOG_ERROR("%s failed: %s\n", ProtoCmd2String(request.command), error.what());
    }
    return Outcome::kClose;
}

// A TLS request is logged like a request: response 1 when the handshake
// completed, "-" when it did not.
void LogTlsAdmission(ServerContext& server, ServerChannel::Admission admission) {
    RequestRecord record;
    record.command = SCMD_REQUEST_SSL;
    record.response = admission == ServerChannel::Admission::kTls ? kServerResponseOk : -1;
    server.log.Write(record);
}

}  // namespace

void ServeConnection(ServerContext& server, UniqueFd socket) {
    ServerChannel channel(server.options.tls_cert, server.options.tls_key);
    channel.SetFlag(&server.stop);
    const ServerChannel::Admission admission = channel.Admit(std::move(socket), kExchangeTimeout);
    if (admission != ServerChannel::Admission::kPlain) LogTlsAdmission(server, admission);
    if (admission == ServerChannel::Admission::kFailed) return;
    const uint32_t idle = std::max(server.options.keepalive, kIdleGraceSeconds) + kIdleGraceSeconds;
    for (;;) {
        channel.SetWriteBudget(std::nullopt);
        if (channel.WaitForRequest(idle) != ServerChannel::Wait::kRequest) break;
        channel.SetTimeout(kExchangeTimeout);
        uint8_t command = 0;
        if (ProtoReadRequestHeader(channel, command) != 0) break;
        channel.SetTimeout(kExchangeTimeout);
        Request request(server, channel, command, server.faults.Take(command));
        channel.SetWriteBudget(request.faults.close_after);
        const Outcome outcome = Dispatch(request);
        request.Log();
        if (outcome == Outcome::kClose) break;
    }
    channel.Close();
}
