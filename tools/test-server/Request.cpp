/*
 * Handles one request on one connection from header to flushed answer. Every answer starts with
 * BeginAnswer, which sleeps the injected delay once. It then goes out through WriteResponse,
 * WriteUploadAck or Refuse, and ends in Finish, which writes the log line before the last flush
 * and decides whether the connection stays. NamePath lets the fault rules kept for the named path
 * join the plan, and re-arms the channel's write budget if they change it. The answered_,
 * acknowledged_ and logged_ flags record which of these one-time steps have already happened.
 */
#include "Request.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "ProtoCommon.h"
#include "ProtoServer.h"

#include <algorithm>
#include <chrono>
#include <thread>

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "request"

namespace {

// A delay is slept in steps this long so that a stopping server does not
// wait for it.
constexpr uint32_t kDelayStepMs = 50;

}  // namespace

// The event commands always end with the keep-alive section; a connect carries it only when it
// succeeds, so a refused connect ends at its response header.
bool AnswerCarriesAlive(uint8_t command, uint8_t code) {
    switch (command) {
        case SCMD_EVT_PULL:
        case SCMD_EVT_SEND:
        case SCMD_EVT_REMOVE:
        case SCMD_EVT_RECV_2:
            return true;
        case SCMD_REQUEST_CONNECT:
            return code == kServerResponseOk;
        default:
            return false;
    }
}

Request::Request(ServerContext& server_context, ServerChannel& request_channel, uint8_t request_command,
                 const FaultPlan& plan)
    : server(server_context),
      channel(request_channel),
      command(request_command),
      faults(plan),
      carries_upload(request_command == SCMD_EVT_RECV_2) {
    record.command = request_command;
}

void Request::NamePath(const std::string& path) {
    record.path = path;
    // The old limit is kept so a change made by the path's rules can be seen; only then is the
    // channel's budget replaced.
    const std::optional<uint64_t> close_after = faults.close_after;
    server.faults.TakeFor(command, path, faults);
    // Nothing of the answer is out yet, so the budget still counts from
    // its first byte.
    if (faults.close_after != close_after) channel.SetWriteBudget(faults.close_after);
}

bool Request::CarriesAlive(uint8_t code) const { return carries_upload || AnswerCarriesAlive(command, code); }

bool Request::ReadSession() {
    std::string token;
    if (ProtoReadSession(channel, token) != 0) return false;
    // A failed lookup passes nullptr, so the label is built without session details.
    authenticated = server.accounts.FindSession(token, session);
    record.session = SessionLabel(token, authenticated ? &session : nullptr);
    return true;
}

// A fault's alive value overrides the configured keep-alive; an alive of 0 makes Finish close the
// connection after any answer that carries the section.
uint32_t Request::Alive() const { return faults.alive.value_or(server.options.keepalive); }

void Request::BeginAnswer() {
    if (answered_) return;
    answered_ = true;
    // A 120 ms delay sleeps 50, 50 and 20 ms. The stop flag is checked before each step, so a
    // stopping server waits at most one step.
    for (uint32_t waited = 0; waited < faults.delay_ms && !server.stop.load(); waited += kDelayStepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kDelayStepMs, faults.delay_ms - waited)));
}

int Request::WriteResponse(uint8_t code) {
    BeginAnswer();
    record.response = code;
    return ProtoWriteResponse(channel, command, code);
}

int Request::WriteUploadAck(uint32_t blocks) {
    BeginAnswer();
    acknowledged_ = true;
    return ProtoWriteUploadAck(channel, blocks);
}

Outcome Request::Refuse(uint8_t code) {
    BeginAnswer();
    // The upload client reads an acknowledgement before the response.
    int result = carries_upload && !acknowledged_ ? WriteUploadAck(0) : 0;
    if (result == 0) result = WriteResponse(code);
    // The keep-alive section is written only when every earlier step succeeded.
    if (result == 0 && CarriesAlive(code)) result = ProtoWriteSection(channel, ZPROTO_ID_ALIVE, Alive());
    return Finish(result);
}

void Request::Log() {
    if (logged_) return;
    logged_ = true;
    server.log.Write(record);
}

Outcome Request::Finish(int result) {
    Log();
    // The flush runs only after successful writes; any failure, including the flush's own, closes
    // the connection.
    if (result == 0) result = channel.FlushWrite(0);
    if (result != 0) {
        LOG_INFO("%s: answer not delivered: %s\n", ProtoCmd2String(command), GetErrorString(result));
        return Outcome::kClose;
    }
    // A delivered answer that granted zero keep-alive seconds also closes, since the client will
    // not send another request.
    if (CarriesAlive(static_cast<uint8_t>(record.response)) && Alive() == 0) return Outcome::kClose;
    return Outcome::kKeepOpen;
}

// Nothing is answered and this path writes no log line; the stream position is unknown, so the
// connection cannot be reused.
Outcome Request::Drop(const char* what) {
    LOG_WARNING("%s: cannot read the request (%s); closing the connection\n", ProtoCmd2String(command), what);
    return Outcome::kClose;
}

// A path-as rule's path wins outright. Otherwise the ".." fault prefixes only the first entry, so
// "/a/b" goes out as "/../a/b".
std::string Request::PathOut(const std::string& path, bool first) const {
    const std::string sent = server.faults.SentPath(command, path);
    if (sent != path) return sent;
    return first && faults.dotdot_path ? "/.." + path : path;
}
