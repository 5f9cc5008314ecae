// The subcommands that change the share of a running (or stopped) server
// for tests without a second client: put, mkdir, rm and mv. Each change
// takes new sync ids that the next pull reports. They print the server's
// sync id afterwards on standard output.
#pragma once

#include "ServerOptions.h"
#include "ShareStore.h"

#include <string>

// Puts a copy of the local file |local| at |path| in the share, with the
// local file's time; |error| says why a file could not be read or copied.
StoreStatus PutFile(ShareStore& store, const std::string& path, const std::string& local, std::string& error);

// The process exit status: 0 done, 1 refused or failed (a message on
// standard error).
int RunAdminCommand(const ServerOptions& options, ShareStore& store);
