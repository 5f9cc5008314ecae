// The rules of injected file-call failures: what they accept, what they
// match, and that a counted rule runs out.
#include "DiskFaults.h"
#include "DiskFull.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// TearDown installs an empty rule text, which removes every rule, and clears the full-disk mark,
// so no rule or mark carries over into the next test.
class DiskFaultsTest : public testing::Test {
protected:
    void TearDown() override {
        std::string error;
        DiskFaults::Install("", error);
        DiskFull::Clear();
    }
    // Drops the error text, for tests that only need to know whether the rules were accepted.
    static bool Install(const std::string& rules) {
        std::string error;
        return DiskFaults::Install(rules, error);
    }
};

TEST_F(DiskFaultsTest, RulesThatDoNotParseInstallNothing) {
    // The accepted form, judged by these refusals, is call:ERRNAME:pattern with an optional
    // positive whole count, and several rules are joined by ';'.
    const char* refused[] = {
        "write:ENOSPC",                  // no pattern
        "write:ENOSPC:",                 // empty pattern
        "truncate:ENOSPC:*",             // unknown call
        "write:28:*",                    // errors go by name
        "write:ENOSPC:*:0",              // a count of nothing
        "write:ENOSPC:*:-1",
        "write:ENOSPC:*:3x",
        "write:ENOSPC:*:3:extra",
        "read:EIO:*/a;write:ENOSPC",     // one bad rule spoils the text
    };
    // Every refused text must also leave an error message and no active rules.
    for (const char* rules : refused) {
        std::string error;
        EXPECT_FALSE(DiskFaults::Install(rules, error)) << rules;
        EXPECT_FALSE(error.empty()) << rules;
        EXPECT_FALSE(DiskFaults::Active()) << rules;
    }
}

TEST_F(DiskFaultsTest, ACallFailsOnlyForItsKindAndPattern) {
    ASSERT_TRUE(Install("write:ENOSPC:*/work/*;read:EIO:*/bad.bin"));
    struct Case {
        DiskCall call;
        const char* path;
        int error;
    } cases[] = {
        {DiskCall::kWrite, "/w/work/1.temp", ENOSPC},
        {DiskCall::kWrite, "/w/work/deep/er/2.temp", ENOSPC},
        {DiskCall::kWrite, "/w/other/1.temp", 0},
        {DiskCall::kRead, "/w/work/1.temp", 0},
        {DiskCall::kRead, "/w/dir/bad.bin", EIO},
        {DiskCall::kRead, "/w/dir/bad.bin.txt", 0},
        {DiskCall::kCreate, "/w/work/1.temp", 0},
        {DiskCall::kRename, "/w/dir/bad.bin", 0},
    };
    // A result of 0 means no rule applied and the call would go through.
    for (const Case& c : cases) EXPECT_EQ(DiskFaults::ErrorFor(c.call, c.path), c.error) << c.path;
}

TEST_F(DiskFaultsTest, ACountedRuleRunsOut) {
    // The trailing 2 is the count: the first two matching calls fail, on any matching path, and
    // the third goes through.
    ASSERT_TRUE(Install("create:EDQUOT:*/x:2"));
    EXPECT_EQ(DiskFaults::ErrorFor(DiskCall::kCreate, "/a/x"), EDQUOT);
    EXPECT_EQ(DiskFaults::ErrorFor(DiskCall::kCreate, "/b/x"), EDQUOT);
    EXPECT_EQ(DiskFaults::ErrorFor(DiskCall::kCreate, "/a/x"), 0);
}

TEST_F(DiskFaultsTest, TheSeamFailsRealCallsOnTheFileAndMarksAFullDisk) {
    TestDir dir;
    const std::string path = dir / "target.bin";
    ASSERT_TRUE(Install("write:ENOSPC:*/target.bin:1"));
    const int fd = DiskOpen(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Cleared after the open so that Seen below can only come from the failing write.
    DiskFull::Clear();
    errno = 0;
    // The injected failure looks like the real call failing: -1 with errno set, and ENOSPC also
    // sets the full-disk mark.
    EXPECT_EQ(DiskWrite(fd, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(DiskFull::Seen());
    // Spent: the next write reaches the file.
    EXPECT_EQ(DiskWrite(fd, "y", 1), 1);
    close(fd);
    // The file holds only "y", so the failed write put nothing on disk.
    EXPECT_EQ(ReadFileText(path), "y");
}

TEST_F(DiskFaultsTest, WithoutRulesNothingFailsAndAnEmptyTextRemovesThem) {
    EXPECT_FALSE(DiskFaults::Active());
    EXPECT_EQ(DiskFaults::ErrorFor(DiskCall::kWrite, "/anything"), 0);
    ASSERT_TRUE(Install("write:ENOSPC:*"));
    EXPECT_TRUE(DiskFaults::Active());
    ASSERT_TRUE(Install(""));
    EXPECT_FALSE(DiskFaults::Active());
    EXPECT_EQ(DiskFaults::ErrorFor(DiskCall::kWrite, "/anything"), 0);
}

}  // namespace
