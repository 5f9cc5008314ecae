#include "ProtoFilePayload.h"

#include "ErrorCodes.h"
#include "FdIo.h"
#include "Logger.h"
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

// Fills up to n bytes; the count read (short only at end of file) or -1.
using BlockReader = std::function<ssize_t(uint8_t* buffer, size_t n)>;

ssize_t ReadFully(FILE* stream, uint8_t* buffer, size_t n) {
    const size_t count = fread(buffer, 1, n, stream);
    if (count < n && ferror(stream)) return -1;
    return static_cast<ssize_t>(count);
}

class ProgressLog {
public:
    explicit ProgressLog(uint64_t total) : total_(total), start_(Now()) {}

    void Block(uint32_t blocks_sent, uint64_t bytes_sent) const {
        const int64_t elapsed_ms = Now() - start_;
        if (elapsed_ms < kMsPerSecond || blocks_sent % kProgressEveryBlocks != 0) return;
        const double speed = static_cast<double>(bytes_sent) / (elapsed_ms / kMsPerSecond * kBytesPerKilobit);
        LOG_INFO("FileTransfer: %" PRIu64 "/%" PRIu64 " KB, speed: %f Kb/s\n", bytes_sent / 1024,
                 total_ / 1024, speed);
    }

private:
    static int64_t Now() { return ChannelNowMs(); }
    uint64_t total_;
    int64_t start_;
};

int SendBlock(Channel& channel, uint32_t block, const uint8_t* data, uint32_t length) {
    int result = ProtoWriteSection(channel, ZPROTO_ID_DELTAID, block);
    if (result != 0) {
        LOG_ERROR("WriteFile: Failed to send delta id. %s\n", GetErrorString(result));
        return result;
    }
    result = ProtoWriteSection(channel, ZPROTO_ID_DELTADATA, data, static_cast<int32_t>(length));
    if (result != 0) {
        LOG_ERROR("WriteFile: Failed to send delta data. %s\n", GetErrorString(result));
        return result;
    }
    result = channel.FlushWrite(0);
    if (result != 0) LOG_ERROR("WriteFile: Failed to send data. %s\n", GetErrorString(result));
    return result;
}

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

// Whether a payload whose size is a non-zero multiple of the block size
// ends with one empty block: the client's sender adds it (the server
// expects it), the server's sender does not (the client stops at the size).
enum class Trailer { kEmptyBlock, kNone };

// Sends |size| bytes from |read| as numbered blocks.
int SendBlocks(Channel& channel, uint64_t size, const BlockReader& read, Trailer trailer) {
    uint8_t buffer[kPayloadBlockSize];
    ProgressLog progress(size);
    uint64_t remaining = size;
    uint64_t sent = 0;
    uint32_t block = 0;
    for (;;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kPayloadBlockSize, remaining));
        if (want == 0 && trailer == Trailer::kNone) break;
        const ssize_t count = want == 0 ? 0 : read(buffer, want);
        if (count < 0) {
            LOG_ERROR("WriteFile: fread: %s\n", strerror(errno));
            return -SYNC_ERR_SYSTEM;
        }
        if (static_cast<size_t>(count) < want) {
            LOG_ERROR("WriteFile: file shrank to %" PRIu64 " of %" PRIu64 " bytes while being sent\n",
                      sent + static_cast<uint64_t>(count), size);
            return -SYNC_ERR_SYSTEM;
        }
        remaining -= static_cast<uint64_t>(count);
        if (count == 0) {
            LOG_DEBUG("WriteFile: End of file\n");
        } else if (remaining == 0) {
            // The announced size is out: the file must end here too.
            uint8_t extra;
            if (read(&extra, 1) != 0) {
                LOG_ERROR("WriteFile: file grew past %" PRIu64 " bytes while being sent\n", size);
                return -SYNC_ERR_SYSTEM;
            }
        }
        const int result = SendBlock(channel, block, buffer, static_cast<uint32_t>(count));
        if (result != 0) return result;
        ++block;
        sent += static_cast<uint64_t>(count);
        progress.Block(block, sent);
        if (static_cast<size_t>(count) < kPayloadBlockSize) break;
    }
    LOG_DEBUG("WriteFile: Send %" PRIu64 " bytes\n", sent);
    const int result = channel.FlushWrite(0);
    if (result != 0) LOG_ERROR("WriteFile: Failed to send data. %s\n", GetErrorString(result));
    return result;
}

