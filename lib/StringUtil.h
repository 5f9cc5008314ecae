// Small string helpers of the utility library.
#pragma once

#include <string>

// head = text before the last delimiter, tail = text after it. Without the
// delimiter, head is empty and tail is the whole text.
void ParsingByDelimiter(const std::string& text, std::string& head, std::string& tail, char delimiter);
// "domain/user" or "domain\user" (the last separator counts; "/" first).
void ParseUsrName(std::string& name, std::string& domain);
// The system's host name (at most 511 bytes).
int GetSysHostName(std::string& name);
