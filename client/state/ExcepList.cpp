/*
 * Keeps the exception list as a map from path to Event and saves it to a text file. read parses
 * each line with ParseLine and stores the event under its path, so a later line for the same path
 * wins; a malformed line or a read error empties the whole list. write formats each entry with
 * FormatLine, drops the ones it cannot store safely, and replaces the file through
 * WriteFileAtomic. Set and Erase change only the map, and nothing reaches the file until write is
 * called.
 */
#include "ExcepList.h"

#include "AtomicFile.h"
#include "Logger.h"
#include "SystemError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#define LOG_COMPONENT "client_task_mgr_debug"
#define LOG_UNIT "excep-list"

std::mutex ExcepList::mutex;

namespace {

constexpr char kFieldSeparator = ' ';
// Room in the line buffer for the newline and the terminator.
constexpr size_t kLineOverhead = 2;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads zero or more digits at `pos` into `value`; false when the number
// does not fit below `limit`.
bool ParseDigits(const std::string& line, size_t& pos, uint64_t limit, uint64_t& value) {
    value = 0;
    while (pos < line.size() && IsDigit(line[pos])) {
        const uint64_t digit = static_cast<uint64_t>(line[pos] - '0');
        // Lets the value reach the limit but not pass it; with limit 4294967295, value 429496729
        // accepts digit 5 because (4294967295 - 5) / 10 = 429496729, but rejects digit 6.
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
        ++pos;
    }
    return true;
}

bool ParseSeparator(const std::string& line, size_t& pos) {
    if (pos >= line.size() || line[pos] != kFieldSeparator) return false;
    ++pos;
    return true;
}

// An entry must name something below the watch folder.
bool IsEventPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.find('\0') != std::string::npos) return false;
    size_t start = 1;
    // Checks each '/'-separated segment, including an empty last one after a trailing slash, and
    // rejects only a segment that is exactly "..", so "/a/..b" passes.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// Owner of the buffer that getline grows.
struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { free(data); }
};

}  // namespace

bool ExcepList::ParseLine(const std::string& line, Event& event) {
    // The line arrives without its newline, so at most 8190 characters are accepted.
    if (line.size() + kLineOverhead > kLineBufferBytes) return false;
    size_t pos = 0;
    while (pos < line.size() && IsSpace(line[pos])) ++pos;

    const size_t type_start = pos;
    uint64_t type = 0, flags = 0, sync_id = 0;
    // Only the type must have digits; an empty flags or sync id field parses as 0, so "1  5 /a"
    // gives flags 0 and sync id 5.
    if (!ParseDigits(line, pos, EV_RENAME, type) || pos == type_start) return false;
    if (type < EV_ADD || type > EV_RENAME) return false;
    if (!ParseSeparator(line, pos)) return false;
    if (!ParseDigits(line, pos, std::numeric_limits<uint32_t>::max(), flags)) return false;
    if (!ParseSeparator(line, pos)) return false;
    if (!ParseDigits(line, pos, std::numeric_limits<uint64_t>::max(), sync_id)) return false;
    if (!ParseSeparator(line, pos)) return false;

    // The rest of the line is the path, spaces included.
    std::string path = line.substr(pos);
    if (!IsEventPath(path)) return false;

    // The event is changed only after every field has passed its check.
    event.Clear();
    event.type = static_cast<int32_t>(type);
    event.flags = static_cast<uint32_t>(flags);
    event.sync_id = sync_id;
    event.path = std::move(path);
    return true;
}

std::string ExcepList::FormatLine(const Event& event) {
    return std::to_string(event.type) + kFieldSeparator + std::to_string(event.flags) +
           kFieldSeparator + std::to_string(event.sync_id) + kFieldSeparator + event.path + '\n';
}

int ExcepList::read(const std::string& file_path) {
    // The "e" mode flag opens the file close-on-exec.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(file_path.c_str(), "re"), fclose);
    if (!file) {
        // With no file the current entries stay as they are and the call succeeds.
        if (errno == ENOENT) return 0;
        LOG_ERROR("cannot read the exception list '%s': %s\n", file_path.c_str(),
                  SystemErrorText(errno).c_str());
        entries_.clear();
        return -1;
    }
    LineBuffer buffer;
    int line_number = 0;
    ssize_t length;
    while ((length = getline(&buffer.data, &buffer.capacity, file.get())) >= 0) {
        ++line_number;
        std::string line(buffer.data, static_cast<size_t>(length));
        // Removes one trailing newline, so a last line without a newline is read the same way.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        Event event;
        if (!ParseLine(line, event)) {
            LOG_ERROR("malformed line %d in the exception list '%s'; the list is dropped\n",
                      line_number, file_path.c_str());
            entries_.clear();
            return -1;
        }
        // read adds to entries_ without clearing it first, so entries already in the map stay
        // unless a line replaces them.
        entries_[event.path] = std::move(event);
    }
    if (ferror(file.get())) {
        LOG_ERROR("cannot read the exception list '%s'\n", file_path.c_str());
        entries_.clear();
        return -1;
    }
    return 0;
}

int ExcepList::write(const std::string& file_path) const {
    std::string content;
    for (const auto& entry : entries_) {
        const Event& event = entry.second;
        // A newline in the path would split the entry and spoil the file.
        if (event.path.find('\n') != std::string::npos || !IsEventPath(event.path)) {
            LOG_ERROR("cannot keep an event for '%s' in the exception list\n", event.path.c_str());
            continue;
        }
        content += FormatLine(event);
    }
    // A skipped entry stays in entries_ but is left out of the new file.
    if (WriteFileAtomic(file_path, content, kFileMode) != 0) {
        LOG_ERROR("failed to write the exception list '%s': %s\n", file_path.c_str(),
                  SystemErrorText(errno).c_str());
        return -1;
    }
    return 0;
}

void ExcepList::Set(const Event& event) { entries_[event.path] = event; }

bool ExcepList::Erase(const std::string& path) { return entries_.erase(path) != 0; }
