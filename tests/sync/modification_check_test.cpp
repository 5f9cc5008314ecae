// The check that decides whether a local entry differs from what was last
// agreed with the server, and when its weak half (size and whole-second
// time) may be trusted without reading the content.
#include "FileEventDB.h"
#include "TestDir.h"
#include "WeakCheck.h"
#include "Worker4.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kTime = 1700000000;
constexpr uint64_t kSize = 2049;
const std::string kSum = "00112233445566778899aabbccddeeff";

FILE_INFO Local(int32_t kind, uint64_t size = kSize, uint32_t mtime = kTime) {
    FILE_INFO info;
    info.path = "/w/a.txt";
    info.type = kind;
    info.size = size;
    info.mtime = mtime;
    info.exist = true;
    return info;
}

ClientFileEventInfo Record(int32_t type) {
    ClientFileEventInfo record;
    record.fileType = type;
    record.syncID = 9;
    record.isExist = 1;
    record.fileSize = kSize;
    record.fileModTime = kTime;
    record.fileCheckSum = kSum;
    return record;
}

TEST(LocallyModified, Table) {
    const int32_t kFile = 0, kDirectory = 1;
    const struct {
        const char* name;
        FILE_INFO local;
        int32_t record_type;
        std::string checksum;
        bool modified;
    } cases[] = {
        {"a directory still a directory", Local(FILE_KIND_DIRECTORY), kDirectory, "", false},
        {"a file become a directory", Local(FILE_KIND_DIRECTORY), kFile, "", true},
        {"a directory become a file", Local(FILE_KIND_REGULAR), kDirectory, "", true},
        {"a link where a file was", Local(FILE_KIND_SYMLINK, 1, 1), kFile, "", false},
        {"same size and time", Local(FILE_KIND_REGULAR), kFile, "", false},
        {"other size", Local(FILE_KIND_REGULAR, kSize + 1), kFile, "", true},
        {"other time", Local(FILE_KIND_REGULAR, kSize, kTime + 1), kFile, "", true},
        {"same content", Local(FILE_KIND_REGULAR), kFile, kSum, false},
        {"same size and time, other content", Local(FILE_KIND_REGULAR), kFile,
         "ffeeddccbbaa99887766554433221100", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Worker4::LocallyModified(c.local, Record(c.record_type), c.checksum), c.modified) << c.name;
    }
}

// An edit that keeps the size within the second the record holds is
// invisible to the weak check: it is trusted only when the content was
// captured safely after that second.
TEST(WeakCheckTrusted, OnlyWhenTheCaptureIsSafelyLater) {
    TestDir dir;
    const struct {
        const char* name;
        bool signature;
        int64_t captured_after;
        bool trusted;
    } cases[] = {
        {"captured in the same second", true, 0, false},
        {"captured in the next second", true, 1, false},
        {"captured two seconds later", true, 2, true},
        {"captured long after", true, 3600, true},
        {"a time from the future", true, -5, false},
        {"no signature to tell", false, 3600, false},
    };
    for (const auto& c : cases) {
        ClientFileEventInfo record = Record(0);
        record.signPath = dir.path() + "/signature";
        unlink(record.signPath.c_str());
        if (c.signature) {
            WriteFileText(record.signPath, "sig");
            const time_t at = static_cast<time_t>(kTime + c.captured_after);
            const timespec times[2] = {{at, 0}, {at, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, record.signPath.c_str(), times, 0), 0);
        }
        EXPECT_EQ(WeakCheckTrusted(record), c.trusted) << c.name;
    }
}

}  // namespace
