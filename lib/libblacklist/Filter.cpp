/*
 * Turns a Filter record into the text of a filter file. filter_init and filter_destroy both
 * replace the record with a fresh default one and reserve room in its sets. filter_print writes
 * the Version, Common, File, Directory and EA sections in that order; it leaves out string and set
 * keys that hold nothing but always writes the numbers. filter_write opens the path, prints into
 * it and turns a stream or close error into -1.
 */
#include "Filter.h"

#include "StdioFile.h"

namespace {

// Room reserved up front; sets grow by doubling beyond it.
constexpr size_t kCommonSetCapacity = 4;
constexpr size_t kFileSetCapacity = 4;
constexpr size_t kDirectorySetCapacity = 2;
constexpr size_t kEaSetCapacity = 2;

// Quote and backslash are left out because, inside a quoted value, they would end the string or
// start an escape when it is read back.
bool IsPlainPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

// Every byte that is not plain printable ASCII is written as \xNN, so any
// value survives a write and a read.
void PrintQuoted(const std::string& value, FILE* stream) {
    fputc('"', stream);
    // Example: the bytes a, ", b and a tab come out as "a\x22b\x09"; bytes from 0x80 up, such as
    // those of UTF-8 letters, are escaped one at a time.
    for (unsigned char c : value) {
        if (IsPlainPrintable(c))
            fputc(c, stream);
        else
            fprintf(stream, "\\x%02x", c);
    }
    fputc('"', stream);
}

void PrintStringRule(const char* key, const FilterString& value, FILE* stream) {
    // An empty string is skipped rather than printed as "", since the parser rejects an empty
    // quoted value.
    if (value.empty()) return;
    fprintf(stream, "%s = ", key);
    PrintQuoted(value, stream);
    fputc('\n', stream);
}

void PrintSetRule(const char* key, const FilterStringSet& set, FILE* stream) {
    // An empty set is skipped, since a key with no quoted item after "=" would not parse.
    if (set.empty()) return;
    fprintf(stream, "%s = ", key);
    for (size_t i = 0; i < set.size(); ++i) {
        if (i > 0) fputs(", ", stream);
        PrintQuoted(set[i], stream);
    }
    fputc('\n', stream);
}

}  // namespace

int filter_init(Filter& filter) {
    // Assigning a default-built Filter zeroes the numbers and empties every string and set before
    // the room is reserved again.
    filter = Filter();
    filter.common.black_prefix.reserve(kCommonSetCapacity);
    filter.file.black_ext.reserve(kFileSetCapacity);
    filter.file.black_name.reserve(kFileSetCapacity);
    filter.file.black_prefix.reserve(kFileSetCapacity);
    filter.directory.black_name.reserve(kDirectorySetCapacity);
    filter.directory.black_prefix.reserve(kDirectorySetCapacity);
    filter.ea.black_ea_name.reserve(kEaSetCapacity);
    return 0;
}

void filter_destroy(Filter& filter) { filter_init(filter); }

int filter_print(const Filter& filter, FILE* stream) {
    fprintf(stream, "[Version]\n");
    fprintf(stream, "major = %d\n", filter.version.major);
    fprintf(stream, "minor = %d\n", filter.version.minor);
    fputc('\n', stream);

    // Signed on purpose: a negative limit must read back as itself.
    fprintf(stream, "[Common]\n");
    PrintStringRule("black_char", filter.common.black_char, stream);
    PrintSetRule("black_prefix", filter.common.black_prefix, stream);
    fprintf(stream, "max_length = %lld\n", static_cast<long long>(filter.common.max_length));
    fprintf(stream, "max_path = %lld\n", static_cast<long long>(filter.common.max_path));
    fputc('\n', stream);

    fprintf(stream, "[File]\n");
    PrintStringRule("black_char", filter.file.black_char, stream);
    PrintSetRule("black_ext", filter.file.black_ext, stream);
    PrintSetRule("black_name", filter.file.black_name, stream);
    PrintSetRule("black_prefix", filter.file.black_prefix, stream);
    fprintf(stream, "%s = %lld\n", "max_size", static_cast<long long>(filter.file.max_size));
    fputc('\n', stream);

    fprintf(stream, "[Directory]\n");
    PrintStringRule("black_char", filter.directory.black_char, stream);
    PrintSetRule("black_name", filter.directory.black_name, stream);
    PrintSetRule("black_prefix", filter.directory.black_prefix, stream);
    fputc('\n', stream);

    fprintf(stream, "[EA]\n");
    PrintSetRule("black_ea_name", filter.ea.black_ea_name, stream);
    fputc('\n', stream);
    return 0;
}

int filter_write(const Filter& filter, const std::string& path) {
    StdioFile stream(fopen(path.c_str(), "w"));
    // When fopen fails, -1 is returned and nothing is printed.
    if (!stream) return -1;
    filter_print(filter, stream.get());
    // A full disk shows only at flush time; report it instead of a short file.
    bool failed = ferror(stream.get()) != 0;
    // release() takes the FILE* back from the wrapper so that fclose runs here and its result,
    // which covers the final flush, can make the call return -1.
    if (fclose(stream.release()) != 0) failed = true;
    return failed ? -1 : 0;
}
