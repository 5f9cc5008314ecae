// Small string helpers of the utility library.
#pragma once

#include <string>
#include <string_view>

// head = text before the last delimiter, tail = text after it. Without the
// delimiter, head is empty and tail is the whole text.
void ParsingByDelimiter(const std::string& text, std::string& head, std::string& tail, char delimiter);
// "domain/user" or "domain\user" (the last separator counts; "/" first).
void ParseUsrName(std::string& name, std::string& domain);
// The system's host name (at most 511 bytes).
int GetSysHostName(std::string& name);

// Byte-wise comparisons that fold only the ASCII letters, whatever the
// locale (names are UTF-8; other bytes compare exactly).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
