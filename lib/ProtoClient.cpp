/*
 * Client side of the request-response protocol over a Channel. Each request is a header, then
 * typed sections, then a flush. Each reply is read back as a header naming the same command, a
 * response code and, only when the code accepts, sections in a fixed order. Separate writers and
 * readers let callers pair them, while ProtoDoNodeOperation, Auth2, ListView and
 * ProtoTestConnection each run a whole exchange. A refusal code maps through ProtoResp2ErrorCode
 * and stops the read before any section of the reply.
 */
#include "ProtoClient.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "ProtoCommon.h"

#include <cinttypes>

#define LOG_COMPONENT "proto_client_debug"
#define LOG_UNIT "proto-client"

namespace {

// Values of the AUTH_TYPE section: a non-empty session selects kAuthBySession.
constexpr uint8_t kAuthByPassword = 0;
constexpr uint8_t kAuthBySession = 1;
// The META_BLOCK section sent first in every Auth2 request; it is always this value.
constexpr uint32_t kNoMetaBlocks = 0;

const char* Why(int code) { return GetErrorString(code); }

// Flushes a composed request; logs |text| with the failure.
int Flush(Channel& channel, const char* text) {
    const int result = channel.FlushWrite(0);
    if (result != 0) LOG_ERROR("%s%s\n", text, Why(result));
    return result;
}

// Reads the response of |command| and maps a refusal; |bad_response| (may
// be null) is logged with the refusal's message.
int ReadAcceptedResponse(Channel& channel, uint8_t command, const char* no_response, const char* bad_response) {
    uint8_t code = 0;
    int result = ProtoReadResponse(channel, command, code);
    if (result != 0) {
        LOG_ERROR("%s%s\n", no_response, Why(result));
        return result;
    }
    result = ProtoResp2ErrorCode(code);
    if (result != 0 && bad_response) LOG_ERROR("%s%s\n", bad_response, Why(result));
    return result;
}

// Reads one event's sections in this order: sequence, sync id, type, status, path. The sequence
// must equal the event's position in the list, so a dropped or reordered event stops the whole
// read as a protocol error. The sync id and path go straight into |event|, so a failure can leave
// it half filled.
int ReadOneEvent(Channel& channel, uint32_t index, Event& event) {
    uint32_t sequence = 0;
    int result = ProtoReadSection(channel, ZPROTO_ID_SEQID, sequence);
    if (result < 0) {
        LOG_ERROR("ReadEvents: Bad sequence id. %s\n", Why(result));
        return result;
    }
    if (sequence != index) {
        LOG_ERROR("ReadEvents: Bad sequence id. Expect %u but read %u\n", index, sequence);
        return -SYNC_ERR_PROTOCOL;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_SID, event.sync_id);
    if (result < 0) {
        LOG_ERROR("ReadEvents: Bad sync id. %s\n", Why(result));
        return result;
    }
    uint8_t file_type = 0;
    result = ProtoReadSection(channel, ZPROTO_ID_FILETYPE, file_type);
    if (result < 0) {
        LOG_ERROR("ReadEvents: Bad file type. %s\n", Why(result));
        return result;
    }
    uint8_t status = 0;
    result = ProtoReadSection(channel, ZPROTO_ID_FILESTATUS, status);
    if (result < 0) {
        LOG_ERROR("ReadEvents: Bad file status. %s\n", Why(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_PATH, event.path);
    if (result < 0) {
        LOG_ERROR("ReadEvents: Bad event path. %s\n", Why(result));
        return result;
    }
    // Any non-zero status is an addition and zero is a removal. Every type other than a file sets
    // the directory flag on top of the server flag.
    event.type = status != 0 ? EV_ADD : EV_REMOVE;
    event.flags = EV_FLAG_SERVER;
    if (file_type != kFileTypeFile) event.flags |= EV_FLAG_DIR;
    return 0;
}

// Writes the header with length 0 and the auth data but does not flush: callers append their own
// sections and flush afterwards. |who| names the caller in the logs.
int WriteAuth2Header(Channel& channel, uint8_t command, const Auth2Request& request, const char* who) {
    int result = ProtoWriteHeader(channel, 0, command);
    if (result != 0) {
        LOG_ERROR("%s: fail to send header. %s.\n", who, Why(result));
        return result;
    }
    result = ProtoWriteAuth2Request(channel, request);
    if (result != 0) LOG_ERROR("%s: fail to send auth data. %s.\n", who, Why(result));
    return result;
}

// Sends the auth data, then the client and the view, then flushes and reads the SCMD_AUTH_2 reply.
// |session| is assigned only after the new session section has arrived, so a failed exchange
// leaves it as it was.
int Auth2(Channel& channel, const Auth2Request& request, const std::string& client, uint64_t view_id,
          std::string& session) {
    int result = WriteAuth2Header(channel, SCMD_AUTH_2, request, "Auth2");
    if (result != 0) return result;
    result = ProtoWriteSection(channel, ZPROTO_ID_CLIENT, client);
    if (result != 0) {
        LOG_ERROR("Auth2: fail to send client. %s.\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_VIEW_ID, view_id);
    if (result != 0) {
        LOG_ERROR("Auth2: fail to send view_id. %s.\n", Why(result));
        return result;
    }
    result = channel.FlushWrite(0);
    if (result != 0) {
        LOG_ERROR("Auth2: fail to send data. %s.\n", Why(result));
        return result;
    }
    uint8_t code = 0;
    result = ProtoReadResponse(channel, SCMD_AUTH_2, code);
    if (result != 0) {
        LOG_ERROR("ReadAuth2Response: fail to recv response code. %s.\n", Why(result));
        return result;
    }
    result = ProtoResp2ErrorCode(code);
    if (result != 0) {
        LOG_ERROR("Auth2: fail to recv response.\n");
        return result;
    }
    std::string received;
    result = ProtoReadSection(channel, ZPROTO_ID_SESSION, received);
    if (result < 0) {
        LOG_ERROR("ReadAuth2Response: fail to recv session. %s.\n", Why(result));
        return result;
    }
    session = std::move(received);
    return 0;
}

// The count is checked against kMaxViewCount before any view is read, so a bad count cannot drive
// a long loop. Views are appended, so on failure |views| keeps those read so far. A refusal
// returns without a log line.
int ReadViewList(Channel& channel, std::vector<View>& views) {
    uint8_t code = 0;
    int result = ProtoReadResponse(channel, SCMD_LIST_VIEW, code);
    if (result != 0) {
        LOG_ERROR("ReadListViewResponse: fail to recv response code. %s.\n", Why(result));
        return result;
    }
    result = ProtoResp2ErrorCode(code);
    if (result != 0) return result;
    uint32_t count = 0;
    result = ProtoReadSection(channel, ZPROTO_ID_VIEW_COUNT, count);
    if (result < 0) {
        LOG_ERROR("ReadListViewResponse: fail to recv view count. %s.\n", Why(result));
        return result;
    }
    if (count > kMaxViewCount) {
        LOG_ERROR("ReadListViewResponse: view count %u exceeds the limit %u.\n", count, kMaxViewCount);
        return -SYNC_ERR_PROTOCOL;
    }
    for (uint32_t index = 0; index < count; ++index) {
        uint32_t sequence = 0;
        result = ProtoReadSection(channel, ZPROTO_ID_SEQID, sequence);
        if (result < 0) {
            LOG_ERROR("ReadListViewResponse: fail to recv sequence id. %s.\n", Why(result));
            return result;
        }
        // Each view must carry its position as its sequence id; a mismatch stops the read.
        if (sequence != index) {
            LOG_ERROR("ReadListViewResponse: unexpected sequence id %u (expect %u)\n", sequence, index);
            return -SYNC_ERR_PROTOCOL;
        }
        View view;
        result = ProtoReadView(channel, view);
        if (result != 0) {
            LOG_ERROR("ReadListViewResponse: fail to recv view. %s.\n", Why(result));
            return result;
        }
        views.push_back(std::move(view));
    }
    return 0;
}

int ListView(Channel& channel, const Auth2Request& request, std::vector<View>& views) {
    int result = WriteAuth2Header(channel, SCMD_LIST_VIEW, request, "ListView");
    if (result != 0) return result;
    result = channel.FlushWrite(0);
    if (result != 0) {
        LOG_ERROR("ListView: fail to send data. %s.\n", Why(result));
        return result;
    }
    return ReadViewList(channel, views);
}

}  // namespace

// The header's length and version are read but not checked; only the command must match
// |expected_command|. |response| is the raw code, so callers still pass it through
// ProtoResp2ErrorCode.
int ProtoReadResponse(Channel& channel, uint8_t expected_command, uint8_t& response) {
    uint16_t length = 0;
    uint8_t command = 0, version = 0;
    int result = ProtoReadHeader(channel, length, command, version);
    if (result != 0) {
        LOG_ERROR("ReadResponse: Bad header\n");
        return result;
    }
    if (command != expected_command) {
        LOG_ERROR("ReadResponse: Bad response. Expect command (%d) but got (%d)\n", expected_command, command);
        return -SYNC_ERR_PROTOCOL;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_RES, response);
    if (result < 0) {
        LOG_ERROR("ReadResponse: Bad section [%s]\n", ProtoGetSecAttr(ZPROTO_ID_RES)->name);
        return result;
    }
    return 0;
}

// Flushes before returning. The pull, upload and download requests append sections after it and
// flush again.
int ProtoWriteBasicRequest(Channel& channel, uint8_t command, uint16_t payload_length,
                           const std::string& session) {
    int result = ProtoWriteHeader(channel, payload_length, command);
    if (result != 0) {
        LOG_ERROR("WriteBasicRequest: Failed to send header. %s\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_SESSION, session);
    if (result != 0) {
        LOG_ERROR("WriteBasicdRequest: Failed to send session info. %s\n", Why(result));
        return result;
    }
    return Flush(channel, "WriteBasicRequest: Failed to send data. ");
}

int ProtoWriteConnRequest(Channel& channel, const std::string& session) {
    int result = ProtoWriteHeader(channel, 0, SCMD_REQUEST_CONNECT);
    if (result != 0) {
        LOG_ERROR("WriteConnRequest: Failed to send header. %s\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_SESSION, session);
    if (result != 0) {
        LOG_ERROR("WriteConnRequest: Failed to send session. %s\n", Why(result));
        return result;
    }
    return Flush(channel, "WriteConnRequest: Failed to send data. ");
}

// A refusal sets |alive| to 0 and is logged as a note, not an error. On acceptance |alive| holds
// the value the server sent.
int ProtoReadConnResponse(Channel& channel, uint32_t& alive) {
    uint8_t code = 0;
    int result = ProtoReadResponse(channel, SCMD_REQUEST_CONNECT, code);
    if (result != 0) {
        LOG_ERROR("ReadConnResponse: Failed to read response. %s\n", Why(result));
        return result;
    }
    result = ProtoResp2ErrorCode(code);
    if (result != 0) {
        LOG_NOTE("ReadConnResponse: Server responce: %s\n", Why(result));
        alive = 0;
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_ALIVE, alive);
    if (result < 0) {
        LOG_ERROR("ReadConnResponse: Failed to read alive value. %s\n", Why(result));
        return result;
    }
    return 0;
}

// Each later step runs only while every earlier one succeeded. A single log line reports whichever
// step failed.
int ProtoWritePullEventRequest(Channel& channel, const std::string& session, uint64_t sync_id) {
    int result = ProtoWriteBasicRequest(channel, SCMD_EVT_PULL, 0, session);
    if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_SID, sync_id);
    if (result == 0) result = channel.FlushWrite(0);
    if (result != 0) LOG_ERROR("WritePullEventRequest: %s\n", Why(result));
    return result;
}

// The sync id and the count come before the events, and the count is checked against |max_events|
// before any event is read. |sync_id| is written even when a later step fails, and events are
// appended, so a failure leaves those already read in |events|.
int ProtoReadEvents(Channel& channel, uint64_t& sync_id, std::vector<Event>& events, uint64_t max_events) {
    int result = ProtoReadSection(channel, ZPROTO_ID_SID, sync_id);
    if (result < 0) {
        LOG_ERROR("ReadEvents: Bad sync id. %s\n", Why(result));
        return result;
    }
    uint64_t count = 0;
    result = ProtoReadSection(channel, ZPROTO_ID_EVT_COUNT, count);
    if (result < 0) {
        LOG_ERROR("ReadEvents: Bad event count. %s\n", Why(result));
        return result;
    }
    if (count > max_events) {
        LOG_ERROR("ReadEvents: Bad event count. %" PRIu64 " events exceed the limit of %" PRIu64 "\n", count,
                  max_events);
        return -SYNC_ERR_PROTOCOL;
    }
    for (uint64_t index = 0; index < count; ++index) {
        Event event;
        // Sequence numbers are 32 bits: a longer list cannot be numbered.
        if (index > UINT32_MAX) return -SYNC_ERR_PROTOCOL;
        result = ReadOneEvent(channel, static_cast<uint32_t>(index), event);
        if (result != 0) return result;
        events.push_back(std::move(event));
    }
    return 0;
}

int ProtoWriteUploadRequest(Channel& channel, const std::string& session, uint64_t sync_id, uint8_t file_type,
                            uint8_t file_op, const std::string& path) {
    // The basic request is already flushed, so the sections below, in the order sync id, type, op
    // and path, go out in a second flush.
    int result = ProtoWriteBasicRequest(channel, SCMD_EVT_RECV, 0, session);
    if (result != 0) {
        LOG_ERROR("WriteUploadRequest: Failed to send basic request. %s\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_SID, sync_id);
    if (result != 0) {
        LOG_ERROR("WriteUploadRequest: Failed to send upload request (sync id). %s\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_FILETYPE, file_type);
    if (result != 0) {
        LOG_ERROR("WriteUploadRequest: Failed to send upload request (file type). %s\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_FILEOP, file_op);
    if (result != 0) {
        LOG_ERROR("WriteUploadRequest: Failed to send upload request (file op). %s\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_PATH, path);
    if (result != 0) {
        LOG_ERROR("WriteUploadRequest: Failed to send upload request (file path). %s\n", Why(result));
        return result;
    }
    return Flush(channel, "WriteUploadRequest: Failed to send data. ");
}

int ProtoWriteDownloadRequest(Channel& channel, const std::string& session, uint64_t sync_id,
                              const std::string& path) {
    // Like the upload request, but with only the sync id and the path after the session.
    int result = ProtoWriteBasicRequest(channel, SCMD_EVT_SEND, 0, session);
    if (result != 0) {
        LOG_ERROR("WriteDownloadRequest: Failed to send basic request. %s\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_SID, sync_id);
    if (result != 0) {
        LOG_ERROR("WriteDownloadRequest: Failed to send download request (sync id). %s\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_PATH, path);
    if (result != 0) {
        LOG_ERROR("WriteDownloadRequest: Failed to send download request (path). %s\n", Why(result));
        return result;
    }
    return Flush(channel, "WriteDownloadRequest: Failed to send data. ");
}

// Sends the upload request, which already flushes, and flushes again, then reads the reply to
// SCMD_EVT_RECV. A conflict also logs the path at info level.
int ProtoDoNodeOperation(Channel& channel, const std::string& session, uint64_t sync_id, uint8_t file_type,
                         uint8_t file_op, const std::string& path, ObjectInfo& info) {
    int result = ProtoWriteUploadRequest(channel, session, sync_id, file_type, file_op, path);
    if (result != 0) {
        LOG_ERROR("DoNodeOperation: Failed to send upload request. %s\n", Why(result));
        return result;
    }
    result = Flush(channel, "DoNodeOperation: Failed to send data. ");
    if (result != 0) return result;
    uint8_t code = 0;
    result = ProtoReadResponse(channel, SCMD_EVT_RECV, code);
    if (result != 0) {
        LOG_ERROR("DoNodeOperation: Bad response code. %s\n", Why(result));
        return result;
    }
    result = ProtoResp2ErrorCode(code);
    if (result != 0) {
        LOG_ERROR("DoNodeOperation: Bad response: %s\n", Why(result));
        if (result == -SYNC_ERR_CONFLICT) LOG_INFO("DoNodeOperation: Conflict on %s.\n", path.c_str());
        return result;
    }
    // The reply to a removal carries no object info, so |info| is left untouched.
    if (file_op == kFileOpRemove) return 0;
    result = ProtoReadObjectInfo(channel, info);
    if (result != 0) LOG_ERROR("DoNodeOperation: Bad events code. %s\n", Why(result));
    return result;
}

// Reads into a local and moves it into |info| only when every section has arrived. Size and hash
// come only for files, so for other types they keep their default values.
int ProtoReadObjectInfo(Channel& channel, ObjectInfo& info) {
    ObjectInfo received;
    int result = ProtoReadSection(channel, ZPROTO_ID_SID, received.sync_id);
    if (result < 0) {
        LOG_ERROR("ReadEventInfo: Bad file sid. %s\n", Why(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_FILETYPE, received.file_type);
    if (result < 0) {
        LOG_ERROR("ReadEventInfo: Bad file type. %s\n", Why(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_FILESTATUS, received.file_status);
    if (result < 0) {
        LOG_ERROR("ReadEventInfo: Bad file status. %s\n", Why(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_FILETIME, received.mtime);
    if (result < 0) {
        LOG_ERROR("ReadEventInfo: Bad file time. %s\n", Why(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_PATH, received.path);
    if (result < 0) {
        LOG_ERROR("ReadEventInfo: Bad file path. %s\n", Why(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_FILEUPDATER, received.updater);
    if (result < 0) {
        LOG_ERROR("ReadEventInfo: Bad file updator. %s\n", Why(result));
        return result;
    }
    if (received.file_type == kFileTypeFile) {
        result = ProtoReadSection(channel, ZPROTO_ID_FILESIZE, received.size);
        if (result < 0) {
            LOG_ERROR("ReadEventInfo: Bad file size. %s\n", Why(result));
            return result;
        }
        result = ProtoReadSection(channel, ZPROTO_ID_FILEHASH, received.hash);
        if (result < 0) {
            LOG_ERROR("ReadEventInfo: Bad file hash. %s\n", Why(result));
            return result;
        }
    }
    info = std::move(received);
    return 0;
}

int ProtoWriteAuthRequest(Channel& channel, const std::string& user, const std::string& password,
                          const std::string& client) {
    int result = ProtoWriteHeader(channel, 0, SCMD_AUTH);
    if (result != 0) {
        LOG_ERROR("WriteAuthRequest: Failed to send header. %s\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_USER, user);
    if (result != 0) {
        LOG_ERROR("WriteAuthRequest: Failed to send username. %s\n", Why(result));
        return result;
    }
    // Of the three sections, only the password goes through ProtoWriteEncSection.
    result = ProtoWriteEncSection(channel, ZPROTO_ID_PASSWD, password);
    if (result != 0) {
        LOG_ERROR("WriteAuthRequest: Failed to send password. %s\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_CLIENT, client);
    if (result != 0) {
        LOG_ERROR("WriteAuthRequest: Failed to send client id. %s\n", Why(result));
        return result;
    }
    return Flush(channel, "WriteAuthRequest: Failed to send data. ");
}

// Sections are read only when the server accepted; |session| changes only when the session section
// arrives.
int ProtoReadAuthResult(Channel& channel, std::string& session) {
    int result = ReadAcceptedResponse(channel, SCMD_AUTH, "ReadAuthResult: Failed to get response from server. ",
                                      "ReadAuthResult: Bad response: ");
    if (result != 0) return result;
    std::string received;
    result = ProtoReadSection(channel, ZPROTO_ID_SESSION, received);
    if (result < 0) {
        LOG_ERROR("ReadAuthResult: Failed to get session. %s\n", Why(result));
        return result;
    }
    session = std::move(received);
    return 0;
}

// The same user and password sections as the auth request, with no client id.
int ProtoWriteCheckUser(Channel& channel, const std::string& user, const std::string& password) {
    int result = ProtoWriteHeader(channel, 0, SCMD_USER_CHECK);
    if (result != 0) {
        LOG_ERROR("WriteCheckUser: Failed to send header. %s\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_USER, user);
    if (result != 0) {
        LOG_ERROR("WriteCheckUser: Failed to send username. %s\n", Why(result));
        return result;
    }
    result = ProtoWriteEncSection(channel, ZPROTO_ID_PASSWD, password);
    if (result != 0) {
        LOG_ERROR("WriteCheckUser: Failed to send password. %s\n", Why(result));
        return result;
    }
    return Flush(channel, "WriteCheckUser: Failed to send data. ");
}

int ProtoReadCheckUserResult(Channel& channel, std::string& serial) {
    int result = ReadAcceptedResponse(channel, SCMD_USER_CHECK, "ReadCheckUser: Failed to get response from server. ",
                                      "ReadCheckUser: Bad response: ");
    if (result != 0) return result;
    std::string received;
    // The serial number is assigned to |serial| only after it has been read in full.
    result = ProtoReadSection(channel, ZPROTO_ID_SERIAL_NUMBER, received);
    if (result < 0) {
        LOG_ERROR("ReadCheckUser: Failed to get zevo_sn. %s\n", Why(result));
        return result;
    }
    serial = std::move(received);
    return 0;
}

int ProtoWriteAuth2Request(Channel& channel, const Auth2Request& request) {
    int result = ProtoWriteSection(channel, ZPROTO_ID_META_BLOCK, kNoMetaBlocks);
    if (result != 0) {
        LOG_ERROR("WriteAuth2Request: fail to send meta blocks. %s.\n", Why(result));
        return result;
    }
    // An empty session selects password auth, so only the user and the password are sent.
    // Otherwise only the session is sent.
    const bool by_session = !request.session.empty();
    result = ProtoWriteSection(channel, ZPROTO_ID_AUTH_TYPE, by_session ? kAuthBySession : kAuthByPassword);
    if (result != 0) {
        LOG_ERROR("WriteAuth2Request: fail to send auth type. %s.\n", Why(result));
        return result;
    }
    if (by_session) {
        result = ProtoWriteSection(channel, ZPROTO_ID_SESSION, request.session);
        if (result != 0) {
            LOG_ERROR("Auth2Request: fail to send user name. %s\n", Why(result));
            return result;
        }
    } else {
        result = ProtoWriteSection(channel, ZPROTO_ID_USER, request.user);
        if (result != 0) {
            LOG_ERROR("Auth2Request: fail to send username. %s\n", Why(result));
            return result;
        }
        result = ProtoWriteEncSection(channel, ZPROTO_ID_PASSWD, request.password);
        if (result != 0) {
            LOG_ERROR("Auth2Request: fail to send password. %s\n", Why(result));
            return result;
        }
    }
    return Flush(channel, "Auth2Request: fail to send data. ");
}

int ProtoAuth2(Channel& channel, const std::string& user, const std::string& password, const std::string& client,
               uint64_t view_id, std::string& session) {
    // The empty session field makes the request authenticate by user and password.
    return Auth2(channel, Auth2Request{"", user, password}, client, view_id, session);
}

int ProtoAuth2BySession(Channel& channel, const std::string& session, const std::string& client,
                        uint64_t view_id, std::string& new_session) {
    // Empty user and password: the request carries only the old session.
    return Auth2(channel, Auth2Request{session, "", ""}, client, view_id, new_session);
}

int ProtoListView(Channel& channel, const std::string& user, const std::string& password,
                  std::vector<View>& views) {
    return ListView(channel, Auth2Request{"", user, password}, views);
}

int ProtoListViewBySession(Channel& channel, const std::string& session, std::vector<View>& views) {
    return ListView(channel, Auth2Request{session, "", ""}, views);
}

// Sends the header with no sections, flushes, then reads the response; each step runs only if the
// one before succeeded. A refusal returns without a log line. All three fields are read into
// locals and assigned only when all have arrived.
int ProtoTestConnection(Channel& channel, uint8_t& proto_version, std::string& serial, std::string& server_id) {
    int result = ProtoWriteHeader(channel, 0, SCMD_TEST_CONN);
    if (result == 0) result = channel.FlushWrite(0);
    uint8_t code = 0;
    if (result == 0) result = ProtoReadResponse(channel, SCMD_TEST_CONN, code);
    if (result != 0) {
        LOG_ERROR("TestConnection: %s\n", Why(result));
        return result;
    }
    result = ProtoResp2ErrorCode(code);
    if (result != 0) return result;
    uint8_t version = 0;
    std::string received_serial, received_id;
    result = ProtoReadSection(channel, ZPROTO_ID_PROTO_VERSION, version);
    if (result >= 0) result = ProtoReadSection(channel, ZPROTO_ID_SERIAL_NUMBER, received_serial);
    if (result >= 0) result = ProtoReadSection(channel, ZPROTO_ID_SERVER_ID, received_id);
    if (result < 0) {
        LOG_ERROR("TestConnection: %s\n", Why(result));
        return result;
    }
    proto_version = version;
    serial = std::move(received_serial);
    server_id = std::move(received_id);
    return 0;
}

int ProtoConnect(Channel& channel, const std::string& address, int port) {
    // Every non-zero result of Open becomes -1, so the channel's own error code is not passed on.
    return channel.Open(address.c_str(), port, false) == 0 ? 0 : -1;
}

// Always returns 0.
int ProtoDisconnect(Channel& channel) {
    channel.Close();
    return 0;
}
