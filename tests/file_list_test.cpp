/*
 * Exercises FileList, a tree of directories and files whose names live in a StringBuffer, and that
 * buffer on its own. Entries go in either by a slash-separated relative path, which creates
 * missing parent directories, or by a parent node index plus a bare name, with node 0 as the root.
 * Walking from rbegin to rend yields absolute paths starting with "/" in descending
 * FileList::ComparePath order, each directory after its contents. The tests pin that order, the
 * return codes of both add forms, which inputs are refused, and how the buffer shares and grows
 * its storage.
 */
#include "FileList.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Input for Build: a path without a leading slash and whether to add it as a directory.
struct Entry {
    std::string path;  // relative, as the event database stores it
    bool isDirectory;
};

// One visited node as Walk records it; operator== and operator<< let EXPECT_EQ compare whole walks
// and print a mismatch readably.
struct WalkItem {
    std::string path;
    bool isDirectory;
    bool operator==(const WalkItem& other) const {
        return path == other.path && isDirectory == other.isDirectory;
    }
};

std::ostream& operator<<(std::ostream& os, const WalkItem& item) {
    return os << item.path << (item.isDirectory ? " (dir)" : "");
}

// Collects the walk from rbegin to rend, so the expected vectors list the greatest path first.
std::vector<WalkItem> Walk(const FileList& list) {
    std::vector<WalkItem> items;
    for (auto it = list.rbegin(); it != list.rend(); ++it) items.push_back({it->path, it->isDirectory});
    return items;
}

// Adds each entry by path with time 1, and size 1 for files. A refused entry makes ASSERT_GE
// return from Build with that path in the message, and the test then compares whatever walk was
// built.
void Build(FileList& list, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        const int rc = e.isDirectory ? list.AddDirectory(e.path, 1) : list.AddFile(e.path, 1, 1);
        ASSERT_GE(rc, 0) << e.path;
    }
}

// --- walk order ---------------------------------------------------------------

struct OrderCase {
    const char* name;
    std::vector<Entry> entries;
    std::vector<WalkItem> walk;
};

// Lets gtest name a failing case by its name field instead of dumping the struct's bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class FileListOrder : public ::testing::TestWithParam<OrderCase> {};

// In bytes_below_separator, whole-string byte order would put "/a-b" before "/a/b", since '-'
// sorts below '/'. Component-wise, "/a/b" starts with the component "a", a prefix of "a-b", so it
// ranks lower, and the descending walk ends with /a/b and then its directory /a.
TEST_P(FileListOrder, WalksDescendingComponentWiseWithDirectoriesLast) {
    const OrderCase& c = GetParam();
    StringBuffer buffer;
    FileList list(buffer);
    Build(list, c.entries);
    EXPECT_EQ(Walk(list), c.walk);
}

