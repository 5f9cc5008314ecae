// One client connection, served on its own thread: requests one after the
// other until the client goes, stays idle past the keep-alive, breaks the
// protocol or the server stops. Whatever goes wrong ends this connection
// only.
#pragma once

#include "Request.h"
#include "UniqueFd.h"

void ServeConnection(ServerContext& server, UniqueFd socket);
