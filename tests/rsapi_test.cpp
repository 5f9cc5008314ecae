/*
 * Checks the RSApi wrappers for MD4, signatures, deltas and patching against librsync's one-shot
 * MD4 and the rdiff command-line tool, so that files made here and files made by rdiff can be used
 * in both directions. Signatures are compared byte for byte with rdiff's, and a signature fed in
 * pieces is compared with the file signature. Deltas are applied by the other side. Further tests
 * bound patch output by a declared size, apply a delta to the wrong basis, and check that failing
 * paths return -1 without leaving descriptors open.
 */
#include "RSApi.h"
#include "RandomBytes.h"
#include "RunProgram.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <librsync.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Exit status of an rdiff run, or -1.
int Rdiff(const std::vector<std::string>& args) { return RunProgram("rdiff", args).exit_status; }

// The signature format the server reads: MD4 sums with the classic
// rolling checksum, 2048-byte blocks, 8-byte strong sums.
int RdiffSignature(const std::string& basis, const std::string& signature) {
    return Rdiff({"-f", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature", basis,
                signature});
}

// |base| with a few bytes changed, some inserted and some removed.
std::string Edited(const std::string& base) {
    // Files over 100000 bytes also get a 10-byte overwrite at 70000 and a 300-byte removal at
    // 40000. The replace runs before the erase, so 70000 is an offset in the unedited base.
    // Smaller inputs get only the middle insertion and the tail, which keeps those offsets in
    // range.
    std::string edited = base;
    if (edited.size() > 100000) {
        edited.replace(70000, 10, "CHANGED!!!");
        edited.erase(40000, 300);
    }
    edited.insert(edited.size() / 2, "inserted text");
    edited += "tail";
    return edited;
}

int OpenDescriptors() {
    // Counts every entry of /proc/self/fd, including . and .. and the descriptor opendir itself
    // holds, so only the difference between two calls means anything; it gives 0 when the folder
    // cannot be opened.
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir && readdir(dir)) ++count;
    if (dir) closedir(dir);
    return count;
}

TEST(RSApi, MD4OfKnownInputs) {
    TestDir dir;
    struct Case {
        std::string content;
        const char* hex;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
    };
    for (const Case& c : cases) {
        MD4Digest digest;
        // dir.Write returns the path it wrote, so every case reuses the same file with new
        // content.
        ASSERT_EQ(RSCalcMD4(dir.Write("f", c.content), digest), 0);
        EXPECT_EQ(MD4ToHex(digest), c.hex) << c.content;
    }
}

TEST(RSApi, MD4OfLargeFileMatchesOneShot) {
    TestDir dir;
    const std::string content = RandomBytes(300000, 1);
    MD4Digest streamed, whole;
    ASSERT_EQ(RSCalcMD4(dir.Write("f", content), streamed), 0);
    // rs_mdfour hashes the whole buffer in one call, so equality shows that the file-based digest
    // over 300000 bytes agrees with it.
    rs_mdfour(whole.data(), content.data(), content.size());
    EXPECT_EQ(streamed, whole);
}

TEST(RSApi, SignatureIsByteIdenticalToRdiff) {
    TestDir dir;
    // Sizes around the 2048-byte block: empty, one byte, exactly one block, one byte into a second
    // block, and many blocks.
    const size_t sizes[] = {0, 1, 2048, 2049, 100000};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string basis = dir.Write("basis", RandomBytes(size, 2));
        ASSERT_EQ(RSCalcSign(basis, dir / "ours.sig"), 0);
        ASSERT_EQ(RdiffSignature(basis, dir / "rdiff.sig"), 0);
        const std::string ours = ReadFileText(dir / "ours.sig");
        EXPECT_TRUE(ours == ReadFileText(dir / "rdiff.sig"));
        // Header of 12 bytes (magic, block length, strong length), then
        // 4 + 8 bytes per block.
        EXPECT_EQ(ours.substr(0, 4), std::string("rs\x01\x36"));
        // Worked example: 2049 bytes give (2049 + 2047) / 2048 = 2 blocks, so 12 + 24 = 36 bytes,
        // while an empty basis gives only the 12-byte header.
        EXPECT_EQ(ours.size(), 12 + 12 * ((size + 2047) / 2048));
    }
}

// Data that passes once, in pieces of any size, signs as the whole file.
TEST(RSApi, SignatureStreamMatchesTheFileSignature) {
    TestDir dir;
    const size_t sizes[] = {0, 1, 2047, 2048, 2049, 700001};
    const size_t pieces[] = {1, 777, 8192, 1 << 20};
    for (size_t size : sizes) {
        const std::string content = RandomBytes(size, 9);
        ASSERT_EQ(RSCalcSign(dir.Write("basis", content), dir / "whole.sig"), 0);
        const std::string expected = ReadFileText(dir / "whole.sig");
        for (size_t piece : pieces) {
            // One-byte pieces are used only up to 100000 bytes; the larger size is still fed in
            // pieces both smaller and larger than a block.
            if (size > 100000 && piece == 1) continue;
            SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
            RSSignStream stream(dir / "streamed.sig");
            // The last piece is cut to what is left: 2049 bytes in pieces of 777 go in as 777, 777
            // and 495.
            for (size_t at = 0; at < size; at += piece)
                ASSERT_TRUE(stream.Update(content.data() + at, std::min(piece, size - at)));
            ASSERT_EQ(stream.Finish(), 0);
            EXPECT_TRUE(ReadFileText(dir / "streamed.sig") == expected);
        }
    }
}

