// File payloads: a delta type, the total length T, then numbered blocks of
// at most kPayloadBlockSize bytes until T bytes have passed. The sender
// flushes after every block, so one block of the file is in memory at a
// time.
#pragma once

#include "Channel.h"

#include <cstdint>
#include <cstdio>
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

// Receives a payload into |path| (created or truncated). 0, -3 (cannot
// create, write or close), -5 (a block passing the announced total, or an
// empty block before it), or the failure. A partial file stays on disk.
int ProtoReadFile(Channel& channel, uint8_t& delta_type, const std::string& path);
