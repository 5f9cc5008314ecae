// Reader of the key=value files: client.conf and the debug switch file.
#pragma once

#include <map>
#include <string>

class Config {
public:
    static constexpr size_t kLineBufferSize = 8192;
    static constexpr size_t kMaxTokenLength = 1023;

    // Adds the file's entries to the map. -1 for a null path or a file that
    // cannot be opened (map unchanged), or a syntax error (map emptied).
    int read(const char* path);
    // The key's value as a decimal integer; 0 when missing or not a number.
    int get_int(const std::string& key);
    // The key's value; a missing key is entered with the empty value.
    std::string& operator[](const std::string& key) { return values_[key]; }
    const std::map<std::string, std::string>& entries() const { return values_; }

    // Leading blanks skipped, digits read up to the first other character;
    // 0 for text that does not start with a number. Saturates at the int range.
    static int ParseInt(const std::string& text);
    // Parses one line (without the rest of the file). Returns false on a
    // syntax error; sets has_entry when the line holds a key=value pair.
    static bool ParseLine(const char* line, std::string& key, std::string& value, bool& has_entry);

private:
    std::map<std::string, std::string> values_;
};
