/*
 * Moves a file's bytes over a Channel as a payload: a one-byte delta type section, an eight-byte
 * length section, then block sections that PayloadPlan and PayloadSendBatch lay out, each batch
 * read from the file and sent with one WriteDirect. The three ProtoWriteFile forms differ only in
 * how bytes are read and whether the empty trailer block is planned; all take the size from fstat
 * in SendPayload before SendBlocks runs. The two receivers share ReceiveBlocks, which checks the
 * announced total against a limit and an optional admission callback, fills a PayloadFileBatch
 * through ReceiveData and drains it.
 */
#include "ProtoFilePayload.h"

#include "ErrorCodes.h"
#include "FdIo.h"
#include "Logger.h"
#include "PayloadBatch.h"
#include "ProtoCommon.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <functional>

#define LOG_COMPONENT "proto_common_debug"
#define LOG_UNIT "proto-common"

namespace {

// Progress is logged once per this many blocks, after the first second.
constexpr uint32_t kProgressEveryBlocks = 16;
constexpr double kMsPerSecond = 1000.0;
// Bytes per second -> kilobits per second.
constexpr double kBytesPerKilobit = 128.0;

// Fills the parts in order: the count read (short only at end of file) or
// -1.
using BlockReader = std::function<ssize_t(const iovec* parts, int count)>;

// Each part is filled completely before the next is started; a short fread ends the call,
// returning -1 when the stream's error flag is set and otherwise the bytes gathered so far, so
// later parts stay untouched.
ssize_t ReadParts(FILE* stream, const iovec* parts, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        const size_t got = fread(parts[i].iov_base, 1, parts[i].iov_len, stream);
        total += got;
        if (got < parts[i].iov_len) return ferror(stream) ? -1 : static_cast<ssize_t>(total);
    }
    return static_cast<ssize_t>(total);
}

class ProgressLog {
public:
    explicit ProgressLog(uint64_t total) : total_(total), start_(Now()) {}

    // Takes the 1-based number of the block just sent, so lines appear after blocks 16, 32 and so
    // on; e.g. 2097152 bytes after 4000 ms gives 2097152 / (4 * 128) = 4096 Kb/s.
    void Block(uint32_t blocks_sent, uint64_t bytes_sent) const {
        if (blocks_sent % kProgressEveryBlocks != 0) return;
        const int64_t elapsed_ms = Now() - start_;
        if (elapsed_ms < kMsPerSecond) return;
        const double speed = static_cast<double>(bytes_sent) / (elapsed_ms / kMsPerSecond * kBytesPerKilobit);
        LOG_INFO("FileTransfer: %" PRIu64 "/%" PRIu64 " KB, speed: %f Kb/s\n", bytes_sent / 1024,
                 total_ / 1024, speed);
    }

private:
    static int64_t Now() { return ChannelNowMs(); }
    uint64_t total_;
    int64_t start_;
};

// The overloads pick a one-byte section for the delta type and an eight-byte one for the size;
// nothing here flushes them.
int SendHead(Channel& channel, uint8_t delta_type, uint64_t size) {
    int result = ProtoWriteSection(channel, ZPROTO_ID_DELTATYPE, delta_type);
    if (result != 0) {
        LOG_ERROR("WriteFile: Failed to get delta type. %s\n", GetErrorString(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_DELTALEN, size);
    if (result != 0) LOG_ERROR("WriteFile: Failed to send block count. %s\n", GetErrorString(result));
    return result;
}

// Whether the file ends where the announced size does.
bool EndsHere(const BlockReader& read) {
    // A one-byte read past the announced size returns 0 only at end of file; a byte found there,
    // or a failed read, gives false and the payload is abandoned, so the consumed byte is never
    // needed.
    uint8_t extra;
    iovec part{&extra, 1};
    return read(&part, 1) == 0;
}

// Sends |size| bytes from |read| as numbered blocks, a batch per send.
int SendBlocks(Channel& channel, uint64_t size, const BlockReader& read, PayloadTrailer trailer) {
    // The plan fixes how many blocks |size| needs under |trailer| and each block's length; the
    // batch takes at most Slots() blocks per send.
    const PayloadPlan plan(size, trailer);
    PayloadSendBatch batch(plan);
    ProgressLog progress(size);
    uint64_t sent = 0;
    for (uint64_t first = 0; first < plan.Count();) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(batch.Slots(), plan.Count() - first));
        iovec parts[kPayloadBlocksPerBatch];
        int part_count = 0;
        // Lay points |parts| at the spots in the batch where these n blocks' file bytes go, so the
        // read below fills the wire image that is sent.
        int result = batch.Lay(plan, first, n, parts, part_count);
        if (result != 0) return result;
        uint64_t wanted = 0;
        for (int i = 0; i < part_count; ++i) wanted += parts[i].iov_len;
        const ssize_t count = part_count == 0 ? 0 : read(parts, part_count);
        if (count < 0) {
            LOG_ERROR("WriteFile: fread: %s\n", strerror(errno));
            return -SYNC_ERR_SYSTEM;
        }
        // The head already announced |size|, so fewer bytes than laid out mean the file shrank and
        // the payload cannot be completed.
        if (static_cast<uint64_t>(count) < wanted) {
            LOG_ERROR("WriteFile: file shrank to %" PRIu64 " of %" PRIu64 " bytes while being sent\n",
                      sent + static_cast<uint64_t>(count), size);
            return -SYNC_ERR_SYSTEM;
        }
        // The announced size is read: the file must end here too.
        if (wanted > 0 && sent + wanted == size && !EndsHere(read)) {
            LOG_ERROR("WriteFile: file grew past %" PRIu64 " bytes while being sent\n", size);
            return -SYNC_ERR_SYSTEM;
        }
        result = channel.WriteDirect(batch.Wire(), batch.WireSize());
        if (result != 0) {
            LOG_ERROR("WriteFile: Failed to send data. %s\n", GetErrorString(result));
            return result;
        }
        for (uint32_t i = 0; i < n; ++i) {
            sent += plan.Length(first + i);
            progress.Block(static_cast<uint32_t>(first + i + 1), sent);
        }
        first += n;
    }
    LOG_DEBUG("WriteFile: End of file\n");
    LOG_DEBUG("WriteFile: Send %" PRIu64 " bytes\n", sent);
    // The payload ends its message, so this sender flushes, as the protocol asks of whoever
    // composes a message.
    const int result = channel.FlushWrite(0);
    if (result != 0) LOG_ERROR("WriteFile: Failed to send data. %s\n", GetErrorString(result));
    return result;
}

