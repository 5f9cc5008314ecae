// The constant tables of the parser: its schema and its error names.
#include "FilterParser.h"

namespace {

// Each schema lambda uses this to return its member's address; because the lambdas capture
// nothing, they convert to the plain function pointer that FilterSchemaKey::field holds.
template <typename T>
void* Field(T& member) {
    return &member;
}

// Indexed by the negated error code, so the order must follow FilterParserError from 0 downward.
// For example, PE_LINE_NOT_ENDED, which is -24, finds "LINE_NOT_ENDED" at index 24. A new code
// needs its name at the matching place.
const char* const kErrorNames[] = {
    "NO_ERROR",
    "SECTION_MISSING_LEFT_BRACKET",
    "SECTION_MISSING_RIGHT_BRACKET",
    "SECTION_MISSING_SECTION",
    "SECTION_ILLEGAL_CHARACTER",
    "SECTION_TOO_LONG",
    "SECTION_UNDEFINED_SECTION",
    "KEY_MISSING_KEY",
    "KEY_ILLEGAL_CHARACTER",
    "KEY_TOO_LONG",
    "KEY_UNDEFINED_KEY",
    "VALUE_NUMERIC_MISSING_INTEGER_PART",
    "VALUE_NUMERIC_MISSING_FRACTIONAL_PART",
    "VALUE_NUMERIC_MISSING_VALUE",
    "VALUE_NUMERIC_ILLEGAL_SYNTAX",
    "VALUE_STRING_MISSING_LEFT_QUOTE",
    "VALUE_STRING_MISSING_RIGHT_QUOTE",
    "VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE",
    "VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE",
    "VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE",
    "VALUE_STRING_ILLEGAL_CHARACTER",
    "VALUE_STRING_EMPTY",
    "VALUE_SET_MISSING_SEPARATER",
    "VALUE_TOO_LONG",
    "LINE_NOT_ENDED",
    "LINE_NOT_EXPECTED",
    "INTERNAL_ERROR",
};

// 27 names, so codes 0 to -26 each have one.
constexpr int kErrorCount = static_cast<int>(sizeof(kErrorNames) / sizeof(kErrorNames[0]));

}  // namespace

const std::vector<FilterSchemaSection>& get_parser_schema() {
    // Built once, on the first call, as a function-local static. FindSection and FindKey search it
    // in this order by exact name. Each key's type must match its member, because
    // ParseIntegerValue writes an int32_t or an int64_t through the returned pointer according to
    // that type.
    static const std::vector<FilterSchemaSection> schema = {
        {"Version",
         {
             {"major", vt_int32, [](Filter& f) { return Field(f.version.major); }},
             {"minor", vt_int32, [](Filter& f) { return Field(f.version.minor); }},
         }},
        {"Common",
         {
             {"black_char", vt_string, [](Filter& f) { return Field(f.common.black_char); }},
             {"black_prefix", vt_string_set, [](Filter& f) { return Field(f.common.black_prefix); }},
             {"max_length", vt_int64, [](Filter& f) { return Field(f.common.max_length); }},
             {"max_path", vt_int64, [](Filter& f) { return Field(f.common.max_path); }},
         }},
        {"File",
         {
             {"black_char", vt_string, [](Filter& f) { return Field(f.file.black_char); }},
             {"black_ext", vt_string_set, [](Filter& f) { return Field(f.file.black_ext); }},
             {"black_name", vt_string_set, [](Filter& f) { return Field(f.file.black_name); }},
             {"black_prefix", vt_string_set, [](Filter& f) { return Field(f.file.black_prefix); }},
             {"max_size", vt_int64, [](Filter& f) { return Field(f.file.max_size); }},
         }},
        {"Directory",
         {
             {"black_char", vt_string, [](Filter& f) { return Field(f.directory.black_char); }},
             {"black_name", vt_string_set, [](Filter& f) { return Field(f.directory.black_name); }},
             {"black_prefix", vt_string_set, [](Filter& f) { return Field(f.directory.black_prefix); }},
         }},
        {"EA",
         {
             {"black_ea_name", vt_string_set, [](Filter& f) { return Field(f.ea.black_ea_name); }},
         }},
    };
    return schema;
}

const char* get_parser_error_string(int code) {
    // Positive codes, such as the parse() results, and any code below -26 get "Unknown error".
    if (code > 0 || code <= -kErrorCount) return "Unknown error";
    return kErrorNames[-code];
}
