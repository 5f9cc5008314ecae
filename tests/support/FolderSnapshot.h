// Everything about a folder tree that a stray write, removal, rename, mode
// or owner change would alter, taken without following links, so that a
// test can show that nothing outside the folder it allowed was touched.
//
//   const FolderSnapshot before(sentinel);
//   ... run the daemon ...
//   EXPECT_TRUE(before.Unchanged());
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

class FolderSnapshot {
public:
    // An entry: its kind, mode, owner, size, times, and its content (files)
    // or target (links).
    struct Entry {
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        int64_t mtime_ns = 0;
        std::string data;
        bool operator==(const Entry& other) const;
    };

    explicit FolderSnapshot(std::string root);

    const std::string& root() const { return root_; }
    // The folder now against the folder when the snapshot was taken; a
    // failure lists what differs.
    testing::AssertionResult Unchanged() const;

private:
    static std::map<std::string, Entry> Read(const std::string& root);

    std::string root_;
    std::map<std::string, Entry> entries_;
};
