/*
 * Turns a RequestRecord into one tab-separated line and appends it to the request log. Open with
 * an empty path leaves the descriptor invalid, which makes every Write a no-op.
 */
#include "RequestLog.h"

#include "Logger.h"
#include "ProtoCommon.h"
#include "SystemError.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "request-log"

namespace {

// Only the owner can read or write the log.
constexpr mode_t kLogMode = 0600;
// Codes above this, and SCMD_UNKNOWN, are printed as "CMD_" plus the number (200 gives "CMD_200")
// instead of going through ProtoCmd2String.
constexpr int kLastNamedCommand = SCMD_REQUEST_SSL;

// A path holding a tab or newline would otherwise split a column or a line. Doubling the backslash
// keeps a literal "\t" in a path distinct from an escaped tab.
std::string Escape(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '\t': escaped += "\\t"; break;
            case '\n': escaped += "\\n"; break;
            case '\\': escaped += "\\\\"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string CommandName(uint8_t command) {
    if (command == SCMD_UNKNOWN || command > kLastNamedCommand) return "CMD_" + std::to_string(command);
    return ProtoCmd2String(command);
}

// Negative values mean "none" and print as "-": a response of -1 gives "-", a response of 3 gives
// "3".
template <typename Number>
std::string NumberOrDash(Number value) {
    return value < 0 ? "-" : std::to_string(value);
}

}  // namespace

std::string FormatRequestRecord(const RequestRecord& record) {
    return CommandName(record.command) + "\t" + record.session + "\t" +
           (record.path.empty() ? "-" : Escape(record.path)) + "\t" + NumberOrDash(record.response) + "\t" +
           NumberOrDash(record.base_sync_id) + "\t" + NumberOrDash(record.delta_type) + "\t" +
           NumberOrDash(record.payload_bytes) + "\n";
}

int RequestLog::Open(const std::string& path) {
    if (path.empty()) return 0;
    // O_CREAT makes the file on first use; an existing log keeps its lines and new ones go after
    // them.
    fd_.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogMode));
    if (fd_.valid()) return 0;
    LOG_ERROR("cannot open the request log '%s': %s\n", path.c_str(), SystemErrorText(errno).c_str());
    return -1;
}

void RequestLog::Write(const RequestRecord& record) {
    if (!fd_.valid()) return;
    const std::string line = FormatRequestRecord(record);
    // O_APPEND and one write per line: lines of several threads never mix.
    if (write(fd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        LOG_WARNING("request log write failed: %s\n", SystemErrorText(errno).c_str());
}
