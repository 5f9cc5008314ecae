// Command 19, and command 7 from a client of protocol 3. The request
// describes what the client has; the server answers with the blocks it wants, receives them into temporary files,
// rebuilds the content from a delta when one came, checks size and
// checksum, and only then commits. A base older than the server's version
// of the path is a conflict, unless the client offers exactly what the
// server already holds.
#include "Handlers.h"

#include "ChunkPipe.h"
#include "ErrorCodes.h"
#include "FdIo.h"
#include "Logger.h"
#include "ProtoClient.h"
#include "ProtoCommon.h"
#include "ProtoFilePayload.h"
#include "ProtoServer.h"
#include "ProtoSync.h"
#include "RSApi.h"
#include "SyncPath.h"
#include "TempFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "upload"

namespace {

constexpr uint32_t kOfferable = kBlockContent | kBlockCommonAttr | kBlockMacAttr;
// Room a delta may take beyond twice the file it describes (command
// headers of small files).
constexpr uint64_t kDeltaSlack = 1 << 20;
// Free space kept beyond what an upload announces.
constexpr uint64_t kSpaceReserve = 16 << 20;
// Received files are private until they are installed.
constexpr mode_t kReceiveMode = 0600;
// Payloads that may reach this size are checksummed on a thread of their
// own; for smaller ones the thread would cost more than it saves.
constexpr uint64_t kThreadedChecksumSize = 4 << 20;

bool IsChecksumText(const std::string& text) {
    return text.size() == 2 * kMD4DigestLength &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return isxdigit(c) != 0; });
}

bool SameChecksum(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return tolower(x) == tolower(y);
           });
}

bool IsDelta(const UploadRequest& upload) { return upload.content.delta_type != kPayloadPlain; }

// 0 when the request is well formed, else the refusal code.
uint8_t CheckRequest(const UploadRequest& upload, uint64_t max_file_size) {
    if (!IsSafeSyncPath(upload.base.path) || upload.object_type > kFileTypeDirectory) return kRespProtocol;
    if (upload.data_blocks & ~kOfferable) return kRespProtocol;
    if (upload.data_blocks & kBlockContent) {
        if (upload.object_type == kFileTypeDirectory || upload.content.delta_type > kPayloadDelta ||
            !IsChecksumText(upload.content.checksum))
            return kRespProtocol;
        if (upload.content.size > max_file_size) return kRespQuota;
    }
    if ((upload.data_blocks & kBlockMacAttr) &&
        (!IsChecksumText(upload.mac_attributes.checksum) || upload.mac_attributes.size > max_file_size))
        return kRespProtocol;
    return 0;
}

bool HasRoomFor(const std::string& folder, uint64_t bytes) {
    struct statvfs info;
    if (statvfs(folder.c_str(), &info) != 0) return true;
    const uint64_t available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return available >= bytes && available - bytes >= kSpaceReserve;
}

// A file the commit renamed into the share (or the attribute store) is no
// longer the holder's to delete; one it did not need still is.
void KeepIfMoved(TempFile& file) {
    const std::string path = file.getPath();
    if (!path.empty() && access(path.c_str(), F_OK) != 0) file.convert_permanent();
}

// One received payload.
struct Received {
    TempFile file;
    uint8_t delta_type;
    std::string checksum;
};

class Upload {
public:
    explicit Upload(Request& request) : request_(request), store_(request.server.store) {}
    Upload(Request& request, UploadRequest upload)
        : request_(request), store_(request.server.store), upload_(std::move(upload)) {}
    // Reads the request, then serves it.
    Outcome Run();
    Outcome Serve();

private:
    // The blocks to ask for, or a code to answer at once (|answer|).
    uint32_t Decide(uint8_t& answer);
    uint32_t DecideDirectory(uint8_t& answer);
    uint32_t DecideFile(uint8_t& answer);
    bool OffersWhatIsHeld() const;
    // Reads one payload into a new temporary file, taking its checksum
    // on the way; false if the stream is lost.
    bool Receive(TempFile& file, uint64_t max_total, uint8_t& delta_type, std::string& checksum);
    // Notes what arrived in the request log.
    void RecordPayload(const Received& received);
    // The verified content file, or a refusal code.
    uint8_t BuildContent(const Received& received, TempFile& content);
    // |checksum|: the file's, when already known.
    uint8_t Verify(const TempFile& file, const FileBlock::Description& description, std::string checksum) const;
    uint8_t Commit(uint32_t ack, const TempFile& content, const TempFile& attributes, ShareEntry& result);
    Outcome Success(const ShareEntry& entry);

    Request& request_;
    ShareStore& store_;
    UploadRequest upload_;
    ShareEntry entry_;
    bool current_ = false;
    UniqueFd basis_;
};

bool Upload::OffersWhatIsHeld() const {
    const bool content = upload_.data_blocks & kBlockContent;
    const bool attributes = upload_.data_blocks & kBlockMacAttr;
    return content && SameChecksum(upload_.content.checksum, entry_.hash) && upload_.content.size == entry_.size &&
           (!attributes || SameChecksum(upload_.mac_attributes.checksum, entry_.attr_hash));
}

