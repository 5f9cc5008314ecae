/*
 * Escapes every byte outside printable ASCII, and the backslash too, as \xNN so names cannot be
 * misread: a newline prints as \x0a.
 */
#include "CopyfileDiag.h"

namespace copyfile_diag {

std::string Printable(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[5];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace copyfile_diag