int SendPayload(Channel& channel, uint8_t delta_type, int fd, const BlockReader& read, PayloadTrailer trailer) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        LOG_ERROR("fstat: %s (%d)\n", strerror(errno), errno);
        return -SYNC_ERR_SYSTEM;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const int result = SendHead(channel, delta_type, size);
    if (result != 0) return result;
    // An empty file sends only the head: no blocks and, even with kEmptyBlock, no trailer, which
    // the receivers mirror by reading the trailer only for a total above zero.
    if (size == 0) return channel.FlushWrite(0);
    return SendBlocks(channel, size, read, trailer);
}

// Reads the empty block a client sends after a payload whose size is a
// non-zero multiple of the block size.
int ReceiveTrailer(Channel& channel) {
    uint32_t block = 0;
    int result = ProtoReadSection(channel, ZPROTO_ID_DELTAID, block);
    if (result < 0) {
        LOG_ERROR("ReadFile: Failed to get block id. %s\n", GetErrorString(result));
        return result;
    }
    // One byte of room suffices because the block must be empty; any data there ends as a failure,
    // from the reader or from the length check.
    uint8_t ignored[1];
    uint32_t length = 0;
    result = ProtoReadSection(channel, ZPROTO_ID_DELTADATA, ignored, sizeof(ignored), length);
    if (result < 0 || length != 0) {
        LOG_ERROR("ReadFile: expected the empty block %u after the payload\n", block);
        return result < 0 ? result : -SYNC_ERR_PROTOCOL;
    }
    return 0;
}

// Receives the |total| bytes of blocks into |batch|.
int ReceiveData(Channel& channel, PayloadFileBatch& batch, uint64_t total, const PayloadObserver& observe) {
    // E.g. for a total of 10000, a block of 8192 leaves 1808 and a 1808-byte block then ends the
    // loop, while a second 8192-byte block would exceed the 1808 left and fail as a protocol
    // error.
    uint64_t received = 0;
    while (received < total) {
        uint32_t block = 0;
        int result = ProtoReadSection(channel, ZPROTO_ID_DELTAID, block);
        if (result < 0) {
            LOG_ERROR("ReadFile: Failed to get block id. %s\n", GetErrorString(result));
            return result;
        }
        uint32_t length = 0;
        uint8_t* data = batch.Space();
        result = ProtoReadSection(channel, ZPROTO_ID_DELTADATA, data, kPayloadBlockSize, length);
        if (result < 0) {
            LOG_ERROR("ReadFile: Failed to get block data. %s\n", GetErrorString(result));
            return result;
        }
        // The announced total bounds what the peer may make us write, and
        // every block must bring it closer.
        if (length > total - received || length == 0) {
            LOG_ERROR("ReadFile: block %u of %u bytes with %" PRIu64 " of %" PRIu64 " bytes left\n", block,
                      length, total - received, total);
            return -SYNC_ERR_PROTOCOL;
        }
        if (observe) observe(data, length);
        if (!batch.Take(length)) {
            LOG_ERROR("ReadFile: write: %s\n", strerror(errno));
            return -SYNC_ERR_SYSTEM;
        }
        received += length;
    }
    return 0;
}