uint32_t Upload::DecideDirectory(uint8_t& answer) {
    const uint32_t offered = upload_.data_blocks & (kBlockCommonAttr | kBlockMacAttr);
    if (!current_) return offered;
    if (entry_.type == kFileTypeFile) {
        // A file becomes a directory only for a client that saw the file.
        if (upload_.base.sync_id != entry_.sync_id) answer = kRespConflict;
        return offered;
    }
    // Some servers refuse a folder they hold already, as when a child's
    // upload made it first.
    if (request_.server.options.held_folder_conflict) {
        answer = kRespConflict;
        return 0;
    }
    // An existing directory: only new attributes change it.
    const bool new_attributes = (upload_.data_blocks & kBlockMacAttr) &&
                                !SameChecksum(upload_.mac_attributes.checksum, entry_.attr_hash);
    if (!new_attributes) answer = kServerResponseOk;
    return new_attributes ? kBlockMacAttr : 0;
}

uint32_t Upload::DecideFile(uint8_t& answer) {
    const uint32_t offered = upload_.data_blocks & kOfferable;
    const bool content = upload_.data_blocks & kBlockContent;
    if (!current_) {
        // Nothing to keep or to patch: the client must send whole content.
        if (!content) answer = kRespNoEntry;
        if (content && IsDelta(upload_)) answer = kRespServerError;
        return offered;
    }
    if (entry_.type == kFileTypeDirectory) {
        answer = kRespConflict;
        return 0;
    }
    if (upload_.base.sync_id != entry_.sync_id) {
        answer = OffersWhatIsHeld() ? kServerResponseOk : kRespConflict;
        return 0;
    }
    if (content && IsDelta(upload_) && !basis_.valid()) answer = kRespServerError;
    return offered;
}

uint32_t Upload::Decide(uint8_t& answer) {
    UniqueFd attributes;
    const int found = store_.Snapshot(upload_.base.path, entry_, basis_, attributes);
    if (found < 0) {
        answer = kRespServerError;
        return 0;
    }
    current_ = found == 1 && entry_.exists;
    const uint32_t ack = upload_.object_type == kFileTypeDirectory ? DecideDirectory(answer) : DecideFile(answer);
    if (answer == 0 && (ack & kBlockContent) && !HasRoomFor(store_.TempDir(), upload_.content.size))
        answer = kRespDiskFull;
    return ack;
}

bool Upload::Receive(TempFile& file, uint64_t max_total, uint8_t& delta_type, std::string& checksum) {
    if (file.create() != 0) return false;
    UniqueFd fd(OpenForRewrite(file.getPath(), kReceiveMode));
    // A large payload's checksum is taken on a thread of its own beside
    // the receive.
    RSMD4Stream md4;
    const auto take = [&md4](const uint8_t* data, size_t n) { md4.Update(data, n); };
    std::unique_ptr<ChunkPipe> checksumming;
    if (max_total >= kThreadedChecksumSize) checksumming = std::make_unique<ChunkPipe>(take);
    const auto observe = [&checksumming, &take](const uint8_t* data, size_t n) {
        if (checksumming) {
            checksumming->Write(data, n);
        } else {
            take(data, n);
        }
    };
    const int result = fd.valid() ? ProtoReadClientFile(request_.channel, delta_type, fd.get(), max_total, observe)
                                  : -SYNC_ERR_SYSTEM;
    if (result == 0 && fd.close() == 0) {
        if (checksumming) checksumming->Close();
        checksum = MD4ToHex(md4.Finish());
        return true;
    }
    LOG_WARNING("upload of '%s' broke off: %s\n", upload_.base.path.c_str(), GetErrorString(result));
    return false;
}

void Upload::RecordPayload(const Received& received) {
    struct stat info;
    request_.record.delta_type = received.delta_type;
    if (stat(received.file.getPath().c_str(), &info) == 0) request_.record.payload_bytes = info.st_size;
}

uint8_t Upload::Verify(const TempFile& file, const FileBlock::Description& description,
                       std::string checksum) const {
    struct stat info;
    const bool size_matches = stat(file.getPath().c_str(), &info) == 0 &&
                              static_cast<uint64_t>(info.st_size) == description.size;
    if (size_matches && checksum.empty()) checksum = FileChecksum(file.getPath());
    if (!size_matches || !SameChecksum(checksum, description.checksum)) {
        LOG_WARNING("upload of '%s': what arrived does not match the announced size and checksum\n",
                    upload_.base.path.c_str());
        return kRespServerError;
    }
    return 0;
}

uint8_t Upload::BuildContent(const Received& received, TempFile& content) {
    // The limits were set for what the request announced.
    if ((received.delta_type != kPayloadPlain) != IsDelta(upload_)) return kRespProtocol;
    if (received.delta_type == kPayloadPlain) {
        content = received.file;
        return Verify(content, upload_.content, received.checksum);
    }
    if (content.create() != 0 || RSPatchFile(DescriptorPath(basis_.get()), received.file.getPath(),
                                             content.getPath(), upload_.content.size) != 0) {
        // The client deletes its signature on this answer and sends the
        // whole content next time.
        LOG_WARNING("upload of '%s': the delta does not apply\n", upload_.base.path.c_str());
        return kRespServerError;
    }
    return Verify(content, upload_.content, std::string());
}

