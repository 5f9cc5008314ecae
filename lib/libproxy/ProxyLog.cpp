/*
 * Keeps the daemon's log hook in an atomic pointer, so it can be installed while other threads
 * log, and forwards each line to it under the component proxy_debug; before a hook is installed
 * every line is dropped.
 */
#include "ProxyLog.h"

#include "ZEVOProxy.h"

#include <atomic>

namespace {

constexpr const char* kComponent = "proxy_debug";

std::atomic<ZEVOProxyLogFunction> g_log{nullptr};

}  // namespace

void ZEVOProxyInitLogger(ZEVOProxyLogFunction log) { g_log.store(log); }

void ProxyLog(int level, const char* format, ...) {
    const ZEVOProxyLogFunction log = g_log.load();
    if (!log) return;
    va_list args;
    va_start(args, format);
    log(level, kComponent, format, args);
    va_end(args);
}
