// Connection test, the two generations of authentication, the user check,
// the view list and channel admission.
#include "Handlers.h"

#include "ErrorCodes.h"
#include "ProtoClient.h"
#include "ProtoCommon.h"
#include "ProtoServer.h"
#include "ProtoSync.h"

#include <vector>

namespace {

// Reported in the serial-number section of both the connection test and the user check.
constexpr const char* kServerSerial = "SYNC-TEST-SERVER-0001";
constexpr const char* kServerId = "sync-test-server";
// The first view this server offers; the --view options add more, with
// the ids that follow. Every view serves the whole share.
constexpr uint64_t kShareViewId = 0;
constexpr const char* kShareViewName = "home";

// Builds the list HandleListView sends: "home" with id 0, then each --view name with the next id,
// taken from the list's size before the push; with extra views a and b the ids are 0, 1 and 2.
std::vector<View> OfferedViews(const ServerOptions& options) {
    std::vector<View> views = {View{kShareViewId, kShareViewName}};
    for (const std::string& name : options.extra_views) views.push_back(View{views.size(), name});
    return views;
}

// Accepts exactly the ids OfferedViews hands out: with two extra views, ids 0 to 2 pass and 3 is
// refused.
bool IsOfferedView(const ServerOptions& options, uint64_t view_id) {
    return view_id <= options.extra_views.size();
}

// Makes a session for a verified user and names it in the log record.
std::string OpenSession(Request& request, const std::string& user) {
    // If no token can be made, FindSession rejects the empty token, so the request stays
    // unauthenticated, the log shows "-" and the caller gets an empty token.
    const std::string token = request.server.accounts.CreateSession(user);
    request.authenticated = request.server.accounts.FindSession(token, request.session);
    request.record.session = SessionLabel(token, request.authenticated ? &request.session : nullptr);
    return token;
}

// Credentials of the second-generation block: 1 with |token| set to the
// session to use, or the refusal code.
uint8_t CheckAuth2(Request& request, const Auth2Request& credentials, std::string& token) {
    Accounts& accounts = request.server.accounts;
    // A session given by the client takes precedence: the password is then not checked, and an
    // unknown session is refused as an authentication failure instead of falling back to user and
    // password.
    if (!credentials.session.empty()) {
        request.authenticated = accounts.FindSession(credentials.session, request.session);
        request.record.session = SessionLabel(credentials.session, request.authenticated ? &request.session : nullptr);
        if (!request.authenticated) return kRespAuthFailure;
        token = credentials.session;
        return kServerResponseOk;
    }
    const uint8_t code = accounts.Verify(credentials.user, credentials.password);
    if (code != kServerResponseOk) return code;
    // A session is opened only once the password matches; an empty token means none could be made.
    token = OpenSession(request, credentials.user);
    return token.empty() ? kRespServerError : kServerResponseOk;
}

}  // namespace

Outcome HandleTestConnection(Request& request) {
    // An injected response code replaces the whole reply before anything is written.
    if (request.faults.respond) return request.Refuse(*request.faults.respond);
    int result = request.WriteResponse(kServerResponseOk);
    // Each section is written only while every earlier write succeeded; Finish receives the first
    // failure or 0.
    if (result == 0) result = ProtoWriteSection(request.channel, ZPROTO_ID_PROTO_VERSION, ProtoVersionGet());
    if (result == 0) result = ProtoWriteSection(request.channel, ZPROTO_ID_SERIAL_NUMBER, std::string(kServerSerial));
    if (result == 0) result = ProtoWriteSection(request.channel, ZPROTO_ID_SERVER_ID, std::string(kServerId));
    return request.Finish(result);
}

Outcome HandleAuth(Request& request) {
    std::string user, password, client;
    // A section that cannot be read drops the request rather than refusing it; the fault and the
    // credential check come only after all three sections are read.
    if (ProtoReadSection(request.channel, ZPROTO_ID_USER, user) < 0 ||
        ProtoReadDecSection(request.channel, ZPROTO_ID_PASSWD, password) < 0 ||
        ProtoReadSection(request.channel, ZPROTO_ID_CLIENT, client) < 0)
        return request.Drop("credentials");
    if (request.faults.respond) return request.Refuse(*request.faults.respond);
    const uint8_t code = request.server.accounts.Verify(user, password);
    // Verify's code goes back unchanged, so the client can tell an unknown user from a wrong
    // password.
    if (code != kServerResponseOk) return request.Refuse(code);
    const std::string token = OpenSession(request, user);
    if (token.empty()) return request.Refuse(kRespServerError);
    int result = request.WriteResponse(kServerResponseOk);
    if (result == 0) result = ProtoWriteSection(request.channel, ZPROTO_ID_SESSION, token);
    return request.Finish(result);
}

