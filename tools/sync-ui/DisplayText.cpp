/*
 * Copies text byte by byte for printing. Backslashes are doubled, so a literal "\x01" in the input
 * cannot pass for an escape. Bytes below 0x20 and 0x7f become \xNN, while bytes from 0x80 up pass
 * unchanged, which keeps UTF-8 readable.
 */
#include "DisplayText.h"

#include <cstdio>

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;

bool IsControl(unsigned char byte) { return byte < kFirstPrintable || byte == kDelete; }

}  // namespace

std::string DisplayText(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (!IsControl(byte) && byte != '\\') {
            shown.push_back(c);
            continue;
        }
        if (byte == '\\') {
            shown += "\\\\";
            continue;
        }
        // The buffer holds a backslash, 'x', two hex digits and the terminator; ESC (0x1b) becomes
        // "\x1b".
        char escaped[5];
        snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
        shown += escaped;
    }
    return shown;
}
