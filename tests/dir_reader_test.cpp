/*
 * Checks DirReader, which lists a folder's entries with their kind, modification time and size,
 * opens a child folder by name from an already open reader, and reports the open folder's own
 * kind, device and inode. Each test builds its entries in a fresh TestDir, opens a reader on it
 * with OpenPath, and drains it through ReadAll, which expects Next to signal a clean end. Links
 * are reported as themselves: their size is the target text and OpenChild will not pass through
 * them. A reader whose open failed stays closed and answers Next with -1.
 */
#include "DirReader.h"
#include "TestDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

namespace {

// Next returns 1 for each entry and 0 at the end; any other value, such as -1 from a reader that
// is not open, stops the loop and fails the check, leaving the map with whatever was read before
// it.
std::map<std::string, DirReader::Entry> ReadAll(DirReader& reader) {
    std::map<std::string, DirReader::Entry> entries;
    DirReader::Entry entry;
    int more;
    while ((more = reader.Next(entry)) == 1) entries[entry.name] = entry;
    EXPECT_EQ(more, 0);
    return entries;
}

TEST(DirReader, GivesEachEntryItsOwnKindTimeAndSize) {
    TestDir dir;
    WriteFileText(dir / "file", "12345");
    // Sets the file's time to a known value so the mtime check below has an exact number to
    // compare against.
    ASSERT_EQ(FSUTime(dir / "file", 1700000000, 1700000000), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    DirReader reader;
    ASSERT_EQ(reader.OpenPath(dir.path()), 0);
    const auto entries = ReadAll(reader);
    // The map is keyed by name, so exactly four entries means only the four made here came back.
    ASSERT_EQ(entries.size(), 4u);  // no "." or ".."
    EXPECT_EQ(entries.at("file").type, FILE_KIND_REGULAR);
    EXPECT_EQ(entries.at("file").size, 5u);
    EXPECT_EQ(entries.at("file").mtime, 1700000000u);
    EXPECT_EQ(entries.at("sub").type, FILE_KIND_DIRECTORY);
    EXPECT_EQ(entries.at("sub").size, 0u);
    EXPECT_EQ(entries.at("link").type, FILE_KIND_SYMLINK);  // the link, not its target
    // A size of 4 is the length of the target text "file", which shows the entry was described
    // without following the link.
    EXPECT_EQ(entries.at("link").size, 4u);
    EXPECT_EQ(entries.at("fifo").type, FILE_KIND_FIFO);
}

TEST(DirReader, OpensSubdirectoriesButNeverThroughALink) {
    TestDir dir;
    TestDir outside;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    WriteFileText(dir / "sub/inner", "i");
    WriteFileText(dir / "plain", "p");
    ASSERT_EQ(symlink(outside.path().c_str(), (dir / "away").c_str()), 0);

    DirReader root;
    ASSERT_EQ(root.OpenPath(dir.path()), 0);
    DirReader sub;
    ASSERT_EQ(sub.OpenChild(root, "sub"), 0);
    EXPECT_EQ(ReadAll(sub).count("inner"), 1u);
    DirReader refused;
    const int through_link = refused.OpenChild(root, "away");
    // Either error is accepted for a link, since the errno for a refused link can differ.
    EXPECT_TRUE(through_link == ELOOP || through_link == ENOTDIR) << through_link;
    EXPECT_EQ(refused.OpenChild(root, "plain"), ENOTDIR);
    EXPECT_EQ(refused.OpenChild(root, "missing"), ENOENT);
    EXPECT_FALSE(refused.IsOpen());
    DirReader::Entry entry;
    EXPECT_EQ(refused.Next(entry), -1);
}

TEST(DirReader, MissingFolderAndItsOwnIdentity) {
    TestDir dir;
    DirReader reader;
    EXPECT_EQ(reader.OpenPath(dir / "missing"), ENOENT);
    ASSERT_EQ(reader.OpenPath(dir.path()), 0);
    DirReader::Entry self;
    uint64_t device = 0;
    uint64_t inode = 0;
    // The empty entry is filled for the open folder itself, and its device and inode must match
    // what stat reports for the path.
    ASSERT_EQ(reader.Stat(self, &device, &inode), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(self.type, FILE_KIND_DIRECTORY);
    EXPECT_EQ(device, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(inode, static_cast<uint64_t>(st.st_ino));
}

}  // namespace
