// "sync-ui setup": asks for the server, the account and the password,
// lets the user pick a share when the account has several, signs in and
// writes a complete client.conf with the folders it names.
#pragma once

#include "SetupOptions.h"

#include <cstdio>

// The exit status: 0 when the configuration was written.
int RunSetup(const SetupOptions& options, FILE* in, FILE* out, FILE* err);
