// Code-page conversion hooks. Linux uses UTF-8 throughout, so each is a
// copy; callers keep them where a platform with a native code page would
// convert (command line, strings to and from the server and the UI).
#pragma once

#include <cstddef>
#include <string>

int UTF8ToNativeStr(const std::string& in, std::string& out);
int NativeStrToUTF8(const std::string& in, std::string& out);
int NativeStrToCodePage(const std::string& in, std::string& out);
int CodePageToNativeStr(const std::string& in, std::string& out);

// Clear the buffer, then copy the source into it. False (buffer left
// cleared) when the source and its terminator do not fit.
bool mbs2wcsIfNeed(char* dest, const char* src, size_t buffer_length);
bool wcs2mbsIfNeed(char* dest, const char* src, size_t buffer_length);
