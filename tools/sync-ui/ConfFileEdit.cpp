/*
 * Builds client.conf text in memory and replaces the file through WriteFileAtomic with mode 0600.
 * WriteNewConf writes a header plus entries, and SetConfKey rewrites an existing file line by
 * line. Both quote values through EntryLine and QuoteConfValue, so a value that cannot be carried
 * fails before any write.
 */
#include "ConfFileEdit.h"

#include "AtomicFile.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr mode_t kPrivateFile = 0600;

bool IsKeyChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// The key a line sets, or empty for a comment or blank line.
std::string LineKey(const std::string& line) {
    size_t start = 0;
    while (start < line.size() && isspace(static_cast<unsigned char>(line[start]))) ++start;
    size_t end = start;
    while (end < line.size() && IsKeyChar(line[end])) ++end;
    size_t after = end;
    while (after < line.size() && isspace(static_cast<unsigned char>(line[after]))) ++after;
    if (after >= line.size() || line[after] != '=') return std::string();
    return line.substr(start, end - start);
}

bool EntryLine(const std::string& key, const std::string& value, std::string& line, std::string& error) {
    std::string quoted;
    if (!QuoteConfValue(value, quoted)) {
        error = "the value of " + key + " cannot be written to a configuration file";
        return false;
    }
    line = key + "=" + quoted + "\n";
    return true;
}

int Replace(const std::string& path, const std::string& text, std::string& error) {
    if (WriteFileAtomic(path, text, kPrivateFile) == 0) return 0;
    error = "cannot write " + path + ": " + strerror(errno);
    return -1;
}

}  // namespace

// An empty value becomes "". Double quotes are used unless the value holds one, so `say "hi"`
// becomes 'say "hi"'. A value holding both quote characters, or any control character such as a
// tab or line feed, fails.
bool QuoteConfValue(const std::string& value, std::string& out) {
    bool needs_quotes = value.empty();
    for (const char c : value) {
        if (iscntrl(static_cast<unsigned char>(c))) return false;
        if (c == ' ' || c == '#' || c == '"' || c == '\'') needs_quotes = true;
    }
    if (!needs_quotes) {
        out = value;
        return true;
    }
    const char quote = value.find('"') == std::string::npos ? '"' : '\'';
    if (value.find(quote) != std::string::npos) return false;
    out = quote + value + quote;
    return true;
}

int WriteNewConf(const std::string& path, const std::string& header, const ConfEntries& entries,
                 std::string& error) {
    std::string text;
    std::istringstream comments(header);
    // Each header line becomes one "# " line, and an empty header adds none.
    for (std::string line; std::getline(comments, line);) text += "# " + line + "\n";
    for (const auto& entry : entries) {
        std::string line;
        if (!EntryLine(entry.first, entry.second, line, error)) return -1;
        text += line;
    }
    return Replace(path, text, error);
}

int SetConfKey(const std::string& path, const std::string& key, const std::string& value, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path + ": " + strerror(errno);
        return -1;
    }
    std::string replacement;
    if (!EntryLine(key, value, replacement, error)) return -1;
    std::string text;
    bool found = false;
    // getline drops the line feed and each kept line gets one back, so a last line that had none
    // gains one. Every line setting the key is replaced.
    for (std::string line; std::getline(file, line);) {
        if (LineKey(line) == key) {
            text += replacement;
            found = true;
        } else {
            text += line + "\n";
        }
    }
    if (!found) text += replacement;
    return Replace(path, text, error);
}
