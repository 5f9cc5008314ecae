// What every operation of the worker shares: the pooled exchange, the
// filter tests, what a local lookup that did not succeed means, the
// modification check, packed attributes, checksums and signatures.
#include "Worker4.h"

#include "BlackList2.h"
#include "ErrorCodes.h"
#include "Logger.h"
#include "RSApi.h"
#include "SFSysInfo.h"
#include "copyfile_zevo.h"

#define LOG_COMPONENT "worker_debug"
// The generation the worker runs as.
#define LOG_UNIT unit_

// Runs one exchange through the link and notes in attempt_ whether admission to the server failed;
// the two flags are set together on every call and are always opposite, so a later look at
// attempt_ tells how the latest exchange went.
ServerLink::Outcome Worker4::RunExchange(const ServerLink::Exchange& exchange) {
    const ServerLink::Outcome outcome = link_.Run(exchange);
    attempt_.admission_failed = outcome.admission != 0;
    attempt_.admitted = outcome.admission == 0;
    return outcome;
}

std::string Worker4::GetSession() const { return config_.SessionGet(); }

// Tests run in order (full path length, then file size, then path) and stop at the first nonzero
// result, which is returned; zero means the filter lets the file through.
int Worker4::TestFile(const std::string& path, uint64_t size, uint64_t pathLength) const {
    int result = black_list_.TestFullPathSize(pathLength);
    if (result == 0) result = black_list_.TestFileSize(size);
    if (result == 0) result = black_list_.TestFilePath(path);
    return result;
}

// The same as TestFile without the size test: a path length refusal wins over the directory path
// test.
int Worker4::TestDirectory(const std::string& path, uint64_t pathLength) const {
    const int result = black_list_.TestFullPathSize(pathLength);
    return result != 0 ? result : black_list_.TestDirectoryPath(path);
}

// Accepts every path: the result is always 0, so it never adds a refusal to TestFile's.
int Worker4::CheckFileByPlatform(const std::string&) const { return 0; }

// The watch folder decides whether the entry carries attributes, judged under the same filter that
// PackAttributes later applies.
bool Worker4::CheckHasMacAttr(const std::string& path) const {
    return folder_.HasAttributes(path, black_list_.GetFilter());
}

// Turns a local lookup result into what the worker reports; the success, composed-twin, blocked
// and changed cases are handled here, and every other result goes to the generic error below.
Worker4::Outcome Worker4::LocalProblem(const char* operation, const std::string& path, LocalResult result) {
    switch (result) {
    case LocalResult::kOk: return 0;
    case LocalResult::kFolderMissing:
        LOG_ERROR("%s: %s ('%s'); nothing is written\n", operation, GetErrorString(SYNC_ERR_FOLDER_MISSING),
                  folder_.Root().c_str());
        return -SYNC_ERR_FOLDER_MISSING;
    case LocalResult::kComposedTwin:
        // Retrying cannot help: the name is taken in another form.
        LOG_WARNING("%s: '%s' is not supported here: %s\n", operation, path.c_str(), LocalResultText(result));
        return Outcome::Done(NOTIFY_UNSUPPORTED);
    case LocalResult::kBlocked:
        // Nothing is written through the link; the server's folder event
        // usually replaces it in a moment, else the event is set aside.
        LOG_WARNING("%s: '%s' is not written: %s\n", operation, path.c_str(), LocalResultText(result));
        return -SYNC_ERR_SYSTEM;
    case LocalResult::kChanged:
        LOG_INFO("%s: '%s' changed meanwhile; taking it again\n", operation, path.c_str());
        return -SYNC_ERR_INTERRUPTED;
    // These three carry no special meaning for the caller: they end as a logged system error.
    case LocalResult::kNotDirectory:
    case LocalResult::kExists:
    case LocalResult::kFailed:
        break;
    }
    LOG_ERROR("%s: '%s': %s\n", operation, path.c_str(), LocalResultText(result));
    return -SYNC_ERR_SYSTEM;
}

// A check without a worker (both generations share it): its lines name
// the plain unit.
#pragma push_macro("LOG_UNIT")
#undef LOG_UNIT
#define LOG_UNIT "worker"
// Types are compared first, so a directory that replaced a file (or the other way) counts as
// modified. A regular file is only modified if size, mtime or, when |checksum| is given, the hash
// differ; an empty |checksum| skips the hash, e.g. size 100 and mtime 5 on both sides with ""
// gives false. Other kinds, such as links, are never reported as modified.
bool Worker4::LocallyModified(const FILE_INFO& local, const ClientFileEventInfo& record, const std::string& checksum) {
    const bool record_is_directory = record.fileType != 0;
    if (local.type == FILE_KIND_DIRECTORY) {
        if (record_is_directory) return false;
        LOG_INFO("ModificationCheck: '%s' appears as FILE in database, but now it is a directory\n", local.path.c_str());
        return true;
    }
    if (record_is_directory) {
        LOG_INFO("ModificationCheck: '%s' appears as DIR in database, but now it is a file\n", local.path.c_str());
        return true;
    }
    if (local.type != FILE_KIND_REGULAR) return false;
    if (local.size != record.fileSize || local.mtime != record.fileModTime) {
        LOG_INFO("ModificationCheck: '%s' is modified (size and mtime not match)\n", local.path.c_str());
        return true;
    }
    if (checksum.empty() || checksum == record.fileCheckSum) return false;
    LOG_INFO("ModificationCheck: '%s' is modified (hash does not match)\n", local.path.c_str());
    return true;
}
#pragma pop_macro("LOG_UNIT")

