/*
 * ContentDigest takes bytes between Begin and Finish and gives the MD4 checksum and a signature
 * file for them. The tests compare both with what RSCalcMD4 and RSCalcSign give for the same bytes
 * written to a file. Signature files are made in the sign folder while content is taken in; Finish
 * hands the checksum back and the file over to a TempFile. Further tests cover beginning again,
 * calls with nothing begun or with no sign folder, and what an abandoned digest leaves behind.
 */
#include "ContentDigest.h"
#include "RSApi.h"
#include "RandomBytes.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace {

// "." and "..", like any hidden file, are not counted; an unopenable folder counts as 0.
int FilesIn(const std::string& folder) {
    int count = 0;
    DIR* dir = opendir(folder.c_str());
    while (dir) {
        const dirent* entry = readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] != '.') ++count;
    }
    if (dir) closedir(dir);
    return count;
}

struct Expected {
    std::string checksum;
    std::string signature;
};

// The reference values come straight from the RSApi on a file. EXPECT rather than ASSERT lets the
// caller go on and compare anyway.
Expected ExpectedFor(const TestDir& dir, const std::string& content) {
    const std::string file = dir.Write("expected-content", content);
    MD4Digest digest;
    EXPECT_EQ(RSCalcMD4(file, digest), 0);
    EXPECT_EQ(RSCalcSign(file, dir / "expected.sig"), 0);
    return Expected{MD4ToHex(digest), ReadFileText(dir / "expected.sig")};
}

class ContentDigestTest : public ::testing::Test {
protected:
    // signatures is declared after dir, so dir already exists when the path is formed.
    void SetUp() override { ASSERT_EQ(mkdir(signatures.c_str(), 0700), 0); }

    TestDir dir;
    const std::string signatures = dir / "sign";
};

// Sizes around the chunks the signing thread takes, and more chunks than
// it may have queued, so that the feeder also waits for it; the bytes come
// in pieces of a received block.
TEST_F(ContentDigestTest, TakesTheChecksumAndSignatureOfWhatPassed) {
    // 0 and 2049 bytes, one byte either side of 1 MiB, and 20 MiB + 4097. Seeding by size gives
    // each size its own fixed content.
    const size_t sizes[] = {0, 2049, (1 << 20) - 1, (1 << 20) + 1, (20 << 20) + 4097};
    constexpr size_t kPiece = 8192;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string content = RandomBytes(size, static_cast<unsigned>(size));
        const Expected expected = ExpectedFor(dir, content);
        ContentDigest digest(signatures);
        ASSERT_TRUE(digest.Begin(size));
        // The last piece is whatever is left: 2049 bytes arrive as a single piece of 2049.
        for (size_t at = 0; at < size; at += kPiece) digest.Update(content.data() + at, std::min(kPiece, size - at));
        std::string checksum;
        TempFile signature;
        ASSERT_EQ(digest.Finish(checksum, signature), 0);
        EXPECT_FALSE(digest.Started());
        EXPECT_EQ(checksum, expected.checksum);
        EXPECT_TRUE(ReadFileText(signature.getPath()) == expected.signature);
    }
}

// A content begun again (a transfer that restarted) starts from nothing,
// and a signature handed out before stays with its holder.
TEST_F(ContentDigestTest, BeginningAgainForgetsWhatCameBefore) {
    const std::string content = RandomBytes(3 << 20, 1);
    const Expected expected = ExpectedFor(dir, content);
    ContentDigest digest(signatures);
    std::string checksum;
    TempFile earlier;
    ASSERT_TRUE(digest.Begin(5));
    digest.Update("first", 5);
    ASSERT_EQ(digest.Finish(checksum, earlier), 0);

    const std::string broken = RandomBytes(6 << 20, 2);
    ASSERT_TRUE(digest.Begin(broken.size()));
    digest.Update(broken.data(), broken.size());
    // A second Begin without Finish drops the 6 MiB fed before, so only the second content counts.
    ASSERT_TRUE(digest.Begin(content.size()));
    digest.Update(content.data(), 1000);
    digest.Update(content.data() + 1000, content.size() - 1000);
    TempFile signature;
    ASSERT_EQ(digest.Finish(checksum, signature), 0);
    EXPECT_EQ(checksum, expected.checksum);
    EXPECT_TRUE(ReadFileText(signature.getPath()) == expected.signature);
    EXPECT_FALSE(earlier.getPath().empty());
    // The earlier signature file still exists after the later content's Finish.
    EXPECT_EQ(access(earlier.getPath().c_str(), F_OK), 0);
}

TEST_F(ContentDigestTest, NothingBegunOrNowhereToSignFails) {
    std::string checksum = "unchanged";
    TempFile signature;
    ContentDigest idle(signatures);
    // Update with nothing begun is ignored, and Finish then fails.
    idle.Update("ignored", 7);
    EXPECT_EQ(idle.Finish(checksum, signature), -1);

    ContentDigest homeless(dir / "missing");
    // Begin fails without a sign folder, and the failed Finish changes neither output.
    EXPECT_FALSE(homeless.Begin(0));
    EXPECT_FALSE(homeless.Started());
    EXPECT_EQ(homeless.Finish(checksum, signature), -1);
    EXPECT_EQ(checksum, "unchanged");
    EXPECT_TRUE(signature.getPath().empty());
}

// A transfer that breaks off leaves no signature file and no thread behind.
TEST_F(ContentDigestTest, AnAbandonedContentLeavesNothing) {
    {
        ContentDigest digest(signatures);
        const std::string part = RandomBytes(5 << 20, 3);
        // 10 MiB are announced but only 5 MiB are fed, so the digest is destroyed mid-content.
        ASSERT_TRUE(digest.Begin(2 * part.size()));
        digest.Update(part.data(), part.size());
        // One signature file is in progress while content is being taken; the destructor removes
        // it.
        EXPECT_EQ(FilesIn(signatures), 1);
    }
    EXPECT_EQ(FilesIn(signatures), 0);
}

}  // namespace