TEST(RSApi, SignatureStreamReportsAnUnwritableFile) {
    TestDir dir;
    // The folder does not exist, so the signature file cannot be opened: Update already reports
    // false, and Finish returns -1.
    RSSignStream stream(dir / "missing/dir/sig");
    const std::string content = RandomBytes(5000, 10);
    EXPECT_FALSE(stream.Update(content.data(), content.size()));
    EXPECT_EQ(stream.Finish(), -1);
}

TEST(RSApi, OurDeltaAppliesWithRdiff) {
    TestDir dir;
    const std::string base = RandomBytes(300000, 3);
    const std::string edited = Edited(base);
    const std::string basis = dir.Write("basis", base);
    const std::string changed = dir.Write("new", edited);
    ASSERT_EQ(RSCalcSign(basis, dir / "sig"), 0);
    ASSERT_EQ(RSCalcDelta(dir / "sig", changed, dir / "delta"), 0);
    // A delta under a tenth of the edited size shows that it refers to the basis instead of
    // carrying the whole content.
    EXPECT_LT(ReadFileText(dir / "delta").size(), edited.size() / 10);
    ASSERT_EQ(Rdiff({"-f", "patch", basis, dir / "delta", dir / "out"}), 0);
    EXPECT_TRUE(ReadFileText(dir / "out") == edited);
}

TEST(RSApi, RdiffDeltaAppliesWithPatchFile) {
    TestDir dir;
    const std::string base = RandomBytes(300000, 4);
    const std::string edited = Edited(base);
    const std::string basis = dir.Write("basis", base);
    const std::string changed = dir.Write("new", edited);
    ASSERT_EQ(RdiffSignature(basis, dir / "sig"), 0);
    ASSERT_EQ(Rdiff({"-f", "delta", dir / "sig", changed, dir / "delta"}), 0);
    // The last argument is the size the output must reach, here exactly the edited file's length.
    ASSERT_EQ(RSPatchFile(basis, dir / "delta", dir / "out", edited.size()), 0);
    EXPECT_TRUE(ReadFileText(dir / "out") == edited);
}

// A delta may expand to far more than its own size; the output is bounded
// by what its sender declared.
TEST(RSApi, PatchStopsAtTheDeclaredSize) {
    TestDir dir;
    const std::string base = RandomBytes(500000, 5);
    const std::string basis = dir.Write("basis", base);
    const std::string changed = dir.Write("new", base + base + base);
    ASSERT_EQ(RSCalcSign(basis, dir / "sig"), 0);
    ASSERT_EQ(RSCalcDelta(dir / "sig", changed, dir / "delta"), 0);
    // Three copies of the basis come from a small delta; a limit one byte short makes the patch
    // fail with -1 and leaves at most the limit on disk, while the exact size succeeds.
    EXPECT_EQ(RSPatchFile(basis, dir / "delta", dir / "out", 3 * base.size() - 1), -1);
    EXPECT_LE(ReadFileText(dir / "out").size(), 3 * base.size() - 1);
    EXPECT_EQ(RSPatchFile(basis, dir / "delta", dir / "out", 3 * base.size()), 0);
    EXPECT_EQ(ReadFileText(dir / "out").size(), 3 * base.size());
}

TEST(RSApi, DeltaAgainstAnotherBasisIsDetectable) {
    TestDir dir;
    const std::string base = RandomBytes(100000, 6);
    const std::string edited = Edited(base);
    ASSERT_EQ(RSCalcSign(dir.Write("basis", base), dir / "sig"), 0);
    ASSERT_EQ(RSCalcDelta(dir / "sig", dir.Write("new", edited), dir / "delta"), 0);
    const std::string other = dir.Write("other", RandomBytes(100000, 7));
    const int result = RSPatchFile(other, dir / "delta", dir / "out", edited.size());
    // On a wrong basis the patch may fail or may produce output; when it reports success, the MD4
    // of the result must differ from the intended file's, which is how a caller can tell.
    if (result == 0) {
        MD4Digest patched, expected;
        ASSERT_EQ(RSCalcMD4(dir / "out", patched), 0);
        ASSERT_EQ(RSCalcMD4(dir / "new", expected), 0);
        EXPECT_NE(patched, expected);
    }
}

TEST(RSApi, BadPathsFailWithoutLeakingDescriptors) {
    TestDir dir;
    const std::string basis = dir.Write("basis", RandomBytes(5000, 8));
    ASSERT_EQ(RSCalcSign(basis, dir / "sig"), 0);
    const std::string garbage = dir.Write("garbage", "not a signature at all");
    const std::string nowhere = dir / "missing/dir/out";
    // Taken after the setup files are written, so only the failing calls below are measured.
    const int before = OpenDescriptors();
    MD4Digest digest;
    EXPECT_EQ(RSCalcMD4(dir / "missing", digest), -1);
    EXPECT_EQ(RSCalcSign(dir / "missing", dir / "sig2"), -1);
    EXPECT_EQ(RSCalcSign(basis, nowhere), -1);
    EXPECT_EQ(RSCalcDelta(dir / "missing", basis, dir / "delta"), -1);
    EXPECT_EQ(RSCalcDelta(dir / "sig", basis, nowhere), -1);
    // A file that is not a signature must be rejected while the delta is being computed, not only
    // when a path is missing.
    EXPECT_EQ(RSCalcDelta(garbage, basis, dir / "delta"), -1);
    EXPECT_EQ(RSPatchFile(dir / "missing", garbage, dir / "out", 100), -1);
    EXPECT_EQ(RSPatchFile(basis, garbage, dir / "out", 100), -1);
    EXPECT_EQ(RSPatchFile(basis, dir / "sig", nowhere, 100), -1);
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
