// A content payload whose head announces another size than the blocks
// that follow: the sender of the payload-size fault.
#pragma once

#include "Channel.h"

#include <cstdint>

// The head announces |announced| bytes; then every byte of the file open
// at |fd| goes out in numbered blocks, whatever was announced. 0 or the
// channel's failure.
int WritePayloadAnnouncing(Channel& channel, uint8_t delta_type, int fd, uint64_t announced);
