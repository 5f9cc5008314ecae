// A tmpfs of a few MiB mounted on an existing empty folder of a test, so
// that a disk really fills up. Needs root; when the mount is refused the
// object says why and the test skips. The mount goes when the object does
// (detached, so a program still inside it does not keep it).
//
//   SmallFileSystem disk(sync.watch(), 2 << 20);
//   if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
//   disk.FillLeaving(64 << 10);   // 64 KiB left
//   ...
//   disk.Free();                  // the space is back
#pragma once

#include <cstdint>
#include <string>

class SmallFileSystem {
public:
    SmallFileSystem(const std::string& folder, uint64_t size_bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    // Writes a filler file (outside anything the daemon syncs when the
    // folder is the watch folder: a name the filter keeps local) until no
    // more than |left_bytes| stay free.
    bool FillLeaving(uint64_t left_bytes);
    // Removes the filler.
    void Free();
    uint64_t FreeBytes() const;
    const std::string& filler() const { return filler_; }

private:
    std::string folder_;
    std::string filler_;
    bool mounted_ = false;
    std::string why_not_;
};
