/*
 * Puts small records on the wire as fixed runs of sections and reads them back in the same order:
 * an object id, file metadata, an attribute block holding a time, a view, and protocol or filter
 * versions sent as "major.minor.patch" text. Writers stop at the first failing section and return
 * its result; nothing here flushes. The multi-section readers fill a local copy and move it into
 * the caller's record only once every section has arrived, so a failure leaves the record as it
 * was; they return 0 rather than bytes consumed. A section arriving out of order fails the reader
 * with -5, so both sides must keep the order written here.
 */
#include "ProtoRecords.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "ProtoCommon.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#define LOG_COMPONENT "proto_common_debug"
#define LOG_UNIT "proto-common"

namespace {

// Reads one decimal number at |pos|; false without digits or past 32 bits.
bool ParseNumber(const std::string& text, size_t& pos, uint32_t& value) {
    const size_t start = pos;
    uint64_t number = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        number = number * 10 + static_cast<uint64_t>(text[pos] - '0');
        if (number > UINT32_MAX) return false;
        ++pos;
    }
    value = static_cast<uint32_t>(number);
    return pos > start;
}

int WriteVersion(Channel& channel, uint8_t id, const VersionTriple& version, const char* who) {
    // Room for kVersionTextMax characters plus snprintf's terminator; a longer rendering counts as
    // failure, so no text above ReadVersion's limit is ever sent.
    char text[kVersionTextMax + 1];
    const int length = snprintf(text, sizeof(text), "%u.%u.%u", version.major_number, version.minor_number,
                                version.patch_number);
    if (length < 0 || length >= static_cast<int>(sizeof(text))) {
        LOG_ERROR("%s: snprintf: %s (%d).\n", who, strerror(errno), errno);
        return -SYNC_ERR_SYSTEM;
    }
    // Sent through the data overload with |length|, so "1.2.3" goes out as five bytes without a
    // terminator.
    const int result = ProtoWriteSection(channel, id, text, length);
    if (result != 0) LOG_ERROR("%s: fail to send version. %s.\n", who, GetErrorString(result));
    return result;
}

int ReadVersion(Channel& channel, uint8_t id, VersionTriple& version, const char* who) {
    std::string text;
    const int result = ProtoReadSection(channel, id, text, kVersionTextMax);
    if (result < 0) {
        LOG_ERROR("%s: fail to recv version. %s.\n", who, GetErrorString(result));
        return result;
    }
    // |version| keeps its old value here, since ParseVersionText assigns only on success.
    if (!ParseVersionText(text, version)) {
        LOG_ERROR("%s: sscanf: %s (%d).\n", who, "not three numbers", EINVAL);
        return -SYNC_ERR_PROTOCOL;
    }
    return 0;
}

}  // namespace

// E.g. "1.20.3" gives {1, 20, 3}; "1.2" fails at the missing second dot, "1..3" and "1.2." on an
// empty number, "1.2.3x" on the trailing character.
bool ParseVersionText(const std::string& text, VersionTriple& version) {
    VersionTriple parsed;
    size_t pos = 0;
    if (!ParseNumber(text, pos, parsed.major_number) || pos >= text.size() || text[pos++] != '.') return false;
    if (!ParseNumber(text, pos, parsed.minor_number) || pos >= text.size() || text[pos++] != '.') return false;
    if (!ParseNumber(text, pos, parsed.patch_number) || pos != text.size()) return false;
    version = parsed;
    return true;
}

int ProtoWriteObjectId(Channel& channel, const ObjectID& id) {
    // Sync id first, path second, the order ProtoReadObjectId expects.
    const int result = ProtoWriteSection(channel, ZPROTO_ID_SID, id.sync_id);
    if (result != 0) return result;
    return ProtoWriteSection(channel, ZPROTO_ID_PATH, id.path);
}

int ProtoReadObjectId(Channel& channel, ObjectID& id) {
    ObjectID received;
    int result = ProtoReadSection(channel, ZPROTO_ID_SID, received.sync_id);
    if (result < 0) return result;
    result = ProtoReadSection(channel, ZPROTO_ID_PATH, received.path);
    if (result < 0) return result;
    id = std::move(received);
    return 0;
}

