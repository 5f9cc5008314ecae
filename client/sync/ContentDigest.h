// The MD4 checksum and the signature of one file's content, taken while its
// bytes pass once (as they are received), so that the file is not read
// again for each of them. The checksum is taken on the caller's thread;
// the signature, the dearer of the two, on a thread of its own that the
// caller feeds, so that the two run side by side.
#pragma once

#include "ChunkPipe.h"
#include "RSApi.h"
#include "TempFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class ContentDigest {
public:
    // The signature is written to a new temporary file under
    // |signature_dir|.
    explicit ContentDigest(const std::string& signature_dir);
    ContentDigest(const ContentDigest&) = delete;
    ContentDigest& operator=(const ContentDigest&) = delete;

    // Starts taking a content of |total| bytes from its first byte
    // (abandoning one begun before): false when the signature file cannot
    // be created. A small content is signed on the caller's thread: a
    // thread of its own would cost more than it saves.
    bool Begin(uint64_t total);
    bool Started() const { return md4_ != nullptr; }
    void Update(const void* data, size_t n);
    // 0 with the hexadecimal checksum and |signature| holding the finished
    // signature file, or -1 (nothing was begun, or the signature could not
    // be written). The digest must be begun again after it.
    int Finish(std::string& checksum, TempFile& signature);

private:
    void Abandon();

    std::string dir_;
    TempFile signature_;
    std::unique_ptr<RSMD4Stream> md4_;
    std::unique_ptr<RSSignStream> sign_stream_;
    // Declared last: it ends, and stops using the stream, first. None
    // when the stream is fed directly.
    std::unique_ptr<ChunkPipe> signing_;
};
