// The client's generic exchanges as a server answers them: each sends its
// request on a real channel and reads the response header, the response
// code and what follows it.
#include "FuzzPeer.h"
#include "FuzzSelector.h"
#include "FuzzTarget.h"

#include "ProtoClient.h"
#include "ProtoCommon.h"
#include "ProtoServer.h"
#include "ProtoSync.h"

#include <functional>

namespace {

// Sent by the exchanges that carry a session.
const char kSession[] = "fuzz-session";

// One client exchange and a server answer it accepts. Its position in Exchanges() is the selector
// byte: FuzzOne picks an entry by the first input byte, and FuzzSeeds prefixes each recorded
// answer with the entry's index.
struct Exchange {
    const char* name;
    std::function<int(Channel&)> run;           // 0 when the answer was taken
    std::function<int(Channel&)> valid_answer;  // a server's answer, with our writers
};

// An add event from the server for the event-list answer, either a file or a directory, with the
// fixed sync id 9.
Event ServerEvent(const char* path, bool directory) {
    Event event;
    event.type = EV_ADD;
    event.flags = EV_FLAG_SERVER | (directory ? static_cast<uint32_t>(EV_FLAG_DIR) : 0u);
    event.sync_id = 9;
    event.path = path;
    return event;
}

ObjectInfo SampleInfo() {
    ObjectInfo info;
    info.sync_id = 31;
    info.file_type = kFileTypeFile;
    info.file_status = 1;
    info.path = "/docs/report.pdf";
    info.updater = "alice";
    info.mtime = 1700000000;
    info.size = 4096;
    info.hash = "00112233445566778899aabbccddeeff";
    return info;
}

// Every answer starts with a response header for |command| and the OK code; |rest| writes what
// follows, when it is given.
int Answer(Channel& c, uint8_t command, const std::function<int(Channel&)>& rest = nullptr) {
    int result = ProtoWriteResponse(c, command, kServerResponseOk);
    if (result == 0 && rest) result = rest(c);
    return result;
}

// Built once. The order is part of the seeds, because indices go into the recorded inputs and the
// bad seeds below name entries 0 (request-channel) and 4 (auth). With ten entries, a first byte of
// 14 picks entry 4.
const std::vector<Exchange>& Exchanges() {
    static const std::vector<Exchange> exchanges = {
        {"request-channel",
         [](Channel& c) {
             RequestChannelContext ctx;
             ctx.session = kSession;
             return ProtoRequestChannel(c, ctx, "Fuzz: ");
         },
         [](Channel& c) {
             return Answer(c, SCMD_REQUEST_CONNECT,
                           [](Channel& a) { return ProtoWriteSection(a, ZPROTO_ID_ALIVE, uint32_t{60}); });
         }},
        {"conn-response",
         [](Channel& c) {
             uint32_t alive = 0;
             return ProtoReadConnResponse(c, alive);
         },
         [](Channel& c) {
             // Same command as request-channel's answer, but read by the bare connection-response
             // reader, with a different keep-alive value.
             return Answer(c, SCMD_REQUEST_CONNECT,
                           [](Channel& a) { return ProtoWriteSection(a, ZPROTO_ID_ALIVE, uint32_t{30}); });
         }},
        {"event-list",
         [](Channel& c) {
             uint8_t code = 0;
             int result = ProtoReadResponse(c, SCMD_EVT_PULL, code);
             uint64_t sync_id = 0;
             std::vector<Event> events;
             // A non-OK code skips the event list, so the exchange's verdict is then the result of
             // the header read alone.
             if (result == 0 && code == kServerResponseOk) result = ProtoReadEvents(c, sync_id, events);
             return result;
         },
         [](Channel& c) {
             return Answer(c, SCMD_EVT_PULL, [](Channel& a) {
                 return ProtoWriteEvents(a, 12, {ServerEvent("/a.txt", false), ServerEvent("/dir", true)});
             });
         }},
        {"node-operation",
         [](Channel& c) {
             ObjectInfo info;
             return ProtoDoNodeOperation(c, kSession, 0, kFileTypeFile, kFileOpCreate, "/docs/report.pdf", info);
         },
         [](Channel& c) { return Answer(c, SCMD_EVT_RECV, [](Channel& a) { return ProtoWriteObjectInfo(a, SampleInfo()); }); }},
        {"auth",
         [](Channel& c) {
             std::string session;
             int result = ProtoWriteAuthRequest(c, "alice", "pw", "alice@host");
             // The result is read only when the request went out; otherwise the failed write is
             // the verdict.
             return result == 0 ? ProtoReadAuthResult(c, session) : result;
         },
         [](Channel& c) {
             return Answer(c, SCMD_AUTH, [](Channel& a) { return ProtoWriteSection(a, ZPROTO_ID_SESSION, std::string("new")); });
         }},
        {"check-user",
         [](Channel& c) {
             std::string serial;
             int result = ProtoWriteCheckUser(c, "alice", "pw");
             return result == 0 ? ProtoReadCheckUserResult(c, serial) : result;
         },
         [](Channel& c) {
             return Answer(c, SCMD_USER_CHECK,
                           [](Channel& a) { return ProtoWriteSection(a, ZPROTO_ID_SERIAL_NUMBER, std::string("SN-1")); });
         }},
        {"auth2",
         [](Channel& c) {
             std::string session;
             return ProtoAuth2(c, "alice", "pw", "alice@host", 1, session);
         },
         [](Channel& c) {
             return Answer(c, SCMD_AUTH_2, [](Channel& a) { return ProtoWriteSection(a, ZPROTO_ID_SESSION, std::string("s2")); });
         }},
        {"list-view",
         [](Channel& c) {
             std::vector<View> views;
             return ProtoListViewBySession(c, kSession, views);
         },
         [](Channel& c) {
             return Answer(c, SCMD_LIST_VIEW, [](Channel& a) { return ProtoWriteViews(a, {View{1, "Home"}, View{2, "Team"}}); });
         }},
        {"test-connection",
         [](Channel& c) {
             uint8_t version = 0;
             std::string serial, server_id;
             return ProtoTestConnection(c, version, serial, server_id);
         },
         [](Channel& c) {
             return Answer(c, SCMD_TEST_CONN, [](Channel& a) {
                 // Stops at the first section that fails to write.
                 int result = ProtoWriteSection(a, ZPROTO_ID_PROTO_VERSION, uint8_t{40});
                 if (result == 0) result = ProtoWriteSection(a, ZPROTO_ID_SERIAL_NUMBER, std::string("SN-1"));
                 if (result == 0) result = ProtoWriteSection(a, ZPROTO_ID_SERVER_ID, std::string("srv"));
                 return result;
             });
         }},
        {"remove",
         [](Channel& c) {
             RemoveContext ctx;
             ctx.session = kSession;
             ctx.object = ObjectID{5, "/old.txt"};
             return ProtoRemoveObject(c, ctx, "Fuzz: ");
         },
         [](Channel& c) {
             return Answer(c, SCMD_EVT_REMOVE, [](Channel& a) { return ProtoWriteSection(a, ZPROTO_ID_ALIVE, uint32_t{60}); });
         }},
    };
    return exchanges;
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
    const Exchange* exchange = FuzzPick(Exchanges(), data, size);
    // An empty input selects nothing and counts as refused.
    if (!exchange) return 1;
    // The peer sends the remaining bytes, without the selector, and its pump drains whatever the
    // exchange writes, so a request never blocks. At scope end the channel is closed first, and
    // then the peer's destructor joins the pump.
    FuzzChannel wire(data, size);
    // Any non-zero result is folded into 1.
    return exchange->run(wire.channel) == 0 ? 0 : 1;
}

std::vector<FuzzSeed> FuzzSeeds() {
    std::vector<FuzzSeed> seeds;
    for (size_t i = 0; i < Exchanges().size(); ++i) {
        const Exchange& exchange = Exchanges()[i];
        // The answer is recorded from the project's writers, with the entry's index as its first
        // byte.
        const std::string valid = FuzzPicked(i, RecordWire(exchange.valid_answer));
        seeds.push_back({std::string("valid-") + exchange.name, valid, true});
        // Cuts keep the selector byte, so each truncation still reaches the same exchange; a
        // 21-byte input yields cuts at 2, 11 and 20.
        AddTruncations(seeds, exchange.name, valid, 1);
    }
    // An answer to another command, and a refusal.
    seeds.push_back({"bad-other-command", FuzzPicked(0, RecordWire([](Channel& c) {
                                                          return ProtoWriteResponse(c, SCMD_AUTH, kServerResponseOk);
                                                      })),
                     false});
    // Entry 4, auth, is answered with code 5 in place of the OK code.
    seeds.push_back({"bad-refused-auth", FuzzPicked(4, RecordWire([](Channel& c) {
                                                         return ProtoWriteResponse(c, SCMD_AUTH, 5);
                                                     })),
                     false});
    return seeds;
}
