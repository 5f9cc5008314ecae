// The filter record: what the filter file says must stay out of sync.
// The members are named after the file's sections, the fields after its keys.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A text value; empty means "not set" (the parser never stores an empty one).
using FilterString = std::string;
// Repeated keys append, duplicates included.
using FilterStringSet = std::vector<std::string>;

struct FilterVersionSection {
    int32_t major = 0;
    int32_t minor = 0;
};

struct FilterCommonSection {
    FilterString black_char;
    FilterStringSet black_prefix;
    int64_t max_length = 0;  // 0: no limit
    int64_t max_path = 0;    // 0: no limit
};

struct FilterFileSection {
    FilterString black_char;
    FilterStringSet black_ext;
    FilterStringSet black_name;
    FilterStringSet black_prefix;
    int64_t max_size = 0;  // 0: no limit
};

struct FilterDirectorySection {
    FilterString black_char;
    FilterStringSet black_name;
    FilterStringSet black_prefix;
};

struct FilterEaSection {
    FilterStringSet black_ea_name;
};

struct Filter {
    FilterVersionSection version;
    FilterCommonSection common;
    FilterFileSection file;
    FilterDirectorySection directory;
    FilterEaSection ea;
};

// Empty state: integers 0, strings unset, sets empty.
int filter_init(Filter& filter);
// Frees everything and returns to the empty state, so the record can be read again.
void filter_destroy(Filter& filter);
// Canonical text form, which filter_read reads back unchanged.
int filter_print(const Filter& filter, FILE* stream);
// 0, or -1 when the file cannot be opened or written.
int filter_write(const Filter& filter, const std::string& path);
