/*
 * Turns each GLOB metacharacter into a one-character bracket class, so "a*b" becomes "a[*]b".
 */
#include "SqlGlob.h"

std::string SqlGlobEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[') {
            escaped += '[';
            escaped += c;
            escaped += ']';
        } else {
            escaped += c;
        }
    }
    return escaped;
}