// Names holding bytes below "/" (blank, "-", ".") or above ASCII sort
// differently component-wise than as whole path strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileListOrder,
    ::testing::Values(
        OrderCase{"empty_list", {}, {}},
        OrderCase{"files_dirs_and_empty_dir",
                  {{"beta", false}, {"alpha/x", false}, {"gamma", true}},
                  {{"/gamma", true}, {"/beta", false}, {"/alpha/x", false}, {"/alpha", true}}},
        OrderCase{"file_name_extends_directory_name",
                  {{"a.txt", false}, {"a/x", false}},
                  {{"/a.txt", false}, {"/a/x", false}, {"/a", true}}},
        OrderCase{"bytes_below_separator",
                  {{"a b", false}, {"a-b", false}, {"a/b", false}, {"a0", false}, {"ab/c", false}},
                  // Byte order of the whole strings would put /a/b before /a-b.
                  {{"/ab/c", false},
                   {"/ab", true},
                   {"/a0", false},
                   {"/a-b", false},
                   {"/a b", false},
                   {"/a/b", false},
                   {"/a", true}}},
        OrderCase{"bytes_above_ascii_are_greatest",
                  {{"z/y", false}, {"\xc3\xa9t\xc3\xa9", false}, {"Z", false}},
                  {{"/\xc3\xa9t\xc3\xa9", false}, {"/z/y", false}, {"/z", true}, {"/Z", false}}},
        OrderCase{"nested_directories_after_contents",
                  {{"d/e/f/g", false}, {"d/e/h", true}, {"d/e.1", false}},
                  {{"/d/e.1", false},
                   {"/d/e/h", true},
                   {"/d/e/f/g", false},
                   {"/d/e/f", true},
                   {"/d/e", true},
                   {"/d", true}}},
        OrderCase{"file_greater_than_every_directory",
                  {{"m/x", false}, {"n/y", false}, {"o", false}},
                  {{"/o", false}, {"/n/y", false}, {"/n", true}, {"/m/x", false}, {"/m", true}}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// A fixed seed makes any failing tree the same on every run.
TEST(FileListOrder, RandomTreeWalkIsStrictlyDescendingByComparePath) {
    // A tree from an alphabet rich in bytes around "/" must come out in
    // exactly the order that sorting its paths with ComparePath gives.
    const char alphabet[] = {' ', '-', '.', '0', 'a', 'b', '\x7f', '\xc3'};
    std::mt19937 random(12345);
    StringBuffer buffer;
    FileList list(buffer);
    std::vector<std::pair<std::string, bool>> expected;
    // The empty string stands for the root, so the first names are added without a parent prefix.
    std::vector<std::string> dirs{""};
    for (int i = 0; i < 400; ++i) {
        std::string name;
        const int length = 1 + static_cast<int>(random() % 3);
        for (int k = 0; k < length; ++k) name += alphabet[random() % sizeof(alphabet)];
        const std::string& parent = dirs[random() % dirs.size()];
        const std::string path = parent.empty() ? name : parent + "/" + name;
        // About one entry in three becomes a directory and can later serve as a parent.
        const bool is_dir = random() % 3 == 0;
        const int rc = is_dir ? list.AddDirectory(path, 0) : list.AddFile(path, 0, 0);
        // For a path-form directory, 0 means nothing was created because the directory already
        // existed, so it must not be expected twice.
        if (rc < 0 || (is_dir && rc == 0)) continue;  // name already taken in that folder
        if (is_dir) dirs.push_back(path);
        expected.emplace_back("/" + path, is_dir);
    }
    // Every expected path is distinct, so sorting descending by ComparePath gives exactly one
    // order, which is the walk order.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return FileList::ComparePath(a.first, b.first) > 0;
    });

    std::vector<std::pair<std::string, bool>> walked;
    for (auto it = list.rbegin(); it != list.rend(); ++it) walked.emplace_back(it->path, it->isDirectory);
    EXPECT_EQ(walked, expected);
}

