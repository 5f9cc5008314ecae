/*
 * Checks the file-operation helpers against real files inside a TestDir folder: stat-style
 * queries, time and owner changes, directory creation, removal, copy, rename, temporary names,
 * directory reading and traversal, and UTF-8 normalization to NFC. An empty path gives -1 wherever
 * a test passes one to an int-returning helper, and the tests pin which later failures give -2 or
 * -3. Some tests change process-wide state, the umask or the owner stored by FSInitialize, and set
 * it back in a destructor or TearDown so later tests start from the same state. Tests that need
 * root, a separate file system under /dev/shm, or /dev/full skip themselves when these are not
 * available.
 */
#include "FileOp.h"
#include "LogCapture.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {

// A fixed past time in seconds, well away from the time files are created, and small enough to fit
// the uint32_t mtime fields it is compared with.
constexpr time_t kOldTime = 1000000000;

// Content spanning several copy chunks, zero bytes included.
std::string BigContent() {
    // Byte i is (i × 7919) % 251, so byte 0 and every 251st byte after it are zero, and the
    // pattern repeats only every 251 bytes.
    std::string content(10007, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
    return content;
}

// lstat looks at a link itself, and the mask drops the file-type bits so only permission and
// special bits are compared.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// lstat means a link to a directory does not count as a directory here.
bool IsDir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A dangling link counts as existing, because lstat does not follow it.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void SetTimes(const std::string& path, time_t when) {
    // Sets both access and modification time to the given second, with zero nanoseconds.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    // AT_SYMLINK_NOFOLLOW changes a link's own times rather than its target's.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
public:
    // umask returns the previous mask, which is kept so the destructor can restore it.
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }

private:
    mode_t old_;
};

