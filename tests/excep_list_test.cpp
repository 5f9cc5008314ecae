#include "ExcepList.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

namespace {

struct LineCase {
    const char* name;
    std::string line;
    bool valid;
    int32_t type;
    uint32_t flags;
    uint64_t sync_id;
    std::string path;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ExcepLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ExcepLine, ParsesAsDefined) {
    const LineCase& c = GetParam();
    Event event;
    ASSERT_EQ(ExcepList::ParseLine(c.line, event), c.valid);
    if (!c.valid) return;
    EXPECT_EQ(event.type, c.type);
    EXPECT_EQ(event.flags, c.flags);
    EXPECT_EQ(event.sync_id, c.sync_id);
    EXPECT_EQ(event.path, c.path);
    EXPECT_EQ(event.size, 0u);
    EXPECT_TRUE(event.hash.empty());
}

// "3 34 15 " and the path, with room for the newline and the terminator.
const std::string kLongestPath = "/" + std::string(ExcepList::kLineBufferBytes - 2 - 8 - 1, 'p');

INSTANTIATE_TEST_SUITE_P(
    Cases, ExcepLine,
    ::testing::Values(
        LineCase{"plain_with_blank_in_path", "3 34 15 /x y", true, EV_MODIFY, 34, 15, "/x y"},
        LineCase{"empty_flags_field", "3  15 /x", true, EV_MODIFY, 0, 15, "/x"},
        LineCase{"empty_flags_and_sync_id", "1   /x", true, EV_ADD, 0, 0, "/x"},
        LineCase{"all_ones_sync_id", "2 34 18446744073709551615 /r", true, EV_REMOVE, 34,
                 UINT64_MAX, "/r"},
        LineCase{"leading_white_space", " \t4 32 1 /n", true, EV_RENAME, 32, 1, "/n"},
        LineCase{"longest_line", "3 34 15 " + kLongestPath, true, EV_MODIFY, 34, 15, kLongestPath},
        LineCase{"one_byte_too_long", "3 34 15 " + kLongestPath + "p", false, 0, 0, 0, ""},
        LineCase{"empty_line", "", false, 0, 0, 0, ""},
        LineCase{"sign_on_type", "+3 34 15 /x", false, 0, 0, 0, ""},
        LineCase{"sign_on_flags", "3 -34 15 /x", false, 0, 0, 0, ""},
        LineCase{"type_zero", "0 34 15 /x", false, 0, 0, 0, ""},
        LineCase{"type_five", "5 34 15 /x", false, 0, 0, 0, ""},
        LineCase{"huge_type", "99999999999999999999999 34 15 /x", false, 0, 0, 0, ""},
        LineCase{"tab_instead_of_blank", "3\t34 15 /x", false, 0, 0, 0, ""},
        LineCase{"no_path_field", "3 34 15", false, 0, 0, 0, ""},
        LineCase{"sync_id_overflows", "3 34 18446744073709551616 /x", false, 0, 0, 0, ""},
        LineCase{"flags_overflow", "3 4294967296 1 /x", false, 0, 0, 0, ""},
        LineCase{"relative_path", "3 34 15 x", false, 0, 0, 0, ""},
        LineCase{"empty_path", "3 34 15 ", false, 0, 0, 0, ""},
        LineCase{"path_leaves_the_folder", "2 34 15 /a/../../etc", false, 0, 0, 0, ""},
        LineCase{"far_longer_than_buffer", "3 34 15 /" + std::string(4 * ExcepList::kLineBufferBytes, 'p'),
                 false, 0, 0, 0, ""}));

Event Entry(int32_t type, uint32_t flags, uint64_t sync_id, const std::string& path) {
    Event event;
    event.type = type;
    event.flags = flags;
    event.sync_id = sync_id;
    event.path = path;
    event.size = 99;  // not kept in the file
    event.hash = "h";
    return event;
}

TEST(ExcepListFile, WritesOneSortedLinePerPathPrivately) {
    TestDir dir;
    const std::string path = dir / "excep.list";
    ExcepList list;
    list.Set(Entry(EV_MODIFY, 0x22, 15, "/x y"));
    list.Set(Entry(EV_ADD, 0x20, 1, "/b"));
    list.Set(Entry(EV_REMOVE, 0x22, UINT64_MAX, "/a"));
    list.Set(Entry(EV_ADD, 0x22, 2, "/b"));  // later one wins
    ASSERT_EQ(list.write(path), 0);
    EXPECT_EQ(ReadFileText(path), "2 34 18446744073709551615 /a\n1 34 2 /b\n3 34 15 /x y\n");

    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    ExcepList back;
    ASSERT_EQ(back.read(path), 0);
    ASSERT_EQ(back.Entries().size(), 3u);
    EXPECT_EQ(back.Entries().at("/a").sync_id, UINT64_MAX);
    EXPECT_EQ(back.Entries().at("/x y").flags, 0x22u);
    EXPECT_EQ(back.Entries().at("/x y").size, 0u);
}

TEST(ExcepListFile, ReplacesAnExistingFileWithoutLeavingTemporaries) {
    TestDir dir;
    const std::string path = dir.Write("excep.list", "1 32 1 /old\n");
    chmod(path.c_str(), 0777);
    ExcepList list;
    list.Set(Entry(EV_ADD, 0x20, 7, "/new"));
    ASSERT_EQ(list.write(path), 0);
    EXPECT_EQ(ReadFileText(path), "1 32 7 /new\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    int names = 0;
    DIR* listing = opendir(dir.path().c_str());
    while (dirent* entry = readdir(listing)) names += entry->d_name[0] != '.';
    closedir(listing);
    EXPECT_EQ(names, 1);
}

TEST(ExcepListFile, PathWithNewlineIsNotWritten) {
    TestDir dir;
    const std::string path = dir / "excep.list";
    ExcepList list;
    list.Set(Entry(EV_ADD, 0x20, 1, "/two\n2 32 1 /lines"));
    list.Set(Entry(EV_ADD, 0x20, 1, "/ok"));
    ASSERT_EQ(list.write(path), 0);
    EXPECT_EQ(ReadFileText(path), "1 32 1 /ok\n");
}

TEST(ExcepListFile, FailedWriteIsReported) {
    TestDir dir;
    ExcepList list;
    list.Set(Entry(EV_ADD, 0x20, 1, "/a"));
    EXPECT_EQ(list.write(dir / "missing-folder/excep.list"), -1);
}

TEST(ExcepListFile, MissingFileReadsAsEmpty) {
    TestDir dir;
    ExcepList list;
    list.Set(Entry(EV_ADD, 0x20, 1, "/kept"));
    EXPECT_EQ(list.read(dir / "excep.list"), 0);
    EXPECT_EQ(list.Entries().size(), 1u);
}

TEST(ExcepListFile, MalformedLineEmptiesTheWholeList) {
    TestDir dir;
    const std::string path = dir.Write("excep.list", "1 32 1 /a\n\n3 34 2 /b\n");
    ExcepList list;
    list.Set(Entry(EV_ADD, 0x20, 1, "/before"));
    EXPECT_EQ(list.read(path), -1);
    EXPECT_TRUE(list.IsEmpty());
}

TEST(ExcepListFile, LastLineWithoutNewlineAndLaterDuplicates) {
    TestDir dir;
    const std::string path = dir.Write("excep.list", "1 32 1 /a\n3 34 9 /a");
    ExcepList list;
    ASSERT_EQ(list.read(path), 0);
    ASSERT_EQ(list.Entries().size(), 1u);
    EXPECT_EQ(list.Entries().at("/a").type, EV_MODIFY);
    EXPECT_EQ(list.Entries().at("/a").sync_id, 9u);
}

}  // namespace
