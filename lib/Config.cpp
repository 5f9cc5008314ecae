/*
 * Reads key=value files into a map. read hands each fgets piece to ParseLine, which accepts a
 * blank line, a '#' comment, or a key, '=', a bare or quoted value and an optional trailing
 * comment. The first line that does not parse empties the map. get_int then turns a stored value
 * into an int that saturates at the int range.
 */
#include "Config.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Locale-independent classes: the daemon runs under the user's locale, and
// the grammar is defined on bytes.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool IsKeyChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}
bool IsLineEnd(unsigned char c) { return c == '\0' || c == '\n'; }

const char* SkipSpace(const char* p) {
    while (*p && IsSpace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

struct FileCloser {
    void operator()(FILE* fp) const { fclose(fp); }
};

}  // namespace

bool Config::ParseLine(const char* line, std::string& key, std::string& value, bool& has_entry) {
    has_entry = false;
    const char* p = SkipSpace(line);

    const char* key_begin = p;
    while (IsKeyChar(static_cast<unsigned char>(*p))) ++p;
    // The length is checked before the comment test, so an overlong key fails even when a '#'
    // follows it.
    if (static_cast<size_t>(p - key_begin) > kMaxTokenLength) return false;
    // Key characters with nothing after them (e.g. "abc\n") are accepted as a line with no entry,
    // like a blank or '#' line.
    if (*p == '#' || IsLineEnd(static_cast<unsigned char>(*p))) return true;
    key.assign(key_begin, p);

    p = SkipSpace(p);
    if (*p != '=') return false;
    p = SkipSpace(p + 1);
    // SkipSpace also skips '\n', so "key =\n" ends here as an error; an empty value must be
    // written as "" or ''.
    if (*p == '\0') return false;

    const char* value_begin;
    const char* value_end;
    if (*p == '"' || *p == '\'') {
        const char quote = *p++;
        value_begin = p;
        while (*p && *p != quote) {
            if (IsControl(static_cast<unsigned char>(*p))) return false;
            ++p;
        }
        if (*p != quote) return false;
        value_end = p++;
    } else {
        value_begin = p;
        while (*p && *p != ' ' && !IsControl(static_cast<unsigned char>(*p))) ++p;
        value_end = p;
    }
    if (static_cast<size_t>(value_end - value_begin) > kMaxTokenLength) return false;

    p = SkipSpace(p);
    // Only blanks or a '#' comment may follow the value; "k = a b" fails at the 'b'.
    if (*p != '\0' && *p != '#') return false;
    value.assign(value_begin, value_end);
    has_entry = true;
    return true;
}

int Config::read(const char* path) {
    if (!path) return -1;
    std::unique_ptr<FILE, FileCloser> fp(fopen(path, "re"));
    if (!fp) return -1;

    // A line longer than the buffer is parsed in pieces, each as a line.
    char buffer[kLineBufferSize];
    while (fgets(buffer, sizeof(buffer), fp.get())) {
        std::string key, value;
        bool has_entry = false;
        if (!ParseLine(buffer, key, value, has_entry)) {
            // Clearing also drops entries from earlier lines and from earlier reads into this map.
            values_.clear();
            return -1;
        }
        // A repeated key keeps the value from its last line.
        if (has_entry) values_[key] = value;
    }
    return 0;
}

int Config::ParseInt(const std::string& text) {
    long long n = strtoll(text.c_str(), nullptr, 10);
    // strtoll gives 0 for text with no leading digits; "99999999999" saturates to INT_MAX.
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

int Config::get_int(const std::string& key) {
    auto it = values_.find(key);
    return it == values_.end() ? 0 : ParseInt(it->second);
}