mode_t CurrentUmask() {
    // The mask can only be read by setting a new one, so it is set to 0 and at once put back.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// ---- GetFileInfo / FSStat -------------------------------------------------------

struct KindCase {
    const char* name;
    // Creates one kind of object in the given folder and returns the path to query.
    std::function<std::string(const TestDir&)> make;
    int32_t type;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class FileKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(FileKinds, ReportsThePathItself) {
    TestDir dir;
    const std::string path = GetParam().make(dir);
    FILE_INFO info;
    ASSERT_EQ(GetFileInfo(path, info), 0);
    EXPECT_TRUE(info.exist);
    EXPECT_EQ(info.type, GetParam().type);
    // The path is stored exactly as passed.
    EXPECT_EQ(info.path, path);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FileKinds,
    ::testing::Values(
        KindCase{"regular", [](const TestDir& d) { return d.Write("f", "abc"); }, FILE_KIND_REGULAR},
        KindCase{"directory",
                 [](const TestDir& d) {
                     mkdir((d / "d").c_str(), 0755);
                     return d / "d";
                 },
                 FILE_KIND_DIRECTORY},
        KindCase{"link_to_directory",
                 [](const TestDir& d) {
                     mkdir((d / "d").c_str(), 0755);
                     // The link points at a real directory, yet the expected kind is SYMLINK, so
                     // GetFileInfo reports the link itself.
                     symlink((d / "d").c_str(), (d / "l").c_str());
                     return d / "l";
                 },
                 FILE_KIND_SYMLINK},
        KindCase{"dangling_link",
                 [](const TestDir& d) {
                     // "nowhere" is resolved relative to the link's folder and does not exist
                     // there.
                     symlink("nowhere", (d / "l").c_str());
                     return d / "l";
                 },
                 FILE_KIND_SYMLINK},
        KindCase{"fifo",
                 [](const TestDir& d) {
                     mkfifo((d / "p").c_str(), 0600);
                     return d / "p";
                 },
                 FILE_KIND_FIFO},
        KindCase{"socket",
                 [](const TestDir& d) {
                     const std::string path = d / "s";
                     sockaddr_un addr{};
                     addr.sun_family = AF_UNIX;
                     // The address is zeroed and strncpy copies at most one byte less than
                     // sun_path, so the path stays NUL-terminated.
                     strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
                     int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                     // Binding creates the socket file; closing the descriptor afterwards leaves
                     // that file in place.
                     EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
                     close(fd);
                     return path;
                 },
                 FILE_KIND_SOCKET},
        KindCase{"device", [](const TestDir&) { return std::string("/dev/null"); }, FILE_KIND_DEVICE}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; });

TEST(GetFileInfo, LinkHasItsOwnTimeAndSize) {
    TestDir dir;
    const std::string target = dir.Write("target", std::string(100, 'x'));
    SetTimes(target, kOldTime);
    const std::string link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    FILE_INFO info;
    ASSERT_EQ(GetFileInfo(link, info), 0);
    EXPECT_EQ(info.type, FILE_KIND_SYMLINK);
    // A link's own size is the length of the target path it holds, here the length of the target
    // string.
    EXPECT_EQ(info.size, target.size());
    // The link keeps its own creation time, not the old time set on its target.
    EXPECT_NE(info.mtime, static_cast<uint32_t>(kOldTime));
    EXPECT_EQ(info.name, "link");
}

// A missing path counts as success: exist is false, the kind is regular, the size is 0 and the
// time is the current time.
TEST(FSStat, MissingPathIsSuccessWithNowAsTime) {
    TestDir dir;
    FILE_INFO info;
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(FSStat(dir / "missing", info), 0);
    // The current time is taken before and after the call so the reported time can be bracketed.
    const uint32_t after = static_cast<uint32_t>(time(nullptr));
    EXPECT_FALSE(info.exist);
    EXPECT_EQ(info.type, FILE_KIND_REGULAR);
    EXPECT_EQ(info.size, 0u);
    EXPECT_GE(info.mtime, before);
    EXPECT_LE(info.mtime, after);
    EXPECT_EQ(info.name, "missing");
}

TEST(FSStat, ErrorsOtherThanMissingLeaveInfoUntouched) {
    TestDir dir;
    const std::string file = dir.Write("file", "x");
    FILE_INFO info;
    info.name = "kept";
    // A path through a regular file: ENOTDIR, not a missing path.
    EXPECT_EQ(GetFileInfo(file + "/child", info), -1);
    // For the same ENOTDIR case GetFileInfo returns -1 and FSStat returns -2, and neither touches
    // info.
    EXPECT_EQ(FSStat(file + "/child", info), -2);
    EXPECT_EQ(info.name, "kept");
    EXPECT_EQ(FSStat("", info), -1);
}

TEST(GetFileInfo, NameIsTheLastComponent) {
    const struct {
        std::string path;
        std::string name;
    } cases[] = {{"/no/such/a", "a"}, {"/no/such/b/", "b"}, {"/no/such/c//", "c"}, {"rel", "rel"}, {"/", "/"}};
    for (const auto& c : cases) {
        FILE_INFO info;
        ASSERT_EQ(GetFileInfo(c.path, info), 0) << c.path;
        EXPECT_EQ(info.name, c.name) << c.path;
        EXPECT_EQ(info.path, c.path);
    }
}

TEST(FileInfo, EveryFieldTakesPartInEquality) {
    FILE_INFO base;
    base.path = "/a/b";
    base.name = "b";
    base.type = FILE_KIND_REGULAR;
    base.mtime = 10;
    base.size = 20;
    base.exist = true;
    // Each change alters one field of a copy; the last one differs only by an embedded NUL, so
    // names compare as full std::string values and not as C strings.
    const std::function<void(FILE_INFO&)> changes[] = {
        [](FILE_INFO& i) { i.path = "/a/c"; },  [](FILE_INFO& i) { i.name = "c"; },
        [](FILE_INFO& i) { i.type = FILE_KIND_DIRECTORY; }, [](FILE_INFO& i) { i.mtime = 11; },
        [](FILE_INFO& i) { i.size = 21; },      [](FILE_INFO& i) { i.exist = false; },
        [](FILE_INFO& i) { i.name = std::string("b\0", 2); },
    };
    FILE_INFO same = base;
    EXPECT_TRUE(same == base);
    EXPECT_FALSE(same != base);
    for (size_t i = 0; i < sizeof(changes) / sizeof(changes[0]); ++i) {
        FILE_INFO other = base;
        changes[i](other);
        EXPECT_TRUE(other != base) << "change " << i;
        EXPECT_FALSE(other == base) << "change " << i;
    }
}

TEST(IsFileExist, FollowsLinks) {
    TestDir dir;
    const std::string file = dir.Write("file", "x");
    ASSERT_EQ(symlink(file.c_str(), (dir / "good").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    EXPECT_TRUE(IsFileExist(file));
    EXPECT_TRUE(IsFileExist(dir / "good"));
    // A dangling link counts as missing here, unlike for lstat-based checks.
    EXPECT_FALSE(IsFileExist(dir / "dangling"));
    EXPECT_FALSE(IsFileExist(dir / "missing"));
    EXPECT_FALSE(IsFileExist(""));
}

// ---- times and owner ----------------------------------------------------------

TEST(FSUTime, SetsTheTimeOfThePathItself) {
    TestDir dir;
    const std::string file = dir.Write("file", "x");
    const std::string link = dir / "link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    ASSERT_EQ(FSUTime(file, kOldTime, kOldTime), 0);
    // Setting the link to a different time shows it changes the link itself and not the file it
    // points to.
    ASSERT_EQ(FSUTime(link, kOldTime + 5, kOldTime + 5), 0);
    FILE_INFO info;
    ASSERT_EQ(GetFileInfo(file, info), 0);
    EXPECT_EQ(info.mtime, static_cast<uint32_t>(kOldTime));
    ASSERT_EQ(GetFileInfo(link, info), 0);
    EXPECT_EQ(info.mtime, static_cast<uint32_t>(kOldTime + 5));
    // A missing path is not created; the call fails with -1.
    EXPECT_EQ(FSUTime(dir / "missing", kOldTime, kOldTime), -1);
}

class OwnerTest : public ::testing::Test {
protected:
    // Ids that no real account is expected to use, so a changed owner is easy to see.
    static constexpr uint32_t kUid = 4321;
    static constexpr uint32_t kGid = 4322;
    void SetUp() override {
        // Changing the owner of a file needs root, so the test is skipped for any other user.
        if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    }
    // After every test, both stored ids are set to -1; the group case below shows that a -1 id
    // leaves created entries with the process's own id.
    void TearDown() override { FSInitialize(static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)); }

    static struct stat StatOf(const std::string& path) {
        // Zeroed first, so if lstat fails the fields read as 0 rather than garbage.
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        return st;
    }
    TestDir dir;
};

TEST_F(OwnerTest, ChownChangesTheLinkNotItsTarget) {
    const std::string target = dir.Write("target", "x");
    const std::string link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    FSInitialize(kUid, kGid);
    ASSERT_EQ(FSChown(link), 0);
    EXPECT_EQ(StatOf(link).st_uid, kUid);
    EXPECT_EQ(StatOf(link).st_gid, kGid);
    // The tests run as root, so an unchanged target still shows uid 0.
    EXPECT_EQ(StatOf(target).st_uid, 0u);
}

TEST_F(OwnerTest, CreatedDirectoriesGetTheStoredOwner) {
    ASSERT_EQ(mkdir((dir / "existing").c_str(), 0755), 0);
    FSInitialize(kUid, static_cast<uint32_t>(-1));
    ASSERT_EQ(FSMKDirP(dir / "existing/new/deeper", nullptr, false, FS_MODE_DEFAULT), 0);
    // Only directories the call creates get the stored owner; an existing one keeps root.
    EXPECT_EQ(StatOf(dir / "existing").st_uid, 0u);  // not created by us
    for (const char* name : {"existing/new", "existing/new/deeper"}) {
        EXPECT_EQ(StatOf(dir / name).st_uid, kUid) << name;
        // The group was stored as -1, so new directories keep the process's own group.
        EXPECT_EQ(StatOf(dir / name).st_gid, getegid()) << name;
    }
}

// ---- FSMKDir / FSMKDirP -------------------------------------------------------------

TEST(FSMKDir, NewDirectoriesAreNotWorldWritable) {
    TestDir dir;
    // With no umask, the 0755 result shows the mode FSMKDir asks for leaves out group and other
    // write.
    ScopedUmask mask(0);
    ASSERT_EQ(FSMKDir(dir / "single", false), 0);
    ASSERT_EQ(FSMKDir(dir / "a/b", true), 0);
    EXPECT_EQ(ModeOf(dir / "single"), 0755u);
    EXPECT_EQ(ModeOf(dir / "a"), 0755u);
    EXPECT_EQ(ModeOf(dir / "a/b"), 0755u);
}

TEST(FSMKDir, ResultCodes) {
    TestDir dir;
    EXPECT_EQ(FSMKDir("", false), -1);
    EXPECT_EQ(FSMKDir("", true), -1);
    ASSERT_EQ(FSMKDir(dir / "d", false), 0);
    // A non-recursive call reports an existing directory as -2, and so is a missing parent below.
    EXPECT_EQ(FSMKDir(dir / "d", false), -2);  // exists
    EXPECT_EQ(FSMKDir(dir / "d", true), 0);    // recursive accepts it
    EXPECT_EQ(FSMKDir(dir / "x/y", false), -2);
}

TEST(FSMKDirP, ExplicitModeIgnoresUmaskAndLeavesItAlone) {
    TestDir dir;
    ScopedUmask mask(077);
    // An explicit mode is applied in full even under umask 077, and the umask check afterwards
    // shows the call restored it.
    ASSERT_EQ(FSMKDirP(dir / "p/q", nullptr, false, 0751), 0);
    EXPECT_EQ(ModeOf(dir / "p"), 0751u);
    EXPECT_EQ(ModeOf(dir / "p/q"), 0751u);
    EXPECT_EQ(CurrentUmask(), 077u);
}

TEST(FSMKDirP, DefaultModeHonoursUmask) {
    TestDir dir;
    ScopedUmask mask(077);
    // FS_MODE_DEFAULT is filtered by the umask, giving 0700 under 077.
    ASSERT_EQ(FSMKDirP(dir / "p", nullptr, false, FS_MODE_DEFAULT), 0);
    EXPECT_EQ(ModeOf(dir / "p"), 0700u);
}

struct BlockedCase {
    const char* name;
    const char* tail;     // appended to the test folder
    const char* blocker;  // a regular file in the way
    int error;
    // In every case "/one/two" is 8 bytes, so end points at the byte just after the blocking
    // component "two".
    size_t end_offset;  // offset of the reported end within tail
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class FSMKDirPBlocked : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(FSMKDirPBlocked, FailsAtTheFileAndKeepsWhatItMade) {
    const BlockedCase& c = GetParam();
    TestDir dir;
    ASSERT_EQ(mkdir((dir / "one").c_str(), 0755), 0);
    dir.Write(c.blocker, "keep");
    const std::string path = dir.path() + c.tail;
    size_t end = 0;
    errno = 0;
    // errno is cleared first so the value checked below comes from this call.
    EXPECT_EQ(FSMKDirP(path, &end, false, FS_MODE_DEFAULT), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(end, dir.path().size() + c.end_offset);
    // The recursive FSMKDir also stops at the file and reports -2.
    EXPECT_EQ(FSMKDir(path, true), -2);
    EXPECT_TRUE(IsDir(dir / "one"));
    // A failed walk removes nothing: the directory it passed through stays, and the blocking file
    // keeps its content.
    EXPECT_EQ(ReadFileText(dir / c.blocker), "keep");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FSMKDirPBlocked,
    ::testing::Values(BlockedCase{"inner", "/one/two/three", "one/two", ENOTDIR, 8},
                      BlockedCase{"inner_trailing_slash", "/one/two/three/", "one/two", ENOTDIR, 8},
                      BlockedCase{"last", "/one/two", "one/two", EEXIST, 8},
                      BlockedCase{"last_trailing_slash", "/one/two/", "one/two", EEXIST, 8}),
    [](const ::testing::TestParamInfo<BlockedCase>& info) { return info.param.name; });

TEST(FSMKDirP, ReplaceTurnsTheFileIntoADirectory) {
    TestDir dir;
    ASSERT_EQ(mkdir((dir / "one").c_str(), 0755), 0);
    dir.Write("one/two", "old");
    const std::string path = dir / "one/two/three/";
    size_t end = 0;
    // With replace set, the regular file in the way is removed and replaced by the directories.
    ASSERT_EQ(FSMKDirP(path, &end, true, FS_MODE_DEFAULT), 0);
    EXPECT_TRUE(IsDir(dir / "one/two/three"));
    // The trailing slash is not counted, so end stops one byte short of the path's length.
    EXPECT_EQ(end, path.size() - 1);
}

TEST(FSMKDirP, LinkToDirectoryIsWalkedThroughNotReplaced) {
    TestDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    // Replace acts on files only; a link to a directory is followed, and the link stays a link.
    ASSERT_EQ(FSMKDirP(dir / "link/sub", nullptr, true, FS_MODE_DEFAULT), 0);
    FILE_INFO info;
    ASSERT_EQ(GetFileInfo(dir / "link", info), 0);
    EXPECT_EQ(info.type, FILE_KIND_SYMLINK);
    EXPECT_TRUE(IsDir(dir / "real/sub"));
}

TEST(FSMKDirP, EndOfASuccessfulWalk) {
    TestDir dir;
    const std::string path = dir / "x/y";
    size_t end = 0;
    ASSERT_EQ(FSMKDirP(path, &end, false, FS_MODE_DEFAULT), 0);
    // On success without a trailing slash, end is the full length of the path.
    EXPECT_EQ(end, path.size());
    EXPECT_EQ(FSMKDirP("", &end, false, FS_MODE_DEFAULT), -1);
}

// ---- FSRemove -------------------------------------------------------------------------

TEST(FSRemove, RemovesFilesAndTrees) {
    TestDir dir;
    const std::string file = dir.Write("file", "x");
    ASSERT_EQ(FSMKDir(dir / "tree/a/b", true), 0);
    dir.Write("tree/f", "1");
    dir.Write("tree/a/b/g", "2");
    // A dangling link inside the tree must be removed as well.
    ASSERT_EQ(symlink("nowhere", (dir / "tree/a/dangling").c_str()), 0);

    EXPECT_EQ(FSRemove(file), 0);
    EXPECT_EQ(FSRemove(dir / "tree"), 0);
    EXPECT_FALSE(Exists(file));
    EXPECT_FALSE(Exists(dir / "tree"));
    // A missing path needs no removal and counts as success.
    EXPECT_EQ(FSRemove(dir / "missing"), 0);
    EXPECT_EQ(FSRemove(""), -1);
}

TEST(FSRemove, LinkToDirectoryRemovesOnlyTheLink) {
    TestDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    dir.Write("real/precious", "data");
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "tree/link").c_str()), 0);

    EXPECT_EQ(FSRemove(dir / "link"), 0);
    EXPECT_EQ(FSRemove(dir / "tree"), 0);
    EXPECT_FALSE(Exists(dir / "link"));
    EXPECT_FALSE(Exists(dir / "tree"));
    // Neither the top-level link nor the one inside the tree is followed, so the files behind them
    // survive.
    EXPECT_EQ(ReadFileText(dir / "real/precious"), "data");
}

// Builds a chain of folders whose deepest file lies past the path length
// limit, so removing it by path fails even for root.
class DeepTree : public ::testing::Test {
protected:
    // 25 levels of 200-byte names put the leaf about 5000 bytes below the folder, beyond the
    // 4096-byte PATH_MAX of Linux.
    static constexpr int kLevels = 25;
    const std::string kLongName = std::string(200, 'n');

    void SetUp() override {
        ASSERT_EQ(mkdir(root().c_str(), 0755), 0);
        // Each level is made and opened relative to the previous descriptor, so no single call
        // sees a path longer than one name.
        int fd = open(root().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < kLevels; ++i) {
            ASSERT_EQ(mkdirat(fd, kLongName.c_str(), 0755), 0);
            int next = openat(fd, kLongName.c_str(), O_RDONLY | O_DIRECTORY);
            // The parent descriptor is closed before moving down, so at most two are open at a
            // time.
            close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        int file = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(file, 0);
        close(file);
        close(fd);
    }

    void TearDown() override {
        // Cleanup works through descriptors as well, since path-based calls cannot reach the
        // deepest entries.
        int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            RemoveAt(fd, "deep");
            close(fd);
        }
    }

    static void RemoveAt(int parent, const char* name) {
        // O_NOFOLLOW keeps links from being entered; anything that cannot be opened as a directory
        // is unlinked as a file.
        int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0) {
            unlinkat(parent, name, 0);
            return;
        }
        DIR* d = fdopendir(fd);
        // All names are read before any removal, so deleting entries does not disturb the readdir
        // stream.
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        for (const auto& child : names) RemoveAt(dirfd(d), child.c_str());
        // closedir also closes fd, which fdopendir took over.
        closedir(d);
        unlinkat(parent, name, AT_REMOVEDIR);
    }

    std::string root() const { return dir / "deep"; }
    TestDir dir;
};

TEST_F(DeepTree, UnremovableChildFailsAndKeepsParents) {
    // -3 reports a child that could not be removed, and the directories above it stay in place.
    EXPECT_EQ(FSRemove(root()), -3);
    EXPECT_TRUE(IsDir(root()));
    EXPECT_TRUE(IsDir(root() + "/" + kLongName));
}

// ---- FSCopy ----------------------------------------------------------------------------

struct CopyCase {
    const char* name;
    const char* from;  // relative to the test folder unless absolute
    const char* to;
    bool move;
    int result;
    bool from_kept;
    bool to_holds_source;  // the destination holds the source's content
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class FSCopyCases : public ::testing::TestWithParam<CopyCase> {
protected:
    void SetUp() override {
        // "old" is longer than src, so copying over it must shorten it.
        dir.Write("src", BigContent());
        dir.Write("old", std::string(20000, 'o'));
        ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    }
    std::string Resolve(const char* name) const {
        // Empty and absolute names pass through unchanged, so the empty-path and device cases
        // reach the helper as written.
        if (name[0] == '\0' || name[0] == '/') return name;
        return dir / name;
    }
    TestDir dir;
};

TEST_P(FSCopyCases, Copies) {
    const CopyCase& c = GetParam();
    const std::string from = Resolve(c.from);
    const std::string to = Resolve(c.to);
    EXPECT_EQ(FSCopy(from, to, c.move), c.result);
    if (!from.empty()) {
        EXPECT_EQ(Exists(from), c.from_kept);
    }
    // Only "src" has known content to compare; the other sources are folders, devices or missing.
    if (c.from_kept && std::string(c.from) == "src") {
        EXPECT_EQ(ReadFileText(from), BigContent());
    }
    if (c.to_holds_source) {
        EXPECT_EQ(ReadFileText(to), BigContent());
    }
}

// -2 covers a missing source and a destination that lies in a missing folder, is a folder, or is
// the source itself; -3 covers read and write failures. With move set, every failing case keeps
// the source.
INSTANTIATE_TEST_SUITE_P(
    Cases, FSCopyCases,
    ::testing::Values(
        CopyCase{"copy", "src", "dst", false, 0, true, true},
        CopyCase{"move", "src", "dst", true, 0, false, true},
        CopyCase{"truncates_longer_destination", "src", "old", false, 0, true, true},
        CopyCase{"missing_source", "missing", "dst", false, -2, false, false},
        CopyCase{"destination_folder_missing", "src", "missing/dst", true, -2, true, false},
        CopyCase{"destination_is_folder", "src", "folder", true, -2, true, false},
        CopyCase{"folder_source_is_a_read_error", "folder", "dst", false, -3, true, false},
        // Reading at offset 0 of the own address space fails with EIO.
        CopyCase{"read_error_is_not_end_of_file", "/proc/self/mem", "dst", false, -3, true, false},
        CopyCase{"write_error_keeps_source", "src", "/dev/full", true, -3, true, false},
        CopyCase{"onto_itself_keeps_content", "src", "src", true, -2, true, true},
        CopyCase{"empty_source", "", "dst", false, -1, false, false},
        CopyCase{"empty_destination", "src", "", true, -1, true, false}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

TEST(FSCopy, DestinationGetsDefaultPermissions) {
    TestDir dir;
    ScopedUmask mask(022);
    const std::string src = dir.Write("src", "x");
    ASSERT_EQ(chmod(src.c_str(), 0600), 0);
    ASSERT_EQ(FSCopy(src, dir / "dst", false), 0);
    // The copy gets a new file's mode under the umask, 0644 under 022, not the source's 0600.
    EXPECT_EQ(ModeOf(dir / "dst"), 0644u);
}

// ---- FSRename ---------------------------------------------------------------------------

TEST(FSRename, WithinOneFileSystem) {
    TestDir dir;
    const std::string src = dir.Write("src", "content");
    ASSERT_EQ(FSRename(src, dir / "dst"), 0);
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ(ReadFileText(dir / "dst"), "content");

    EXPECT_EQ(FSRename("", dir / "x"), -1);
    EXPECT_EQ(FSRename(dir / "dst", ""), -1);
    // A missing source gives -2, while a destination that is a non-empty folder gives -3 and
    // leaves the source in place.
    EXPECT_EQ(FSRename(dir / "missing", dir / "x"), -2);
    ASSERT_EQ(FSMKDir(dir / "full/sub", true), 0);
    EXPECT_EQ(FSRename(dir / "dst", dir / "full"), -3);
    EXPECT_EQ(ReadFileText(dir / "dst"), "content");
}

// A folder on tmpfs, when the test folder lives on another file system.
class CrossDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters to make a fresh, unique folder.
        char templ[] = "/dev/shm/synctest.XXXXXX";
        if (!mkdtemp(templ)) GTEST_SKIP() << "/dev/shm is not usable: " << strerror(errno);
        other_ = templ;
        struct stat a, b;
        ASSERT_EQ(stat(dir.path().c_str(), &a), 0);
        ASSERT_EQ(stat(other_.c_str(), &b), 0);
        // If both folders share a device, rename would not cross file systems and the test would
        // show nothing new.
        if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the test folder share a file system";
    }
    void TearDown() override {
        // other_ stays empty when SetUp skips before mkdtemp succeeds, so there is nothing to
        // remove.
        if (!other_.empty()) FSRemove(other_);
    }
    std::string other(const std::string& name) const { return other_ + "/" + name; }

    TestDir dir;
    std::string other_;
};

TEST_F(CrossDevice, RegularFileMovesByContent) {
    ScopedUmask mask(022);
    const std::string src = dir.Write("src", BigContent());
    ASSERT_EQ(chmod(src.c_str(), 0600), 0);
    SetTimes(src, kOldTime);
    ASSERT_EQ(FSRename(src, other("dst")), 0);
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ(ReadFileText(other("dst")), BigContent());
    // A move across devices writes a new file, so the mode comes from the umask and the old time
    // is not kept.
    EXPECT_EQ(ModeOf(other("dst")), 0644u);
    FILE_INFO info;
    ASSERT_EQ(GetFileInfo(other("dst"), info), 0);
    EXPECT_NE(info.mtime, static_cast<uint32_t>(kOldTime));
}

TEST_F(CrossDevice, DirectoryTreeMoves) {
    ASSERT_EQ(FSMKDir(dir / "tree/a/b", true), 0);
    dir.Write("tree/f", "1");
    dir.Write("tree/a/b/g", "2");
    ASSERT_EQ(FSRename(dir / "tree", other("tree")), 0);
    EXPECT_FALSE(Exists(dir / "tree"));
    EXPECT_EQ(ReadFileText(other("tree/f")), "1");
    EXPECT_EQ(ReadFileText(other("tree/a/b/g")), "2");
}

TEST_F(CrossDevice, FailedCopyKeepsTheSource) {
    const std::string src = dir.Write("src", BigContent());
    // The destination folder is missing on the other side.
    EXPECT_EQ(FSRename(src, other("missing/dst")), -3);
    EXPECT_EQ(ReadFileText(src), BigContent());

    ASSERT_EQ(FSMKDir(dir / "tree", false), 0);
    dir.Write("tree/f", "1");
    ASSERT_EQ(FSMKDir(other("tree/f"), true), 0);  // a folder where the file must go
    // The tree move fails because a folder already stands where the file must go, and the source
    // file survives.
    EXPECT_EQ(FSRename(dir / "tree", other("tree")), -3);
    EXPECT_EQ(ReadFileText(dir / "tree/f"), "1");
}

TEST_F(CrossDevice, WriteErrorKeepsTheSource) {
    struct stat full;
    if (stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode)) GTEST_SKIP() << "no /dev/full";
    struct stat here;
    ASSERT_EQ(stat(dir.path().c_str(), &here), 0);
    // Only safe when rename cannot replace the device node itself.
    if (here.st_dev == full.st_dev) GTEST_SKIP() << "/dev shares the test folder's file system";
    const std::string src = dir.Write("src", BigContent());
    // Writing to /dev/full fails, and the source must not be removed after that failed copy.
    EXPECT_EQ(FSRename(src, "/dev/full"), -3);
    EXPECT_EQ(ReadFileText(src), BigContent());
}

TEST_F(CrossDevice, LinkIsNotMovedAndSaysSo) {
    const std::string link = dir / "link";
    ASSERT_EQ(symlink("target", link.c_str()), 0);
    // A link is refused across devices with -3 rather than being copied as a file.
    EXPECT_EQ(FSRename(link, other("link")), -3);
    EXPECT_TRUE(Exists(link));
    EXPECT_FALSE(Exists(other("link")));
}

// ---- temporary names ------------------------------------------------------------------

TEST(FSMktemp, CreatesAPrivateFile) {
    TestDir dir;
    for (mode_t mask : {0, 022, 077}) {
        ScopedUmask scoped(mask);
        std::string path;
        ASSERT_EQ(FSMktemp(dir.path(), path), 0);
        // rfind from position 0 only matches at the start, so this tests that the path begins with
        // the folder.
        EXPECT_EQ(path.rfind(dir.path() + "/", 0), 0u) << path;
        // The file is 0600 under every umask tried, so the mode does not come from the umask.
        EXPECT_EQ(ModeOf(path), 0600u) << "umask " << mask;
        EXPECT_EQ(ReadFileText(path), "");
    }
    std::string a, b;
    ASSERT_EQ(FSMktemp(dir.path(), a), 0);
    ASSERT_EQ(FSMktemp(dir.path(), b), 0);
    EXPECT_NE(a, b);
}

TEST(FSCreationMask, ReadsTheMaskWithoutChangingIt) {
    for (mode_t mask : {022, 077, 0}) {
        ScopedUmask scoped(mask);
        // A second read returning the same mask shows the first read left it unchanged.
        EXPECT_EQ(FSCreationMask(), mask);
        EXPECT_EQ(FSCreationMask(), mask);
    }
}

TEST(FSMktemp, FailuresAreLogged) {
    TestDir dir;
    LogCapture log;
    std::string path = "untouched";
    EXPECT_EQ(FSMktemp(dir / "missing", path), -1);
    // A 5000-byte folder name makes mkstemp fail with ENAMETOOLONG, logged as "File name too
    // long".
    EXPECT_EQ(FSMktemp(std::string(5000, 'd'), path), -1);
    EXPECT_EQ(FSMktemp("", path), -1);
    // None of the failures writes to path.
    EXPECT_EQ(path, "untouched");
    const std::string text = log.text();
    EXPECT_NE(text.find("[ERROR] file-op("), std::string::npos) << text;
    EXPECT_NE(text.find("mkstemp: No such file or directory\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mkstemp: File name too long\n"), std::string::npos) << text;
}

TEST(FSCreateTempPath, NumbersFollowOneAnother) {
    std::string first, second;
    ASSERT_EQ(FSCreateTempPath("/tmp/x", first), 0);
    ASSERT_EQ(FSCreateTempPath("/tmp/x", second), 0);
    // "/tmp/x/" is 7 bytes, and stoul stops at the ".temp" suffix, leaving the number.
    const unsigned long n = std::stoul(first.substr(7));
    EXPECT_EQ(first, "/tmp/x/" + std::to_string(n) + ".temp");
    EXPECT_EQ(second, "/tmp/x/" + std::to_string(n + 1) + ".temp");
    // The path is only a name; no file is created for it.
    EXPECT_FALSE(Exists(first));
}

TEST(FSCreateTempPath, ConcurrentCallersNeverShareANumber) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 2000;
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own vector, so no lock is needed; t is captured by value so
        // each thread keeps its own index.
        threads.emplace_back([&names, t] {
            for (int i = 0; i < kCalls; ++i) {
                std::string path;
                FSCreateTempPath("d", path);
                names[t].push_back(path);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> unique;
    for (const auto& list : names) unique.insert(list.begin(), list.end());
    // 8 × 2000 = 16000 calls must give 16000 distinct names.
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kCalls));
}

// ---- directory iteration ----------------------------------------------------------------

class DirectoryTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Five bytes, so the stat-based read can check the size.
        dir.Write("file", "12345");
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        dir.Write("sub/inner", "x");
        ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
    }

    std::map<std::string, DIR_ENTRY> ReadAll(uint32_t flags) {
        DIR_HANDLE handle;
        EXPECT_EQ(FSOpenDir(dir.path(), flags, handle), 0);
        EXPECT_EQ(handle.path, dir.path());
        std::map<std::string, DIR_ENTRY> entries;
        DIR_ENTRY entry;
        int result;
        while ((result = FSReadDir(handle, entry)) == 1) entries[entry.name] = entry;
        EXPECT_EQ(result, 0);
        FSCloseDir(handle);
        // Closing resets the handle, clearing dir and path.
        EXPECT_EQ(handle.dir, nullptr);
        EXPECT_EQ(handle.path, "");
        return entries;
    }
    TestDir dir;
};

