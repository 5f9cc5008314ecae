// The configurable black-list tests over a Filter record.
#pragma once

#include "Filter.h"

#include <cstdint>
#include <string>

// Results of the tests; every non-zero result is a rejection.
enum FilterTestResult : int {
    FILTER_PASS = 0,
    FILTER_BAD_PATH = -1,  // no leading "/", or a part too long to examine
    FILTER_BLACK_CHAR = -2,
    FILTER_BLACK_PREFIX = -3,
    FILTER_BLACK_NAME = -4,
    FILTER_BLACK_EXT = -5,
    FILTER_NAME_TOO_LONG = -6,
    FILTER_FILE_TOO_LARGE = -8,
    FILTER_PATH_TOO_LONG = -9,
    FILTER_BLACK_EA_NAME = -10,
};

// `path` is relative to the watch folder and starts with "/".
int filter_test_path(const Filter& filter, bool is_dir, const std::string& path);
int filter_test_file_size(const Filter& filter, uint64_t size);
int filter_test_full_path_size(const Filter& filter, uint64_t length);
// `name` is the attribute name as packed (without any local namespace prefix).
int filter_test_ea(const Filter& filter, const std::string& name);
