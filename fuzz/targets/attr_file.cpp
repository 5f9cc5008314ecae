// A received attribute file unpacked onto a local file, as the download
// path applies it; what was applied must pack again into a valid file.
#include "FuzzScratch.h"
#include "FuzzTarget.h"

#include "AppleDouble.h"
#include "Filter.h"
#include "copyfile_zevo.h"

#include <unistd.h>

namespace {

constexpr uint32_t kUnpack = COPYFILE_UNPACK | COPYFILE_XATTR;
constexpr uint32_t kPack = COPYFILE_PACK | COPYFILE_XATTR;

// Built once on first call and shared by the unpack and the repack, so both apply the same
// attribute filter.
const Filter& QuarantineFilter() {
    static const Filter filter = [] {
        Filter f;
        filter_init(f);
        f.ea.black_ea_name = {"com.apple.quarantine"};
        return f;
    }();
    return filter;
}

// Adds every name before storing any value, with values matched to names by index. It then appends
// fork_length 'R' bytes after the serialized image, e.g. 16 for the valid seed.
std::string Packed(const std::vector<std::pair<std::string, std::string>>& attributes,
                   const std::string& finder_info, uint32_t fork_length) {
    appledouble::Writer writer;
    for (const auto& attribute : attributes)
        if (!writer.AddAttribute(attribute.first)) FuzzFail("seed attribute does not fit");
    for (size_t i = 0; i < attributes.size(); ++i)
        if (!writer.StoreValue(i, attributes[i].second)) FuzzFail("seed value does not fit");
    if (!finder_info.empty()) writer.SetFinderInfo(finder_info);
    writer.SetResourceForkLength(fork_length);
    return writer.Serialize() + std::string(fork_length, 'R');
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
    const std::string attr = FuzzScratchPath("received.attr");
    const std::string local = FuzzScratchPath("local-file");
    FuzzWriteFile(attr, data, size);
    // A fresh local file for each input, so attributes applied by an earlier run cannot reach this
    // run's repack.
    unlink(local.c_str());
    FuzzWriteFile(local, "content", 7);
    const int result = copyfile_zevo(attr.c_str(), local.c_str(), nullptr, kUnpack, QuarantineFilter());
    // A negative result from the unpack means the input is refused.
    if (result < 0) return 1;

    // From here on the input was accepted, so packing the local file again must succeed and must
    // parse; either failure aborts the run.
    const std::string repacked = FuzzScratchPath("repacked.attr");
    FUZZ_CHECK(copyfile_zevo(local.c_str(), repacked.c_str(), nullptr, kPack, QuarantineFilter()) >= 0,
               "cannot pack what was unpacked");
    const std::string bytes = FuzzReadFile(repacked);
    appledouble::Image image;
    std::string why;
    // Parse gets at most kParseHeadMax leading bytes, together with the file's full size.
    FUZZ_CHECK(appledouble::Parse(std::string_view(bytes).substr(0, appledouble::kParseHeadMax), bytes.size(),
                                  image, why),
               "the repacked file is invalid: %s", why.c_str());
    return 0;
}

std::vector<FuzzSeed> FuzzSeeds() {
    const std::string finder(appledouble::kFinderInfoSize, '\x07');
    // The valid seed holds the quarantine attribute, so the filter has a name to act on.
    const std::string valid = Packed({{"color", "blue"}, {"com.apple.quarantine", "q"}, {"bin", std::string("\0\1\2", 3)}},
                                     finder, 16);
    return {
        {"valid-attributes", valid, true},
        {"valid-empty", Packed({}, "", 0), true},
        {"valid-fork-only", Packed({}, "", 300), true},
        {"bad-truncated-header", valid.substr(0, 40), false},
        {"bad-truncated-values", valid.substr(0, valid.size() - 20), false},
        {"bad-magic", "XXXX" + valid.substr(4), false},
        {"bad-empty-file", "", false},
    };
}