TEST_F(DirectoryTree, ReadWithoutStatGivesNamesAndKindsOnly) {
    auto entries = ReadAll(0);
    // Five entries: ".", "..", file, sub and link.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries.count("."), 1u);
    EXPECT_EQ(entries.count(".."), 1u);
    EXPECT_EQ(entries["file"].type, FILE_KIND_REGULAR);
    EXPECT_EQ(entries["sub"].type, FILE_KIND_DIRECTORY);
    EXPECT_EQ(entries["link"].type, FILE_KIND_SYMLINK);
    for (const auto& item : entries) {
        // Without DIR_FLAG_STAT, time and size are left at 0.
        EXPECT_EQ(item.second.mtime, 0u) << item.first;
        EXPECT_EQ(item.second.size, 0u) << item.first;
    }
}

TEST_F(DirectoryTree, ReadWithStatFillsTimeAndSizeOfTheEntryItself) {
    SetTimes(dir / "file", kOldTime);
    auto entries = ReadAll(DIR_FLAG_STAT);
    EXPECT_EQ(entries["file"].size, 5u);
    EXPECT_EQ(entries["file"].mtime, static_cast<uint32_t>(kOldTime));
    // With DIR_FLAG_STAT the link reports its own size, the length of the absolute target path it
    // stores.
    EXPECT_EQ(entries["link"].size, (dir / "sub").size());
}