// A zero syncID means no synced record, so nothing matches it. A regular file must pass the cheap
// size and time check before a full checksum is read through the watch folder.
bool Worker4::MatchesRecord(const std::string& path, const LocalEntry& local,
                            const ClientFileEventInfo& record) const {
    if (record.syncID == 0 || !local.Exists()) return false;
    if (local.IsDirectory()) return record.fileType != 0;
    // A link or a FIFO where the record has content was put there here.
    if (!local.IsRegular() || LocallyModified(local.info, record, std::string())) return false;
    // Same size in the same second is not the same content.
    std::string checksum;
    if (folder_.Checksum(path, checksum) != LocalResult::kOk) return false;
    if (checksum == record.fileCheckSum) return true;
    LOG_INFO("ModificationCheck: '%s' is modified (hash does not match)\n", local.info.path.c_str());
    return false;
}

// With an empty |plain_file| the attributes come from |path| in the watch folder; otherwise the
// extended attributes of |plain_file| are packed. The result is a plain payload in a temporary
// file of the working directory, together with its size and MD4.
int Worker4::PackAttributes(const std::string& path, const std::string& plain_file,
                            FileBlock::Description& packed) const {
    packed.data = TempFile(folder_.WorkingDirectory());
    if (packed.data.create() != 0) {
        LOG_ERROR("PrepareAttrFile: Failed to create signature \n");
        return -SYNC_ERR_SYSTEM;
    }
    const std::string& out = packed.data.getPath();
    const Filter& filter = black_list_.GetFilter();
    // A positive result (values that did not fit) is a packed file still.
    const bool done = plain_file.empty()
                          ? folder_.PackAttributes(path, out, filter) == LocalResult::kOk
                          : copyfile_zevo(plain_file.c_str(), out.c_str(), nullptr, COPYFILE_PACK | COPYFILE_XATTR,
                                          filter) >= 0;
    if (!done) {
        LOG_ERROR("PrepareAttrFile: Failed to pack adouble file \n");
        return -SYNC_ERR_SYSTEM;
    }
    // The packed file's size, read back after packing, is the size offered to the server.
    FILE_INFO info;
    if (FSStat(out, info) != 0 || !info.exist) {
        LOG_ERROR("PrepareAttrFile: copyfile_zevo done but can`t stat \n");
        return -SYNC_ERR_SYSTEM;
    }
    packed.size = info.size;
    packed.delta_type = kPayloadPlain;
    if (CalculateMD4(out, packed.checksum) != 0) {
        LOG_ERROR("PrepareAttrFile: failed to calculate md4 checksum for mac attribute file\n");
        return -SYNC_ERR_SYSTEM;
    }
    return 0;
}

// Returns -1 and leaves |checksum| untouched when the digest cannot be computed; otherwise
// |checksum| holds the digest in hexadecimal.
int Worker4::CalculateMD4(const std::string& file, std::string& checksum) const {
    MD4Digest digest;
    if (RSCalcMD4(file, digest) != 0) {
        LOG_ERROR("CaculateMD4: Failed to calculate checksum for '%s'\n", file.c_str());
        return -1;
    }
    checksum = MD4ToHex(digest);
    return 0;
}

// Writes to the path of |signature|, which the caller has already created.
int Worker4::CalculateSignature(const std::string& file, TempFile& signature) const {
    if (RSCalcSign(file, signature.getPath()) != 0) {
        LOG_ERROR("CalculateSignature: Failed to calculate signature for '%s'\n", file.c_str());
        return -1;
    }
    return 0;
}

// A failure is only noted here and returns -1; what happens next is up to the caller.
int Worker4::CalculateDelta(const std::string& signature, const std::string& file, TempFile& delta) const {
    if (RSCalcDelta(signature, file, delta.getPath()) != 0) {
        LOG_NOTE("CalculateDelta: Failed to calculate delta for '%s', upload whole file\n", file.c_str());
        return -1;
    }
    LOG_DEBUG("delta: %s, signature: %s\n", delta.getPath().c_str(), signature.c_str());
    return 0;
}
