// The client's half of the sync exchanges of protocol 4: channel admission,
// the event pull with its event list, download, upload and remove. Each
// exchange ends with the keep-alive section the server grants. The syncer
// and the workers call these on a channel they took from the pool; |who|
// begins the lines they log about a failed exchange ("Syncer: ",
// "Worker (3): ").
#pragma once

#include "Channel.h"
#include "ErrorCodes.h"
#include "Event.h"
#include "ProtoClient.h"
#include "ProtoFilePayload.h"
#include "ProtoRecords.h"
#include "TempFile.h"

#include <cstdint>
#include <string>
#include <vector>

// Which parts of an object a download or upload message carries.
constexpr uint32_t kBlockContent = 1;
constexpr uint32_t kBlockCommonAttr = 2;
constexpr uint32_t kBlockMacAttr = 4;
constexpr uint32_t kBlockAll = kBlockContent | kBlockCommonAttr | kBlockMacAttr;

// Meta blocks of an upload request: which version records follow.
constexpr uint32_t kMetaProtocolVersion = 1;
constexpr uint32_t kMetaFilterVersion = 2;

// Event list: section 14 says whether the entry exists, section 15 whether
// it is a directory.
constexpr uint8_t kEventRemoved = 0;
constexpr uint8_t kEventExists = 1;
constexpr uint8_t kEventFile = 0;
constexpr uint8_t kEventDirectory = 1;


struct FileBlock {
    // One payload: what it holds, the object's size and checksum once it
    // is applied, and the file holding it.
    struct Description {
        uint8_t delta_type = kPayloadPlain;
        uint64_t size = 0;
        std::string checksum;
        TempFile data;
    };
};

struct RequestChannelContext {
    std::string session;
    int32_t response = 0;
    uint32_t alive = 0;
};

struct PullEventContext {
    uint64_t syncId = 0;
    std::string session;
    int32_t response = 0;
    uint64_t newSyncId = 0;
    std::vector<Event> events;
    uint32_t alive = 0;
};

struct DownloadResponse {
    int32_t response = 0;
    ObjectID object;
    uint8_t object_type = kFileTypeFile;
    uint32_t blocks = 0;
    CommonAttributeBlock attributes;
    // Their holders' prefixes say where the received files are created.
    FileBlock::Description content;
    // Asked once the content payload's head has arrived, before any of
    // its bytes are stored (content.size and content.checksum are read by
    // then); none accepts everything.
    PayloadAdmission admit_content;
    // Sees each block of the content payload once, in order, as it is
    // stored (after an admission that let it in); none sees nothing.
    PayloadObserver observe_content;
    FileBlock::Description mac_attributes;
    // Asked as admit_content is, for the attribute payload (its size and
    // checksum are read by then); none accepts everything.
    PayloadAdmission admit_attributes;
    uint32_t alive = 0;
};

struct DownloadContext {
    std::string session;
    ObjectID base;
    uint32_t blocks = kBlockAll;
    DownloadResponse response;
};

// Channel timeouts of the upload exchange: waiting for the acknowledgement,
// then for the server to apply what it received.
constexpr uint32_t kUploadAckTimeout = 30;
constexpr uint32_t kUploadApplyTimeout = 600;

// What the protocol generations do differently in the upload exchange:
// the command of the request and its response, whether the meta blocks
// with the protocol and filter versions follow the session, and whether
// the delta type section carries the content's flag as stored rather
// than reduced to 0 or 1.
struct UploadDialect {
    uint8_t command;
    bool sends_versions;
    bool delta_flag_as_stored;

    static UploadDialect ForGeneration(int generation);
    // The value of the delta type section for a content whose flag is |stored|.
    uint8_t DeltaTypeSection(uint8_t stored) const;
};

struct UploadRequest {
    UploadDialect dialect = UploadDialect::ForGeneration(4);
    std::string session;
    // Sent only when the dialect sends the versions.
    uint32_t meta_blocks = kMetaProtocolVersion | kMetaFilterVersion;
    ProtocolVersion protocol_version;
    FilterVersion filter_version;
    ObjectID base;
    uint8_t object_type = kFileTypeFile;
    uint32_t sync_blocks = kBlockAll;
    uint32_t data_blocks = kBlockCommonAttr;
    FileBlock::Description content;
    CommonAttributeBlock attributes;
    FileBlock::Description mac_attributes;
};

struct UploadContext {
    UploadRequest request;
    // Seconds the channel waits for the acknowledgement, then (after data
    // was sent) for the response.
    uint32_t ack_timeout = kUploadAckTimeout;
    uint32_t apply_timeout = kUploadApplyTimeout;
    int32_t response = 0;
    ObjectID object;
    CommonAttributeBlock attributes;
    uint32_t alive = 0;
};

struct RemoveContext {
    std::string session;
    ObjectID object;
    int32_t response = 0;
    uint32_t alive = 0;
};

// Command 14. 0 or the failure; the caller looks at ctx.response.
int ProtoRequestChannel(Channel& channel, RequestChannelContext& ctx, const std::string& who);

// The event list of a pull response: the server's sync id, the count,
// then per event its sequence number, sync id, existence, kind, size and
// checksum (existing files only) and path. A sequence number out of order
// is -5; a count the data does not reach ends as the channel does. An
// event whose path is not a share path is read, logged and left out; the
// others are kept. Events read before a failure stay in |events|.
int ProtoReadEventsV3(Channel& channel, uint64_t& newSyncId, std::vector<Event>& events);
// Command 6: request, response code, the list on code 1, then the
// keep-alive section whatever the code.
int ProtoPullEvent(Channel& channel, PullEventContext& ctx);

// Command 9; the received files go into ctx.response's holders.
int ProtoDownloadObject(Channel& channel, DownloadContext& ctx);
int ProtoReadDownloadResponse(Channel& channel, DownloadResponse& response);

// Command 19 (7 in generation 3), step by step and as a whole. No file
// data travels in the request; the server's acknowledgement says which
// payloads follow. An acknowledgement asking for a block the request did
// not offer is -5, and nothing is sent.
int ProtoWriteUploadRequest(Channel& channel, const UploadRequest& request);
int ProtoReadUploadAck(Channel& channel, uint32_t& blocks, uint32_t timeout = kUploadAckTimeout);
int ProtoWriteUploadData(Channel& channel, const UploadRequest& request, uint32_t blocks);
int ProtoReadUploadResponse(Channel& channel, UploadContext& ctx);
int ProtoUploadObject(Channel& channel, UploadContext& ctx, const std::string& who);

// Command 15.
int ProtoRemoveObject(Channel& channel, RemoveContext& ctx, const std::string& who);
