// File payloads: a delta type, the total length T, then numbered blocks of
// at most kPayloadBlockSize bytes until T bytes have passed. Blocks move in
// batches (PayloadBatch.h): the sender holds one batch of the file at a
// time and sends it as soon as it is read; the receiver writes a batch to
// the file at a time, and everything that arrived before a failure.
#pragma once

#include "Channel.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

constexpr uint32_t kPayloadBlockSize = 8192;
// Delta types the senders use.
constexpr uint8_t kPayloadPlain = 0;
constexpr uint8_t kPayloadDelta = 1;

// Sends the file at |path|. Exactly the announced size goes out: a file
// that shrinks or grows while it is sent stops the payload with -3 (the
// stream is then unusable and the caller closes the channel).
// 0, -3 (cannot open or examine, or changed meanwhile) or the failure.
int ProtoWriteFile(Channel& channel, uint8_t delta_type, const std::string& path);
// The same on a stream the caller opened (rewound first) and closes.
int ProtoWriteFile(Channel& channel, uint8_t delta_type, FILE* stream);

// The server's sender: the file open at |fd|, read from its start, with no
// empty block after a size that is a multiple of the block size (the
// client's reader stops at the announced size and would take it for the
// next item). Exactly the announced size goes out, as above.
int ProtoWriteFile(Channel& channel, uint8_t delta_type, int fd);

// Sees each received block once, in order (a checksum taken on the way).
using PayloadObserver = std::function<void(const uint8_t* data, size_t n)>;
// Told a payload's delta type and announced total before any block is
// read: 0 lets it in, anything else is returned as the receive's failure.
using PayloadAdmission = std::function<int(uint8_t delta_type, uint64_t total)>;

// Receives a payload into |path| (created or truncated), each block also
// shown to |observe| when given. 0, -3 (cannot create, write or close),
// -5 (a block passing the announced total, or an empty block before it),
// the refusal of |admit|, or the failure. A partial file stays on disk.
int ProtoReadFile(Channel& channel, uint8_t& delta_type, const std::string& path,
                  const PayloadAdmission& admit = nullptr, const PayloadObserver& observe = nullptr);

// The server's receiver: a payload into the file open at |fd| (appended at
// its offset), each block also shown to |observe| when given. A total
// above |max_total| is -5 before anything is written; after a total that
// is a non-zero multiple of the block size the empty block the client's
// sender adds is read too (anything else there is -5).
int ProtoReadClientFile(Channel& channel, uint8_t& delta_type, int fd, uint64_t max_total,
                        const PayloadObserver& observe = nullptr);
