// The daemon's side of the UI channel played by a test: the encoded
// messages, a connection to a UI's port, and a stand-in daemon program for
// sync-ui to start while the test does the talking.
#pragma once

#include "TestDir.h"
#include "UniqueFd.h"

#include <cstdint>
#include <string>

// Connects to 127.0.0.1:|port|, retrying while nothing listens yet; an
// invalid descriptor after |timeout_ms|.
UniqueFd ConnectToUi(int port, int timeout_ms = 5000);

std::string UiRegistration(const std::string& session);
std::string UiStatus(int32_t status);
std::string UiError(int32_t code);
std::string UiFileEvent(int32_t type, const std::string& path);
std::string UiTermination();

// A program that waits for one command byte on its standard input and then
// exits with |exit_status|; written into |dir|.
std::string WriteStandInDaemon(const TestDir& dir, int exit_status);
