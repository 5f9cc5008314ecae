/*
 * Formats printf-style messages into a std::string and hands each to a replaceable sink; with no
 * sink, messages are dropped. SyslogSink sends every message at LOG_ERR, including the [INFO]
 * lines.
 */
#include "UpgradeLog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace upgrade {

UpgradeLog::Sink UpgradeLog::SyslogSink() {
    return [](const std::string& message) { syslog(LOG_ERR, "%s", message.c_str()); };
}

void UpgradeLog::Error(const char* format, ...) {
    if (!sink_) return;
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    // The first pass, with a null buffer, only measures the length. It consumes a copy of the
    // list, because args is needed again for the real pass.
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        return;
    }
    std::vector<char> text(static_cast<size_t>(length) + 1);
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    sink_(std::string(text.data(), static_cast<size_t>(length)));
}

}  // namespace upgrade
