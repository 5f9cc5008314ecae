/*
 * Wraps descriptor reads and writes made through the DiskRead, DiskWrite and DiskPread calls in
 * loops that retry after EINTR and carry on after partial transfers. Callers therefore see only
 * whole transfers, end of file or failure. The positional helper leaves the file offset untouched,
 * which lets SameBytes compare two files from their starts without moving them. ChunkFor sizes
 * SameBytes's buffers from the first file's length.
 */
#include "FdIo.h"

#include <algorithm>

#include "DiskFaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Bytes compared at a time by SameBytes.
constexpr size_t kCompareChunk = 1 << 18;

// Fills up to |length| bytes from |offset|: the count, short only at end
// of file, or -1.
ssize_t PreadFully(int fd, uint8_t* buffer, size_t length, off_t offset) {
    size_t total = 0;
    while (total < length) {
        // Each call reads at the offset plus what has already been read, so the descriptor's own
        // file position is never used or moved.
        const ssize_t n = DiskPread(fd, buffer + total, length - total, offset + static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t length) {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = DiskWrite(fd, next, length);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes also counts as failure; otherwise the loop could spin forever
        // without making progress.
        if (n <= 0) return false;
        next += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t ReadFully(int fd, void* buffer, size_t length) {
    char* next = static_cast<char*>(buffer);
    size_t total = 0;
    while (total < length) {
        const ssize_t n = DiskRead(fd, next + total, length - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

ssize_t ReadFully(int fd, const iovec* parts, int count, off_t* offset) {
    // When DiskFaults names an error for this descriptor, that errno is returned before anything
    // is read.
    if (const int error = DiskFaults::ErrorForFd(DiskCall::kRead, fd)) {
        errno = error;
        return -1;
    }
    // A short read leaves the first parts filled: the rest is asked again.
    std::vector<iovec> left(parts, parts + count);
    size_t first = 0;
    size_t total = 0;
    while (first < left.size()) {
        const int pieces = static_cast<int>(left.size() - first);
        const ssize_t n = offset ? preadv(fd, &left[first], pieces, *offset) : readv(fd, &left[first], pieces);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        total += static_cast<size_t>(n);
        if (offset) *offset += n;
        size_t moved = static_cast<size_t>(n);
        while (first < left.size() && moved >= left[first].iov_len) moved -= left[first++].iov_len;
        if (first < left.size()) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + moved;
            left[first].iov_len -= moved;
        }
    }
    return static_cast<ssize_t>(total);
}

int OpenForRewrite(const std::string& path, mode_t mode) {
    const int fd = DiskOpen(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st;
    // When fstat fails the file is truncated anyway; a non-regular or already empty file is
    // returned as opened.
    if (fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size == 0)) return fd;
    if (ftruncate(fd, 0) == 0) return fd;
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

size_t ChunkFor(int64_t size, size_t most) {
    constexpr size_t kLeast = 4096;
    if (size < 0 || static_cast<uint64_t>(size) >= most) return most;
    // Example with most at 262144: a 100-byte file gets 4096, a 10000-byte one gets 10001, and a
    // size of 262144 or above, or a negative one, gets 262144.
    return std::max(kLeast, std::min(most, static_cast<size_t>(size) + 1));
}

int SameBytes(int a, int b) {
    struct stat st;
    const size_t chunk = ChunkFor(fstat(a, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1, kCompareChunk);
    std::vector<uint8_t> left(chunk), right(chunk);
    for (off_t offset = 0;; offset += static_cast<off_t>(chunk)) {
        const ssize_t got_left = PreadFully(a, left.data(), left.size(), offset);
        const ssize_t got_right = PreadFully(b, right.data(), right.size(), offset);
        if (got_left < 0 || got_right < 0) return -1;
        if (got_left != got_right || memcmp(left.data(), right.data(), static_cast<size_t>(got_left)) != 0) return 0;
        // Only a's length sizes the chunk. The equal counts checked above mean both files reached
        // end of file together, so two empty files compare as the same.
        if (static_cast<size_t>(got_left) < chunk) return 1;
    }
}
