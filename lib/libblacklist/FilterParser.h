// Reader of the filter file: a small INI-like format with typed values,
// read by a parser driven by a schema of sections and keys.
#pragma once

#include "Filter.h"

#include <string>
#include <vector>

// Parser error codes; get_parser_error_string gives their names.
enum FilterParserError : int {
    PE_NO_ERROR = 0,
    PE_SECTION_MISSING_LEFT_BRACKET = -1,
    PE_SECTION_MISSING_RIGHT_BRACKET = -2,
    PE_SECTION_MISSING_SECTION = -3,
    PE_SECTION_ILLEGAL_CHARACTER = -4,
    PE_SECTION_TOO_LONG = -5,
    PE_SECTION_UNDEFINED_SECTION = -6,
    PE_KEY_MISSING_KEY = -7,
    PE_KEY_ILLEGAL_CHARACTER = -8,
    PE_KEY_TOO_LONG = -9,
    PE_KEY_UNDEFINED_KEY = -10,
    PE_VALUE_NUMERIC_MISSING_INTEGER_PART = -11,
    PE_VALUE_NUMERIC_MISSING_FRACTIONAL_PART = -12,
    PE_VALUE_NUMERIC_MISSING_VALUE = -13,
    PE_VALUE_NUMERIC_ILLEGAL_SYNTAX = -14,
    PE_VALUE_STRING_MISSING_LEFT_QUOTE = -15,
    PE_VALUE_STRING_MISSING_RIGHT_QUOTE = -16,
    PE_VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE = -17,
    PE_VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE = -18,
    PE_VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE = -19,
    PE_VALUE_STRING_ILLEGAL_CHARACTER = -20,
    PE_VALUE_STRING_EMPTY = -21,
    PE_VALUE_SET_MISSING_SEPARATER = -22,
    PE_VALUE_TOO_LONG = -23,
    PE_LINE_NOT_ENDED = -24,
    PE_LINE_NOT_EXPECTED = -25,
    PE_INTERNAL_ERROR = -26,
};

// Results of parse().
enum FilterParseResult : int {
    PARSE_OK = 0,
    PARSE_OK_WITH_UNDEFINED_KEYS = 1,
    PARSE_FAILED = 2,
};

enum FilterValueType { vt_int32, vt_int64, vt_string, vt_string_set };

struct FilterSchemaKey {
    const char* name;
    FilterValueType type;
    void* (*field)(Filter& filter);  // the field this key fills
};

struct FilterSchemaSection {
    const char* name;
    std::vector<FilterSchemaKey> keys;
};

const std::vector<FilterSchemaSection>& get_parser_schema();

// The name of a parser error code; "Unknown error" outside the table.
const char* get_parser_error_string(int code);

// Fills `filter` from the file. Prints "warning: unknown key (...)" on
// standard output for each undefined key and "parser: ... at line N" on
// standard error for a syntax error. Returns a FilterParseResult.
int parse(Filter& filter, const std::string& path);

// 0 when the file parsed, undefined keys being tolerated only from a file of
// version 1.1 or a later 1.x; otherwise the record is emptied and -1 returned.
int filter_read(Filter& filter, const std::string& path);
// The same, with |why| saying what is wrong when it fails: the file cannot
// be opened, or the line and the parser's error.
int filter_read(Filter& filter, const std::string& path, std::string& why);
