// Whole reads and writes on a file descriptor: the system calls may move
// fewer bytes than asked and may be interrupted by a signal.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Writes all `length` bytes. False on any write error.
bool WriteAll(int fd, const void* data, size_t length);
inline bool WriteAll(int fd, const std::string& data) { return WriteAll(fd, data.data(), data.size()); }

// Fills up to `length` bytes: the count read, short only at end of file,
// or -1 on a read error.
ssize_t ReadFully(int fd, void* buffer, size_t length);

// Fills the |count| buffers of |parts| in order with one system call where
// it can: the count read, short only at end of file, or -1. Reads at
// |*offset| (advanced by the count) when given, else at the file position.
ssize_t ReadFully(int fd, const iovec* parts, int count, off_t* offset);

// Opens |path| for writing from its start, created with |mode| (under the
// umask) when missing, as O_TRUNC would but truncating only a file that
// has content: on ext4 a truncation to nothing makes the close write the
// new data out at once, which a freshly made temporary file never needs.
// The descriptor (close-on-exec), or -1 with errno set.
int OpenForRewrite(const std::string& path, mode_t mode);

// The buffer for reading a file of |size| bytes (negative: not known) in
// chunks of at most |most|: one byte more than the file, so that the first
// read takes it all, and never below a page. A buffer far larger than the
// file would cost its zeroing and page faults on every small file.
size_t ChunkFor(int64_t size, size_t most);

// Whether the files open at |a| and |b| hold the same bytes, read from
// their starts (their offsets are neither used nor moved): 1 the same,
// 0 different, -1 on a read error.
int SameBytes(int a, int b);
