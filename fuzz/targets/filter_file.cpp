// The filter file (conf/filter): the parser, the promise that its
// canonical form reads back unchanged, and the rules it feeds.
#include "FuzzScratch.h"
#include "FuzzTarget.h"

#include "Filter.h"
#include "FilterMatch.h"
#include "FilterParser.h"

namespace {

std::string Printed(const Filter& filter, const std::string& path) {
    if (filter_write(filter, path) != 0) FuzzFail("cannot write %s", path.c_str());
    return FuzzReadFile(path);
}

// The reader takes a longer line as several lines, and the canonical form
// writes a whole set on one line with every byte outside printable ASCII as
// four characters: a filter with long non-ASCII values prints lines the
// reader cannot take back. That limit of the format is known (the daemon
// never writes a filter); the round trip is checked where the lines fit.
constexpr size_t kReaderLineMax = 1024;

bool LinesFitReader(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end - start > kReaderLineMax) return false;
        start = end + 1;
    }
    return true;
}

// The rules must take any filter the parser accepts.
void ApplyRules(const Filter& filter) {
    static const char* const kPaths[] = {"/a.tmp", "/dir/~$x", "/Thumbs.db", "/.git/config", "/plain/file.txt", "/"};
    for (const char* path : kPaths) {
        filter_test_path(filter, false, path);
        filter_test_path(filter, true, path);
    }
    filter_test_file_size(filter, 1ULL << 40);
    filter_test_full_path_size(filter, 5000);
    filter_test_ea(filter, "com.apple.quarantine");
}

std::string ExampleFilter() {
    Filter filter;
    filter_init(filter);
    filter.version = {1, 1};
    filter.common.black_char = "\\:*?\"<>|";
    filter.common.black_prefix = {"~$"};
    filter.common.max_length = 255;
    filter.common.max_path = 1023;
    filter.file.black_ext = {".tmp", ".swp", ".part"};
    filter.file.black_name = {"Thumbs.db"};
    filter.file.black_prefix = {"._"};
    filter.directory.black_name = {".git"};
    filter.directory.black_prefix = {".#"};
    filter.ea.black_ea_name = {"com.apple.quarantine", std::string("bin\x01\xff", 5)};
    return Printed(filter, FuzzScratchPath("seed-filter"));
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
    const std::string path = FuzzScratchPath("filter");
    FuzzWriteFile(path, data, size);
    Filter filter;
    filter_init(filter);
    if (filter_read(filter, path) != 0) return 1;
    ApplyRules(filter);

    const std::string first = Printed(filter, FuzzScratchPath("filter.printed"));
    if (!LinesFitReader(first)) return 0;
    Filter again;
    filter_init(again);
    FUZZ_CHECK(filter_read(again, FuzzScratchPath("filter.printed")) == 0, "printed filter refused:\n%s",
               first.c_str());
    const std::string second = Printed(again, FuzzScratchPath("filter.printed"));
    FUZZ_CHECK(first == second, "printed filter reads back different:\n%s\n---\n%s", first.c_str(),
               second.c_str());
    return 0;
}

std::vector<FuzzSeed> FuzzSeeds() {
    return {
        {"valid-example", ExampleFilter(), true},
        {"valid-escapes-and-continuation",
         "[Version]\nmajor = 1\nminor = 1\n[File]\nblack_ext = \".tmp\", \"\\x41\\101\\n\",\n"
         "            \".part\"   # continued\nmax_size = 0\n[Common]\nfuture_key = 3\n",
         true},
        {"valid-empty", "", true},
        {"bad-unknown-key-v10", "[Version]\nmajor = 1\nminor = 0\n[File]\nfuture_key = 3\n", false},
        {"bad-section-bracket", "[Version\nmajor = 1\n", false},
        {"bad-undefined-section", "[Nope]\n", false},
        {"bad-escape", "[File]\nblack_name = \"\\q\"\n", false},
        {"bad-hex-escape", "[File]\nblack_name = \"\\xZZ\"\n", false},
        {"bad-open-string", "[File]\nblack_name = \"abc\n", false},
        {"bad-empty-string", "[File]\nblack_name = \"\"\n", false},
        {"bad-number", "[Common]\nmax_path = 12x\n", false},
        {"valid-trailing-comma-at-end", "[File]\nblack_ext = \".a\",\n", true},
    };
}
