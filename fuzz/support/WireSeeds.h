// Server answers built with the project's writers, for the seeds of the
// targets that read them.
#pragma once

#include "Channel.h"
#include "Event.h"

#include <cstdint>
#include <string>
#include <vector>

// A server event of the event list.
Event FuzzServerEvent(int32_t type, bool directory, uint64_t sync_id, const std::string& path);

// Response header and code of |command|, then |body| (may be null), then
// the keep-alive section: the shape of every sync exchange's answer.
int WriteSyncAnswer(Channel& channel, uint8_t command, uint8_t code, int (*body)(Channel&));

// An event list head and events with the sequence numbers given.
int WriteEventList(Channel& channel, uint64_t sync_id, uint64_t count, const std::vector<Event>& events,
                   const std::vector<uint32_t>& sequences);