Outcome HandleCheckUser(Request& request) {
    std::string user, password;
    if (ProtoReadSection(request.channel, ZPROTO_ID_USER, user) < 0 ||
        ProtoReadDecSection(request.channel, ZPROTO_ID_PASSWD, password) < 0)
        return request.Drop("credentials");
    if (request.faults.respond) return request.Refuse(*request.faults.respond);
    const uint8_t code = request.server.accounts.Verify(user, password);
    if (code != kServerResponseOk) return request.Refuse(code);
    // Unlike HandleAuth this opens no session; a match only earns the serial number.
    int result = request.WriteResponse(kServerResponseOk);
    if (result == 0) result = ProtoWriteSection(request.channel, ZPROTO_ID_SERIAL_NUMBER, std::string(kServerSerial));
    return request.Finish(result);
}

Outcome HandleAuth2(Request& request) {
    Auth2Request credentials;
    std::string client;
    uint64_t view_id = 0;
    if (ProtoReadAuth2Request(request.channel, credentials) != 0 ||
        ProtoReadSection(request.channel, ZPROTO_ID_CLIENT, client) < 0 ||
        ProtoReadSection(request.channel, ZPROTO_ID_VIEW_ID, view_id) < 0)
        return request.Drop("credentials");
    if (request.faults.respond) return request.Refuse(*request.faults.respond);
    std::string token;
    const uint8_t code = CheckAuth2(request, credentials, token);
    if (code != kServerResponseOk) return request.Refuse(code);
    // The view is checked after the credentials, so a valid login for an unknown view is refused
    // as no entry even though CheckAuth2 may already have opened a session.
    if (!IsOfferedView(request.server.options, view_id)) return request.Refuse(kRespNoEntry);
    int result = request.WriteResponse(kServerResponseOk);
    if (result == 0) result = ProtoWriteSection(request.channel, ZPROTO_ID_SESSION, token);
    return request.Finish(result);
}

Outcome HandleListView(Request& request) {
    Auth2Request credentials;
    if (ProtoReadAuth2Request(request.channel, credentials) != 0) return request.Drop("credentials");
    if (request.faults.respond) return request.Refuse(*request.faults.respond);
    std::string token;
    const uint8_t code = CheckAuth2(request, credentials, token);
    if (code != kServerResponseOk) return request.Refuse(code);
    const std::vector<View> views = OfferedViews(request.server.options);
    // The count is sent first and the loop stops at the first failed write, so a broken stream
    // ends the list early and Finish reports the failure.
    const uint32_t count = static_cast<uint32_t>(views.size());
    int result = request.WriteResponse(kServerResponseOk);
    if (result == 0) result = ProtoWriteSection(request.channel, ZPROTO_ID_VIEW_COUNT, count);
    for (uint32_t index = 0; result == 0 && index < count; ++index) {
        // With the bad_sequence fault every sequence number is one too high: three views are
        // numbered 1, 2, 3 instead of 0, 1, 2.
        const uint32_t sequence = request.faults.bad_sequence ? index + 1 : index;
        result = ProtoWriteSection(request.channel, ZPROTO_ID_SEQID, sequence);
        if (result == 0) result = ProtoWriteView(request.channel, views[index]);
    }
    return request.Finish(result);
}

Outcome HandleConnect(Request& request) {
    if (!request.ReadSession()) return request.Drop("session");
    if (request.faults.respond) return request.Refuse(*request.faults.respond);
    if (!request.authenticated) return request.Refuse(kRespAuthFailure);
    int result = request.WriteResponse(kServerResponseOk);
    if (result == 0) result = ProtoWriteSection(request.channel, ZPROTO_ID_ALIVE, request.Alive());
    return request.Finish(result);
}
