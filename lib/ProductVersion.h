// The version every program of the client reports with --version.
#pragma once

constexpr const char* kSyncVersion = "0.1.0";
