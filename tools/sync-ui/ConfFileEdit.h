// Writing client.conf: a new file from key/value pairs, or one key changed
// in a file a person may have edited (every other line kept as it is). The
// file holds the password and the session, so it is always its owner's
// alone (0600) and replaced in one rename.
#pragma once

#include <string>
#include <utility>
#include <vector>

using ConfEntries = std::vector<std::pair<std::string, std::string>>;

// The value as the reader takes it back: bare, or quoted when it holds a
// blank, a '#', a quote or is empty. False for a value no quoting carries
// (a control character, or both quote characters).
bool QuoteConfValue(const std::string& value, std::string& out);

// |header| is written first, as comment lines. 0, or -1 with |error|.
int WriteNewConf(const std::string& path, const std::string& header, const ConfEntries& entries,
                 std::string& error);

// Every line setting |key| gets |value|; appended when none does.
int SetConfKey(const std::string& path, const std::string& key, const std::string& value, std::string& error);
