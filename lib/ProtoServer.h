// The server's half of the generic requests: reading what the client
// sends and writing the responses it expects. Used by the test server and
// by tests that play the peer. Nothing here flushes.
#pragma once

#include "Channel.h"
#include "Event.h"
#include "ProtoClient.h"
#include "ProtoRecords.h"
#include "ProtoSync.h"

#include <cstdint>
#include <string>
#include <vector>

// Header with |command| and the response code section.
int ProtoWriteResponse(Channel& channel, uint8_t command, uint8_t code);
// Reads a request header; any command is accepted and returned.
int ProtoReadRequestHeader(Channel& channel, uint8_t& command);

// The session section of a basic request (after its header).
int ProtoReadSession(Channel& channel, std::string& session);
// The sections of an upload request after the session.
int ProtoReadUploadSections(Channel& channel, uint64_t& sync_id, uint8_t& file_type, uint8_t& file_op,
                            std::string& path);
// The sections of a download request after the session.
int ProtoReadDownloadSections(Channel& channel, uint64_t& sync_id, std::string& path);
// The credentials block of the second-generation authentication.
int ProtoReadAuth2Request(Channel& channel, Auth2Request& request);

// The object description read by ProtoReadObjectInfo.
int ProtoWriteObjectInfo(Channel& channel, const ObjectInfo& info);
// The event list read by ProtoReadEvents: server events, numbered from 0.
int ProtoWriteEvents(Channel& channel, uint64_t sync_id, const std::vector<Event>& events);
// The view list read by ProtoListView after the response code.
int ProtoWriteViews(Channel& channel, const std::vector<View>& views);

// The sync exchanges of protocol 4, the server's side. Readers take what
// follows the session section; writers leave flushing to the caller.

// Command 6: the client's sync id.
int ProtoReadPullSections(Channel& channel, uint64_t& sync_id);
// The event list read by ProtoReadEventsV3: its head, then each event
// with the sequence number it is to carry (its index, unless a test wants
// otherwise).
int ProtoWriteEventListHead(Channel& channel, uint64_t sync_id, uint64_t count);
int ProtoWriteEventV3(Channel& channel, uint32_t sequence, const Event& event);

// Command 9: the base object and the blocks asked for.
int ProtoReadDownloadObjectSections(Channel& channel, ObjectID& base, uint32_t& blocks);
// Everything of an upload request after the session, up to the
// descriptions of the payloads (the request's files stay empty). The
// request's dialect says whether the meta blocks come first.
int ProtoReadUploadObjectSections(Channel& channel, UploadRequest& request);
// Command 7 carries a node operation or, from a client of protocol 3, an
// upload. Both begin with the sync id; the section after it tells them
// apart: the file type starts a node operation, the path an upload's base
// object id. Reads the sections after the session into |node| or into
// |upload| (then in the generation-3 dialect); any other section is -5.
struct NodeOperationRequest {
    uint64_t sync_id = 0;
    uint8_t file_type = 0;
    uint8_t file_op = 0;
    std::string path;
};
enum class Command7Body { kNodeOperation, kUpload };
int ProtoReadCommand7Sections(Channel& channel, Command7Body& body, NodeOperationRequest& node,
                              UploadRequest& upload);
// The blocks the server wants of an upload.
int ProtoWriteUploadAck(Channel& channel, uint32_t blocks);
// Command 15: the object the client removes.
int ProtoReadRemoveSections(Channel& channel, ObjectID& object);
