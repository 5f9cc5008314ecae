// The listening TCP socket of the stand-in servers: on 127.0.0.1 only, so
// nothing they serve is reachable from another machine.
#pragma once

#include "UniqueFd.h"

#include <cstdint>

// Port 0 lets the system pick; |bound_port| is the one taken. 0, or -1 with
// errno set and the caller to say what failed in its own words.
int ListenOnLoopback(uint32_t port, UniqueFd& listener, uint32_t& bound_port);
