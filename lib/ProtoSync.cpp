/*
 * Runs the client's side of the protocol-4 sync exchanges: opening a channel, pulling the server's
 * event list, downloading an object with its payloads, uploading one in two rounds and removing
 * one. Each exchange writes its request, reads the response code and, only for an OK code, the
 * record that follows; most then read a keep-alive value whatever the code. A non-OK code is
 * stored in the context and returned as success, so callers check the stored code. Paths the
 * server sends are checked to be share paths before use, and most failures are logged with the
 * step that failed.
 */
#include "ProtoSync.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "ProtoCommon.h"
#include "SyncPath.h"

#include <cinttypes>

#define LOG_COMPONENT "proto_client_debug"
#define LOG_UNIT "proto-sync"

namespace {

const char* Why(int code) { return GetErrorString(code); }

// The keep-alive section that ends every sync exchange; the caller logs.
int ReadAlive(Channel& channel, uint32_t& alive) {
    // A positive byte count becomes 0, so callers can treat any nonzero result as failure.
    const int result = ProtoReadSection(channel, ZPROTO_ID_ALIVE, alive);
    return result < 0 ? result : 0;
}

// A path from the server names an entry of the share, never anything
// outside it.
int CheckServerPath(const std::string& path, const char* who) {
    // A path that fails the check is logged in printable form and fails the exchange as a protocol
    // error; the event list refuses such entries one by one instead.
    if (IsSafeSyncPath(path)) return 0;
    LOG_ERROR("%s: the server sent the path '%s', which is not a share path\n", who,
              PrintableSyncPath(path).c_str());
    return -SYNC_ERR_PROTOCOL;
}

// One event of the list. |accepted| is false for an event whose path is not
// a share path: it is read whole and left out, so one bad entry never
// stalls the other changes of the pull.
int ReadEventV3(Channel& channel, uint64_t index, Event& event, bool& accepted) {
    uint32_t sequence = 0;
    int result = ProtoReadSection(channel, ZPROTO_ID_SEQID, sequence);
    if (result < 0) {
        LOG_ERROR("ReadEvents: fail to recv sequence id. %s\n", Why(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_SID, event.sync_id);
    if (result < 0) {
        LOG_ERROR("ReadEvents: fail to recv sync id. %s\n", Why(result));
        return result;
    }
    uint8_t exists = 0;
    // Here the file type section carries whether the entry exists and the file status section
    // carries file or directory, the layout ProtoWriteEventV3 writes.
    result = ProtoReadSection(channel, ZPROTO_ID_FILETYPE, exists);
    if (result < 0) {
        LOG_ERROR("ReadEvents: fail to recv file type. %s\n", Why(result));
        return result;
    }
    uint8_t kind = 0;
    result = ProtoReadSection(channel, ZPROTO_ID_FILESTATUS, kind);
    if (result < 0) {
        LOG_ERROR("ReadEvents: fail to recv file status. %s\n", Why(result));
        return result;
    }
    // Size and hash are present only for a file that was not removed; a directory or a removed
    // entry goes straight to its path.
    if (exists != kEventRemoved && kind == kEventFile) {
        result = ProtoReadSection(channel, ZPROTO_ID_FILESIZE, event.size);
        if (result < 0) {
            LOG_ERROR("ReadEvents: fail to recv file size. %s\n", Why(result));
            return result;
        }
        result = ProtoReadSection(channel, ZPROTO_ID_FILEHASH, event.hash);
        if (result < 0) {
            LOG_ERROR("ReadEvents: fail to recv file hash. %s\n", Why(result));
            return result;
        }
    }
    result = ProtoReadSection(channel, ZPROTO_ID_PATH, event.path);
    if (result < 0) {
        LOG_ERROR("ReadEvents: Bad event path. %s\n", Why(result));
        return result;
    }
    // The sequence check comes after the path, so the event is consumed whole first; a mismatch
    // such as index 2 carrying sequence 3 returns a protocol error and ends the pull.
    if (sequence != index) {
        LOG_ERROR("ReadEvents: Bad sequence id. Expect %u but read %u\n", static_cast<uint32_t>(index), sequence);
        return -SYNC_ERR_PROTOCOL;
    }
    accepted = IsSafeSyncPath(event.path);
    // A refused event returns 0 with accepted false and its type and flags left unset; the caller
    // drops it, yet its index still counts, so the next event must carry the following sequence
    // number.
    if (!accepted) {
        LOG_WARNING("ReadEvents: refusing the event of sync id %" PRIu64 " for '%s': not a share path\n",
                    event.sync_id, PrintableSyncPath(event.path).c_str());
        return 0;
    }
    event.type = exists != kEventRemoved ? EV_ADD : EV_REMOVE;
    // Flags are assigned rather than combined: every accepted event is marked as coming from the
    // server, plus the directory flag for a directory.
    event.flags = EV_FLAG_SERVER;
    if (kind == kEventDirectory) event.flags |= EV_FLAG_DIR;
    return 0;
}

// Reads one received payload into |block|'s file, which is created here;
// the caller logs a failure of the transfer.
int ReadPayload(Channel& channel, FileBlock::Description& block, bool& created,
                const PayloadAdmission& admit = nullptr, const PayloadObserver& observe = nullptr) {
    // created lets the caller tell a failed file creation, logged here, from a failed transfer,
    // which the caller logs.
    created = block.data.create() == 0;
    if (!created) {
        LOG_ERROR("DownloadResponse: failed to create tmpfile.\n");
        return -SYNC_ERR_SYSTEM;
    }
    // The payload is read into the new file's path with the block's delta type; the admission and
    // observer callbacks, empty by default, are passed through to ProtoReadFile.
    return ProtoReadFile(channel, block.delta_type, block.data.getPath(), admit, observe);
}

int ReadDownloadContent(Channel& channel, DownloadResponse& response) {
    // A directory cannot carry content, so a content block for one fails before any of its
    // sections are read.
    if (response.object_type == kFileTypeDirectory) {
        LOG_ERROR("DownloadResponse: receiving directory with file data.\n");
        return -SYNC_ERR_PROTOCOL;
    }
    int result = ProtoReadSection(channel, ZPROTO_ID_FILESIZE, response.content.size);
    if (result < 0) return result;
    result = ProtoReadSection(channel, ZPROTO_ID_FILEHASH, response.content.checksum);
    if (result < 0) return result;
    bool created = false;
    // Content gets both its admission and its observer callback; the Mac attribute payload below
    // gets only its admission callback.
    result = ReadPayload(channel, response.content, created, response.admit_content, response.observe_content);
    if (result != 0 && created) LOG_ERROR("DownloadResponse: failed to recv file data. %s.\n", Why(result));
    return result;
}

int ReadDownloadMacAttributes(Channel& channel, DownloadResponse& response) {
    int result = ProtoReadSection(channel, ZPROTO_ID_MACSIZE, response.mac_attributes.size);
    if (result < 0) {
        LOG_ERROR("DownloadResponse: failed to recv mac attribute size. %s.\n", Why(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_MACHASH, response.mac_attributes.checksum);
    if (result < 0) {
        LOG_ERROR("DownloadResponse: failed to recv mac ea. %s.\n", Why(result));
        return result;
    }
    bool created = false;
    result = ReadPayload(channel, response.mac_attributes, created, response.admit_attributes);
    if (result != 0 && created) LOG_ERROR("DownloadResponse: failed to recv mac attr data. %s.\n", Why(result));
    return result;
}

// What follows a response code of 1 to a download request.
int ReadDownloadObject(Channel& channel, DownloadResponse& response) {
    // Sections come in a fixed order: object id, then the path check, object type, the bitmask of
    // blocks present, then common attributes, content and Mac attributes, each only when its bit
    // is set.
    int result = ProtoReadObjectId(channel, response.object);
    if (result != 0) {
        LOG_ERROR("DownloadResponse: failed to recv object id. %s.\n", Why(result));
        return result;
    }
    // The path is checked before the rest of the object is read, so no payload file is created for
    // an object outside the share.
    result = CheckServerPath(response.object.path, "DownloadResponse");
    if (result != 0) return result;
    result = ProtoReadSection(channel, ZPROTO_ID_FILETYPE, response.object_type);
    if (result < 0) {
        LOG_ERROR("DownloadResponse: failed to recv object description. %s.\n", Why(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_DATA_BLOCK, response.blocks);
    if (result < 0) {
        LOG_ERROR("DownloadResponse: failed to recv block description. %s.\n", Why(result));
        return result;
    }
    if (response.blocks & kBlockCommonAttr) {
        result = ProtoReadCommonAttributeBlock(channel, response.attributes);
        if (result != 0) {
            LOG_ERROR("DownloadResponse: failed to recv common attribute. %s.\n", Why(result));
            return result;
        }
    }
    if (response.blocks & kBlockContent) {
        result = ReadDownloadContent(channel, response);
        if (result != 0) return result;
    }
    if (response.blocks & kBlockMacAttr) return ReadDownloadMacAttributes(channel, response);
    return 0;
}

// The meta blocks and the version records they announce.
int WriteUploadVersions(Channel& channel, const UploadRequest& request) {
    // The meta blocks bitmask goes first, then each version record whose bit is set, protocol
    // version before filter version, the order the server reads them in.
    int result = ProtoWriteSection(channel, ZPROTO_ID_META_BLOCK, request.meta_blocks);
    if (result != 0) {
        LOG_ERROR("UploadRequest: fail to send meta blocks. %s.\n", Why(result));
        return result;
    }
    if (request.meta_blocks & kMetaProtocolVersion) {
        result = ProtoWriteProtocolVersion(channel, request.protocol_version);
        if (result != 0) {
            LOG_ERROR("UploadRequest: failed to send protocol version. %s.\n", Why(result));
            return result;
        }
    }
    if (request.meta_blocks & kMetaFilterVersion) {
        result = ProtoWriteFilterVersion(channel, request.filter_version);
        if (result != 0) {
            LOG_ERROR("UploadRequest: failed to send filter version. %s.\n", Why(result));
            return result;
        }
    }
    return 0;
}

int WriteUploadDescriptions(Channel& channel, const UploadRequest& request) {
    int result = 0;
    // The descriptions follow the data_blocks bits in the fixed order the server's reader expects:
    // common attributes, content, Mac attributes.
    if (request.data_blocks & kBlockCommonAttr) {
        result = ProtoWriteCommonAttributeBlock(channel, request.attributes);
        if (result != 0) {
            LOG_ERROR("UploadRequest: failed to send modified time. %s.\n", Why(result));
            return result;
        }
    }
    if (request.data_blocks & kBlockContent) {
        // Content for a directory fails the request, although a common attribute block may already
        // have been written.
        if (request.object_type == kFileTypeDirectory) {
            LOG_ERROR("UploadRequest: uploading directory with file block.\n");
            return -SYNC_ERR_PROTOCOL;
        }
        // The dialect decides how the stored delta type is sent; for example, outside generation 3
        // any stored value other than kPayloadPlain goes out as kPayloadDelta.
        const uint8_t delta = request.dialect.DeltaTypeSection(request.content.delta_type);
        result = ProtoWriteSection(channel, ZPROTO_ID_DELTATYPE, delta);
        if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_FILESIZE, request.content.size);
        if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_FILEHASH, request.content.checksum);
        if (result != 0) return result;
    }
    if (request.data_blocks & kBlockMacAttr) {
        result = ProtoWriteSection(channel, ZPROTO_ID_MACSIZE, request.mac_attributes.size);
        if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_MACHASH, request.mac_attributes.checksum);
    }
    return result;
}

}  // namespace

int ProtoRequestChannel(Channel& channel, RequestChannelContext& ctx, const std::string& who) {
    // alive is cleared first, so a failure or a non-OK code leaves 0 instead of a value from an
    // earlier exchange.
    ctx.alive = 0;
    int result = ProtoWriteConnRequest(channel, ctx.session);
    if (result != 0) {
        LOG_ERROR("%sfailed to send establish request. %s\n", who.c_str(), Why(result));
        return result;
    }
    uint8_t code = 0;
    result = ProtoReadResponse(channel, SCMD_REQUEST_CONNECT, code);
    if (result != 0) {
        LOG_ERROR("%sfailed to read response. %s\n", who.c_str(), Why(result));
        return result;
    }
    ctx.response = code;
    // A non-OK code returns success with the code in ctx.response and no alive value read; only an
    // OK code is followed by one.
    if (code != kServerResponseOk) return 0;
    result = ProtoReadSection(channel, ZPROTO_ID_ALIVE, ctx.alive);
    if (result < 0) {
        LOG_ERROR("%sfailed to read alive value. %s\n", who.c_str(), Why(result));
        return result;
    }
    return 0;
}

int ProtoReadEventsV3(Channel& channel, uint64_t& newSyncId, std::vector<Event>& events) {
    // Events are appended to |events| without clearing it, and only accepted events are added.
    int result = ProtoReadSection(channel, ZPROTO_ID_SID, newSyncId);
    if (result < 0) {
        LOG_ERROR("ReadEvents: fail to recv sync id. %s\n", Why(result));
        return result;
    }
    uint64_t count = 0;
    result = ProtoReadSection(channel, ZPROTO_ID_EVT_COUNT, count);
    if (result < 0) {
        LOG_ERROR("ReadEvents: fail to recv event count. %s\n", Why(result));
        return result;
    }
    // Nothing is reserved for the announced count: the list holds only what
    // arrives, and a count beyond the data ends when the data runs out.
    for (uint64_t index = 0; index < count; ++index) {
        // Sequence numbers are 32 bits: a longer list cannot be numbered.
        if (index > UINT32_MAX) return -SYNC_ERR_PROTOCOL;
        Event event;
        bool accepted = false;
        // A failed event ends the list with its error, leaving the events accepted so far in
        // |events|.
        result = ReadEventV3(channel, index, event, accepted);
        if (result != 0) return result;
        if (accepted) events.push_back(std::move(event));
    }
    return 0;
}

int ProtoPullEvent(Channel& channel, PullEventContext& ctx) {
    ctx.alive = 0;
    // The request carries the session and the current sync id; the new sync id and the events are
    // read only for an OK code.
    int result = ProtoWritePullEventRequest(channel, ctx.session, ctx.syncId);
    if (result != 0) {
        LOG_ERROR("PullEvent: fail to send request. %s\n", Why(result));
        return result;
    }
    uint8_t code = 0;
    result = ProtoReadResponse(channel, SCMD_EVT_PULL, code);
    if (result != 0) {
        LOG_ERROR("PullEvent: fail to recv response. %s\n", Why(result));
        return result;
    }
    ctx.response = code;
    if (code == kServerResponseOk) {
        result = ProtoReadEventsV3(channel, ctx.newSyncId, ctx.events);
        if (result != 0) {
            LOG_ERROR("PullEvent: fail to recv events. %s\n", Why(result));
            return result;
        }
    }
    // The alive value follows whatever the code, so it is read on both paths, but not after a
    // failed event list.
    result = ReadAlive(channel, ctx.alive);
    if (result != 0) LOG_ERROR("PullEvent: fail to recv channel alive. %s\n", Why(result));
    return result;
}

int ProtoDownloadObject(Channel& channel, DownloadContext& ctx) {
    // Only the alive value is reset; the object fields of the response are overwritten only by an
    // OK reply.
    ctx.response.alive = 0;
    int result = ProtoWriteBasicRequest(channel, SCMD_EVT_SEND, 0, ctx.session);
    if (result != 0) {
        LOG_ERROR("DownloadRequest: failed to send basic request. %s.\n", Why(result));
        return result;
    }
    result = ProtoWriteObjectId(channel, ctx.base);
    if (result != 0) {
        LOG_ERROR("DownloadRequest: failed to send object id. %s.\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_SYNC_BLOCK, ctx.blocks);
    if (result != 0) {
        LOG_ERROR("DownloadRequest: failed to send request blocks. %s.\n", Why(result));
        return result;
    }
    // The section writers do not flush, so the request is pushed out here before its reply is
    // read.
    result = channel.FlushWrite(0);
    if (result != 0) {
        LOG_ERROR("DownloadRequest: failed to send data. %s.\n", Why(result));
        return result;
    }
    return ProtoReadDownloadResponse(channel, ctx.response);
}

int ProtoReadDownloadResponse(Channel& channel, DownloadResponse& response) {
    uint8_t code = 0;
    int result = ProtoReadResponse(channel, SCMD_EVT_SEND, code);
    if (result != 0) {
        LOG_ERROR("DownloadResponse: failed to recv response code. %s.\n", Why(result));
        return result;
    }
    response.response = code;
    // For a non-OK code no object follows and only the alive value is read; a failure inside the
    // object returns before the alive read.
    if (code == kServerResponseOk) {
        result = ReadDownloadObject(channel, response);
        if (result != 0) return result;
    }
    result = ReadAlive(channel, response.alive);
    if (result != 0) LOG_ERROR("DownloadResponse: failed to recv channel alive. %s. \n", Why(result));
    return result;
}

int ProtoWriteUploadRequest(Channel& channel, const UploadRequest& request) {
    // The command comes from the dialect, as do whether version records are sent and how the delta
    // type is written.
    int result = ProtoWriteBasicRequest(channel, request.dialect.command, 0, request.session);
    if (result != 0) {
        LOG_ERROR("UploadRequest: failed to send basic request. %s.\n", Why(result));
        return result;
    }
    if (request.dialect.sends_versions) {
        result = WriteUploadVersions(channel, request);
        if (result != 0) return result;
    }
    result = ProtoWriteObjectId(channel, request.base);
    if (result != 0) {
        LOG_ERROR("UploadRequest: failed to send base object id. %s.\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_FILETYPE, request.object_type);
    if (result != 0) {
        LOG_ERROR("UploadRequest: failed to send new object type. %s.\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_SYNC_BLOCK, request.sync_blocks);
    if (result != 0) {
        LOG_ERROR("UploadRequest: failed to send sync blocks. %s.\n", Why(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_DATA_BLOCK, request.data_blocks);
    if (result != 0) {
        LOG_ERROR("UploadRequest: failed to send block description. %s.\n", Why(result));
        return result;
    }
    // Only descriptions are sent in this round; the payload files go out in ProtoWriteUploadData
    // once the server's ack names the blocks it wants.
    result = WriteUploadDescriptions(channel, request);
    if (result != 0) return result;
    result = channel.FlushWrite(0);
    if (result != 0) LOG_ERROR("UploadRequest: failed to send data. %s.\n", Why(result));
    return result;
}

UploadDialect UploadDialect::ForGeneration(int generation) {
    // Generation 3 uses SCMD_EVT_RECV, sends no meta blocks and passes the delta type through
    // unchanged; every other generation uses SCMD_EVT_RECV_2 with meta blocks and a folded delta
    // type.
    if (generation == 3) return UploadDialect{SCMD_EVT_RECV, false, true};
    return UploadDialect{SCMD_EVT_RECV_2, true, false};
}

uint8_t UploadDialect::DeltaTypeSection(uint8_t stored) const {
    if (delta_flag_as_stored) return stored;
    // For example, with the flag clear, kPayloadPlain stays plain and any other stored value
    // becomes kPayloadDelta.
    return stored != kPayloadPlain ? kPayloadDelta : kPayloadPlain;
}

int ProtoReadUploadAck(Channel& channel, uint32_t& blocks, uint32_t timeout) {
    // The timeout is set on the channel and stays in force after this read, also for the reads
    // that follow it.
    channel.SetTimeout(timeout);
    const int result = ProtoReadSection(channel, ZPROTO_ID_DATA_BLOCK, blocks);
    if (result < 0) {
        LOG_ERROR("ReadUploadAck: failed to recv ack block. %s.\n", Why(result));
        return result;
    }
    return 0;
}

int ProtoWriteUploadData(Channel& channel, const UploadRequest& request, uint32_t blocks) {
    int result = 0;
    if (blocks & kBlockContent) {
        // The payload's delta flag is folded to plain or delta here whatever the dialect, unlike
        // its description, which generation 3 sends unchanged.
        const uint8_t delta = request.content.delta_type != kPayloadPlain ? kPayloadDelta : kPayloadPlain;
        result = ProtoWriteFile(channel, delta, request.content.data.getPath());
        if (result != 0) {
            LOG_ERROR("UploadData: failed to send file data. %s.\n", Why(result));
            return result;
        }
    }
    if (blocks & kBlockMacAttr) {
        // Mac attribute data is always sent plain.
        result = ProtoWriteFile(channel, kPayloadPlain, request.mac_attributes.data.getPath());
        if (result != 0) {
            LOG_ERROR("UploadData: failed to send Mac EA data. %s.\n", Why(result));
            return result;
        }
    }
    result = channel.FlushWrite(0);
    if (result != 0) LOG_ERROR("UploadData: failed to send data. %s.\n", Why(result));
    return result;
}

int ProtoReadUploadResponse(Channel& channel, UploadContext& ctx) {
    uint8_t code = 0;
    int result = ProtoReadResponse(channel, ctx.request.dialect.command, code);
    if (result != 0) {
        LOG_ERROR("UploadResponse: failed to recv response code. %s.\n", Why(result));
        return result;
    }
    ctx.response = code;
    // A non-OK code is logged but is not the return value: no object follows, the alive value is
    // still read and its result is returned.
    if (code != kServerResponseOk) {
        LOG_ERROR("UploadResponse: erroneous response code %d.\n", code);
    } else {
        result = ProtoReadObjectId(channel, ctx.object);
        if (result != 0) {
            LOG_ERROR("UploadResponse: failed to recv response object id. %s.\n", Why(result));
            return result;
        }
        // The returned object's path is checked before its attributes are read.
        result = CheckServerPath(ctx.object.path, "UploadResponse");
        if (result != 0) return result;
        result = ProtoReadCommonAttributeBlock(channel, ctx.attributes);
        if (result != 0) {
            LOG_ERROR("UploadResponse: failed to recv common attribute. %s.\n", Why(result));
            return result;
        }
    }
    result = ReadAlive(channel, ctx.alive);
    if (result != 0) LOG_ERROR("UploadResponse: failed to recv channel alive. %s.\n", Why(result));
    return result;
}

int ProtoUploadObject(Channel& channel, UploadContext& ctx, const std::string& who) {
    ctx.alive = 0;
    int result = ProtoWriteUploadRequest(channel, ctx.request);
    if (result != 0) {
        LOG_ERROR("%sfailed to send upload request. %s\n", who.c_str(), Why(result));
        return result;
    }
    uint32_t ack = 0;
    // The ack is a bitmask of the offered blocks the server wants, read under ack_timeout.
    result = ProtoReadUploadAck(channel, ack, ctx.ack_timeout);
    if (result != 0) {
        LOG_ERROR("%sfailed to recv block description (server). %s\n", who.c_str(), Why(result));
        return result;
    }
    // Only what was offered can be sent: anything else is not ours to
    // guess (a block the request never described has no size or checksum).
    if ((ack & ~ctx.request.data_blocks) != 0) {
        LOG_ERROR("%sthe server asked for blocks 0x%x of an upload that offered 0x%x\n", who.c_str(), ack,
                  ctx.request.data_blocks);
        return -SYNC_ERR_PROTOCOL;
    }
    // An ack of 0 sends no data, and the response is then read still under ack_timeout. Otherwise
    // data_blocks is narrowed to the ack, so ctx.request afterwards records only what was sent;
    // offering content and Mac attributes with an ack of content alone sends just the content
    // file.
    if (ack != 0) {
        ctx.request.data_blocks = ack;
        result = ProtoWriteUploadData(channel, ctx.request, ack);
        if (result != 0) {
            LOG_ERROR("%sfailed to send upload data. %s.\n", who.c_str(), Why(result));
            return result;
        }
        // After data is sent, the response is awaited under apply_timeout instead of the ack
        // timeout.
        channel.SetTimeout(ctx.apply_timeout);
    }
    result = ProtoReadUploadResponse(channel, ctx);
    if (result != 0) LOG_ERROR("%sUploadObject: failed to recv response. %s.\n", who.c_str(), Why(result));
    return result;
}

int ProtoRemoveObject(Channel& channel, RemoveContext& ctx, const std::string& who) {
    ctx.alive = 0;
    // The send steps form an else-if chain, so the first failure skips the rest; both that step
    // and the overall failure are logged.
    int result = ProtoWriteBasicRequest(channel, SCMD_EVT_REMOVE, 0, ctx.session);
    if (result != 0) {
        LOG_ERROR("RemoveRequest: failed to send basic request. %s.\n", Why(result));
    } else if ((result = ProtoWriteObjectId(channel, ctx.object)) != 0) {
        LOG_ERROR("RemoveRequest: failed to send object id. %s.\n", Why(result));
    } else if ((result = channel.FlushWrite(0)) != 0) {
        LOG_ERROR("RemoveRequest: failed to send data. %s.\n", Why(result));
    }
    if (result != 0) {
        LOG_ERROR("%sRemoveObject: failed to send remove request. %s.\n", who.c_str(), Why(result));
        return result;
    }
    uint8_t code = 0;
    result = ProtoReadResponse(channel, SCMD_EVT_REMOVE, code);
    if (result != 0) {
        LOG_ERROR("RemoveResponse: failed to recv response code. %s.\n", Why(result));
    } else {
        // The code is stored and the alive value read whatever the code, so a non-OK code still
        // returns success.
        ctx.response = code;
        result = ReadAlive(channel, ctx.alive);
        if (result != 0) LOG_ERROR("RemoveResponse: failed to recv channel alive. %s.\n", Why(result));
    }
    if (result != 0) LOG_ERROR("%sRemoveObject: failed to recv remove response. %s.\n", who.c_str(), Why(result));
    return result;
}