uint8_t Upload::Commit(uint32_t ack, const TempFile& content, const TempFile& attributes, ShareEntry& result) {
    ShareChange change;
    change.path = upload_.base.path;
    change.type = upload_.object_type;
    change.expected_sync_id = current_ ? entry_.sync_id : 0;
    change.updater = request_.session.user;
    if (ack & kBlockContent) {
        change.content_file = content.getPath();
        change.size = upload_.content.size;
        change.hash = upload_.content.checksum;
    }
    // Directory times are not versioned: they change with every entry
    // inside.
    change.set_mtime = (upload_.data_blocks & kBlockCommonAttr) && upload_.object_type == kFileTypeFile;
    change.mtime = upload_.attributes.mtime;
    if (ack & kBlockMacAttr) {
        change.attr_file = attributes.getPath();
        change.attr_size = upload_.mac_attributes.size;
        change.attr_hash = upload_.mac_attributes.checksum;
    }
    switch (store_.Commit(change, result)) {
        case StoreStatus::kOk: return kServerResponseOk;
        case StoreStatus::kConflict: return kRespConflict;
        case StoreStatus::kNoEntry: return kRespNoEntry;
        case StoreStatus::kChanged: return kRespChanged;
        case StoreStatus::kFailed: break;
    }
    return kRespServerError;
}

Outcome Upload::Success(const ShareEntry& entry) {
    int result = request_.WriteResponse(kServerResponseOk);
    const ObjectID object{entry.sync_id, request_.PathOut(entry.path)};
    if (result == 0) result = ProtoWriteObjectId(request_.channel, object);
    if (result == 0) result = ProtoWriteCommonAttributeBlock(request_.channel, CommonAttributeBlock{entry.mtime});
    if (result == 0) result = ProtoWriteSection(request_.channel, ZPROTO_ID_ALIVE, request_.Alive());
    return request_.Finish(result);
}

Outcome Upload::Run() {
    if (!request_.ReadSession() || ProtoReadUploadObjectSections(request_.channel, upload_) != 0)
        return request_.Drop("upload description");
    return Serve();
}

Outcome Upload::Serve() {
    request_.carries_upload = true;
    request_.NamePath(upload_.base.path);
    request_.record.base_sync_id = static_cast<int64_t>(upload_.base.sync_id);
    if (request_.faults.respond) return request_.Refuse(*request_.faults.respond);
    if (!request_.authenticated) return request_.Refuse(kRespAuthFailure);
    const uint8_t malformed = CheckRequest(upload_, request_.server.options.max_file_size);
    if (malformed != 0) return request_.Refuse(malformed);

    uint8_t answer = 0;
    const uint32_t ack = Decide(answer);
    if (answer == kServerResponseOk) {
        // Nothing to receive: the server holds what the client offers.
        if (request_.WriteUploadAck(0) != 0) return request_.Finish(-SYNC_ERR_IO);
        if (request_.faults.respond_after_data) return request_.Refuse(*request_.faults.respond_after_data);
        return Success(entry_);
    }
    if (answer != 0) return request_.Refuse(answer);
    int result = request_.WriteUploadAck(ack);
    if (result == 0) result = request_.channel.FlushWrite(0);
    if (result != 0) return request_.Finish(result);

    Received received{TempFile(store_.TempDir()), kPayloadPlain, std::string()};
    Received attributes{TempFile(store_.TempDir()), kPayloadPlain, std::string()};
    const uint64_t content_limit = IsDelta(upload_) ? 2 * upload_.content.size + kDeltaSlack : upload_.content.size;
    if ((ack & kBlockContent) &&
        !Receive(received.file, content_limit, received.delta_type, received.checksum))
        return Outcome::kClose;
    if (ack & kBlockContent) RecordPayload(received);
    if ((ack & kBlockMacAttr) && !Receive(attributes.file, upload_.mac_attributes.size, attributes.delta_type,
                                          attributes.checksum))
        return Outcome::kClose;
    if (request_.faults.respond_after_data) return request_.Refuse(*request_.faults.respond_after_data);

    TempFile content(store_.TempDir());
    uint8_t code = (ack & kBlockContent) ? BuildContent(received, content) : 0;
    if (code == 0 && (ack & kBlockMacAttr))
        code = Verify(attributes.file, upload_.mac_attributes, attributes.checksum);
    ShareEntry committed;
    if (code == 0) code = Commit(ack, content, attributes.file, committed);
    if (code != kServerResponseOk) return request_.Refuse(code);
    KeepIfMoved(content);
    KeepIfMoved(attributes.file);
    return Success(committed);
}

}  // namespace

Outcome HandleUpload(Request& request) { return Upload(request).Run(); }

Outcome ServeUpload(Request& request, UploadRequest upload) { return Upload(request, std::move(upload)).Serve(); }
