/*
 * Builds client.conf lines and writes them in one go. QuoteFor picks a delimiter for the value.
 * FormatLine builds the line and proves it by parsing it back with Config::ParseLine. Write
 * concatenates the lines in map order, and touches the file only after every line has passed.
 */
#include "ConfWriter.h"

#include "TextFile.h"

namespace upgrade {

namespace {

constexpr char kNoQuote = '\0';

bool ContainsChar(const std::string& text, char c) { return text.find(c) != std::string::npos; }

}  // namespace

char ConfWriter::QuoteFor(const std::string& value) {
    const bool has_double = ContainsChar(value, '"');
    const bool has_single = ContainsChar(value, '\'');
    // No delimiter can enclose a value that holds both quote kinds, so it goes out bare, and the
    // round-trip check decides whether that reads back.
    if (has_double && has_single) return kNoQuote;
    return has_double ? '\'' : '"';
}

ConfWriter::Result ConfWriter::FormatLine(const std::string& key, const std::string& value,
                                          std::string& line) {
    // Checked first, so that an overlong token gets its own result instead of failing the parse
    // comparison.
    if (key.size() > kMaxTokenLength || value.size() > kMaxTokenLength) return TOO_LONG;

    line = key + "=";
    const char quote = QuoteFor(value);
    if (quote != kNoQuote) line += quote;
    line += value;
    if (quote != kNoQuote) line += quote;
    line += '\n';

    // No escapes exist: a control character, an unquoted blank or a leading
    // quote in an unquoted value would read back differently (or not at all),
    // so ask the reader itself.
    std::string read_key, read_value;
    bool has_entry = false;
    if (!Config::ParseLine(line.c_str(), read_key, read_value, has_entry) || !has_entry ||
        read_key != key || read_value != value) {
        return NOT_REPRESENTABLE;
    }
    return OK;
}

ConfWriter::Result ConfWriter::Write(const std::string& path,
                                     const std::map<std::string, std::string>& entries,
                                     std::string& bad_key) {
    std::string content;
    for (const auto& entry : entries) {
        std::string line;
        const Result result = FormatLine(entry.first, entry.second, line);
        if (result != OK) {
            // Stops at the first bad entry. The content built so far is dropped and the file is
            // never opened.
            bad_key = entry.first;
            return result;
        }
        content += line;
    }
    return WriteTextFile(path, content, kFileMode) ? OK : WRITE_FAILED;
}

}  // namespace upgrade