TEST(FileListOrder, ComparePathRanksComponentsNotBytes) {
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"/a", "/a/x", -1},      {"/a/x", "/a.txt", -1}, {"/a/b", "/a-b", -1}, {"/a b", "/a/b", 1},
        {"/\xc3\xa9", "/z", 1}, {"/same", "/same", 0},  {"", "/", -1},
    };
    // ComparePath only promises a sign, so any value is mapped to -1, 0 or 1; for example -7 gives
    // 0 - 1 = -1.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(FileList::ComparePath(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, so each case also checks that the order is
        // antisymmetric.
        EXPECT_EQ(sign(FileList::ComparePath(c.b, c.a)), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(FileListWalk, ItemsCarryTimesAndSizes) {
    StringBuffer buffer;
    FileList list(buffer);
    // The index form returns the new node's index, which then serves as the parent for the file
    // below.
    const int docs = list.AddDirectory(0, "docs", 77);
    ASSERT_GT(docs, 0);
    // 5678901234 is above 2^32, so the size has to come through at 64-bit width.
    ASSERT_EQ(list.AddFile(docs, "b.txt", 1234, 5678901234ull), 0);

    auto it = list.rbegin();
    ASSERT_NE(it, list.rend());
    EXPECT_EQ(it->path, "/docs/b.txt");
    EXPECT_FALSE(it->isDirectory);
    EXPECT_EQ(it->mtime, 1234u);
    EXPECT_EQ(it->size, 5678901234ull);
    ++it;
    EXPECT_EQ(it->path, "/docs");
    EXPECT_TRUE(it->isDirectory);
    EXPECT_EQ(it->mtime, 77u);
    // A directory reports size 0 whatever it holds.
    EXPECT_EQ(it->size, 0u);
    ++it;
    EXPECT_EQ(it, list.rend());
    ++it;  // past the end stays at the end
    EXPECT_EQ(it, list.rend());
}

// --- adding entries -------------------------------------------------------------

TEST(FileListAdd, DuplicatesAndKindClashesAreRefused) {
    StringBuffer buffer;
    FileList list(buffer);
    const int dir = list.AddDirectory(0, "d", 1);
    // The first node added under the root gets index 1.
    ASSERT_EQ(dir, 1);
    ASSERT_EQ(list.AddFile(0, "f", 10, 100), 0);

    EXPECT_EQ(list.AddFile(0, "f", 20, 200), -1);      // same file twice
    EXPECT_EQ(list.AddFile(0, "d", 1, 1), -1);         // file over a directory
    EXPECT_EQ(list.AddDirectory(0, "f", 1), -1);       // directory over a file
    EXPECT_EQ(list.AddDirectory(0, "d", 1), -1);       // same directory twice
    EXPECT_EQ(list.AddDirectory(99, "x", 1), -1);      // no such node
    EXPECT_EQ(list.AddFile(-1, "x", 1, 1), -1);        // no such node
    EXPECT_EQ(list.AddFile("f/x", 1, 1), -1);          // parent is a file
    EXPECT_EQ(list.AddDirectory("f/sub", 1), -1);      // parent is a file
    EXPECT_EQ(list.AddFile("", 1, 1), -1);
    // A trailing separator leaves no file name, so the file is refused like an empty path.
    EXPECT_EQ(list.AddFile("d/", 1, 1), -1);
    EXPECT_EQ(list.AddFile(0, "a/b", 1, 1), -1);       // a bare name holds no separator

    auto it = list.rbegin();
    // None of the refused calls left a node, so the walk starts at /f, the greater of the two
    // names.
    ASSERT_EQ(it->path, "/f");
    EXPECT_EQ(it->mtime, 10u);  // the first entry stays as it was
    EXPECT_EQ(it->size, 100u);
}

TEST(FileListAdd, PathFormsCreateParentsAndSetTimeLater) {
    StringBuffer buffer;
    FileList list(buffer);
    // Adding a file by path creates docs and docs/sub as well.
    ASSERT_EQ(list.AddFile("docs/sub/x.txt", 5, 6), 0);
    // Three nodes are docs, sub and x.txt, so the root is not counted.
    EXPECT_EQ(list.NodeCount(), 3u);
    // Although nothing is created, the given time 4242 replaces the time of /docs, as the walk
    // below shows.
    EXPECT_EQ(list.AddDirectory("docs", 4242), 0);  // exists: nothing created
    // Empty components from doubled or trailing slashes are skipped, and the two new directories,
    // new and deep, give the result 2.
    EXPECT_EQ(list.AddDirectory("//new//deep/", 9), 2);

    std::vector<std::pair<std::string, uint32_t>> times;
    for (auto it = list.rbegin(); it != list.rend(); ++it) times.emplace_back(it->path, it->mtime);
    // Parents created on the way get time 0; only the named directory gets the given time.
    const std::vector<std::pair<std::string, uint32_t>> expected{
        {"/new/deep", 9}, {"/new", 0}, {"/docs/sub/x.txt", 5}, {"/docs/sub", 0}, {"/docs", 4242}};
    EXPECT_EQ(times, expected);
}

TEST(FileListAdd, OverlongNamesAndPathsAreRefusedNotCut) {
    StringBuffer buffer;
    FileList list(buffer);
    // 1023 bytes is the longest name accepted; one more byte is refused wherever the name appears
    // in a path.
    const std::string name1023(1023, 'n');
    const std::string name1024(1024, 'n');
    EXPECT_EQ(list.AddFile(name1023, 1, 1), 0);
    EXPECT_EQ(list.AddFile(name1024, 1, 1), -1);
    EXPECT_EQ(list.AddDirectory("d/" + name1024, 1), -1);
    EXPECT_EQ(list.AddFile(name1024 + "/x", 1, 1), -1);

    std::string deep;
    while (deep.size() <= FileList::kMaxPathLength) deep += std::string(200, 'p') + "/";
    EXPECT_EQ(list.AddFile(deep + "x", 1, 1), -1);

    // Only the 1023-byte name went in; no cut copy of a longer one exists.
    // A directory created before a failing component stays.
    std::vector<WalkItem> expected{{"/" + name1023, false}, {"/d", true}};
    EXPECT_EQ(Walk(list), expected);
}

TEST(FileListAdd, PathFormsLogEachStepAtDebug) {
    // The log text is captured while the object lives, so the lines the path forms write can be
    // checked afterwards.
    LogCapture log("flist_debug=7");
    StringBuffer buffer;
    FileList list(buffer);
    ASSERT_EQ(list.AddFile("docs/x.txt", 1, 1), 0);
    // Only sub is new, since docs already exists from the file added before it.
    ASSERT_EQ(list.AddDirectory("docs/sub", 1), 1);
    const std::string text = log.text();
    for (const char* line : {"[DEBUG] flist(", "searching parent 'docs'\n", "adding file 'x.txt'\n",
                             "adding directory 'docs'\n", "adding directory 'sub'\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
}

// Each add must find every earlier name in the folder, whether or not it has been merged into
// sorted order yet.
TEST(FileListAdd, OneLargeFolderInAnyOrderWalksSortedAndRefusesRepeats) {
    // Thousands of names in one folder arrive in hash order from the disk:
    // each add must still see every earlier name, merged or not yet.
    std::mt19937 random(777);
    std::vector<std::string> names;
    // 5000 draws from 100000 values repeat some names, so refusals are exercised as well.
    for (int i = 0; i < 5000; ++i) names.push_back("n" + std::to_string(random() % 100000));
    StringBuffer buffer;
    FileList list(buffer);
    std::set<std::string> added;
    for (const std::string& name : names) {
        // About one name in ten ends in '7' and is added as a directory, so repeats also cover
        // clashes between the two kinds.
        const bool as_dir = name.back() == '7';
        const int rc = as_dir ? list.AddDirectory(0, name, 1) : list.AddFile(0, name, 1, 1);
        // An add must succeed exactly when the set sees the name for the first time.
        EXPECT_EQ(rc >= 0, added.insert(name).second) << name;
    }
    std::vector<std::string> walked;
    for (auto it = list.rbegin(); it != list.rend(); ++it) walked.push_back(it->path.substr(1));
    // These names hold no separator, so the std::set byte order matches ComparePath here, and its
    // reverse is the walk order.
    const std::vector<std::string> expected(added.rbegin(), added.rend());
    EXPECT_EQ(walked, expected);

    // Adding after a walk merges again before the next one.
    ASSERT_EQ(list.AddFile(0, "zz-late", 1, 1), 0);
    ASSERT_EQ(list.AddFile(0, "a-late", 1, 1), 0);
    // A repeat is still refused after a walk has merged the folder.
    EXPECT_EQ(list.AddFile(0, names.front(), 1, 1), -1);
    auto it = list.rbegin();
    EXPECT_EQ(it->path, "/zz-late");
}

// --- string buffer -----------------------------------------------------------

TEST(StringBuffer, InternsEachNameOnce) {
    StringBuffer buffer;
    const char* a = buffer.Intern("name");
    std::string copy = "name";
    EXPECT_EQ(buffer.Intern(copy), a);
    EXPECT_STREQ(a, "name");
    EXPECT_NE(buffer.Intern("name2"), a);
    // A name with an embedded NUL cannot be stored as a C string, so Intern returns nullptr.
    EXPECT_EQ(buffer.Intern(std::string_view("nu\0l", 4)), nullptr);
}

TEST(StringBuffer, ManyNamesStayFindable) {
    StringBuffer buffer;
    std::vector<const char*> stored;
    for (int i = 0; i < 20000; ++i) stored.push_back(buffer.Intern("name-" + std::to_string(i)));
    EXPECT_EQ(buffer.Count(), 20000u);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(buffer.Intern("name-" + std::to_string(i)), stored[i]) << i;
        ASSERT_STREQ(stored[i], ("name-" + std::to_string(i)).c_str());
    }
    // A name that is a leading part of a stored one is another name.
    EXPECT_NE(buffer.Intern("name-1"), buffer.Intern("name-10"));
    // Both names above were already stored, so interning them added nothing.
    EXPECT_EQ(buffer.Count(), 20000u);
}

TEST(StringBuffer, ChunksGrowByDoublingAndFitLongNames) {
    StringBuffer buffer;
    EXPECT_EQ(buffer.ChunksInUse(), 1);
    // A fresh buffer holds one chunk of kFirstChunkBytes.
    EXPECT_EQ(buffer.ChunkCapacity(0), StringBuffer::kFirstChunkBytes);

    const std::string long_name(600, 'L');  // 601 bytes stored: more than 512
    ASSERT_NE(buffer.Intern(long_name), nullptr);
    ASSERT_EQ(buffer.ChunksInUse(), 2);
    // A name too long for the current chunk gets a chunk of twice its stored size: 2 × 601 = 1202
    // bytes.
    EXPECT_EQ(buffer.ChunkCapacity(1), 2 * (long_name.size() + 1));

    // Short names fill the first chunk before a third chunk is taken, which
    // is then twice the previous one.
    for (int i = 0; buffer.ChunksInUse() < 3; ++i) ASSERT_NE(buffer.Intern("n" + std::to_string(i)), nullptr);
    // With the second chunk at 1202 bytes, the third must hold 2404.
    EXPECT_EQ(buffer.ChunkCapacity(2), 2 * buffer.ChunkCapacity(1));
}

}  // namespace
