/*
 * Locale-free ASCII case folding for name comparison, a split at the last occurrence of a
 * delimiter that also pulls the domain off a user name, and a host name lookup.
 */
#include "StringUtil.h"

#include <unistd.h>

namespace {

constexpr size_t kHostNameSize = 512;

// Only A to Z change, so UTF-8 bytes of 0x80 and above compare exactly.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

void ParsingByDelimiter(const std::string& text, std::string& head, std::string& tail, char delimiter) {
    // The last delimiter wins: "corp/dept/bob" on '/' gives head "corp/dept" and tail "bob".
    const size_t at = text.rfind(delimiter);
    if (at == std::string::npos) {
        head.clear();
        tail = text;
        return;
    }
    head = text.substr(0, at);
    tail = text.substr(at + 1);
}

void ParseUsrName(std::string& name, std::string& domain) {
    char separator;
    // '/' is tested first, so "a\b/c" splits there: domain "a\b", name "c".
    if (name.find('/') != std::string::npos) {
        separator = '/';
    } else if (name.find('\\') != std::string::npos) {
        separator = '\\';
    } else {
        domain.clear();
        return;
    }
    std::string user;
    ParsingByDelimiter(name, domain, user, separator);
    name = user;
}

int GetSysHostName(std::string& name) {
    // The zeroed buffer and the one withheld byte keep the text terminated if the name fills it.
    char buffer[kHostNameSize] = {0};
    gethostname(buffer, sizeof(buffer) - 1);
    name = buffer;
    return 0;
}
