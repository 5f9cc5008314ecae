// The configurable black list: one loaded filter file and the tests the
// workers and the attribute packing apply with it.
#pragma once

#include "Filter.h"

#include <cstdint>
#include <string>

class BlackList2 {
public:
    // Each protocol generation of the workers keeps its own filter.
    enum class Variant { kProtocol3, kProtocol4 };

    BlackList2();
    ~BlackList2();
    BlackList2(const BlackList2&) = delete;
    BlackList2& operator=(const BlackList2&) = delete;

    // 0, or -1 with the filter left empty and unloaded.
    int Load(const std::string& path);
    void Clear();
    bool IsLoaded() const { return loaded_; }

    const Filter& GetFilter() const { return filter_; }
    int GetMajorVersion() const { return filter_.version.major; }
    int GetMinorVersion() const { return filter_.version.minor; }

    // Results are the FilterTestResult codes.
    int TestFilePath(const std::string& path) const;
    int TestDirectoryPath(const std::string& path) const;
    int TestFileSize(uint64_t size) const;
    int TestFullPathSize(uint64_t length) const;

    // The process-wide filter of a protocol generation. Loaded on the main
    // thread before any worker starts; read-only afterwards.
    static const BlackList2& ForVariant(Variant variant);
    // 0, or -1 when the file is missing or does not parse.
    static int LoadBlackList(Variant variant, const std::string& path);
    // Where start-up finds the filter file, given the database folder.
    static std::string FilterPath(const std::string& db_loc);

private:
    static BlackList2& Instance(Variant variant);

    Filter filter_;
    bool loaded_ = false;
};
