// Writer of key=value files in the client.conf grammar. Every line it writes
// is one that Config reads back to the same key and value; what the quoting
// cannot carry is refused instead of written.
#pragma once

#include "Config.h"

#include <map>
#include <string>

namespace upgrade {

class ConfWriter {
public:
    static constexpr size_t kMaxTokenLength = Config::kMaxTokenLength;
    // Mode of a newly created file: it holds the session identifier.
    static constexpr unsigned kFileMode = 0600;

    enum Result { OK = 0, TOO_LONG, NOT_REPRESENTABLE, WRITE_FAILED };

    // The double quote; the apostrophe when the value holds a double quote;
    // nothing when it holds both.
    static char QuoteFor(const std::string& value);
    // "key=<q>value<q>\n", checked against the reader.
    static Result FormatLine(const std::string& key, const std::string& value, std::string& line);
    // One line per entry in ascending byte order of the keys. Nothing is
    // written unless every line is valid; `bad_key` names the first that is
    // not. The file is created or truncated.
    static Result Write(const std::string& path, const std::map<std::string, std::string>& entries,
                        std::string& bad_key);
};

}  // namespace upgrade