TEST(FSOpenDir, MissingDirectoryIsLogged) {
    TestDir dir;
    LogCapture log;
    DIR_HANDLE handle;
    // A failed open leaves the handle's dir null and logs the path with the system error text.
    EXPECT_EQ(FSOpenDir(dir / "missing", 0, handle), -1);
    EXPECT_EQ(handle.dir, nullptr);
    EXPECT_NE(log.text().find("FSOpenDir: Failed to open directory '" + (dir / "missing") +
                              "'. No such file or directory\n"),
              std::string::npos)
        << log.text();
}

struct Visits {
    std::vector<std::string> paths;
    std::string stop_at;
};

int Record(const std::string& path, void* context) {
    auto* visits = static_cast<Visits*>(context);
    visits->paths.push_back(path);
    // Returning 1 asks the traversal to stop after this path; 0 lets it go on.
    return path == visits->stop_at ? 1 : 0;
}

TEST_F(DirectoryTree, TraverseVisitsParentsFirstAndDoesNotFollowLinks) {
    Visits visits;
    ASSERT_EQ(TraverseDir(dir.path(), Record, &visits), 0);
    // Five paths and no "link/inner" show the link is reported but not entered.
    ASSERT_EQ(visits.paths.size(), 5u);
    EXPECT_EQ(visits.paths[0], dir.path());
    std::set<std::string> seen(visits.paths.begin(), visits.paths.end());
    const std::set<std::string> expected = {dir.path(), dir / "file", dir / "sub", dir / "sub/inner",
                                            dir / "link"};
    EXPECT_EQ(seen, expected);
    auto at = [&](const std::string& p) {
        return std::find(visits.paths.begin(), visits.paths.end(), p) - visits.paths.begin();
    };
    // Only the order of a parent before its children is fixed; sibling order is not checked.
    EXPECT_LT(at(dir / "sub"), at(dir / "sub/inner"));
}

