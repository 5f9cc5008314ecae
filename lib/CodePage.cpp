/*
 * All six calls pass the bytes through unchanged: the four string hooks assign the input to the
 * output and return 0, and the two buffer calls share one bounded copy that clears the buffer
 * first.
 */
#include "CodePage.h"

#include <cstring>

namespace {

int Copy(const std::string& in, std::string& out) {
    out = in;
    return 0;
}

// The buffer is zeroed before the source is checked, so a null source or one that is too long
// still leaves dest cleared; with buffer_length 4, "abc" fits (3 < 4) but "abcd" does not.
bool CopyIntoBuffer(char* dest, const char* src, size_t buffer_length) {
    if (!dest || buffer_length == 0) return false;
    memset(dest, 0, buffer_length);
    if (!src) return false;
    const size_t length = strlen(src);
    if (length >= buffer_length) return false;
    // The terminator is not copied: the byte after the text is already zero from the memset.
    memcpy(dest, src, length);
    return true;
}

}  // namespace

int UTF8ToNativeStr(const std::string& in, std::string& out) { return Copy(in, out); }
int NativeStrToUTF8(const std::string& in, std::string& out) { return Copy(in, out); }
int NativeStrToCodePage(const std::string& in, std::string& out) { return Copy(in, out); }
int CodePageToNativeStr(const std::string& in, std::string& out) { return Copy(in, out); }

bool mbs2wcsIfNeed(char* dest, const char* src, size_t buffer_length) {
    return CopyIntoBuffer(dest, src, buffer_length);
}
bool wcs2mbsIfNeed(char* dest, const char* src, size_t buffer_length) {
    return CopyIntoBuffer(dest, src, buffer_length);
}
