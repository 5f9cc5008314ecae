/*
 * Fills a Filter from a filter file under the schema from get_parser_schema. ParseStream reads the
 * file in pieces and hands each piece to ParseLine, which dispatches on the state held in
 * ParseContext. Before any header only a "[section]" line is accepted; inside a section a header
 * or a "key = value" line is accepted; after a set line ending in "," only more quoted items are
 * accepted. A key line reaches its field through the schema's accessor, and the first error ends
 * parsing with ctx.line set. filter_read then judges unknown keys by the version read.
 */
#include "FilterParser.h"

#include "StdioFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// A line is read in pieces of at most this many bytes; a longer line goes on
// as further pieces, each parsed (and counted) as a line of its own.
constexpr size_t kLinePieceMax = 1024;
constexpr size_t kNameMax = 32;           // section and key names
constexpr size_t kNumberTextMax = 511;    // characters of a numeric value
constexpr size_t kStringValueMax = 512;   // bytes of an unescaped string
constexpr int kEnd = -1;                  // past the end of the piece

constexpr char kQuote = '"';
constexpr char kComment = '#';

enum class ParserState { kStart, kInSection, kContinuation };

struct ParseContext {
    Filter* filter = nullptr;
    ParserState state = ParserState::kStart;
    // Null until the first header; in kStart every other line gets PE_LINE_NOT_EXPECTED, so
    // ParseKeyLine never sees it null.
    const FilterSchemaSection* section = nullptr;
    FilterStringSet* open_set = nullptr;  // the set a trailing "," left open
    // Counts pieces, so a line longer than one piece moves all later reported line numbers on.
    int line = 0;
    // A non-zero count turns success into PARSE_OK_WITH_UNDEFINED_KEYS.
    int undefined_keys = 0;
};

// Reading position in one piece of a line. Every byte, NUL included, is data.
class Cursor {
public:
    explicit Cursor(const std::string& text) : text_(text) {}
    int Peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd; }
    int Next() {
        int c = Peek();
        if (c != kEnd) ++pos_;
        return c;
    }
    size_t Position() const { return pos_; }
    std::string Slice(size_t from) const { return text_.substr(from, pos_ - from); }

private:
    const std::string& text_;
    size_t pos_ = 0;
};

