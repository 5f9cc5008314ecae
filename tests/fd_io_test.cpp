#include "FdIo.h"
#include "SocketPeer.h"
#include "TestDir.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

iovec Part(std::string& buffer) { return iovec{buffer.data(), buffer.size()}; }

// A pipe that delivers a few bytes at a time: every read stops short, in
// the middle of a part or at its end, and the parts must still fill in
// order, up to the end of the stream.
TEST(FdIo, ScatteredReadFillsThePartsInOrder) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    const std::string stream = "abcdefghijklmnop";
    PeerThread writer([&] {
        for (size_t at = 0; at < stream.size(); at += 3) {
            (void)!write(write_end.get(), stream.data() + at, std::min<size_t>(3, stream.size() - at));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        write_end.reset();
    });
    std::string first(5, '.'), empty, second(7, '.'), third(6, '.');
    const iovec parts[] = {Part(first), Part(empty), Part(second), Part(third)};
    EXPECT_EQ(ReadFully(read_end.get(), parts, 4, nullptr), 16);
    writer.Join();
    EXPECT_EQ(first, "abcde");
    EXPECT_EQ(second, "fghijkl");
    EXPECT_EQ(third, "mnop..");
}

TEST(FdIo, PositionedScatteredReadAdvancesOnlyItsOffset) {
    TestDir dir;
    UniqueFd file(open(dir.Write("f", "0123456789").c_str(), O_RDONLY));
    off_t offset = 3;
    std::string a(2, '.'), b(4, '.');
    const iovec parts[] = {Part(a), Part(b)};
    EXPECT_EQ(ReadFully(file.get(), parts, 2, &offset), 6);
    EXPECT_EQ(a + b, "345678");
    EXPECT_EQ(offset, 9);
    std::string rest(4, '.');
    const iovec tail[] = {Part(rest)};
    EXPECT_EQ(ReadFully(file.get(), tail, 1, &offset), 1);
    EXPECT_EQ(rest, "9...");
    EXPECT_EQ(lseek(file.get(), 0, SEEK_CUR), 0);

    UniqueFd unreadable(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(ReadFully(unreadable.get(), tail, 1, nullptr), -1);
}


// Content is cut away; an empty file is opened as it is (an O_TRUNC would
// touch its time, and on ext4 make its close write the data out at once).
TEST(FdIo, OpenForRewriteEmptiesOnlyAFileWithContent) {
    TestDir dir;
    const std::string full = dir.Write("full", "old content");
    const std::string empty = dir.Write("empty", "");
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, empty.c_str(), old_times, 0), 0);

    for (const std::string& path : {full, empty, dir / "new"}) {
        UniqueFd fd(OpenForRewrite(path, 0600));
        ASSERT_TRUE(fd.valid()) << path;
        ASSERT_TRUE(WriteAll(fd.get(), std::string("new")));
    }
    EXPECT_EQ(ReadFileText(full), "new");
    EXPECT_EQ(ReadFileText(dir / "new"), "new");
    struct stat st;

    const std::string never_written = dir.Write("untouched", "");
    ASSERT_EQ(utimensat(AT_FDCWD, never_written.c_str(), old_times, 0), 0);
    UniqueFd fd(OpenForRewrite(never_written, 0600));
    ASSERT_TRUE(fd.valid());
    fd.reset();
    ASSERT_EQ(stat(never_written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(OpenForRewrite(dir / "missing-dir/x", 0600), -1);
}

}  // namespace

namespace {

// Differences at the first byte, across the chunk boundary, at the last
// byte, and in length; the offsets of both descriptors stay where they were.
TEST(FdIo, SameBytesComparesWholeFiles) {
    TestDir dir;
    const std::string base(600000, 'x');
    std::string late = base;
    late[(1 << 18) + 1] = 'y';
    std::string last = base;
    last.back() = 'z';
    const struct {
        std::string other;
        int expected;
    } cases[] = {
        {base, 1}, {"y" + base.substr(1), 0}, {late, 0}, {last, 0}, {base + "!", 0}, {base.substr(0, 1 << 18), 0},
    };
    const std::string empty = dir.Write("empty", "");
    UniqueFd a(open(dir.Write("a", base).c_str(), O_RDONLY));
    ASSERT_EQ(lseek(a.get(), 7, SEEK_SET), 7);
    for (const auto& c : cases) {
        UniqueFd b(open(dir.Write("b", c.other).c_str(), O_RDONLY));
        EXPECT_EQ(SameBytes(a.get(), b.get()), c.expected) << c.other.size();
        EXPECT_EQ(lseek(b.get(), 0, SEEK_CUR), 0);
    }
    EXPECT_EQ(lseek(a.get(), 0, SEEK_CUR), 7);
    UniqueFd e1(open(empty.c_str(), O_RDONLY)), e2(open(empty.c_str(), O_RDONLY));
    EXPECT_EQ(SameBytes(e1.get(), e2.get()), 1);
    UniqueFd directory(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(SameBytes(a.get(), directory.get()), -1);
}

// A small file is compared through a buffer of its size: what lies beyond
// it in the other file, or what it gained since it was measured, still
// counts.
TEST(FdIo, SameBytesOfASmallFileSeesPastItsBuffer) {
    TestDir dir;
    const std::string small = "small content";
    const std::string page(5000, 'p');
    const struct {
        const char* name;
        std::string a;
        std::string b;
        int expected;
    } cases[] = {
        {"same", small, small, 1},
        {"other longer", small, small + std::string(9000, 'x'), 0},
        {"other shorter", small, small.substr(0, 5), 0},
        {"a page and more, same", page, page, 1},
        {"a page and more, last byte differs", page, page.substr(0, 4999) + "q", 0},
    };
    for (const auto& c : cases) {
        UniqueFd a(open(dir.Write("a", c.a).c_str(), O_RDONLY));
        UniqueFd b(open(dir.Write("b", c.b).c_str(), O_RDONLY));
        EXPECT_EQ(SameBytes(a.get(), b.get()), c.expected) << c.name;
    }
}

}  // namespace
