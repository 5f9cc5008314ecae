// The server's version of an entry reaches the watch folder: ask for it
// against the version last synced, build the new content in the working
// directory (whole, or a delta patched onto the local copy), verify it,
// check that the local entry is still what was synced (keeping local
// changes as a conflict copy), move it into place with one rename and
// record it.
#include "Worker4.h"

#include "BasisCheck.h"
#include "BlackList2.h"
#include "ContentAdmission.h"
#include "ConfinedDir.h"
#include "ContentDigest.h"
#include "ErrorCodes.h"
#include "Logger.h"
#include "RSApi.h"
#include "SFSysInfo.h"
#include "SyncPath.h"
#include "WorkingDirectory.h"
#include "copyfile_zevo.h"

#include <sys/stat.h>

#include <cinttypes>

#define LOG_COMPONENT "worker_debug"
// The generation the worker runs as.
#define LOG_UNIT unit_

namespace {

// New files get the usual mode under the creation mask.
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kPermissionBits = 07777;

// Whether the file at |path| holds exactly |size| bytes.
bool HasSize(const std::string& path, uint64_t size) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
}

}  // namespace

Worker4::Outcome Worker4::DownloadRemote(uint64_t syncId, const std::string& path) {
    ClientFileEventInfo record;
    const bool known = ReadRecord(path, record);
    if (known && record.fileType == 0 && (record.signPath.empty() || !IsFileExist(record.signPath))) {
        LOG_NOTE("DownloadRemote: missing signature while downloading '%s'.\n", path.c_str());
    }
    LocalEntry local;
    const LocalResult looked = folder_.Stat(path, local);
    if (looked == LocalResult::kFailed) {
        LOG_ERROR("DownloadRemote: Failed to get local file info (%s)\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    if (looked != LocalResult::kOk) return LocalProblem("DownloadRemote", path, looked);
    // A folder's record carries the newest sync id inside it: an event of
    // the folder that is not newer is the echo of an upload into it.
    const bool echo = known && (record.syncID == syncId || (record.fileType != 0 && syncId < record.syncID));
    if (echo) {
        if (local.Exists()) {
            LOG_INFO("DownloadRemote: File '%s' is already up-to-date (server echo).\n", path.c_str());
            return 0;
        }
        // The record says synced, the disk says gone: it is not fetched
        // back (that would undo a removal or rename whose event is on its
        // way), nor removed from the server (a start-up's fetch-back may be
        // due); the local removal, or the rescan that finds it, decides.
        LOG_INFO("DownloadRemote: '%s' is recorded as synced but is gone here; its removal decides\n",
                 path.c_str());
        return Outcome::Done(NOTIFY_GONE);
    }
    // Nothing here to patch: the server sends the whole content.
    if (!local.Exists()) ClearCommitInfo(record);
    if (EnsureWorkingDirectory(folder_.Root()) != 0) return -SYNC_ERR_SYSTEM;

    DownloadContext ctx;
    ctx.session = GetSession();
    ctx.base = ObjectID{scope_.whole_content_next ? 0 : record.syncID, path};
    ctx.blocks = kBlockAll;
    ctx.response.content.data = TempFile(folder_.WorkingDirectory());
    ctx.response.mac_attributes.data = TempFile(folder_.WorkingDirectory());
    DownloadResponse& response = ctx.response;
    // Whole content is checksummed and signed as it arrives; a delta only
    // once it is patched.
    ContentDigest digest(config_.SignLocGet());
    response.admit_content = [this, &path, &response, &digest](uint8_t delta_type, uint64_t total) {
        const int admitted = AdmitContent(path, response, delta_type, total);
        if (admitted == 0 && delta_type == kPayloadPlain && !digest.Begin(total))
            LOG_WARNING("DownloadRemote: cannot sign '%s' as it arrives; it is read again\n", path.c_str());
        return admitted;
    };
    response.observe_content = [&digest](const uint8_t* data, size_t n) { digest.Update(data, n); };
    response.admit_attributes = [this, &path, &response](uint8_t delta_type, uint64_t total) {
        return AdmitAttributes(path, response, delta_type, total);
    };
    int result = ExchangeDownload(ctx);
    if (result != 0) return result;
    bool finished = false;
    Outcome answered = CheckAnswer(path, response, finished);
    if (finished) return answered;
    const bool is_directory = response.object_type == kFileTypeDirectory;
    if (!is_directory && !(response.blocks & kBlockContent)) return DownloadMetadata(path, ctx, local, record);

    TempFile patched(folder_.WorkingDirectory());
    TempFile signature(config_.SignLocGet());
    std::string content_file;
    bool prepared = true;
    if (!is_directory) {
        result = PrepareContent(path, response, digest, patched, signature, content_file, prepared);
        if (result != 0) return result;
    }

    LocalEntry basis;
    const LocalResult rechecked = folder_.Stat(path, basis);
    if (rechecked != LocalResult::kOk) return LocalProblem("DownloadRemote", path, rechecked);
    // A local file found equal to the server's is the content recorded.
    CaptureContent();
    const int verdict = HandleDownloadConflict(path, basis, record, response.object_type, response.content);
    if (verdict == BASIS_FAILED) return -SYNC_ERR_SYSTEM;
    bool install = !is_directory;
    result = ResolveBasis(path, verdict, prepared, is_directory, basis, install);
    if (result != 0) return result;
    // The local file is the new content: its signature is the one to keep,
    // not the old record's.
    if (verdict == BASIS_SAME && !is_directory && signature.getPath().empty()) result = SignAsIs(path, signature);
    if (result == 0 && is_directory) result = PlaceDirectory(path);
    if (result != 0) return result;
    std::string mac_hash;
    result = ApplyAttributes(path, response, install, content_file, true, mac_hash);
    if (result != 0) return result;
    if (install) {
        // Nothing writes the new content before it is in place; any edit
        // after that comes after this.
        CaptureContent();
        result = InstallContent(path, response, content_file, basis);
        if (result != 0) return result;
        response.content.data.convert_permanent();
        patched.convert_permanent();
    }
    return FinishDownload(path, ctx, record, signature, mac_hash);
}

Worker4::Outcome Worker4::CheckAnswer(const std::string& path, DownloadResponse& response, bool& finished) {
    finished = true;
    if (response.response != kServerResponseOk) {
        if (response.response == kRespNothingToDo) return 0;
        if (response.response == kRespNoEntry) {
            LOG_INFO("DownloadRemote: Object %s is removed, fake event, abort anyway\n", path.c_str());
            return RemoveLocal(path);
        }
        const int result = ProtoResp2ErrorCode(response.response);
        LOG_ERROR("DownloadRemote: Bad response: %s\n", GetErrorString(result));
        return result;
    }
    // The answer must be about what was asked: it is committed under the
    // requested path.
    if (response.object.path != path || response.object_type > kFileTypeDirectory) {
        LOG_ERROR("DownloadRemote: the server answered for '%s' (type %u) when asked for '%s'\n",
                  PrintableSyncPath(response.object.path).c_str(), response.object_type, path.c_str());
        return -SYNC_ERR_PROTOCOL;
    }
    finished = false;
    return 0;
}

int Worker4::SignAsIs(const std::string& path, TempFile& signature) {
    UniqueFd file;
    if (signature.create() != 0 || folder_.OpenRegular(path, file) != LocalResult::kOk ||
        CalculateSignature(DescriptorPath(file.get()), signature) != 0) {
        LOG_ERROR("DownloadRemote: Failed to create signature file\n");
        return -SYNC_ERR_SYSTEM;
    }
    return 0;
}

int Worker4::PlaceDirectory(const std::string& path) {
    const LocalResult made = folder_.MakeDirectory(path);
    if (made == LocalResult::kOk) return 0;
    LOG_ERROR("DownloadRemote: Cannot create directory %s\n", folder_.FullPath(path).c_str());
    // What it reports is told by the download's own outcome.
    return LocalProblem("DownloadRemote", path, made).code;
}

int Worker4::ExchangeDownload(DownloadContext& ctx) {
    const ServerLink::Outcome outcome = RunExchange([&ctx](Channel& channel, uint32_t& alive) {
        const int result = ProtoDownloadObject(channel, ctx);
        alive = ctx.response.alive;
        return result;
    });
    if (outcome.admission != 0) {
        LOG_ERROR("DownloadRemote: Failed to establish communication channel %s\n",
                  GetErrorString(outcome.admission));
        return outcome.admission;
    }
    if (outcome.result != 0) {
        LOG_ERROR("Worker (%d): failed to download '%s'. %s.\n", GetId(), ctx.base.path.c_str(),
                  GetErrorString(outcome.result));
    }
    return outcome.result;
}

int Worker4::AdmitContent(const std::string& path, const DownloadResponse& response, uint8_t delta_type,
                          uint64_t total) const {
    const uint64_t size = response.content.size;
    const uint64_t free_bytes = FreeBytesAt(folder_.WorkingDirectory().c_str());
    const int result = CheckContentAdmission(delta_type, total, size, free_bytes);
    if (result == -SYNC_ERR_PROTOCOL) {
        LOG_ERROR("DownloadResponse: whole content of '%s' announced as %" PRIu64 " bytes arrives as %" PRIu64
                  " bytes\n",
                  path.c_str(), size, total);
    } else if (result == -SYNC_ERR_DISK_FULL) {
        LOG_ERROR("DownloadRemote: '%s' (%" PRIu64 " bytes to store) does not fit the %" PRIu64
                  " bytes free in the watch folder\n",
                  path.c_str(), total, free_bytes);
    }
    return result;
}

int Worker4::AdmitAttributes(const std::string& path, const DownloadResponse& response, uint8_t delta_type,
                             uint64_t total) const {
    const uint64_t size = response.mac_attributes.size;
    const uint64_t free_bytes = FreeBytesAt(folder_.WorkingDirectory().c_str());
    const int result = CheckAttributeAdmission(delta_type, total, size, free_bytes);
    if (result == -SYNC_ERR_PROTOCOL) {
        LOG_ERROR("DownloadResponse: the attributes of '%s' announced as %" PRIu64 " bytes arrive as %" PRIu64
                  " bytes of type %u\n",
                  path.c_str(), size, total, delta_type);
    } else if (result == -SYNC_ERR_DISK_FULL) {
        LOG_ERROR("DownloadRemote: the attributes of '%s' (%" PRIu64 " bytes) do not fit the %" PRIu64
                  " bytes free in the watch folder\n",
                  path.c_str(), total, free_bytes);
    }
    return result;
}

int Worker4::PatchBasis(const std::string& path, const FileBlock::Description& delta, TempFile& patched) {
    UniqueFd basis;
    if (folder_.OpenRegular(path, basis) != LocalResult::kOk) return -1;
    // A result beyond the announced size is not the server's file.
    return RSPatchFile(DescriptorPath(basis.get()), delta.data.getPath(), patched.getPath(), delta.size);
}

int Worker4::PrepareContent(const std::string& path, DownloadResponse& response, ContentDigest& digest,
                            TempFile& patched, TempFile& signature, std::string& content_file, bool& prepared) {
    FileBlock::Description& content = response.content;
    content_file = content.data.getPath();
    if (content.delta_type != kPayloadPlain) {
        if (patched.create() != 0) {
            LOG_ERROR("DownloadRemote: Failed to create TempFile\n");
            return -SYNC_ERR_SYSTEM;
        }
        if (PatchBasis(path, content, patched) != 0) {
            LOG_INFO("DownloadRemote: Check basis file of (%s) after patching ...\n", path.c_str());
            prepared = false;
            return 0;
        }
        content.data.remove();
        content_file = patched.getPath();
        // The record keeps the announced size: a patched file of another
        // size would later pass for a local edit.
        if (!HasSize(content_file, content.size)) {
            LOG_INFO("DownloadRemote: the patched file of (%s) is not of the announced size %" PRIu64 "\n",
                     path.c_str(), content.size);
            prepared = false;
            return 0;
        }
    }
    std::string checksum;
    TempFile signed_content;
    const bool streamed = content.delta_type == kPayloadPlain && digest.Finish(checksum, signed_content) == 0;
    if (!streamed && CalculateMD4(content_file, checksum) != 0) {
        LOG_ERROR("DownloadRemote: Failed to verify patched new file, try it again\n");
        return -SYNC_ERR_SYSTEM;
    }
    if (checksum != content.checksum) {
        LOG_INFO("DownloadRemote: Check basis file of (%s) after incorrect patch file ...\n", path.c_str());
        prepared = false;
        return 0;
    }
    if (streamed) {
        signature = signed_content;
    } else if (signature.create() != 0) {
        LOG_ERROR("DownloadRemote: Failed to create TempFile\n");
        return -SYNC_ERR_SYSTEM;
    } else if (CalculateSignature(content_file, signature) != 0) {
        LOG_ERROR("DownloadRemote: Failed to create signature file\n");
        return -SYNC_ERR_SYSTEM;
    }
    prepared = true;
    return 0;
}

int Worker4::ResolveBasis(const std::string& path, int verdict, bool prepared, bool is_directory,
                          LocalEntry& basis, bool& install) {
    const LocalEntry gone;
    if (!prepared) {
        switch (verdict) {
        case BASIS_UNCHANGED:
            LOG_ERROR("DownloadRemote: Basis unchanged but cannot prepare file (incorrect patch file)\n");
            // Never give up on a server change for a bad delta: the next
            // attempt takes the whole content.
            ++scope_.patch_errors;
            scope_.whole_content_next = true;
            return -SYNC_ERR_SYSTEM;
        case BASIS_VANISHED:
            LOG_ERROR("DownloadRemote: Basis unchanged but cannot prepare file (basis removed)\n");
            return -SYNC_ERR_INTERRUPTED;
        case BASIS_SAME:
            install = false;
            return 0;
        default:
            LOG_INFO("DownloadRemote: Basis changed, try to resolve conflict\n");
            if (basis.Exists() && KeepConflictCopy(path, basis.IsDirectory()) != 0) return -SYNC_ERR_SYSTEM;
            // Without a basis the next attempt fetches the whole content.
            return -SYNC_ERR_INTERRUPTED;
        }
    }
    if (!basis.Exists()) return 0;
    if (verdict == BASIS_CHANGED) {
        if (KeepConflictCopy(path, basis.IsDirectory()) != 0) return -SYNC_ERR_SYSTEM;
        basis = gone;
    } else if (verdict == BASIS_SAME) {
        install = false;
    } else if (verdict == BASIS_UNCHANGED) {
        if (is_directory && basis.IsRegular()) {
            if (folder_.RemoveFile(path, basis) != LocalResult::kOk) {
                LOG_ERROR("DownloadRemote: type jump, but can not remove basis.\n");
                return -SYNC_ERR_SYSTEM;
            }
            basis = gone;
        } else if (!is_directory && basis.IsDirectory()) {
            if (RemoveDirectory(path, false).code != 0) {
                LOG_ERROR("RemoveDirectory: Failed to remove '%s'\n", path.c_str());
                return -SYNC_ERR_SYSTEM;
            }
            basis = gone;
        }
    }
    return 0;
}

int Worker4::ApplyAttributes(const std::string& path, const DownloadResponse& response, bool install,
                             const std::string& content_file, bool set_times, std::string& mac_hash) {
    if ((response.blocks & kBlockCommonAttr) && set_times) {
        const uint32_t mtime = response.attributes.mtime;
        const bool set = install ? FSUTime(content_file, mtime, mtime) == 0
                                 : folder_.SetTimes(path, mtime) == LocalResult::kOk;
        if (!set) LOG_WARNING("DownloadRemote: cannot set the time of '%s'\n", path.c_str());
    }
    if (response.blocks & kBlockMacAttr) {
        const std::string& attributes = response.mac_attributes.data.getPath();
        const Filter& filter = black_list_.GetFilter();
        const bool applied = install ? copyfile_zevo(attributes.c_str(), content_file.c_str(), nullptr,
                                                     COPYFILE_UNPACK | COPYFILE_XATTR, filter) >= 0
                                     : folder_.UnpackAttributes(attributes, path, filter) == LocalResult::kOk;
        if (!applied) {
            LOG_ERROR("PrepareAttrFile: Failed to unpack adouble file \n");
            return -SYNC_ERR_SYSTEM;
        }
        // What this machine stored of them, packed as an upload would pack
        // it: attributes it could not store are then never taken for a
        // local removal and cleared on the server.
        FileBlock::Description packed;
        if (PackAttributes(path, install ? content_file : std::string(), packed) != 0) return -SYNC_ERR_SYSTEM;
        mac_hash = packed.checksum;
    }
    return 0;
}

int Worker4::InstallContent(const std::string& path, const DownloadResponse& response,
                            const std::string& content_file, const LocalEntry& basis) {
    if (!(response.blocks & kBlockMacAttr) && basis.Exists() && CheckHasMacAttr(path)) {
        (void)folder_.CopyAttributesTo(path, content_file, black_list_.GetFilter());
        LOG_DEBUG("DownloadRemote: only download file but file has mac ea.. copy ea to tmp file\n");
    }
    // The file keeps the permissions of the one it replaces.
    const mode_t mode = basis.IsRegular() ? (basis.mode & kPermissionBits) : NewFileMode();
    if (chmod(content_file.c_str(), mode) != 0) {
        LOG_WARNING("DownloadRemote: cannot give '%s' its mode\n", path.c_str());
    }
    const LocalResult parents = folder_.MakeParents(path);
    if (parents != LocalResult::kOk) {
        LOG_ERROR("DownloadRemote: Cannot create parent directory of '%s'\n", path.c_str());
        // What it reports is told by the download's own outcome.
        return LocalProblem("DownloadRemote", path, parents).code;
    }
    const LocalResult installed = folder_.Install(content_file, path, basis);
    if (installed == LocalResult::kOk) return 0;
    if (installed != LocalResult::kChanged) {
        LOG_ERROR("DownloadRemote: Cannot rename from %s -> %s\n", content_file.c_str(), path.c_str());
    }
    return LocalProblem("DownloadRemote", path, installed).code;
}

mode_t Worker4::NewFileMode() {
    // The mask is set once at start-up; reading it costs a read of /proc.
    if (!creation_mask_) creation_mask_ = FSCreationMask();
    return kNewFileMode & ~*creation_mask_;
}

Worker4::Outcome Worker4::DownloadMetadata(const std::string& path, const DownloadContext& ctx, const LocalEntry& local,
                              const ClientFileEventInfo& record) {
    LOG_INFO("DownloadRemote: File content of '%s' is not modified.\n", path.c_str());
    if (!local.Exists()) {
        // Asked without a base, the server owes the content.
        LOG_ERROR("DownloadRemote: the server sent no content for '%s', which is not here\n", path.c_str());
        return -SYNC_ERR_PROTOCOL;
    }
    const DownloadResponse& response = ctx.response;
    // The server's time on a local edit would hide it from the weak check;
    // the edit is uploaded later instead. Without a new time the record's
    // content stands as it was captured.
    const bool new_time = (response.blocks & kBlockCommonAttr) != 0;
    if (new_time) {
        CaptureContent();
    } else {
        KeepCapture(record);
    }
    const bool matches = new_time && MatchesRecord(path, local, record);
    // Not the recorded content: nothing tells when this was read.
    if (new_time && !matches) attempt_.captured.reset();
    const bool set_times = !new_time || matches;
    if (!set_times) LOG_INFO("DownloadRemote: '%s' differs from its record; its time is left as it is\n", path.c_str());
    std::string mac_hash;
    const int result = ApplyAttributes(path, response, false, std::string(), set_times, mac_hash);
    if (result != 0) return result;
    TempFile no_signature;
    return FinishDownload(path, ctx, record, no_signature, mac_hash);
}

Worker4::Outcome Worker4::FinishDownload(const std::string& path, const DownloadContext& ctx,
                                         const ClientFileEventInfo& record, TempFile& signature,
                                         const std::string& mac_hash) {
    (void)folder_.Chown(path);
    const int result = CommitDatabase(path, ctx, record, signature, mac_hash);
    if (result != 0) {
        LOG_ERROR("DownloadRemote: Failed to commit changes to '%s' into local database. Error Code = %d\n",
                  path.c_str(), result);
        return -SYNC_ERR_SYSTEM;
    }
    Outcome downloaded = Outcome::Done(NOTIFY_DOWNLOADED);
    // Read before the download: a synced version was there.
    downloaded.replaced = record.syncID != 0;
    return downloaded;
}