int ProtoWriteObjectMetadata(Channel& channel, const ObjectMetadata& metadata) {
    // Size, modification time and checksum, in the order ProtoReadObjectMetadata reads them.
    int result = ProtoWriteSection(channel, ZPROTO_ID_FILESIZE, metadata.size);
    if (result != 0) {
        LOG_ERROR("WriteObjectMetadata: Failed to send size. %s\n", GetErrorString(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_FILETIME, metadata.mtime);
    if (result != 0) {
        LOG_ERROR("WriteObjectMetadata: Failed to send modified time. %s\n", GetErrorString(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_FILEHASH, metadata.checksum);
    if (result != 0) {
        LOG_ERROR("WriteObjectMetadata: Failed to send file checksum. %s\n", GetErrorString(result));
        return result;
    }
    return 0;
}

int ProtoReadObjectMetadata(Channel& channel, ObjectMetadata& metadata) {
    ObjectMetadata received;
    int result = ProtoReadSection(channel, ZPROTO_ID_FILESIZE, received.size);
    if (result < 0) {
        LOG_ERROR("ReadObjectMetadata: Failed to parse size. %s\n", GetErrorString(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_FILETIME, received.mtime);
    if (result < 0) {
        LOG_ERROR("ReadObjectMetadata: Failed to parse modified time. %s\n", GetErrorString(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_FILEHASH, received.checksum);
    if (result < 0) {
        LOG_ERROR("ReadObjectMetadata: Failed to parse file hash. %s\n", GetErrorString(result));
        return result;
    }
    metadata = std::move(received);
    return 0;
}

int ProtoWriteCommonAttributeBlock(Channel& channel, const CommonAttributeBlock& block) {
    return ProtoWriteSection(channel, ZPROTO_ID_FILETIME, block.mtime);
}

int ProtoReadCommonAttributeBlock(Channel& channel, CommonAttributeBlock& block) {
    // Unlike the other readers, this one reads straight into |block|; the byte count becomes 0.
    const int result = ProtoReadSection(channel, ZPROTO_ID_FILETIME, block.mtime);
    return result < 0 ? result : 0;
}

int ProtoWriteView(Channel& channel, const View& view) {
    int result = ProtoWriteSection(channel, ZPROTO_ID_VIEW_ID, view.id);
    if (result != 0) {
        LOG_ERROR("WriteView: fail to send view id. %s.\n", GetErrorString(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_VIEW_NAME, view.name);
    if (result != 0) {
        LOG_ERROR("WriteView: fail to send view name. %s.\n", GetErrorString(result));
        return result;
    }
    return 0;
}

int ProtoReadView(Channel& channel, View& view) {
    View received;
    int result = ProtoReadSection(channel, ZPROTO_ID_VIEW_ID, received.id);
    if (result < 0) {
        LOG_ERROR("ReadView: fail to recv view id. %s.\n", GetErrorString(result));
        return result;
    }
    result = ProtoReadSection(channel, ZPROTO_ID_VIEW_NAME, received.name);
    if (result < 0) {
        LOG_ERROR("ReadView: fail to recv view name. %s.\n", GetErrorString(result));
        return result;
    }
    view = std::move(received);
    return 0;
}

int ProtoWriteProtocolVersion(Channel& channel, const ProtocolVersion& version) {
    return WriteVersion(channel, ZPROTO_ID_PROTO_VERSION_2, version, "WriteProtocolVersion");
}

int ProtoReadProtocolVersion(Channel& channel, ProtocolVersion& version) {
    return ReadVersion(channel, ZPROTO_ID_PROTO_VERSION_2, version, "ReadProtocolVersion");
}

int ProtoWriteFilterVersion(Channel& channel, const FilterVersion& version) {
    return WriteVersion(channel, ZPROTO_ID_FILTER_VERSION, version, "WriteFilterVersion");
}

int ProtoReadFilterVersion(Channel& channel, FilterVersion& version) {
    return ReadVersion(channel, ZPROTO_ID_FILTER_VERSION, version, "ReadFilterVersion");
}