int SendPayload(Channel& channel, uint8_t delta_type, int fd, const BlockReader& read, Trailer trailer) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        LOG_ERROR("fstat: %s (%d)\n", strerror(errno), errno);
        return -SYNC_ERR_SYSTEM;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const int result = SendHead(channel, delta_type, size);
    if (result != 0) return result;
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
    uint8_t ignored[1];
    uint32_t length = 0;
    result = ProtoReadSection(channel, ZPROTO_ID_DELTADATA, ignored, sizeof(ignored), length);
    if (result < 0 || length != 0) {
        LOG_ERROR("ReadFile: expected the empty block %u after the payload\n", block);
        return result < 0 ? result : -SYNC_ERR_PROTOCOL;
    }
    return 0;
}

int ReceiveBlocks(Channel& channel, int fd, uint8_t& delta_type, uint64_t max_total, Trailer trailer,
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
    if (total > max_total) {
        LOG_ERROR("ReadFile: payload of %" PRIu64 " bytes exceeds the limit of %" PRIu64 " bytes\n", total,
                  max_total);
        return -SYNC_ERR_PROTOCOL;
    }
    if (admit) {
        result = admit(delta_type, total);
        if (result != 0) return result;
    }
    uint8_t buffer[kPayloadBlockSize];
    uint64_t written = 0;
    while (written < total) {
        uint32_t block = 0;
        result = ProtoReadSection(channel, ZPROTO_ID_DELTAID, block);
        if (result < 0) {
            LOG_ERROR("ReadFile: Failed to get block id. %s\n", GetErrorString(result));
            return result;
        }
        uint32_t length = 0;
        result = ProtoReadSection(channel, ZPROTO_ID_DELTADATA, buffer, sizeof(buffer), length);
        if (result < 0) {
            LOG_ERROR("ReadFile: Failed to get block data. %s\n", GetErrorString(result));
            return result;
        }
        // The announced total bounds what the peer may make us write, and
        // every block must bring it closer.
        if (length > total - written || length == 0) {
            LOG_ERROR("ReadFile: block %u of %u bytes with %" PRIu64 " of %" PRIu64 " bytes left\n", block,
                      length, total - written, total);
            return -SYNC_ERR_PROTOCOL;
        }
        if (!WriteAll(fd, buffer, length)) {
            LOG_ERROR("ReadFile: write: %s\n", strerror(errno));
            return -SYNC_ERR_SYSTEM;
        }
        if (observe) observe(buffer, length);
        written += length;
    }
    if (trailer == Trailer::kEmptyBlock && total > 0 && total % kPayloadBlockSize == 0)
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
        channel, delta_type, fd, [fd](uint8_t* buffer, size_t n) { return ReadFully(fd, buffer, n); },
        Trailer::kEmptyBlock);
}

int ProtoWriteFile(Channel& channel, uint8_t delta_type, FILE* stream) {
    if (!stream) return -SYNC_ERR_INVALID_ARG;
    rewind(stream);
    return SendPayload(
        channel, delta_type, fileno(stream),
        [stream](uint8_t* buffer, size_t n) { return ReadFully(stream, buffer, n); }, Trailer::kEmptyBlock);
}

int ProtoWriteFile(Channel& channel, uint8_t delta_type, int fd) {
    if (fd < 0) return -SYNC_ERR_INVALID_ARG;
    // Positioned reads from the start: the caller's offset is neither used
    // nor moved.
    off_t offset = 0;
    return SendPayload(
        channel, delta_type, fd,
        [fd, &offset](uint8_t* buffer, size_t n) -> ssize_t {
            size_t total = 0;
            while (total < n) {
                const ssize_t count = pread(fd, buffer + total, n - total, offset);
                if (count < 0 && errno == EINTR) continue;
                if (count < 0) return -1;
                if (count == 0) break;
                total += static_cast<size_t>(count);
                offset += count;
            }
            return static_cast<ssize_t>(total);
        },
        Trailer::kNone);
}

int ProtoReadFile(Channel& channel, uint8_t& delta_type, const std::string& path, const PayloadAdmission& admit) {
    UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) {
        LOG_ERROR("ReadFile: open: , %s  %s\n", path.c_str(), strerror(errno));
        return -SYNC_ERR_SYSTEM;
    }
    const int result = ReceiveBlocks(channel, file.get(), delta_type, UINT64_MAX, Trailer::kNone, nullptr, admit);
    if (file.close() != 0) {
        LOG_ERROR("ReadFile: close: %s\n", strerror(errno));
        return -SYNC_ERR_SYSTEM;
    }
    return result;
}

int ProtoReadClientFile(Channel& channel, uint8_t& delta_type, int fd, uint64_t max_total,
                        const PayloadObserver& observe) {
    if (fd < 0) return -SYNC_ERR_INVALID_ARG;
    return ReceiveBlocks(channel, fd, delta_type, max_total, Trailer::kEmptyBlock, observe);
}