TEST_F(DirectoryTree, TraverseStopsWhenTheCallbackSaysSo) {
    Visits root_stop;
    root_stop.stop_at = dir.path();
    // A stop request gives -2, and stopping at the root means nothing below it is visited.
    EXPECT_EQ(TraverseDir(dir.path(), Record, &root_stop), -2);
    EXPECT_EQ(root_stop.paths.size(), 1u);

    Visits inner_stop;
    inner_stop.stop_at = dir / "sub/inner";
    EXPECT_EQ(TraverseDir(dir.path(), Record, &inner_stop), -2);
    EXPECT_EQ(inner_stop.paths.back(), dir / "sub/inner");
}

TEST_F(DirectoryTree, TraverseRejectsWhatIsNotADirectory) {
    for (const std::string& path : {dir / "file", dir / "link", dir / "missing", std::string()}) {
        Visits visits;
        // A file, a link to a directory, a missing path and an empty path all give -1 before the
        // callback is ever called.
        EXPECT_EQ(TraverseDir(path, Record, &visits), -1) << path;
        EXPECT_TRUE(visits.paths.empty()) << path;
    }
    // A null callback is refused with -1.
    EXPECT_EQ(TraverseDir(dir.path(), nullptr, nullptr), -1);
}

// ---- SyncUTF8ToNFC ------------------------------------------------------------------------

