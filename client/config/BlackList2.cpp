/*
 * Wraps one Filter and whether it is loaded, and keeps two process-wide instances, one per
 * protocol generation, reached through Instance. The Test calls hand the path or size to the
 * filter functions unchanged.
 */
#include "BlackList2.h"

#include "FilterMatch.h"
#include "FilterParser.h"

namespace {

constexpr const char* kFilterFileSuffix = "/../conf/filter";

}  // namespace

BlackList2::BlackList2() { filter_init(filter_); }

BlackList2::~BlackList2() { Clear(); }

// Clears first, so a failed read leaves the filter unloaded rather than still holding the previous
// file.
int BlackList2::Load(const std::string& path) {
    Clear();
    if (filter_read(filter_, path) != 0) return -1;
    loaded_ = true;
    return 0;
}

void BlackList2::Clear() {
    // filter_destroy runs only after a successful read, so a filter that was never loaded or was
    // already cleared is not destroyed again.
    if (!loaded_) return;
    filter_destroy(filter_);
    loaded_ = false;
}

int BlackList2::TestFilePath(const std::string& path) const { return filter_test_path(filter_, false, path); }

int BlackList2::TestDirectoryPath(const std::string& path) const { return filter_test_path(filter_, true, path); }

int BlackList2::TestFileSize(uint64_t size) const { return filter_test_file_size(filter_, size); }

int BlackList2::TestFullPathSize(uint64_t length) const { return filter_test_full_path_size(filter_, length); }

BlackList2& BlackList2::Instance(Variant variant) {
    static BlackList2 protocol3;
    static BlackList2 protocol4;
    return variant == Variant::kProtocol3 ? protocol3 : protocol4;
}

const BlackList2& BlackList2::ForVariant(Variant variant) { return Instance(variant); }

int BlackList2::LoadBlackList(Variant variant, const std::string& path) { return Instance(variant).Load(path); }

// The filter sits in a conf folder beside db_loc: "/x/db" gives "/x/db/../conf/filter".
std::string BlackList2::FilterPath(const std::string& db_loc) { return db_loc + kFilterFileSuffix; }
