// Two watch folders against one share, and what stays in one folder only:
// real daemons and the test server, seen from the folders, the share and
// the file-status database.
#include "SyncFixture.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* kOtherClient = "other-box";

SyncFixture::Options Stopped() {
    SyncFixture::Options options;
    options.start_daemon = false;
    return options;
}

SyncFixture::Options SecondOf(SyncFixture& first) {
    SyncFixture::Options options = Stopped();
    options.share_of = &first;
    options.client = kOtherClient;
    return options;
}

std::string ReadAttribute(const std::string& path, const char* name) {
    char value[256];
    const ssize_t length = lgetxattr(path.c_str(), name, value, sizeof(value));
    return length < 0 ? std::string() : std::string(value, static_cast<size_t>(length));
}

TEST(TwoFoldersE2E, AttributesTravelThroughTheShareIntoASecondFolder) {
    SyncFixture first(Stopped());
    first.WriteLocal("/tagged.txt", "tagged\n");
    const std::string value = "blue, with a comma";
    ASSERT_EQ(lsetxattr(first.Local("/tagged.txt").c_str(), "user.colour", value.data(), value.size(), 0), 0);
    first.StartDaemon();
    ASSERT_TRUE(first.WaitIdle()) << first.Log();

    SyncFixture second(SecondOf(first));
    second.StartDaemon();
    ASSERT_TRUE(second.WaitUntil([&] { return second.ExistsLocal("/tagged.txt"); })) << second.Log();
    ASSERT_TRUE(second.WaitIdle()) << second.Log();
    EXPECT_EQ(second.ReadLocal("/tagged.txt"), "tagged\n");
    EXPECT_EQ(ReadAttribute(second.Local("/tagged.txt"), "user.colour"), value) << second.Log();
}

TEST(TwoFoldersE2E, FoldersEditedWhileTheirDaemonsWereStoppedConverge) {
    SyncFixture first(Stopped());
    SyncFixture second(SecondOf(first));
    first.PutShare("/shared.txt", "as synced\n");
    first.PutShare("/docs/kept.txt", "kept\n");
    first.StartDaemon();
    second.StartDaemon();
    ASSERT_TRUE(first.WaitIdle()) << first.Log();
    ASSERT_TRUE(second.WaitIdle()) << second.Log();
    ASSERT_EQ(first.StopDaemon(), 0);
    ASSERT_EQ(second.StopDaemon(), 0);

    // The same file edited on both sides, and an addition on each.
    first.WriteLocal("/shared.txt", "edited on the first\n");
    second.WriteLocal("/shared.txt", "edited on the second, longer\n");
    first.WriteLocal("/docs/first.txt", "first\n");
    second.WriteLocal("/second/new.txt", "second\n");

    first.StartDaemon();
    ASSERT_TRUE(first.WaitUntil([&] { return ReadFileText(first.ShareFile("/shared.txt")) == "edited on the first\n"; }))
        << first.Log();
    ASSERT_TRUE(first.WaitIdle()) << first.Log();
    second.StartDaemon();
    ASSERT_TRUE(second.WaitIdle()) << second.Log();
    // The first daemon pulls what the second sent.
    ASSERT_TRUE(first.WaitUntil([&] { return first.ExistsLocal("/second/new.txt"); })) << first.Log();
    ASSERT_TRUE(first.WaitIdle()) << first.Log();
    ASSERT_TRUE(second.WaitIdle()) << second.Log();

    EXPECT_TRUE(first.WaitTreesMatch());
    EXPECT_TRUE(second.WaitTreesMatch());
    // Neither edit is lost: one holds the name, the other a conflict copy
    // of the side that came second.
    const std::vector<std::string> copies = second.ConflictCopies();
    ASSERT_EQ(copies.size(), 1u) << second.Log();
    const std::set<std::string> contents = {second.ReadLocal("/shared.txt"), second.ReadLocal(copies[0])};
    EXPECT_EQ(contents, (std::set<std::string>{"edited on the first\n", "edited on the second, longer\n"}));
    EXPECT_EQ(first.ReadLocal(copies[0]), second.ReadLocal(copies[0]));
}

TEST(TwoFoldersE2E, AFilteredNameStaysLocalAndIsMarkedNotSupported) {
    SyncFixture sync(Stopped());
    // Extensions are listed without their dot.
    WriteFileText(sync.layout().filter(), "[Version]\nmajor = 1\nminor = 1\n[File]\nblack_ext = \"tmp\"\n");
    sync.WriteLocal("/scratch.tmp", "local only\n");
    sync.WriteLocal("/plain.txt", "synced\n");
    sync.StartDaemon();
    // Both were found by the same start-up rescan.
    ASSERT_TRUE(sync.WaitUntil([&] { return std::filesystem::exists(sync.ShareFile("/plain.txt")); })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    EXPECT_TRUE(sync.ExistsLocal("/scratch.tmp"));
    EXPECT_FALSE(std::filesystem::exists(sync.ShareFile("/scratch.tmp")));
    const std::vector<std::string> rows = sync.FileStatusRows();
    EXPECT_NE(std::find(rows.begin(), rows.end(), sync.Local("/scratch.tmp") + "=3"), rows.end())
        << testing::PrintToString(rows);
}

}  // namespace
