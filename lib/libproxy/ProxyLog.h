// The library's log lines go through the hook the daemon installs.
#pragma once

#include <cstdarg>

constexpr int kProxyLogError = 3;
constexpr int kProxyLogWarning = 4;
constexpr int kProxyLogDebug = 7;

void ProxyLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prefixes the format with the tag and the calling line, so fmt must be a string literal:
// PROXY_ERROR("x %d\n", 5) logs "[ERROR] libproxy(<line>): x 5". The ## drops the comma when no
// arguments follow.
#define PROXY_LOG_AT(level, tag, fmt, ...) ProxyLog(level, "[" tag "] libproxy(%d): " fmt, __LINE__, ##__VA_ARGS__)
#define PROXY_ERROR(fmt, ...) PROXY_LOG_AT(kProxyLogError, "ERROR", fmt, ##__VA_ARGS__)
#define PROXY_WARNING(fmt, ...) PROXY_LOG_AT(kProxyLogWarning, "WARNING", fmt, ##__VA_ARGS__)
#define PROXY_DEBUG(fmt, ...) PROXY_LOG_AT(kProxyLogDebug, "DEBUG", fmt, ##__VA_ARGS__)
