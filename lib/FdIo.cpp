#include "FdIo.h"

#include <unistd.h>

#include <cerrno>

bool WriteAll(int fd, const void* data, size_t length) {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, next, length);
        if (n < 0 && errno == EINTR) continue;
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
        const ssize_t n = read(fd, next + total, length - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}