int ReceiveBlocks(Channel& channel, int fd, uint8_t& delta_type, uint64_t max_total, PayloadTrailer trailer,
                  const PayloadObserver& observe, const PayloadAdmission& admit = nullptr) {
    int result = ProtoReadSection(channel, ZPROTO_ID_DELTATYPE, delta_type);
    if (result < 0) {
        LOG_ERROR("ReadFile: Failed to get delta type. %s\n", GetErrorString(result));
        return result;
    }
    uint64_t total = 0;
    result = ProtoReadSection(channel, ZPROTO_ID_DELTALEN, total);
    if (result < 0) {
        LOG_ERROR("ReadFile: Failed to get file length. %s\n", GetErrorString(result));
        return result;
    }
    // Checked before |admit| and before any byte is written, so an oversized payload leaves the
    // file untouched; UINT64_MAX disables the check.
    if (total > max_total) {
        LOG_ERROR("ReadFile: payload of %" PRIu64 " bytes exceeds the limit of %" PRIu64 " bytes\n", total,
                  max_total);
        return -SYNC_ERR_PROTOCOL;
    }
    // A refusal is returned as is, with the payload's blocks left unread on the channel.
    if (admit) {
        result = admit(delta_type, total);
        if (result != 0) return result;
    }
    PayloadFileBatch batch(fd, total);
    result = ReceiveData(channel, batch, total, observe);
    // Whatever arrived reaches the file, also before a failure.
    if (!batch.Drain()) {
        LOG_ERROR("ReadFile: write: %s\n", strerror(errno));
        // A drain failure replaces only success; an earlier receive failure stays the result.
        if (result == 0) result = -SYNC_ERR_SYSTEM;
    }
    if (result != 0) return result;
    // E.g. totals of 8192 or 16384 are followed by the empty block; 16385 and 0 are not.
    if (trailer == PayloadTrailer::kEmptyBlock && total > 0 && total % kPayloadBlockSize == 0)
        return ReceiveTrailer(channel);
    return 0;
}

}  // namespace

int ProtoWriteFile(Channel& channel, uint8_t delta_type, const std::string& path) {
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        LOG_ERROR("WriteFile: Failed to open file '%s'\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    const int fd = file.get();
    return SendPayload(
        channel, delta_type, fd, [fd](const iovec* parts, int count) { return ReadFully(fd, parts, count, nullptr); },
        PayloadTrailer::kEmptyBlock);
}

int ProtoWriteFile(Channel& channel, uint8_t delta_type, FILE* stream) {
    if (!stream) return -SYNC_ERR_INVALID_ARG;
    // rewind moves to the start and clears the stream's error indicator, which ReadParts consults
    // through ferror; the size comes from fstat on fileno(stream).
    rewind(stream);
    return SendPayload(
        channel, delta_type, fileno(stream),
        [stream](const iovec* parts, int count) { return ReadParts(stream, parts, count); },
        PayloadTrailer::kEmptyBlock);
}

int ProtoWriteFile(Channel& channel, uint8_t delta_type, int fd) {
    if (fd < 0) return -SYNC_ERR_INVALID_ARG;
    // Positioned reads from the start: the caller's offset is neither used
    // nor moved.
    off_t offset = 0;
    // The lambda holds |offset| by reference, valid because SendPayload returns before this frame
    // ends.
    return SendPayload(
        channel, delta_type, fd,
        [fd, &offset](const iovec* parts, int count) { return ReadFully(fd, parts, count, &offset); },
        PayloadTrailer::kNone);
}

int ProtoReadFile(Channel& channel, uint8_t& delta_type, const std::string& path, const PayloadAdmission& admit,
                  const PayloadObserver& observe) {
    // A received file is the user's until it is installed with its own mode.
    UniqueFd file(OpenForRewrite(path, 0600));
    if (!file.valid()) {
        LOG_ERROR("ReadFile: open: , %s  %s\n", path.c_str(), strerror(errno));
        return -SYNC_ERR_SYSTEM;
    }
    const int result =
        ReceiveBlocks(channel, file.get(), delta_type, UINT64_MAX, PayloadTrailer::kNone, observe, admit);
    // The close is checked even after a failed receive, and a failing close replaces that result
    // with the system error.
    if (file.close() != 0) {
        LOG_ERROR("ReadFile: close: %s\n", strerror(errno));
        return -SYNC_ERR_SYSTEM;
    }
    return result;
}

int ProtoReadClientFile(Channel& channel, uint8_t& delta_type, int fd, uint64_t max_total,
                        const PayloadObserver& observe) {
    if (fd < 0) return -SYNC_ERR_INVALID_ARG;
    return ReceiveBlocks(channel, fd, delta_type, max_total, PayloadTrailer::kEmptyBlock, observe);
}
