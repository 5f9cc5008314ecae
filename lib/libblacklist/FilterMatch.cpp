/*
 * Tests paths, sizes and attribute names against a Filter and returns the code of the first rule
 * that rejects. A file path is split at its last "/": the name goes through the common and file
 * rules, and then each directory component goes through the common and directory rules. A
 * directory path is tested component by component only. Names, extensions and prefixes are
 * compared through StringUtil helpers, while char rules search for whole UTF-8 characters byte for
 * byte.
 */
#include "FilterMatch.h"

#include "StringUtil.h"

#include <string_view>

namespace {

// A path longer than these byte counts gets FILTER_BAD_PATH before any rule is tried; the
// directory part counts its trailing "/".
constexpr size_t kDirectoryPartMax = 4095;
constexpr size_t kNamePartMax = 511;
constexpr char kSeparator = '/';

size_t Utf8LengthFromLead(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// Length of the UTF-8 sequence starting at `i`, or 1 for a byte that does
// not start a well-formed one.
size_t Utf8CharLength(std::string_view text, size_t i) {
    size_t length = Utf8LengthFromLead(static_cast<unsigned char>(text[i]));
    // A sequence cut off by the end of the text, or holding a byte not of the form 10xxxxxx,
    // counts as one byte, so the scan never reads past the end. Example: the rule bytes C3 A9 form
    // one two-byte character and are searched for together.
    if (i + length > text.size()) return 1;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    return length;
}

// True when `text` holds any character of `chars`. Characters are compared
// whole, so a rule naming one accented letter does not catch every letter
// that shares its first byte.
bool MatchesCharRule(const FilterString& chars, std::string_view text) {
    for (size_t i = 0; i < chars.size();) {
        size_t length = Utf8CharLength(chars, i);
        if (text.find(std::string_view(chars).substr(i, length)) != std::string_view::npos) return true;
        i += length;
    }
    return false;
}

bool MatchesExactSet(const FilterStringSet& set, std::string_view text) {
    for (const std::string& entry : set)
        if (EqualsIgnoreCase(text, entry)) return true;
    return false;
}

bool MatchesPrefixSet(const FilterStringSet& set, std::string_view text) {
    for (const std::string& entry : set)
        if (StartsWithIgnoreCase(text, entry)) return true;
    return false;
}

// Example: a limit of 255 rejects a 256-byte name and passes a 255-byte one.
bool LongerThanLimit(size_t length, int64_t limit) {
    // Limits compare unsigned, so a negative limit never rejects.
    return limit != 0 && static_cast<uint64_t>(length) > static_cast<uint64_t>(limit);
}

// Directory components get only the common and directory rules; this order decides which code
// comes back when several rules match.
int TestComponent(const Filter& filter, std::string_view component) {
    if (MatchesCharRule(filter.common.black_char, component)) return FILTER_BLACK_CHAR;
    if (MatchesPrefixSet(filter.common.black_prefix, component)) return FILTER_BLACK_PREFIX;
    if (LongerThanLimit(component.size(), filter.common.max_length)) return FILTER_NAME_TOO_LONG;
    if (MatchesCharRule(filter.directory.black_char, component)) return FILTER_BLACK_CHAR;
    if (MatchesExactSet(filter.directory.black_name, component)) return FILTER_BLACK_NAME;
    if (MatchesPrefixSet(filter.directory.black_prefix, component)) return FILTER_BLACK_PREFIX;
    return FILTER_PASS;
}

// Empty components from a leading, doubled or trailing "/" are skipped, so "/a//b/" tests only "a"
// and "b".
int TestComponents(const Filter& filter, std::string_view path) {
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find(kSeparator, pos);
        if (end == std::string_view::npos) end = path.size();
        if (end > pos) {
            int result = TestComponent(filter, path.substr(pos, end - pos));
            if (result != FILTER_PASS) return result;
        }
        pos = end + 1;
    }
    return FILTER_PASS;
}

// A leading dot starts a hidden name, not an extension.
std::string_view ExtensionOf(std::string_view name) {
    // Examples: "a.tar.gz" gives "gz", and "note." gives an empty extension.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string_view();
    return name.substr(dot + 1);
}

int TestFileName(const Filter& filter, std::string_view name) {
    if (LongerThanLimit(name.size(), filter.common.max_length)) return FILTER_NAME_TOO_LONG;
    if (MatchesCharRule(filter.common.black_char, name)) return FILTER_BLACK_CHAR;
    if (MatchesPrefixSet(filter.common.black_prefix, name)) return FILTER_BLACK_PREFIX;
    if (MatchesCharRule(filter.file.black_char, name)) return FILTER_BLACK_CHAR;
    if (MatchesExactSet(filter.file.black_ext, ExtensionOf(name))) return FILTER_BLACK_EXT;
    if (MatchesExactSet(filter.file.black_name, name)) return FILTER_BLACK_NAME;
    if (MatchesPrefixSet(filter.file.black_prefix, name)) return FILTER_BLACK_PREFIX;
    return FILTER_PASS;
}

int TestFilePath(const Filter& filter, std::string_view path) {
    // filter_test_path has already checked the leading "/", so rfind always finds one:
    // "/docs/a.txt" splits into "/docs/" and "a.txt", and "/a.txt" into "/" and "a.txt".
    size_t slash = path.rfind(kSeparator);
    std::string_view directory = path.substr(0, slash + 1);
    std::string_view name = path.substr(slash + 1);
    if (directory.size() > kDirectoryPartMax || name.size() > kNamePartMax) return FILTER_BAD_PATH;
    int result = TestFileName(filter, name);
    if (result != FILTER_PASS) return result;
    // The name is tested before its folders, so when both break a rule the name's code is
    // returned.
    return TestComponents(filter, directory);
}

}  // namespace

int filter_test_path(const Filter& filter, bool is_dir, const std::string& path) {
    if (path.empty() || path[0] != kSeparator) return FILTER_BAD_PATH;
    if (!is_dir) return TestFilePath(filter, path);
    // A directory is tested whole, so every component, the last one included, goes through
    // TestComponent.
    if (path.size() > kDirectoryPartMax) return FILTER_BAD_PATH;
    return TestComponents(filter, path);
}

int filter_test_file_size(const Filter& filter, uint64_t size) {
    bool limited = filter.file.max_size != 0;
    // The limit is compared unsigned, so a negative max_size never rejects; with max_size 100, a
    // 101-byte file is too large and a 100-byte file passes.
    return limited && size > static_cast<uint64_t>(filter.file.max_size) ? FILTER_FILE_TOO_LARGE : FILTER_PASS;
}

int filter_test_full_path_size(const Filter& filter, uint64_t length) {
    bool limited = filter.common.max_path != 0;
    // The caller measures the full path length; it is checked against max_path by the same
    // unsigned rule.
    return limited && length > static_cast<uint64_t>(filter.common.max_path) ? FILTER_PATH_TOO_LONG : FILTER_PASS;
}

int filter_test_ea(const Filter& filter, const std::string& name) {
    return MatchesExactSet(filter.ea.black_ea_name, name) ? FILTER_BLACK_EA_NAME : FILTER_PASS;
}
