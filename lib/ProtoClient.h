// The client side of the generic requests: response status, the basic
// request that carries the session, the connection request, pulling
// events, node operations, download requests, authentication (two
// generations), the user check, view listing and the connection test.
// Every message is a header, its sections and one flush; every response is
// a header, the response code and, when the code is 1, its sections.
#pragma once

#include "Channel.h"
#include "Event.h"
#include "ProtoRecords.h"

#include <cstdint>
#include <string>
#include <vector>

// File types and operations of node operations and upload requests.
constexpr uint8_t kFileTypeFile = 0;
constexpr uint8_t kFileTypeDirectory = 1;
constexpr uint8_t kFileOpRemove = 0;
constexpr uint8_t kFileOpCreate = 1;

// Default cap on the event count a pull response may announce; the daemon
// passes its "max_pull_events" setting.
constexpr uint64_t kDefaultMaxPullEvents = 1000000;
// Cap on the view count of a view list.
constexpr uint32_t kMaxViewCount = 65536;

// Where to reach the server and whose session to use.
struct AuthInfo {
    // Used when |address| is empty.
    std::string local_socket_path;
    // Dotted-quad IPv4 address.
    std::string address;
    uint32_t port = 0;
    std::string session;
};

// Credentials of the second-generation authentication and of view
// listing: by session when it is non-empty, else by user name and password.
struct Auth2Request {
    std::string session;
    std::string user;
    std::string password;
};

// The server's description of one object.
struct ObjectInfo {
    uint64_t sync_id = 0;
    uint8_t file_type = kFileTypeFile;
    uint8_t file_status = 0;
    std::string path;
    std::string updater;
    uint32_t mtime = 0;
    // Files only.
    uint64_t size = 0;
    std::string hash;
};

// Reads a response header (which must carry |expected_command|) and its
// code. A code other than 1 is not a failure of this call.
int ProtoReadResponse(Channel& channel, uint8_t expected_command, uint8_t& response);
// Header, session section, flush. Worker requests append their sections.
int ProtoWriteBasicRequest(Channel& channel, uint8_t command, uint16_t payload_length,
                           const std::string& session);

int ProtoWriteConnRequest(Channel& channel, const std::string& session);
// |alive|: seconds the server keeps the connection usable (0: refused).
int ProtoReadConnResponse(Channel& channel, uint32_t& alive);

int ProtoWritePullEventRequest(Channel& channel, const std::string& session, uint64_t sync_id);
// The event list after a response code of 1. A count above |max_events| is
// -5. Events read before a failure stay in |events|.
int ProtoReadEvents(Channel& channel, uint64_t& sync_id, std::vector<Event>& events,
                    uint64_t max_events = kDefaultMaxPullEvents);

int ProtoWriteUploadRequest(Channel& channel, const std::string& session, uint64_t sync_id, uint8_t file_type,
                            uint8_t file_op, const std::string& path);
int ProtoWriteDownloadRequest(Channel& channel, const std::string& session, uint64_t sync_id,
                              const std::string& path);
// Upload request and its response; with an operation other than remove the
// object description follows. Returns 0 or the (mapped) failure.
int ProtoDoNodeOperation(Channel& channel, const std::string& session, uint64_t sync_id, uint8_t file_type,
                         uint8_t file_op, const std::string& path, ObjectInfo& info);
int ProtoReadObjectInfo(Channel& channel, ObjectInfo& info);

int ProtoWriteAuthRequest(Channel& channel, const std::string& user, const std::string& password,
                          const std::string& client);
int ProtoReadAuthResult(Channel& channel, std::string& session);
int ProtoWriteCheckUser(Channel& channel, const std::string& user, const std::string& password);
int ProtoReadCheckUserResult(Channel& channel, std::string& serial);

int ProtoWriteAuth2Request(Channel& channel, const Auth2Request& request);
int ProtoAuth2(Channel& channel, const std::string& user, const std::string& password, const std::string& client,
               uint64_t view_id, std::string& session);
int ProtoAuth2BySession(Channel& channel, const std::string& session, const std::string& client,
                        uint64_t view_id, std::string& new_session);
int ProtoListView(Channel& channel, const std::string& user, const std::string& password,
                  std::vector<View>& views);
int ProtoListViewBySession(Channel& channel, const std::string& session, std::vector<View>& views);

int ProtoTestConnection(Channel& channel, uint8_t& proto_version, std::string& serial, std::string& server_id);

// Open(address, port, false): -1 when it fails, else 0.
int ProtoConnect(Channel& channel, const std::string& address, int port);
int ProtoDisconnect(Channel& channel);
