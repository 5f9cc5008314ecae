// One request on one connection, and what every handler shares: the
// session check, the injected faults, the shape of a refusal, the
// keep-alive grant and the request log record.
#pragma once

#include "Accounts.h"
#include "Channel.h"
#include "ServerChannel.h"
#include "FaultInjector.h"
#include "RequestLog.h"
#include "ServerOptions.h"
#include "ShareStore.h"

#include <cstdint>
#include <string>

// What all connections share.
struct ServerContext {
    const ServerOptions& options;
    ShareStore& store;
    Accounts& accounts;
    FaultInjector& faults;
    RequestLog& log;
    const StopFlag& stop;
};

// Whether the connection takes another request.
enum class Outcome { kKeepOpen, kClose };

class Request {
public:
    Request(ServerContext& server, ServerChannel& channel, uint8_t command, const FaultPlan& faults);

    ServerContext& server;
    ServerChannel& channel;
    const uint8_t command;
    // The plan taken with the header, joined by the rules kept for the
    // entry once NamePath names it.
    FaultPlan faults;
    RequestRecord record;
    SessionInfo session;
    bool authenticated = false;
    // The body is an upload: command 19, or command 7 from a client of
    // protocol 3. It is answered with the acknowledgement and the
    // keep-alive whatever the command.
    bool carries_upload = false;

    // The request names the entry |path|: it goes into the log record,
    // and the fault rules kept for that entry join the plan.
    void NamePath(const std::string& path);
    // Reads the session section and looks the session up; false when the
    // section cannot be read.
    bool ReadSession();
    // The keep-alive seconds this answer grants.
    uint32_t Alive() const;
    // Waits the injected delay; called before the first byte of an answer.
    void BeginAnswer();
    // The response header with |code| (recorded for the log).
    int WriteResponse(uint8_t code);
    // The blocks an upload is to send; a refusal after it sends none.
    int WriteUploadAck(uint32_t blocks);
    // The whole answer with a code other than 1, shaped as the client of
    // this command reads it.
    Outcome Refuse(uint8_t code);
    // Logs the request and flushes its finished answer; the connection
    // stays unless a step failed or the answer granted no keep-alive.
    Outcome Finish(int result);
    // Writes the request's log line, once. Finish does it before the last
    // flush, so a client that has its answer finds the line.
    void Log();
    // A request that could not be read: the stream is lost.
    Outcome Drop(const char* what);
    // The path an answer names the entry |path| by: a path-as rule's, else
    // |path| with the ".." fault applied when |first| (that fault changes
    // one entry of an answer).
    std::string PathOut(const std::string& path, bool first = true) const;

private:
    bool CarriesAlive(uint8_t code) const;

    bool answered_ = false;
    bool acknowledged_ = false;
    bool logged_ = false;
};

// Commands whose answers end with the keep-alive section.
bool AnswerCarriesAlive(uint8_t command, uint8_t code);
