// Text of a system error number, safe to call from several threads at once
// (strerror shares one buffer between threads).
#pragma once

#include <string.h>

#include <string>

inline std::string SystemErrorText(int err) {
    char buffer[256];
    // The GNU form returns a pointer that is either the buffer or a static text.
    return strerror_r(err, buffer, sizeof(buffer));
}
