// The server's half of the generic requests: reading what the client
// sends and writing the responses it expects. Used by the test server and
// by tests that play the peer. Nothing here flushes.
#pragma once

#include "Channel.h"
#include "Event.h"
#include "ProtoClient.h"
#include "ProtoRecords.h"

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