struct NfcCase {
    const char* name;
    std::string in;
    int result;
    std::string out;  // expected, or "untouched" for failures
};

void PrintTo(const NfcCase& c, std::ostream* os) { *os << c.name; }

class Nfc : public ::testing::TestWithParam<NfcCase> {};

TEST_P(Nfc, Converts) {
    const NfcCase& c = GetParam();
    // The output starts as "untouched", so the failing cases can check that it was not written.
    std::string out = "untouched";
    EXPECT_EQ(SyncUTF8ToNFC(c.in, out), c.result);
    EXPECT_EQ(out, c.out);
}

// Used by the combining_accent case: the 3-byte decomposed form that NFC must map to the 2-byte
// composed form below.
const std::string kDecomposedE = "e\xcc\x81";
const std::string kComposedE = "\xc3\xa9";

std::string Repeat(const std::string& piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// The limit applies to the result, not the input: 4095 bytes pass and 4096 give -2, while 1400
// decomposed pieces make 4200 input bytes but only 2800 result bytes and succeed. Malformed UTF-8
// gives -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Nfc,
    ::testing::Values(
        NfcCase{"empty", "", 0, ""}, NfcCase{"ascii", "plain.txt", 0, "plain.txt"},
        NfcCase{"combining_accent", "caf" + kDecomposedE, 0, "caf" + kComposedE},
        NfcCase{"already_composed", "caf" + kComposedE, 0, "caf" + kComposedE},
        NfcCase{"hangul_jamo", "\xe1\x84\x80\xe1\x85\xa1", 0, "\xea\xb0\x80"},
        NfcCase{"invalid_byte", "a\xff", -1, "untouched"},
        NfcCase{"truncated_sequence", "a\xc3", -1, "untouched"},
        NfcCase{"surrogate", "\xed\xa0\x80", -1, "untouched"},
        NfcCase{"overlong", "\xc0\xaf", -1, "untouched"},
        NfcCase{"longest_result", std::string(4095, 'a'), 0, std::string(4095, 'a')},
        NfcCase{"result_too_long", std::string(4096, 'a'), -2, "untouched"},
        NfcCase{"long_input_short_result", Repeat(kDecomposedE, 1400), 0, Repeat(kComposedE, 1400)}),
    [](const ::testing::TestParamInfo<NfcCase>& info) { return info.param.name; });

}  // namespace