bool IsWhite(int c) { return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
// Outside quotes "#" starts a comment, so "max_size = 10 # bytes" ends after 10.
bool IsEndOfLine(int c) { return c == kEnd || c == '\n' || c == kComment; }
// Inside quotes "#" is text, so only the physical end counts.
bool IsEndOfStringLine(int c) { return c == kEnd || c == '\n'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsOctalDigit(int c) { return c >= '0' && c <= '7'; }
bool IsNameChar(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
}
// Bytes from 0x80 up are not control bytes here, so raw UTF-8 may appear inside quotes.
bool IsControl(int c) { return c < 0x20 || c == 0x7f; }

int HexValue(int c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void SkipWhite(Cursor& cur) {
    while (IsWhite(cur.Peek())) cur.Next();
}

// Only trailing blanks may follow, then the end of the piece, a newline or a comment; anything
// else gives PE_LINE_NOT_ENDED.
int ExpectLineEnd(Cursor& cur) {
    SkipWhite(cur);
    return IsEndOfLine(cur.Peek()) ? PE_NO_ERROR : PE_LINE_NOT_ENDED;
}

// Reads one piece: up to kLinePieceMax bytes, ending after a newline.
// False at the end of the file.
bool ReadPiece(FILE* stream, std::string& piece) {
    piece.clear();
    int c;
    // Example: a 2500-byte line ending in a newline arrives as pieces of 1024, 1024 and 452 bytes,
    // and each piece is parsed as its own line in the current state.
    while (piece.size() < kLinePieceMax && (c = getc(stream)) != EOF) {
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !piece.empty();
}

const FilterSchemaSection* FindSection(const std::string& name) {
    // The match is exact and case-sensitive; an unknown section is an error, unlike an unknown
    // key.
    for (const FilterSchemaSection& section : get_parser_schema())
        if (name == section.name) return &section;
    return nullptr;
}

const FilterSchemaKey* FindKey(const FilterSchemaSection& section, const std::string& name) {
    for (const FilterSchemaKey& key : section.keys)
        if (name == key.name) return &key;
    return nullptr;
}

// ---- numbers ----

// Scans sign, integer part and fraction; `integer` receives sign and integer
// digits only (the fraction is dropped).
int ScanNumber(Cursor& cur, std::string& integer) {
    size_t start = cur.Position();
    bool has_sign = cur.Peek() == '+' || cur.Peek() == '-';
    if (has_sign) integer.push_back(static_cast<char>(cur.Next()));
    // Only one leading 0 is taken: in "007" the scan stops after the first 0, and the caller
    // rejects the next 0 as illegal syntax.
    if (cur.Peek() == '0') {
        integer.push_back(static_cast<char>(cur.Next()));
    } else if (IsDigit(cur.Peek())) {
        while (IsDigit(cur.Peek())) integer.push_back(static_cast<char>(cur.Next()));
    } else if (has_sign || cur.Peek() == '.') {
        // "+", "-" and ".5" lack an integer part; an empty value or a letter has no number at all.
        return PE_VALUE_NUMERIC_MISSING_INTEGER_PART;
    } else {
        return PE_VALUE_NUMERIC_MISSING_VALUE;
    }
    // The fraction is scanned and then dropped, so "12.75" stores 12 and "-3.9" stores -3; "12."
    // is refused.
    if (cur.Peek() == '.') {
        cur.Next();
        if (!IsDigit(cur.Peek())) return PE_VALUE_NUMERIC_MISSING_FRACTIONAL_PART;
        while (IsDigit(cur.Peek())) cur.Next();
    }
    if (cur.Position() - start > kNumberTextMax) return PE_VALUE_TOO_LONG;
    return PE_NO_ERROR;
}

// A value outside the key's width is refused rather than wrapped or clamped.
int ConvertInteger(const std::string& text, FilterValueType type, int64_t& value) {
    errno = 0;
    long long parsed = strtoll(text.c_str(), nullptr, 10);
    // ERANGE marks text beyond long long, such as 9223372036854775808.
    if (errno == ERANGE) return PE_VALUE_TOO_LONG;
    // An int32 key also refuses 2147483648.
    if (type == vt_int32 &&
        (parsed < std::numeric_limits<int32_t>::min() || parsed > std::numeric_limits<int32_t>::max()))
        return PE_VALUE_TOO_LONG;
    value = parsed;
    return PE_NO_ERROR;
}

int ParseIntegerValue(Cursor& cur, FilterValueType type, void* field) {
    std::string integer;
    int err = ScanNumber(cur, integer);
    if (err != PE_NO_ERROR) return err;
    int c = cur.Peek();
    // The number must be followed by a blank or the line end, so "12abc" fails and "12#c" passes.
    if (!IsWhite(c) && !IsEndOfLine(c)) return PE_VALUE_NUMERIC_ILLEGAL_SYNTAX;
    if ((err = ExpectLineEnd(cur)) != PE_NO_ERROR) return err;
    int64_t value = 0;
    if ((err = ConvertInteger(integer, type, value)) != PE_NO_ERROR) return err;
    // The width of the store follows the schema type, so each vt_int32 key must point at an
    // int32_t and each vt_int64 key at an int64_t.
    if (type == vt_int32)
        *static_cast<int32_t*>(field) = static_cast<int32_t>(value);
    else
        *static_cast<int64_t*>(field) = value;
    return PE_NO_ERROR;
}

// ---- strings ----

// The byte an escape stands for, the backslash already taken; -1 if invalid.
int ParseEscape(Cursor& cur) {
    // Parallel tables: the position of the letter in kLetters picks the byte in kLetterBytes, so
    // "n" yields a newline.
    static const char kLetters[] = "abfnrtv";
    static const char kLetterBytes[] = "\a\b\f\n\r\t\v";
    int c = cur.Next();
    if (c == kEnd) return -1;
    // Testing for NUL first keeps strchr from matching the terminator of kLetters.
    if (const char* letter = c != 0 ? strchr(kLetters, c) : nullptr)
        return static_cast<unsigned char>(kLetterBytes[letter - kLetters]);
    if (c == '\'' || c == '"' || c == '\\' || c == '?') return c;
    // Exactly two hex digits are read: "\x41" is 4*16+1 = 65, and "\x4" followed by a non-hex byte
    // gives -1.
    if (c == 'x') {
        int high = HexValue(cur.Next());
        if (high < 0) return -1;
        int low = HexValue(cur.Next());
        if (low < 0) return -1;
        return high * 16 + low;
    }
    // Exactly three octal digits are read, the first being 0 to 3, so the value fits a byte:
    // "\101" is 65 and "\377" is 255.
    if (c >= '0' && c <= '3') {
        int second = cur.Next();
        if (!IsOctalDigit(second)) return -1;
        int third = cur.Next();
        if (!IsOctalDigit(third)) return -1;
        return (c - '0') * 64 + (second - '0') * 8 + (third - '0');
    }
    return -1;
}

int ParseQuoted(Cursor& cur, std::string& value) {
    value.clear();
    if (cur.Peek() != kQuote) return PE_VALUE_STRING_MISSING_LEFT_QUOTE;
    cur.Next();
    for (;;) {
        int c = cur.Peek();
        // A newline or the end of the piece inside the quotes fails, so a string can span neither
        // lines nor a piece boundary.
        if (IsEndOfStringLine(c)) return PE_VALUE_STRING_MISSING_RIGHT_QUOTE;
        cur.Next();
        if (c == kQuote) break;
        if (c == '\\') {
            c = ParseEscape(cur);
            if (c < 0) return PE_VALUE_STRING_ILLEGAL_CHARACTER;
        } else if (IsControl(c)) {
            // Raw control bytes, tab included, are refused; escapes may still produce them, "\x00"
            // included.
            return PE_VALUE_STRING_ILLEGAL_CHARACTER;
        }
        // Checked before the push: 512 bytes fit and the 513th is refused.
        if (value.size() == kStringValueMax) return PE_VALUE_TOO_LONG;
        value.push_back(static_cast<char>(c));
    }
    return value.empty() ? PE_VALUE_STRING_EMPTY : PE_NO_ERROR;
}

int ParseStringValue(Cursor& cur, FilterString& field) {
    std::string value;
    int err = ParseQuoted(cur, value);
    if (err != PE_NO_ERROR) return err;
    if ((err = ExpectLineEnd(cur)) != PE_NO_ERROR) return err;
    // The value is stored only after the rest of the line passes, so a failing line leaves the old
    // value; a repeated key replaces it.
    field = std::move(value);
    return PE_NO_ERROR;
}

// Strings separated by ","; a "," at the end of the line leaves the set open
// for the next line.
int ParseSetItems(ParseContext& ctx, Cursor& cur, FilterStringSet& set) {
    for (;;) {
        std::string value;
        int err = ParseQuoted(cur, value);
        if (err != PE_NO_ERROR) return err;
        // Items are appended as they are read, so duplicates are kept, and items stored earlier on
        // a line stay when a later item fails.
        set.push_back(std::move(value));
        SkipWhite(cur);
        int c = cur.Peek();
        if (c == ',') {
            cur.Next();
            SkipWhite(cur);
            // A comment after the trailing "," also ends the line, so the set stays open for the
            // next line.
            if (IsEndOfLine(cur.Peek())) {
                ctx.state = ParserState::kContinuation;
                ctx.open_set = &set;
                return PE_NO_ERROR;
            }
            continue;
        }
        if (IsEndOfLine(c)) {
            ctx.state = ParserState::kInSection;
            ctx.open_set = nullptr;
            return PE_NO_ERROR;
        }
        return PE_VALUE_SET_MISSING_SEPARATER;
    }
}

int ParseValue(ParseContext& ctx, Cursor& cur, const FilterSchemaKey& key) {
    void* field = key.field(*ctx.filter);
    // Set before the value is parsed; ParseSetItems may then move on to kContinuation.
    ctx.state = ParserState::kInSection;
    switch (key.type) {
    case vt_int32:
    case vt_int64:
        return ParseIntegerValue(cur, key.type, field);
    case vt_string:
        return ParseStringValue(cur, *static_cast<FilterString*>(field));
    case vt_string_set:
        return ParseSetItems(ctx, cur, *static_cast<FilterStringSet*>(field));
    }
    return PE_INTERNAL_ERROR;
}

// ---- lines ----

int ParseSectionHeader(ParseContext& ctx, Cursor& cur) {
    cur.Next();  // "["
    std::string name;
    for (;;) {
        int c = cur.Peek();
        // "#" counts as the line end, so "[Fi#le]" reports a missing right bracket.
        if (IsEndOfLine(c)) return PE_SECTION_MISSING_RIGHT_BRACKET;
        if (c == ']') break;
        if (!IsNameChar(c)) return PE_SECTION_ILLEGAL_CHARACTER;
        if (name.size() == kNameMax) return PE_SECTION_TOO_LONG;
        name.push_back(static_cast<char>(cur.Next()));
    }
    cur.Next();  // "]"
    if (name.empty()) return PE_SECTION_MISSING_SECTION;
    int err = ExpectLineEnd(cur);
    if (err != PE_NO_ERROR) return err;
    const FilterSchemaSection* section = FindSection(name);
    if (!section) return PE_SECTION_UNDEFINED_SECTION;
    ctx.section = section;
    ctx.state = ParserState::kInSection;
    return PE_NO_ERROR;
}

int ParseKeyLine(ParseContext& ctx, Cursor& cur) {
    std::string name;
    while (IsNameChar(cur.Peek())) {
        if (name.size() == kNameMax) return PE_KEY_TOO_LONG;
        name.push_back(static_cast<char>(cur.Next()));
    }
    if (name.empty()) return PE_KEY_MISSING_KEY;
    const FilterSchemaKey* key = FindKey(*ctx.section, name);
    if (!key) {
        // Newer files may carry keys this client does not know; the caller
        // decides by the file's version whether that is acceptable.
        printf("warning: unknown key (%s)\n", name.c_str());
        // The rest of the line is not read, so a set after an unknown key opens no continuation,
        // and a following quoted line fails with PE_KEY_MISSING_KEY.
        ++ctx.undefined_keys;
        ctx.state = ParserState::kInSection;
        return PE_NO_ERROR;
    }
    SkipWhite(cur);
    // A line such as "max_size 5", with no "=", ends here.
    if (cur.Peek() != '=') return PE_KEY_ILLEGAL_CHARACTER;
    cur.Next();
    SkipWhite(cur);
    return ParseValue(ctx, cur, *key);
}

int ParseLine(ParseContext& ctx, const std::string& piece) {
    Cursor cur(piece);
    SkipWhite(cur);
    int c = cur.Peek();
    // Blank and comment-only lines pass in every state, so they may sit between the lines of a
    // continued set.
    if (IsEndOfLine(c)) return PE_NO_ERROR;
    switch (ctx.state) {
    case ParserState::kStart:
        return c == '[' ? ParseSectionHeader(ctx, cur) : PE_LINE_NOT_EXPECTED;
    case ParserState::kInSection:
        return c == '[' ? ParseSectionHeader(ctx, cur) : ParseKeyLine(ctx, cur);
    case ParserState::kContinuation:
        // A header or key line while a set is open is refused, yet a file that ends while a set is
        // open still parses.
        return c == kQuote ? ParseSetItems(ctx, cur, *ctx.open_set) : PE_LINE_NOT_EXPECTED;
    }
    return PE_INTERNAL_ERROR;
}

int ParseStream(ParseContext& ctx, FILE* stream) {
    std::string piece;
    piece.reserve(kLinePieceMax);
    while (ReadPiece(stream, piece)) {
        ++ctx.line;
        int err;
        // Only bad_alloc from growing strings and sets becomes an error code; any other exception
        // leaves the parser.
        try {
            err = ParseLine(ctx, piece);
        } catch (const std::bad_alloc&) {
            err = PE_INTERNAL_ERROR;
        }
        if (err != PE_NO_ERROR) return err;
    }
    return PE_NO_ERROR;
}

}  // namespace

namespace {

// The record is not cleared first: keys absent from the file keep their values, and set keys
// append to what is already there.
int ParseFile(Filter& filter, const std::string& path, std::string& why) {
    StdioFile stream(fopen(path.c_str(), "r"));
    if (!stream) {
        why = std::string("cannot open it: ") + strerror(errno);
        return PARSE_FAILED;
    }
    ParseContext ctx;
    ctx.filter = &filter;
    int err = ParseStream(ctx, stream.get());
    stream.reset();
    if (err != PE_NO_ERROR) {
        // The error goes to standard error and is also kept in why for callers of filter_read.
        fprintf(stderr, "parser: %s at line %d\n", get_parser_error_string(err), ctx.line);
        why = "line " + std::to_string(ctx.line) + ": " + get_parser_error_string(err);
        return PARSE_FAILED;
    }
    return ctx.undefined_keys > 0 ? PARSE_OK_WITH_UNDEFINED_KEYS : PARSE_OK;
}

}  // namespace

int parse(Filter& filter, const std::string& path) {
    std::string why;
    return ParseFile(filter, path, why);
}

int filter_read(Filter& filter, const std::string& path, std::string& why) {
    int result = ParseFile(filter, path, why);
    if (result == PARSE_OK) return 0;
    // The version comes from the record just filled. With an unknown key, 1.0 fails, 1.1 and 1.5
    // pass, and 2.0 fails because major must be exactly 1.
    bool tolerates_unknown_keys = filter.version.major == 1 && filter.version.minor >= 1;
    if (result == PARSE_OK_WITH_UNDEFINED_KEYS && tolerates_unknown_keys) return 0;
    if (result == PARSE_OK_WITH_UNDEFINED_KEYS) why = "unknown keys, which only a filter of version 1.1 or later may hold";
    // Any failure empties the record, so partly read values do not survive.
    filter_destroy(filter);
    return -1;
}

int filter_read(Filter& filter, const std::string& path) {
    std::string why;
    return filter_read(filter, path, why);
}
